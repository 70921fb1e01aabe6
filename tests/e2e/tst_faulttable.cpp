// The fault table: the built plug-in polls psu-sim on a listed port under one mix of line
// faults per CTest entry (CMakeLists.txt gives each its simulator options), for a bounded time,
// and every value it published is held against what the simulator says it answered
// (TruthCheck, from the transcript's ANSWER lines): none may be wrong, the records must come
// at least at the rate the line allows, and some values must be right.
//
// The host's settings go out first and give every field a value of its own: 12.5 V and 0.8 A
// into 10 ohm limit the current (8 V, 0.8 A, 6.4 W measured), OVP at 27.3 V and OCP at 3.7 A.
// The simulator adds 2 % noise to what it measures, so that a measured value from another
// query, or from another cycle, shows as wrong too.

#include "E2eHost.h"

#include <IDmm.h>
#include <IMyDmm.h>
#include <TruthCheck.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtTest>

using HostKit::PortKind;

namespace {

// The transcript tags of the faults: a row's fault must leave its own, the clean line none.
const QByteArrayList faultTags {"DROP",      "GARBAGE",   "LATE",      "LATENCY", "ECHO",
                                "BADNUMBER", "BADSTATUS", "DUPLICATE", "HELD",    "MUTE"};

// The settings as the driver writes them, each of which must have reached the simulator.
const QByteArrayList settings {"VOLTage 12.5", "CURRent 0.8", "OVP:SETting 27.3", "OCP:SETting 3.7",
                               "OUTPut ON"};

TruthCheck::Record toRecord(const Reading &r)
{
    TruthCheck::Record record;
    record.timeMs = r.time.toMSecsSinceEpoch();
    // In the order of TruthCheck::Field.
    const HostKit::Quantity *quantities[TruthCheck::fieldCount] = {
        &r.srcVoltage, &r.srcCurrent, &r.measVoltage, &r.measCurrent,
        &r.measPower,  &r.ovpLevel,   &r.ocpLevel,
    };
    for (int i = 0; i < TruthCheck::fieldCount; ++i) {
        if (quantities[i]->isKnown())
            record.values[size_t(i)] = quantities[i]->value;
    }
    return record;
}

} // namespace

class TstFaultTable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void faultTable_data();
    void faultTable();
};

void TstFaultTable::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QVERIFY2(!qEnvironmentVariableIsEmpty("PSU_SIM_PORT")
                 && !qEnvironmentVariableIsEmpty("E2E_TRANSCRIPT")
                 && !qEnvironmentVariableIsEmpty("FAULTTABLE_SECONDS"),
             "run this test under psu-sim --listed NAME --transcript FILE --exec with "
             "FAULTTABLE_SECONDS set, as ctest -L faulttable does");
}

