// The plan reader of psuctl --sequence: both forms as one table of files, each with the commands
// it stands for or the lines it is refused at.

#include <SequenceFile.h>

#include <QtTest>

using namespace HostKit;

Q_DECLARE_METATYPE(HostKit::SequenceFile::Form)

namespace {

// A plan as "line: command; command | line: ..." or its errors as "line: reason | ...".
QString describe(const SequenceFile::Plan &plan)
{
    QStringList parts;
    if (!plan.ok()) {
        for (const SequenceFile::Error &error : plan.errors)
            parts << QStringLiteral("%1: %2").arg(error.line).arg(error.reason);
        return QStringLiteral("refused ") + parts.join(QStringLiteral(" | "));
    }
    for (const SequenceFile::Step &step : plan.steps) {
        QStringList commands;
        for (const Command &command : step.commands)
            commands << command.text();
        parts << QStringLiteral("%1: %2").arg(step.line).arg(commands.join(QStringLiteral("; ")));
    }
    return parts.join(QStringLiteral(" | "));
}

} // namespace

class TstSequenceFile : public QObject
{
    Q_OBJECT

private slots:
    void formByName_data();
    void formByName();
    void read_data();
    void read();
};

void TstSequenceFile::formByName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<SequenceFile::Form>("form");
    QTest::newRow("csv") << QStringLiteral("plan.csv") << SequenceFile::Form::Csv;
    QTest::newRow("CSV") << QStringLiteral("/tmp/PLAN.CSV") << SequenceFile::Form::Csv;
    QTest::newRow("text") << QStringLiteral("plan.txt") << SequenceFile::Form::Commands;
    QTest::newRow("no extension") << QStringLiteral("plan") << SequenceFile::Form::Commands;
    QTest::newRow("csv in the folder")
        << QStringLiteral("csv/plan.csv.txt") << SequenceFile::Form::Commands;
}

void TstSequenceFile::formByName()
{
    QFETCH(QString, path);
    QFETCH(SequenceFile::Form, form);
    QCOMPARE(SequenceFile::formOf(path), form);
}

