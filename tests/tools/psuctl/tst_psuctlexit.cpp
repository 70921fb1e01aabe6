// Every accepted command ends in exactly one fate, on every way a run of psuctl ends: a table of
// exit paths by queue sizes by entry path, run as a program under psu-sim on a listed port and
// checked against the simulator's transcript. Each setting has a voltage of its own, so that
// every one can be found on the wire.

#include "ProcessTree.h"

#include <ExitCode.h>

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace HostKit;

namespace {

// The n-th setting of a row, as written and as the driver puts it on the wire.
QString settingValue(int n)
{
    return QString::number(1 + n / 100000.0, 'g', 6);
}

enum class Entry { Option, CommandsFile, CommandsStdin, Sequence };
enum class Ending { EndOfInput, Quit, Duration, Cycles, Signal, FullStdout, Vanish };

struct Fates
{
    int accepted = -1;
    int written = -1;
    int notDelivered = -1;
    int notRun = -1;
};

// "psuctl: commands accepted: A, written: W, not delivered: D, not run: X"
Fates summaryOf(const QString &err)
{
    static const QRegularExpression line(
        QStringLiteral("^psuctl: commands accepted: (\\d+), written: (\\d+), not delivered: "
                       "(\\d+), not run: (\\d+)$"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(err);
    if (!m.hasMatch())
        return {};
    return {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
            m.captured(4).toInt()};
}

} // namespace

Q_DECLARE_METATYPE(Entry)
Q_DECLARE_METATYPE(Ending)

class TstPsuctlExit : public QObject
{
    Q_OBJECT

private slots:
    void exitPaths_data();
    void exitPaths();

private:
    QTemporaryDir tmp;
};

void TstPsuctlExit::exitPaths_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<int>("size"); // settings given
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<int>("signalNumber"); // for Ending::Signal
    QTest::addColumn<bool>("offOnExit");
    QTest::addColumn<int>("exitCode");

    const auto row = [](const char *name, Entry entry, int size, Ending ending, int code,
                        int signalNumber = 0, bool off = false) {
        QTest::newRow(name) << entry << size << ending << signalNumber << off << code;
    };
    // Runs that end by themselves once everything is written.
    row("no settings, end of input", Entry::CommandsFile, 0, Ending::EndOfInput, ExitSuccess);
    row("one line, end of input", Entry::CommandsFile, 1, Ending::EndOfInput, ExitSuccess);
    row("one line on stdin, end of input", Entry::CommandsStdin, 1, Ending::EndOfInput,
        ExitSuccess);
    row("lines then quit", Entry::CommandsStdin, 5, Ending::Quit, ExitSuccess);
    row("one plan step", Entry::Sequence, 1, Ending::EndOfInput, ExitSuccess);
    row("one option, cycles", Entry::Option, 1, Ending::Cycles, ExitSuccess);
    row("no option, cycles", Entry::Option, 0, Ending::Cycles, ExitSuccess);
    // Ends that come first: what was not written is not run, and the run does not succeed.
    row("400 lines, duration", Entry::CommandsFile, 400, Ending::Duration, ExitFailure);
    row("400 plan steps, duration", Entry::Sequence, 400, Ending::Duration, ExitFailure);
    row("400 lines, SIGINT", Entry::CommandsFile, 400, Ending::Signal, ExitInterrupted, SIGINT);
    row("400 lines on stdin, SIGTERM", Entry::CommandsStdin, 400, Ending::Signal, ExitInterrupted,
        SIGTERM);
    row("400 plan steps, SIGHUP", Entry::Sequence, 400, Ending::Signal, ExitInterrupted, SIGHUP);
    row("400 lines, SIGPIPE", Entry::CommandsFile, 400, Ending::Signal, ExitInterrupted, SIGPIPE);
    row("100000 lines, SIGINT", Entry::CommandsFile, 100000, Ending::Signal, ExitInterrupted,
        SIGINT);
    row("100000 lines on stdin, SIGTERM", Entry::CommandsStdin, 100000, Ending::Signal,
        ExitInterrupted, SIGTERM);
    row("400 lines, full stdout", Entry::CommandsFile, 400, Ending::FullStdout, ExitOutput);
    row("400 lines, port vanished", Entry::CommandsFile, 400, Ending::Vanish, ExitVanished);
    row("one option, port vanished", Entry::Option, 1, Ending::Vanish, ExitVanished);
    // The switch-off drops what is queued and goes out next.
    row("400 lines, SIGINT, off on exit", Entry::CommandsFile, 400, Ending::Signal, ExitInterrupted,
        SIGINT, true);
    row("400 lines on stdin, duration, off on exit", Entry::CommandsStdin, 400, Ending::Duration,
        ExitFailure, 0, true);
}

void TstPsuctlExit::exitPaths()
{
    QFETCH(Entry, entry);
    QFETCH(int, size);
    QFETCH(Ending, ending);
    QFETCH(int, signalNumber);
    QFETCH(bool, offOnExit);
    QFETCH(int, exitCode);
    QVERIFY(tmp.isValid());

    QByteArray lines;
    for (int i = 0; i < size; ++i)
        lines += "voltage " + settingValue(i).toLatin1() + '\n';
    if (ending == Ending::Quit)
        lines += "quit\nvoltage 2.5\n";

    QStringList arguments {QStringLiteral("--usb"), QStringLiteral("--format"),
                           QStringLiteral("json")};
    const QString input = tmp.filePath(QStringLiteral("input.txt"));
    QFile::remove(input);
    if (entry == Entry::CommandsFile || entry == Entry::Sequence) {
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(lines), qint64(lines.size()));
    }
    switch (entry) {
    case Entry::Option:
        if (size > 0)
            arguments << QStringLiteral("--voltage") << settingValue(0);
        break;
    case Entry::CommandsFile:
        arguments << QStringLiteral("--commands") << input;
        break;
    case Entry::CommandsStdin:
        arguments << QStringLiteral("--commands") << QStringLiteral("-");
        break;
    case Entry::Sequence:
        arguments << QStringLiteral("--sequence") << input;
        break;
    }
    if (ending == Ending::Duration)
        arguments << QStringLiteral("--duration") << QStringLiteral("4");
    if (ending == Ending::Cycles)
        arguments << QStringLiteral("--cycles") << QStringLiteral("2");
    if (offOnExit)
        arguments << QStringLiteral("--off-on-exit");

