// The checker of published values against the simulator's transcript: its table of queries,
// how it reads a reply, the ANSWER lines and psuctl's JSON Lines, and the pairing of fields
// with replies at the edges of a cycle; and truth_check's counts and exit codes.

#include "TruthCheck.h"

#include <QtCore/QDateTime>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <optional>

using TruthCheck::Answer;
using TruthCheck::Field;
using TruthCheck::Record;

// Lets these types travel in the QVariant behind addColumn and QFETCH.
Q_DECLARE_METATYPE(std::optional<Field>)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(QList<Record>)

namespace {

// Times of one morning, local as in a transcript; away from any change of daylight saving.
QByteArray at(const char *clock)
{
    // No offset is written, so the text means local time wherever the test runs.
    return QByteArray("2026-03-10T") + clock;
}

// The expected times go through the same Qt conversion as the transcript's, so the comparisons
// hold in any time zone.
qint64 ms(const char *clock)
{
    return QDateTime::fromString(QString::fromLatin1(at(clock)), Qt::ISODateWithMs)
        .toMSecsSinceEpoch();
}

// Takes the times in the order of the line: answered first, then received. Query and reply go in
// as they are, so a caller writes the escapes itself.
QByteArray answerLine(const char *answered, const char *received, const QByteArray &queryReply)
{
    return at(answered) + " ANSWER " + at(received) + ' ' + queryReply + '\n';
}

// Two cycles, the first record at 10:00:01.000 and the second at 10:00:02.000: replies within
// the first, and replies at and just past the edges of the second.
const QByteArray transcript = at("10:00:00.050") + " OPEN PTY /dev/pts/3\n" + at("10:00:00.100")
    + " RX VOLTage?\n" + answerLine("10:00:00.100", "10:00:00.100", "VOLTage? 12.50")
    + at("10:00:00.101") + " TX 12.50\n"
    + answerLine("10:00:00.200", "10:00:00.200", "MEAS:VOLT? 8.01")
    // A second sending of the same query, answered too.
    + answerLine("10:00:00.250", "10:00:00.240", "meas:volt? 7.99")
    + answerLine("10:00:00.300", "10:00:00.300", "OVP:VALUE? 27.30")
    + answerLine("10:00:00.400", "10:00:00.400", ":OCP:VALUE? 3.700")
    + answerLine("10:00:00.500", "10:00:00.500", "CURR? 1.\\x00 234") + at("10:00:00.600")
    + " GARBAGE ~#GARBAGE#~\n"
    + answerLine("10:00:00.700", "10:00:00.700", "*IDN? KV,SIMPSU-1,SIM000001,V2.1")
    // Second cycle: received at the very time of the first record.
    + answerLine("10:00:01.000", "10:00:01.000", "VOLT? 12.50")
    // Received just before the first record, answered after it: in neither cycle.
    + answerLine("10:00:01.200", "10:00:00.999", "MEAS:CURR? 0.801")
    // Answered at the very time of the second record.
    + answerLine("10:00:02.000", "10:00:01.500", "MEASure:POWEr? 6.41")
    // Answered just after it: the host could not have read it for the second record.
    + answerLine("10:00:02.001", "10:00:01.600", "OCP:VALUE? 3.700");

// The two records' times, and so the edges of the second cycle. The last four ANSWER lines of the
// transcript are placed around them by the millisecond; moving either time changes what check_data
// expects.
const qint64 first = ms("10:00:01.000");
const qint64 second = ms("10:00:02.000");

// Fields not named stay empty and count as missing: a record with one value adds six to `missing`,
// one with {} adds seven.
Record record(qint64 time, std::initializer_list<std::pair<Field, double>> values)
{
    Record r;
    r.timeMs = time;
    for (const auto &value : values)
        r.values[size_t(value.first)] = value.second;
    return r;
}

QList<Answer> answers()
{
    QList<Answer> read;
    QString error;
    // Ends the whole run: if the shared transcript cannot be read, the pairings that follow mean
    // nothing.
    if (!TruthCheck::readAnswers(transcript, &read, &error))
        qFatal("%s", qPrintable(error));
    return read;
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot's namesake ending in _data first to
// fill its table of rows.
class TstTruthCheck : public QObject
{
    Q_OBJECT

private slots:
    void fieldOf_data();
    void fieldOf();
    void numberOf_data();
    void numberOf();
    void readsAnswerLines();
    void refusesBadAnswerLines_data();
    void refusesBadAnswerLines();
    void readsJsonLines();
    void refusesBadJsonLines_data();
    void refusesBadJsonLines();
    void check_data();
    void check();
    void describesWrongValues();
    void commandLine_data();
    void commandLine();
};

void TstTruthCheck::fieldOf_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<std::optional<Field>>("field");

    // std::optional(...) deduces std::optional<Field>, the type of the column. A bare Field would
    // not match it, as a row's data must have exactly the column's type.
    QTest::newRow("set voltage, long")
        << QByteArray("VOLTage?") << std::optional(Field::SetVoltage);
    QTest::newRow("set voltage, short, lower case")
        << QByteArray("volt?") << std::optional(Field::SetVoltage);
    QTest::newRow("set current") << QByteArray("CURR?") << std::optional(Field::SetCurrent);
    QTest::newRow("measured voltage, long")
        << QByteArray("MEASure:VOLTage?") << std::optional(Field::MeasuredVoltage);
    QTest::newRow("measured voltage, short")
        << QByteArray("MEAS:VOLT?") << std::optional(Field::MeasuredVoltage);
    // Each node is matched alone, so a long and a short form may stand in one header.
    QTest::newRow("measured current, mixed forms")
        << QByteArray("MEASURE:curr?") << std::optional(Field::MeasuredCurrent);
    // The blanks must go before the colon is looked for; otherwise the text would not start with
    // it.
    QTest::newRow("measured power, blanks and colon")
        << QByteArray("  :MEAS:POWE?\t") << std::optional(Field::MeasuredPower);
    // The table writes POWEr, so the short form has four letters, POWE, and POW is neither form.
    QTest::newRow("shorter than the short form")
        << QByteArray("MEAS:POW?") << std::optional<Field>();
    QTest::newRow("OVP level") << QByteArray("OVP:VALUE?") << std::optional(Field::OvpLevel);
    // OCP:VALUE? has no lower-case letters in the table, hence no shorter form; case is still
    // ignored.
    QTest::newRow("OCP level") << QByteArray("ocp:value?") << std::optional(Field::OcpLevel);
    QTest::newRow("a setting") << QByteArray("VOLTage 12") << std::optional<Field>();
    QTest::newRow("no question mark") << QByteArray("VOLT") << std::optional<Field>();
    // Guards against matching by prefix: VOLTA starts with VOLT and is itself the start of
    // VOLTAGE.
    QTest::newRow("a form between short and long")
        << QByteArray("VOLTA?") << std::optional<Field>();
    // The first two nodes fit the measured voltage; the number of nodes decides.
    QTest::newRow("another node") << QByteArray("MEAS:VOLT:DC?") << std::optional<Field>();
    QTest::newRow("the status word") << QByteArray("SYST:STAT?") << std::optional<Field>();
    QTest::newRow("the identity") << QByteArray("*IDN?") << std::optional<Field>();
    // Shares its first node with the level's query, so a match on that node alone would give
    // OvpLevel.
    QTest::newRow("OVP armed") << QByteArray("OVP:STATus?") << std::optional<Field>();
}

void TstTruthCheck::fieldOf()
{
    QFETCH(QByteArray, query);
    QFETCH(std::optional<Field>, field);
    // Two empty optionals compare equal, which is how the rows without a field pass.
    QCOMPARE(TruthCheck::fieldOf(query), field);
}

void TstTruthCheck::numberOf_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<std::optional<double>>("number");