void TstSequenceFile::read_data()
{
    QTest::addColumn<SequenceFile::Form>("form");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    const auto csv = [](const char *name, const char *content, const char *expected) {
        QTest::newRow(name) << SequenceFile::Form::Csv << QByteArray(content)
                            << QString::fromUtf8(expected);
    };
    const auto commands = [](const char *name, const char *content, const char *expected) {
        QTest::newRow(name) << SequenceFile::Form::Commands << QByteArray(content)
                            << QString::fromUtf8(expected);
    };

    // The command language, line by line, with a ramp.
    commands("commands", "output on\n# comment\n\nramp voltage 0 2 1 0.5\r\nwait 1",
             "1: output on | 4: voltage 0; wait 0.5; voltage 1; wait 0.5; voltage 2; wait 0.5 "
             "| 5: wait 1");
    commands("commands with bad lines", "voltage 1\nvolts 2\nvoltage 11\n",
             "refused 2: unknown command 'volts' | 3: voltage 11 V is above the voltage limit of "
             "10 V");

    // Steps at offsets: a wait before each step up to its time; settings before the output
    // goes on, after it goes off.
    csv("time offsets", "time,voltage,current,output\n0,1,0.5,on\n2.5,3,,\n4s,,,off\n",
        "2: voltage 1; current 0.5; output on | 3: wait 2.5; voltage 3 | 4: wait 1.5; output off");
    csv("columns in any order and case", "Output , VOLTAGE,Time\noff,2,0\non,4,250ms\n",
        "2: output off; voltage 2 | 3: wait 0.25; voltage 4; output on");
    csv("first step later", "time,voltage\n1,2\n1,3\n", "2: wait 1; voltage 2 | 3: voltage 3");
    // A time alone holds the plan until then; at the time of the step before it does nothing.
    csv("time without settings", "time,voltage\n0,1\n0,\n3,\n", "2: voltage 1 | 4: wait 3");
    csv("nothing to do", "time,voltage\n0,\n", "refused 1: the table has no steps");
    // Steps that hold for a while: the wait after each.
    csv("durations", "duration,voltage,output\r\n1,2,on\r\n# hold\r\n\r\n0.5s,3,\r\n",
        "2: voltage 2; output on; wait 1 | 5: voltage 3; wait 0.5");

    // The header.
    csv("empty", "", "refused 0: no header row (time or duration, then voltage, current, output)");
    csv("unknown column", "time,volts\n0,1\n",
        "refused 1: unknown column 'volts' (time or duration, voltage, current, output)");
    csv("column twice", "time,voltage,voltage\n0,1,2\n", "refused 1: column 'voltage' twice");
    csv("no time", "voltage,current\n1,2\n",
        "refused 1: the header needs one column time or duration");
    csv("time and duration", "time,duration,voltage\n0,1,2\n",
        "refused 1: the header needs one column time or duration");
    csv("only a time", "time\n0\n", "refused 1: the header needs voltage, current or output too");
    csv("no steps", "time,voltage\n\n# none\n", "refused 1: the table has no steps");

    // Rows: every bad one is named, and none of the plan is kept.
    csv("bad rows",
        "time,voltage,current,output\n"
        "0,1,0.5,on\n"
        "1,11,,\n"
        "2,1,0.5\n"
        "3,abc,,\n"
        "4,,,maybe\n"
        ",1,,\n"
        "3.5,1,,\n"
        "5,1 2,,\n"
        "6,,-1,\n"
        "7s5,,,\n",
        "refused 3: voltage 11 V is above the voltage limit of 10 V"
        " | 4: 3 cells, the header has 4"
        " | 5: voltage needs a number from 0 to 1000, not 'abc'"
        " | 6: output needs on or off, not 'maybe'"
        " | 7: the time is missing"
        " | 9: voltage '1 2' is not one value"
        " | 10: current needs a number from 0 to 1000, not '-1'"
        " | 11: time needs seconds from 0 to 2147483, not '7s5'");
    // Line 8 passes: refused rows do not move the clock. Going back in time is refused.
    csv("time going back", "time,voltage\n2,1\n1,2\n",
        "refused 3: time 1 s is before the step "
        "before it, at 2 s");
    csv("limit of the current", "duration,current\n1,2.01\n",
        "refused 2: current 2.01 A is above the current limit of 2 A");
    csv("duration not a number", "duration,voltage\nlong,1\n",
        "refused 2: duration needs seconds from 0 to 2147483, not 'long'");
    csv("comment in a cell", "duration,voltage\n1,#5\n",
        "refused 2: voltage '#5' is not one value");

    // Spreadsheets' own CSV: quoted cells (RFC 4180), headers with units, a byte order mark.
    csv("quoted cells",
        "\"Time\",\"Voltage\",\"Current\",\"Output\"\r\n"
        "\"0\",\"1.5\",\"0.5\",\"on\"\r\n"
        " \"2\" ,\"\",, \"off\"\r\n",
        "2: voltage 1.5; current 0.5; output on | 3: wait 2; output off");
    csv("headers with units", "Time (s),Voltage (V),Current (A),Output\n0,1,0.5,on\n2.5,3,,\n",
        "2: voltage 1; current 0.5; output on | 3: wait 2.5; voltage 3");
    // A bare number counts in the header's unit, a time with its own unit in that one.
    csv("milliseconds and brackets", "Duration [ms],voltage [v]\n250,1\n1s,2\n",
        "2: voltage 1; wait 0.25 | 3: voltage 2; wait 1");
    csv("units twice the same column", "time (s),voltage (V),Voltage\n0,1,2\n",
        "refused 1: column 'voltage' twice");
    csv("byte order mark", "\xEF\xBB\xBFtime,voltage\n0,1\n", "2: voltage 1");
    commands("byte order mark", "\xEF\xBB\xBFoutput on\n", "1: output on");
    csv("quoted header", "\"Time (s)\",\"Voltage (V)\"\n0,1\n", "2: voltage 1");
    csv("unit not taken", "time (s),voltage (mV)\n0,1\n",
        "refused 1: column 'voltage (mV)': unit 'mV' (voltage takes V)");
    csv("unit of a time not taken", "time (min),voltage\n0,1\n",
        "refused 1: column 'time (min)': unit 'min' (time takes s or ms)");
    csv("unit of the output", "time,output (V)\n0,on\n",
        "refused 1: column 'output (V)': unit 'V' (output takes no unit)");
    csv("empty unit", "time (),voltage\n0,1\n",
        "refused 1: unknown column 'time ()' (time or duration, voltage, current, output)");
    // A comma inside quotes is part of the cell, so the row keeps its two cells; a doubled
    // quote is one quote; a line break inside quotes belongs to the cell (the row is numbered
    // by its first line, and a '#' there begins no comment).
    csv("quoted cells that are no values",
        "time,voltage,output\n"
        "0,\"1,5\",\n"
        "1,,\"o\"\"n\"\n"
        "2,\"1\n"
        "# not a comment\",\n"
        "3,11,\n",
        "refused 2: voltage needs a number from 0 to 1000, not '1,5'"
        " | 3: output needs on or off, not 'o\"n'"
        " | 4: voltage '1\n# not a comment' is not one value"
        " | 6: voltage 11 V is above the voltage limit of 10 V");
    csv("quotes out of place",
        "time,voltage\n"
        "0,1\"5\n"
        "1,\"1\"5\n"
        "2,\"2\" \n",
        "refused 2: cell 2: a quote inside a cell without quotes (write it doubled, in a quoted "
        "cell) | 3: cell 2: text after its closing quote");
    csv("quote not closed", "time,voltage\n0,1\n1,\"2\n2,3\n",
        "refused 3: cell 2: its quote is not closed");
    csv("quote of the header not closed", "time,\"voltage\n0,1\n",
        "refused 1: cell 2: its quote is not closed");
    // A NUL byte ends no plan early: the lines after it are not dropped unseen.
    QTest::newRow("NUL byte") << SequenceFile::Form::Csv
                              << QByteArray("time,voltage\n0,1\0\n1,2\n2,\0\n", 26)
                              << QStringLiteral("refused 2: a NUL character: a plan is text"
                                                " | 4: a NUL character: a plan is text");
    QTest::newRow("NUL byte in commands")
        << SequenceFile::Form::Commands << QByteArray("output on\0\nvoltage 1\n", 21)
        << QStringLiteral("refused 1: a NUL character: a plan is text");
    QTest::newRow("too large") << SequenceFile::Form::Csv
                               << QByteArray(SequenceFile::maxBytes + 1, '\n')
                               << QStringLiteral(
                                      "refused 0: the plan is larger than 1048576 bytes");
}

void TstSequenceFile::read()
{
    QFETCH(SequenceFile::Form, form);
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    SafetyLimits limits;
    limits.setVoltageLimit(10);
    limits.setCurrentLimit(2);
    const SequenceFile::Plan plan = SequenceFile::read(content, form, CommandLanguage(limits));
    QCOMPARE(describe(plan), expected);
    // A refused plan keeps no steps to run by mistake.
    QCOMPARE(plan.ok(), !plan.steps.isEmpty());
}

QTEST_GUILESS_MAIN(TstSequenceFile)
#include "tst_sequencefile.moc"