// The minimum rates follow from the line. The worker pauses 100 ms before each of the ten
// records of a cycle (eight queries and two markers), and writing a query and reading its
// reply on the pseudo-terminal takes about 10 ms more (the clean line measures 1.1 s a cycle),
// so a record takes 0.11 s and a prompt cycle 1.1 s. A reply lost costs its 2 s wait and the
// resend's record (2.1 s); after a doubt about which query a line answered, one identity
// query goes before the next record (0.11 s, and its reply's time on the line); a reply late or
// split costs its time on the line; an empty line is no reply at all, so psu-sim's "empty"
// form of a bad number or status word is a reply lost. Identity queries, resends and their
// replies count for the simulator's every-Nth faults like the poll queries. Each row's figure
// is 60 s over the cycle this gives, three quarters of it (for a loaded machine, a sanitizer
// build and the identity and five settings before the first cycle), rounded down.
void TstFaultTable::faultTable_data()
{
    QTest::addColumn<int>("minPerMinute"); // records
    QTest::addColumn<int>("minRight"); // values
    // The transcript shows the fault: by its tags, or (latency alone has none) by every reply
    // going out at least this long after its query; neither: the line is clean.
    QTest::addColumn<QByteArrayList>("rowTags");
    QTest::addColumn<int>("everyReplyAfterMs");

    // 1.1 s a cycle: 54.5 a minute.
    QTest::newRow("clean") << 40 << 1 << QByteArrayList() << 0;
    // d = (8 + 2d) / 17 queries lost a cycle (their resends and identity queries are queries
    // too): 0.53, 2.2 s each: 2.27 s a cycle, 26.4 a minute.
    QTest::newRow("drop-17") << 19 << 1 << QByteArrayList {"DROP"} << 0;
    // d = (8 + 2d) / 10 = 1 a cycle: 3.3 s, 18.2 a minute.
    QTest::newRow("drop-10") << 13 << 1 << QByteArrayList {"DROP"} << 0;
    // Five-byte chunks 60 ms apart: five replies of a cycle take two chunks, 0.3 s. A garbage
    // line before every fifth reply, g = (8 + g) / 5 = 2 a cycle with the identity replies,
    // each three chunks ahead of its reply (0.18 s) and a doubt, whose identity query takes
    // 0.11 s and six chunks (0.3 s): 1.1 + 0.3 + 2 x 0.59 = 2.58 s, 23.3 a minute.
    QTest::newRow("garbage-split") << 17 << 1 << QByteArrayList {"GARBAGE"} << 0;
    // The plan's steps at two thirds of their times (the entry's --latency-plan): prompt for
    // 6.7 s (5 cycles after the identity and the settings), at most one cycle while 1, 3, 6.5
    // and 12 s late, prompt from 40 s, where replies sent 12 s late may still come and be
    // waited for until 52 s: 7 cycles from then. 13 in the minute.
    QTest::newRow("latency-plan") << 9 << 1 << QByteArrayList {"LATENCY"} << 0;
    // One reply in 13 late by 7 s; the replies to its two resends come right behind it and
    // count: L = (8 + 2L) / 13 = 0.73 a cycle, 7 s each and an identity query: 1.1 + 0.73 x
    // 7.1 = 6.3 s, 9.5 a minute.
    QTest::newRow("late-7s-1-in-13") << 7 << 1 << QByteArrayList {"LATE"} << 0;
    // Every reply 13 s late, past the 12 s after which a sending is given up: none may be
    // taken for another query. A cycle takes longer than the run; no rate is promised.
    QTest::newRow("delay-13s") << 0 << 0 << QByteArrayList() << 12900;
    // 7 number replies a cycle, one in three garbled (2.33), each a doubt (0.11 s); one form in
    // ten is empty, a reply lost (0.23 a cycle, 2.2 s): 1.1 + 0.26 + 0.51 = 1.87 s, 32 a minute.
    QTest::newRow("bad-number-3") << 24 << 1 << QByteArrayList {"BADNUMBER"} << 0;
    // Every other status word garbled (0.5 a cycle, a doubt each); one form in six empty, lost
    // (0.083 a cycle): 1.1 + 0.055 + 0.18 = 1.34 s, 44.8 a minute.
    QTest::newRow("bad-status-2") << 33 << 1 << QByteArrayList {"BADSTATUS"} << 0;
    // An echo is a line the driver sent, told from a reply, and costs no wait: 1.1 s.
    QTest::newRow("echo") << 40 << 1 << QByteArrayList {"ECHO"} << 0;
    // Every seventh reply twice: c = (8 + c) / 7 = 1.33 copies a cycle, each a doubt: 1.25 s,
    // 48 a minute.
    QTest::newRow("duplicate-7") << 36 << 1 << QByteArrayList {"DUPLICATE"} << 0;
    // Each reply comes only with the next line sent: every query waits its 2 s and is resent
    // (the resend brings the reply); the reply to the resend comes with the next query, a
    // doubt, whose identity query waits and is resent the same way: 8 x 4.44 s, 35.7 s a
    // cycle, 1.68 a minute; the entry runs a minute so that one cycle fits after the identity.
    QTest::newRow("hold") << 1 << 1 << QByteArrayList {"HELD"} << 0;
    // About 11.4 queries a cycle with resends and identity queries: one in 13 lost (0.88, 2.2 s
    // each), one reply in 19 late by 3 s (0.55, resent once, 3.2 s each), a garbage line before
    // every 11th (0.96, three chunks and a doubt, 0.27 s each), five-byte chunks 20 ms apart
    // (0.1 s a cycle): 1.1 + 0.1 + 1.94 + 1.76 + 0.26 = 5.2 s, 11.6 a minute.
    QTest::newRow("mix") << 8 << 1 << QByteArrayList {"DROP", "GARBAGE", "LATE"} << 0;
}