    QTest::newRow("two decimals") << QByteArray("12.50") << std::optional(12.5);
    // "0.800" and the literal 0.8 are read as the same double, so the exact comparison holds.
    QTest::newRow("blanks around") << QByteArray(" 0.800\t") << std::optional(0.8);
    QTest::newRow("exponent") << QByteArray("1e-05") << std::optional(1e-05);
    QTest::newRow("sign") << QByteArray("-1.5") << std::optional(-1.5);
    QTest::newRow("point last") << QByteArray("1.") << std::optional(1.0);
    // The bad forms of psu-sim and what a careless reader makes of them.
    QTest::newRow("dots") << QByteArray("12.3.4") << std::optional<double>();
    // Stopped by the 'x', which is not among the characters let through. The row "dots" before it
    // passes that filter and is refused by the conversion.
    QTest::newRow("hex") << QByteArray("0x10") << std::optional<double>();
    QTest::newRow("comma") << QByteArray("1,5") << std::optional<double>();
    QTest::newRow("suffix") << QByteArray("12abc") << std::optional<double>();
    // The length is given because the constructor would otherwise stop at the zero byte and leave
    // "1.", which is a valid 1.
    QTest::newRow("zero byte") << QByteArray("1.\0 234", 7) << std::optional<double>();
    // The literal is split after \xff: a hex escape runs on over following hex digits and would
    // take in the 1.
    QTest::newRow("bad bytes") << QByteArray("\xff"
                                             "1.25\xfe")
                               << std::optional<double>();
    QTest::newRow("nan") << QByteArray("nan") << std::optional<double>();
    QTest::newRow("inf") << QByteArray("inf") << std::optional<double>();
    // Made of permitted characters, but beyond the range of a double.
    QTest::newRow("huge") << QByteArray("1e999") << std::optional<double>();
    QTest::newRow("empty") << QByteArray() << std::optional<double>();
    // The blank is inside the text, where trimming does not reach it.
    QTest::newRow("a blank inside") << QByteArray("1 3") << std::optional<double>();
}