    const QString transcript = tmp.filePath(QStringLiteral("transcript.log"));
    QFile::remove(transcript);
    // On a name no other run holds.
    QStringList simulator {QStringLiteral("--listed"),     QStringLiteral("auto"),
                           QStringLiteral("--usb"),        QStringLiteral(MYDMM_USB_ID),
                           QStringLiteral("--transcript"), transcript};
    if (ending == Ending::Vanish)
        simulator << QStringLiteral("--vanish-after") << QStringLiteral("3500");

    QProcess process;
    if (ending == Ending::FullStdout)
        process.setStandardOutputFile(QStringLiteral("/dev/full"));
    QByteArray out;
    QString err;
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
                     [&] { out += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError,
                     [&] { err += QString::fromLocal8Bit(process.readAllStandardError()); });
    process.start(QStringLiteral(PSU_SIM_BINARY),
                  simulator << QStringLiteral("--exec") << QStringLiteral("--")
                            << QStringLiteral(PSUCTL_BINARY) << arguments);
    QVERIFY(process.waitForStarted());
    if (entry == Entry::CommandsStdin) {
        // The pipe takes what it takes; the rest waits in QProcess until psuctl reads on.
        process.write(lines);
        if (ending == Ending::EndOfInput || ending == Ending::Quit)
            process.closeWriteChannel();
    }
    const auto context = [&] {
        return QStringLiteral("exit %1\n--- stdout (last 2000 bytes):\n%2--- stderr:\n%3")
            .arg(process.exitCode())
            .arg(QString::fromUtf8(out.right(2000)), err.right(4000));
    };
    QDateTime signalledAt;
    if (ending == Ending::Signal) {
        QVERIFY2(QTest::qWaitFor([&] { return err.contains(QLatin1String("polling")); }, 20000),
                 qPrintable(context()));
        QTest::qWait(2500);
        qint64 pid = 0;
        QVERIFY(QTest::qWaitFor([&] { return (pid = childOf(process.processId())) > 0; }, 5000));
        signalledAt = QDateTime::currentDateTime();
        QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    }
    QVERIFY2(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 120000),
             qPrintable(context()));
    out += process.readAllStandardOutput();
    err += QString::fromLocal8Bit(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == exitCode, qPrintable(context()));

    // The counts add up, and only a run that wrote everything it accepted succeeds.
    const Fates fates = summaryOf(err);
    QVERIFY2(fates.accepted >= 0, qPrintable(context()));
    QVERIFY2(fates.accepted == fates.written + fates.notDelivered + fates.notRun,
             qPrintable(context()));
    if (fates.notDelivered + fates.notRun > 0)
        QVERIFY(process.exitCode() != ExitSuccess);
    // Reading stops while the queue is full: the writer is slowed, nothing piles up.
    QVERIFY2(fates.notDelivered + fates.notRun <= 1000, qPrintable(context()));
    const int given = entry == Entry::Option ? std::min(size, 1) : size;
    if (ending == Ending::EndOfInput || ending == Ending::Quit || ending == Ending::Cycles)
        QCOMPARE(fates.written, given + (offOnExit ? 1 : 0));

    // The wire holds exactly what was told as written: each setting at most once, in order.
    QFile file(transcript);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList onWire;
    QDateTime lastBeforeOff;
    int settingsAfterSignal = 0;
    bool offSeen = false;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QString tag = line.section(QLatin1Char(' '), 1, 1);
        const QString bytes = line.section(QLatin1Char(' '), 2);
        if (tag != QLatin1String("RX"))
            continue;
        const QDateTime at
            = QDateTime::fromString(line.section(QLatin1Char(' '), 0, 0), Qt::ISODateWithMs);
        if (bytes.startsWith(QLatin1String("VOLTage "))) {
            QVERIFY2(!offSeen, "a setting went out after the switch-off");
            onWire << bytes.mid(8);
            if (signalledAt.isValid() && at > signalledAt)
                ++settingsAfterSignal;
        } else if (bytes == QLatin1String("OUTPut OFF")) {
            offSeen = true;
        }
    }
    QCOMPARE(onWire.size() + (offSeen ? 1 : 0), fates.written);
    for (int i = 0; i < onWire.size(); ++i)
        QCOMPARE(onWire.at(i), settingValue(i));
    if (offOnExit && ending == Ending::Signal) {
        // Dropped, not waited for: at most the setting on the line goes before the switch-off.
        QVERIFY(offSeen);
        QVERIFY2(settingsAfterSignal <= 1, qPrintable(QString::number(settingsAfterSignal)));
    }

    // The events say the same as the summary, one per accepted command.
    if (ending != Ending::FullStdout) {
        QMap<QString, int> events;
        for (const QByteArray &line : out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            events[o.value(QStringLiteral("event")).toString()] += 1;
        }
        QCOMPARE(events.value(QStringLiteral("command_written")), fates.written);
        QCOMPARE(events.value(QStringLiteral("command_not_delivered")), fates.notDelivered);
        QCOMPARE(events.value(QStringLiteral("command_not_run")), fates.notRun);
    }
}

QTEST_GUILESS_MAIN(TstPsuctlExit)
#include "tst_psuctlexit.moc"