void TstFaultTable::faultTable()
{
    // The entry's length, in CMakeLists.txt beside its time-out.
    const int durationMs = qEnvironmentVariableIntValue("FAULTTABLE_SECONDS") * 1000;
    QVERIFY2(durationMs >= 30000, "FAULTTABLE_SECONDS: 30 or more");
    QFETCH(int, minPerMinute);
    QFETCH(int, minRight);
    QFETCH(QByteArrayList, rowTags);
    QFETCH(int, everyReplyAfterMs);

    E2eHost host;
    const QString error = host.setUp(PortKind::Usb);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Queued before the open: they go out right after the identity, before the first cycle.
    host.psu->setVoltage(12.5);
    host.psu->setCurrent(0.8);
    host.psu->setOvpValue(27.3);
    host.psu->setOcpValue(3.7);
    host.psu->setOutput(true);
    QVERIFY(host.open(qEnvironmentVariable("PSU_SIM_PORT")));
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(durationMs);
    const qint64 ranMs = clock.elapsed();
    QVERIFY(host.dmm->close());

    QFile file(qEnvironmentVariable("E2E_TRANSCRIPT"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QByteArray transcript = file.readAll();
    QList<TruthCheck::Answer> answers;
    QString readError;
    QVERIFY2(TruthCheck::readAnswers(transcript, &answers, &readError), qPrintable(readError));
    QList<TruthCheck::Record> records;
    for (const Reading &reading : host.readings)
        records << toRecord(reading);
    const TruthCheck::Result result = TruthCheck::check(answers, records);
    const double perMinute = records.size() * 60000.0 / double(ranMs);
    const QString report = QStringLiteral("%1: %2 in %3 s, %4 records a minute")
                               .arg(QString::fromLatin1(QTest::currentDataTag()), result.summary())
                               .arg(ranMs / 1000.0, 0, 'f', 1)
                               .arg(perMinute, 0, 'f', 1);
    qInfo("%s", qPrintable(report));
    for (const QString &line : result.wrongLines())
        qInfo("wrong: %s", qPrintable(line));

    // The row's fault was on the line, and the settings reached the supply.
    const bool clean = rowTags.isEmpty() && everyReplyAfterMs == 0;
    for (const QByteArray &tag : faultTags) {
        const bool seen = transcript.contains(' ' + tag + ' ');
        if (rowTags.contains(tag))
            QVERIFY2(seen,
                     qPrintable(QStringLiteral("no %1 in the transcript: the entry in "
                                               "CMakeLists.txt does not run this fault")
                                    .arg(QString::fromLatin1(tag))));
        else if (clean)
            QVERIFY2(!seen, tag.constData());
    }
    if (everyReplyAfterMs > 0) {
        QVERIFY(!answers.isEmpty());
        for (const TruthCheck::Answer &answer : qAsConst(answers))
            QVERIFY2(answer.answeredMs - answer.receivedMs >= everyReplyAfterMs,
                     answer.query.constData());
    }
    for (const QByteArray &setting : settings)
        QVERIFY2(transcript.contains(" RX " + setting + '\n'), setting.constData());

    QVERIFY2(result.wrong == 0,
             qPrintable(report + QLatin1Char('\n') + result.wrongLines().join(QLatin1Char('\n'))));
    QVERIFY2(perMinute >= minPerMinute,
             qPrintable(report + QStringLiteral(", fewer than %1").arg(minPerMinute)));
    QVERIFY2(result.right >= minRight, qPrintable(report));
}

QTEST_GUILESS_MAIN(TstFaultTable)
#include "tst_faulttable.moc"