void TstTruthCheck::numberOf()
{
    QFETCH(QByteArray, reply);
    QFETCH(std::optional<double>, number);
    QCOMPARE(TruthCheck::numberOf(reply), number);
}

void TstTruthCheck::readsAnswerLines()
{
    // The received times differ from the answered ones, so that a reader that swaps the two fails.
    const QByteArray text = answerLine("10:00:00.100", "10:00:00.090", "VOLT? 5.00")
        + at("10:00:00.100")
        + " TX 5.00\n"
        // Blanks in the query are escaped; the reply keeps its own, and its escapes.
        + answerLine("10:00:00.200", "10:00:00.150", "\\x20CURR?\\x20 1 3\\\\\\r")
        + answerLine("10:00:00.300", "10:00:00.250", "OVP:VALUE? ")
        // The blank before an empty reply lost, as with trailing white space stripped.
        + answerLine("10:00:00.400", "10:00:00.350", "OCP:VALUE?") + at("10:00:00.500")
        + " RX ANSWER? or not\n";
    QList<Answer> read;
    QString error;
    QVERIFY2(TruthCheck::readAnswers(text, &read, &error), qPrintable(error));
    // Of the six lines the TX and the RX line are skipped, though the RX line holds the word
    // ANSWER: it is not the second word there.
    QCOMPARE(read.size(), 4);
    QCOMPARE(read.at(0).receivedMs, ms("10:00:00.090"));
    QCOMPARE(read.at(0).answeredMs, ms("10:00:00.100"));
    QCOMPARE(read.at(0).query, QByteArray("VOLT?"));
    QCOMPARE(read.at(0).reply, QByteArray("5.00"));
    // The blanks come back from \x20. Had they stood unescaped, the first would have ended the
    // query.
    QCOMPARE(read.at(1).query, QByteArray(" CURR? "));
    // The reply starts behind the query's blank and runs to the end of the line, so its own blank
    // stays. Its two escapes become one backslash and one carriage return.
    QCOMPARE(read.at(1).reply, QByteArray("1 3\\\r"));
    QCOMPARE(read.at(2).query, QByteArray("OVP:VALUE?"));
    QCOMPARE(read.at(2).reply, QByteArray());
    QCOMPARE(read.at(3).query, QByteArray("OCP:VALUE?"));
    // With no blank behind the query there is no reply to cut out; the reading yields an empty
    // one, not an error.
    QCOMPARE(read.at(3).reply, QByteArray());
}

void TstTruthCheck::refusesBadAnswerLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("message");

    // The line ends with the received time, so no blank follows that could start a query.
    QTest::newRow("no query") << at("10:00:00.100") + " ANSWER " + at("10:00:00.100")
                              << QStringLiteral("line 2: an ANSWER without its query");
    // Checks the first stamp, the next row the second; both give the same message.
    QTest::newRow("bad time") << QByteArray("yesterday ANSWER ") + at("10:00:00.100") + " VOLT? 1"
                              << QStringLiteral("line 2: a time that cannot be read");
    QTest::newRow("bad received time") << at("10:00:00.100") + " ANSWER soon VOLT? 1"
                                       << QStringLiteral("a time that cannot be read");
    // One digit is left behind the \x: the line end that answerLine adds is gone after the split.
    QTest::newRow("cut escape") << answerLine("10:00:00.100", "10:00:00.100", "VOLT? 1\\x4")
                                << QStringLiteral("an escape that cannot be read");
    // The bad escape stands in the query here, in the reply in the row before: both are decoded.
    QTest::newRow("unknown escape") << answerLine("10:00:00.100", "10:00:00.100", "VOLT\\q? 1")
                                    << QStringLiteral("an escape that cannot be read");
}

// A line that cannot be read is no answer the simulator did not give: the reading fails.
void TstTruthCheck::refusesBadAnswerLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, message);
    QList<Answer> read;
    QString error;
    QVERIFY(!TruthCheck::readAnswers(at("10:00:00.000") + " OPEN PTY /dev/pts/1\n" + line, &read,
                                     &error));
    // Looks for a part of the error, which also quotes the line itself.
    QVERIFY2(error.contains(message), qPrintable(error));
}

void TstTruthCheck::readsJsonLines()
{
    // The same instant in another zone's offset than the local one, as psuctl writes it.
    const QString time = QDateTime::fromMSecsSinceEpoch(first)
                             .toOffsetFromUtc(5 * 3600 + 30 * 60)
                             .toString(Qt::ISODateWithMs);
    // Makes sure that the text carries the offset; without it, it would be read as local time and
    // the test would show nothing about zones.
    QVERIFY(time.endsWith(QLatin1String("+05:30")));
    // Two events around one reading, with a blank line between. The reading also has keys that are
    // no number fields, such as "mode" and "output", which must be passed over.
    const QByteArray text = "{\"event\":\"polling\",\"schema\":\"psuctl-jsonl/1\",\"time\":\""
        + time.toLatin1()
        + "\"}\n"
          "{\"cycle\":1,\"link\":null,\"meas_current\":0.801,\"meas_power\":null,"
          "\"meas_voltage\":8.01,\"mode\":\"CC\",\"ocp\":false,\"ocp_level\":3.7,\"output\":true,"
          "\"ovp\":false,\"ovp_level\":27.3,\"set_current\":0.8,\"set_voltage\":12.5,\"time\":\""
        + time.toLatin1()
        + "\"}\n"
          "\n"
          "{\"event\":\"summary\",\"time\":\""
        + time.toLatin1() + "\"}\n";
    QList<Record> records;
    QString error;
    QVERIFY2(TruthCheck::readJsonLines(text, &records, &error), qPrintable(error));
    QCOMPARE(records.size(), 1);
    const Record &r = records.constFirst();
    // Equal to the local 10:00:01.000 although the text shows the clock of +05:30: the instant
    // counts, not the digits.
    QCOMPARE(r.timeMs, first);
    QCOMPARE(r.values[size_t(Field::SetVoltage)], std::optional(12.5));
    QCOMPARE(r.values[size_t(Field::SetCurrent)], std::optional(0.8));
    QCOMPARE(r.values[size_t(Field::MeasuredVoltage)], std::optional(8.01));
    QCOMPARE(r.values[size_t(Field::MeasuredCurrent)], std::optional(0.801));
    // A null in the reading is a missing value, not a zero and not an error.
    QCOMPARE(r.values[size_t(Field::MeasuredPower)], std::optional<double>());
    QCOMPARE(r.values[size_t(Field::OvpLevel)], std::optional(27.3));
    QCOMPARE(r.values[size_t(Field::OcpLevel)], std::optional(3.7));
}

void TstTruthCheck::refusesBadJsonLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("message");

    // Six of the seven number fields, without ocp_level: each row that uses this adds that key, or
    // leaves it out, as its case needs.
    const QByteArray fields = "\"set_voltage\":1,\"set_current\":1,\"meas_voltage\":1,"
                              "\"meas_current\":1,\"meas_power\":1,\"ovp_level\":1";
    // Expects no more than the line number, as the rest of the message is Qt's own text.
    QTest::newRow("cut off") << QByteArray("{\"cycle\":1,\"set_vol")
                             << QStringLiteral("JSON line 2:");
    QTest::newRow("not an object") << QByteArray("[1,2]") << QStringLiteral("not an object");
    // Has all seven fields, so that the time is the one thing it lacks.
    QTest::newRow("no time") << "{\"cycle\":1," + fields + ",\"ocp_level\":1}"
                             << QStringLiteral("without a valid time");
    // An absent key is refused, unlike a null: a field that is no longer published must not pass
    // as a missing value.
    QTest::newRow("a field missing") << "{\"cycle\":1,\"time\":\"2026-03-10T10:00:01.000+00:00\","
            + fields + "}" << QStringLiteral("ocp_level is neither a number nor null");
    // Text is refused even when it would read as a number.
    QTest::newRow("a number as text") << "{\"cycle\":1,\"time\":\"2026-03-10T10:00:01.000+00:00\","
            + fields
            + ",\"ocp_level\":\"1\"}" << QStringLiteral("ocp_level is neither");
}

void TstTruthCheck::refusesBadJsonLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, message);
    QList<Record> records;
    QString error;
    QVERIFY(!TruthCheck::readJsonLines("{\"event\":\"polling\",\"time\":\"x\"}\n" + line, &records,
                                       &error));
    QVERIFY2(error.contains(message), qPrintable(error));
}

void TstTruthCheck::check_data()
{
    QTest::addColumn<QList<Record>>("records");
    QTest::addColumn<int>("right");
    QTest::addColumn<int>("missing");
    QTest::addColumn<int>("wrong");

    // Put before a record at `second`, it ends the first cycle and starts the second. It has no
    // values and adds seven to `missing`, hence the 13 in those rows: 7 + 6.
    const Record none = record(first, {});
    QTest::newRow("each field its own reply")
        << QList<Record> {record(first,
                                 {{Field::SetVoltage, 12.5},
                                  {Field::MeasuredVoltage, 8.01},
                                  {Field::OvpLevel, 27.3},
                                  {Field::OcpLevel, 3.7}})}
        << 4 << 3 << 0;
    // The first cycle holds two replies to this query, 8.01 and 7.99; either makes a value right.
    QTest::newRow("the reply to a second sending")
        << QList<Record> {record(first, {{Field::MeasuredVoltage, 7.99}})} << 1 << 6 << 0;
    // 3.7 was sent in this cycle, but to the OCP query. A value must match a reply to its own
    // field.
    QTest::newRow("the OCP level as the OVP level")
        << QList<Record> {record(first, {{Field::OvpLevel, 3.7}})} << 0 << 6 << 1;
    // The reply is "1.", a zero byte and " 234", which has no number; a reader that stops at the
    // zero byte would publish 1.
    QTest::newRow("a garbled reply read as a number")
        << QList<Record> {record(first, {{Field::SetCurrent, 1.0}})} << 0 << 6 << 1;
    // The next double above 12.5: no tolerance is allowed.
    QTest::newRow("close is not equal")
        << QList<Record> {record(first, {{Field::SetVoltage, 12.500000000000002}})} << 0 << 6 << 1;
    // The transcript does hold a power reply of 6.41, but it goes out at 10:00:02.000, after this
    // record.
    QTest::newRow("a value nobody asked for")
        << QList<Record> {record(first, {{Field::MeasuredPower, 6.41}})} << 0 << 6 << 1;
    // The edges of the second cycle.
    QTest::newRow("received at the previous record's time")
        << QList<Record> {none, record(second, {{Field::SetVoltage, 12.5}})} << 1 << 13 << 0;
    // Its query came at 10:00:00.999, one millisecond before the cycle, and its reply went out at
    // 10:00:01.200, within it. Both times must lie in the cycle.
    QTest::newRow("received before the previous record")
        << QList<Record> {none, record(second, {{Field::MeasuredCurrent, 0.801}})} << 0 << 13 << 1;
    // Upper edge: the reply goes out in the very millisecond of the record, and the bound is
    // inclusive.
    QTest::newRow("answered at the record's time")
        << QList<Record> {none, record(second, {{Field::MeasuredPower, 6.41}})} << 1 << 13 << 0;
    // One millisecond past the edge. The first cycle's reply to the same query, also 3.700, must
    // not help: it went out before the previous record.
    QTest::newRow("answered after the record")
        << QList<Record> {none, record(second, {{Field::OcpLevel, 3.7}})} << 0 << 13 << 1;
    // 27.30 was right for the first record at 10:00:00.300; a value repeated from then is wrong
    // now.
    QTest::newRow("the previous cycle's reply")
        << QList<Record> {none, record(second, {{Field::OvpLevel, 27.3}})} << 0 << 13 << 1;
    // The first record takes everything before it; without a record between them the second
    // takes both cycles.
    QTest::newRow("one record for both cycles")
        << QList<Record> {record(second, {{Field::OvpLevel, 27.3}, {Field::MeasuredPower, 6.41}})}
        << 2 << 5 << 0;
    // Without a record there is nothing to count, though the answers are still read and counted.
    QTest::newRow("no record") << QList<Record>() << 0 << 0 << 0;
}

void TstTruthCheck::check()
{
    QFETCH(QList<Record>, records);
    QFETCH(int, right);
    QFETCH(int, missing);
    QFETCH(int, wrong);
    const TruthCheck::Result result = TruthCheck::check(answers(), records);
    QCOMPARE(result.records, records.size());
    // The ANSWER lines of the whole transcript, whatever the records: the reply to *IDN? and those
    // outside a cycle are included.
    QCOMPARE(result.answers, 11);
    QCOMPARE(result.right, right);
    QCOMPARE(result.missing, missing);
    QCOMPARE(result.wrong, wrong);
    // Holds because no row has more wrong values than the default limit of five descriptions.
    QCOMPARE(result.firstWrong.size(), wrong);
    // A field of a record is counted once, as right, missing or wrong, so the three add up to
    // seven per record.
    QCOMPARE(result.right + result.missing + result.wrong, TruthCheck::fieldCount * records.size());
}

void TstTruthCheck::describesWrongValues()
{
    // The OVP level is named before the set current, but the lines expected below come in the
    // order of Field, set_current first.
    const QList<Record> records {
        record(first, {{Field::OvpLevel, 3.7}, {Field::SetCurrent, 1.0}}),
        record(second, {{Field::OcpLevel, 3.7}}),
    };
    const TruthCheck::Result all = TruthCheck::check(answers(), records);
    QCOMPARE(all.wrong, 3);
    const QString firstTime = TruthCheck::timeText(first);
    // timeText must give the form of the transcript, so that a described value can be looked up
    // there.
    QCOMPARE(firstTime, QString::fromLatin1(at("10:00:01.000")));
    // The reply to another query is named in the second line alone. No reply of the first cycle
    // reads as 1, and the OCP reply that reads as 3.7 misses the second cycle by a millisecond.
    QCOMPARE(all.wrongLines(),
             (QStringList {firstTime
                               + QStringLiteral(" set_current 1: the simulator answered "
                                                "\"1.\\x00 234\""),
                           firstTime
                               + QStringLiteral(" ovp_level 3.7: the simulator answered "
                                                "\"27.30\"; 3.7 was the reply to "
                                                "\":OCP:VALUE?\""),
                           TruthCheck::timeText(second)
                               + QStringLiteral(" ocp_level 3.7: the simulator answered nothing "
                                                "to its query in the cycle")}));
    // Two records of seven fields: 0 + 11 + 3 = 14.
    QCOMPARE(all.summary(), QStringLiteral("records 2, right 0, missing 11, wrong 3 (answers 11)"));

    // A limit of one shortens the descriptions and leaves the count at three.
    const TruthCheck::Result few = TruthCheck::check(answers(), records, 1);
    QCOMPARE(few.wrong, 3);
    QCOMPARE(few.firstWrong.size(), 1);
}

void TstTruthCheck::commandLine_data()
{
    QTest::addColumn<QByteArray>("jsonLines");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");

    // Written with a UTC offset, while the transcript has local time: the program must bring both
    // to the same instant.
    const QString time
        = QDateTime::fromMSecsSinceEpoch(first).toOffsetFromUtc(0).toString(Qt::ISODateWithMs);
    // `ovp` goes in as raw JSON, so a row can set this one value and keep the rest.
    const auto reading = [&time](const char *ovp) {
        return "{\"cycle\":1,\"link\":null,\"meas_current\":null,\"meas_power\":null,"
               "\"meas_voltage\":8.01,\"mode\":null,\"ocp\":null,\"ocp_level\":null,"
               "\"output\":null,\"ovp\":null,\"ovp_level\":"
            + QByteArray(ovp) + ",\"set_current\":null,\"set_voltage\":12.5,\"time\":\""
            + time.toLatin1() + "\"}\n";
    };
    // The three right values are 8.01, 27.3 and 12.5; the other four fields are null.
    QTest::newRow("all right") << reading("27.3") << QStringList() << 0
                               << QByteArray("records 1, right 3, missing 4, wrong 0 "
                                             "(answers 11)\n");
    QTest::newRow("one wrong") << reading("3.7") << QStringList() << 1
                               << "records 1, right 2, missing 4, wrong 1 (answers 11)\nwrong: "
            + TruthCheck::timeText(first).toLatin1()
            + " ovp_level 3.7: the simulator answered \"27.30\"; 3.7 was the reply to "
              "\":OCP:VALUE?\"\n";
    // Hiding the descriptions must not hide the result: the exit code is still 1.
    QTest::newRow("one wrong, none shown")
        << reading("3.7") << QStringList {QStringLiteral("--show"), QStringLiteral("0")} << 1
        << QByteArray("records 1, right 2, missing 4, wrong 1 (answers 11)\n");
    // The first line is good, yet nothing is expected on standard output: both inputs are read in
    // full before the first line is printed.
    QTest::newRow("a line that cannot be read")
        << reading("27.3") + "{\"cycle\":2,\"ti" << QStringList() << 2 << QByteArray();
}

void TstTruthCheck::commandLine()
{
    QFETCH(QByteArray, jsonLines);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("transcript.log")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(transcript) == transcript.size());
    // Closed before the program starts, so that what is still buffered reaches the file it will
    // read.
    file.close();

    // The readings from standard input, as a script pipes psuctl's output in.
    QProcess process;
    // TRUTH_CHECK_BINARY has to be a string literal naming the program. The options go first, then
    // the transcript, then "-" for the readings.
    process.start(QStringLiteral(TRUTH_CHECK_BINARY),
                  options << file.fileName() << QStringLiteral("-"));
    QVERIFY(process.waitForStarted());
    process.write(jsonLines);
    // Ends the program's standard input; it reads up to the end and would otherwise wait until the
    // time limit below.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(10000));
    // Checked before the exit code, which has no meaning after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // Read before the comparison, so that a wrong exit code is reported with what the program
    // said.
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(process.exitCode() == exitCode, errors.constData());
    QCOMPARE(process.readAllStandardOutput(), output);
    // Exit code 2 also stands for bad arguments; the message shows that it was the cut line that
    // was refused.
    if (exitCode == 2)
        QVERIFY2(errors.contains("JSON line 2"), errors.constData());
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TstTruthCheck)
#include "tst_truthcheck.moc"
