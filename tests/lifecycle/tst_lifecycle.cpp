// The command worker, opening and closing the connection, the write path and the accessors,
// driven end to end through device doubles and an instrument that answers from a table.
//
// The process runs under umockdev's preload (see CMakeLists.txt): PortTestBed makes
// QSerialPortInfo::availablePorts() list ttyUSB0, ttyUSB1 and ttyACM0 (the instrument's USB
// ids), so that the driver gets real, non-null port infos.

#include "FakeInstrument.h"
#include "FakeSerialDevice.h"
#include "LogCapture.h"
#include "MyDmm.h"
#include "MyDmmTestAccess.h"
#include "PortTestBed.h"
#include "QuickTimings.h"
#include "ReadThread.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QPointer>
#include <QtCore/QSemaphore>
#include <QtTest/QtTest>

#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <thread>

using Access = MyDmmTestAccess;
using Commands = QList<QByteArray>;

namespace {

constexpr quint16 instrumentVendorId = 0x0483;
constexpr quint16 instrumentProductId = 0x5740;

// Pacing and time-outs of the worker, with room for a loaded machine: the pause before each
// record, and the time between two sendings of a record whose reply wait ran out.
qint64 minPauseMs(const Timings &timings)
{
    return timings.pauseMs - 10;
}
qint64 minRetryMs(const Timings &timings)
{
    return timings.replyWaitMs + timings.pauseMs - 50;
}
qint64 maxRetryMs(const Timings &timings)
{
    return timings.replyWaitMs + timings.pauseMs + 900;
}

// The driver's own timings, for the tests in which their length is the point.
const Timings realTimings;
// Long enough pauses to place a stray line inside one, and a short reply wait.
Timings pausedTimings()
{
    Timings timings = realTimings;
    timings.replyWaitMs = 500;
    return timings;
}

// One driver instance, a plain serial port double and the instrument behind it. The instance
// is declared last so that it goes first and closes a device that still exists.
struct Rig
{
    explicit Rig(const Timings &timings = quickTimings(),
                 const QString &port = QStringLiteral("ttyUSB0"))
        : timings(timings)
    {
        dmm.setPortName(port);
        MyDmmTestAccess::setTimings(dmm, timings);
    }

    const Timings timings;

    SerialRS232 device;
    FakeInstrument instrument {&device};
    MyDmm dmm;

    bool waitForCommands(int count, int timeoutMs)
    {
        return QTest::qWaitFor([&] { return instrument.received().size() >= count; }, timeoutMs);
    }
    // Waits until command has been received for the sending-th time.
    bool waitForSending(const QByteArray &command, int sending, int timeoutMs)
    {
        return QTest::qWaitFor([&] { return instrument.sendings(command) >= sending; }, timeoutMs);
    }
    Commands commandsFrom(int from) const { return instrument.commands().mid(from); }
    qint64 timeOf(int index) const { return instrument.received().at(index).atMs; }
};

QList<QAbstractEventDispatcher::TimerInfo> timersOf(QObject *object)
{
    return QAbstractEventDispatcher::instance(object->thread())->registeredTimers(object);
}

QByteArrayList texts(const QList<CmdDescription *> &records)
{
    QByteArrayList result;
    for (const CmdDescription *record : records) {
        QByteArray text = record->text.toLatin1();
        if (text.endsWith('\n'))
            text.chop(1);
        result.append(text);
    }
    return result;
}

// The cycle record that the standard replies of FakeInstrument fill.
QString standardRecordMismatch(const DmmData *record)
{
    struct Field
    {
        const char *name;
        double actual;
        double expected;
    };
    const Field fields[] = {
        {"srcVoltage", record->srcVoltage(), 11.5},
        {"srcCurrent", record->srcCurrent(), 1.25},
        {"measVoltage", record->measVoltage(), 11.25},
        {"measCurrent", record->measCurrent(), 1.125},
        {"measPower", record->measPower(), 12.5},
        {"ovpValue", record->ovpValue(), 31.5},
        {"ocpValue", record->ocpValue(), 3.25},
    };
    for (const Field &field : fields) {
        if (!qFuzzyCompare(field.actual, field.expected))
            return QStringLiteral("%1 is %2, expected %3")
                .arg(QLatin1String(field.name))
                .arg(field.actual)
                .arg(field.expected);
    }
    return QString();
}

DmmData *publishedRecord(const QSignalSpy &spy, int cycle)
{
    const auto records = spy.at(cycle).at(0).value<QList<DmmData *>>();
    return records.isEmpty() ? nullptr : records.first();
}

Commands withPoll(Commands head, int polls)
{
    const Commands poll = FakeInstrument::pollCommands();
    for (int i = 0; i < polls; ++i)
        head.append(poll.at(i % poll.size()));
    return head;
}

enum class Queued { SetVoltage5, QueryCurrent, OutputOn, SaveSetup1, OutputTrack2, OvpSetting30 };

void queue(MyDmm &dmm, Queued op)
{
    switch (op) {
    case Queued::SetVoltage5:
        dmm.setVoltage(5);
        break;
    case Queued::QueryCurrent:
        dmm.queryChannelCurrent(0);
        break;
    case Queued::OutputOn:
        dmm.setOutput(true);
        break;
    case Queued::SaveSetup1:
        dmm.saveSetup(1);
        break;
    case Queued::OutputTrack2:
        dmm.setOutputTrack(2);
        break;
    case Queued::OvpSetting30:
        dmm.setOvpValue(30);
        break;
    }
}

enum class Kind { Plain, Virtual, Other };

} // namespace

Q_DECLARE_METATYPE(Queued)
Q_DECLARE_METATYPE(Kind)

class TstLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Worker
    void firstPassesAfterOpen();
    void oneShotBetweenPollCommands_data();
    void oneShotBetweenPollCommands();
    void queuedWhileClosedGoesFirst_data();
    void queuedWhileClosedGoesFirst();
    void unansweredPollCommandIsGivenUp();
    void unansweredQueryAfterPollTimeout();
    void stopInEachWorkerState_data();
    void stopInEachWorkerState();
    void strayLinesKeepRepliesInTheirFields_data();
    void strayLinesKeepRepliesInTheirFields();
    void oneShotRecordsAreReleased();
    void workerThatDoesNotStop_data();
    void workerThatDoesNotStop();
    void linkStateFollowsTheInstrument();
    void hostStreamLeavesRoomForPolling();
    void writtenSignalOncePerHostCommand();
    void withdrawTakesBackWhatIsNotOnItsWay();
    void cycleCutShortIsCounted();

    // Open and close
    void openRefused_data();
    void openRefused();
    void plainPortOpensTheNamedPort();
    void virtualPortOpensTheReportedPort();
    void removalConnectionFollowsOpenAndClose();
    void openWhileOpenChangesNothing();
    void closeStopsEverything();
    void closeThenOpenRestartsAtBegin();
    void quickReopenDuringAWaitPollsAtOnce();
    void destroyingAnOpenInstance();
    void hostCommandsAreDeliveredOrReported();
    void failedWritesAreReported();
    void openAndCloseFromAnotherThreadAreRefused();
    void slotWriteSendsTheLineOnce();
    void slotWriteWithoutDeviceDropsTheRecord_data();
    void slotWriteWithoutDeviceDropsTheRecord();

    // Accessors and the timer
    void accessorsAfterConstruction();
    void timingsAfterConstruction();
    void setterRoundTrip_data();
    void setterRoundTrip();
    void openStartsTheTimer_data();
    void openStartsTheTimer();
    void setIntervalWhileOpenReplacesTheTimer();
    void setPortNameTakesEffectAtNextOpen();
    void statusSurvivesClose();
    void lineCutShortByACloseIsDropped();
    void setCommandIsNeverHeldBehindADoubt();

private:
    bool restoreStandardPorts();

    std::unique_ptr<PortTestBed> bed;
    std::unique_ptr<LogCapture> log;
};

bool TstLifecycle::restoreStandardPorts()
{
    struct Wanted
    {
        const char *name;
        quint16 vendorId;
        quint16 productId;
    };
    // Two USB serial adapters and the instrument's virtual COM port.
    const Wanted wanted[] = {{"ttyUSB0", 0x0403, 0x6001},
                             {"ttyUSB1", 0x067b, 0x2303},
                             {"ttyACM0", instrumentVendorId, instrumentProductId}};
    for (const Wanted &port : wanted) {
        const QString name = QLatin1String(port.name);
        if (!bed->portNames().contains(name)
            && !bed->addUsbPort(name, port.vendorId, port.productId))
            return false;
    }
    return true;
}

void TstLifecycle::initTestCase()
{
    log = std::make_unique<LogCapture>();
    bed = std::make_unique<PortTestBed>();
    QVERIFY2(bed->isValid(), qPrintable(bed->errorString()));
    QVERIFY2(restoreStandardPorts(), qPrintable(bed->errorString()));
    QCOMPARE(QSerialPortInfo::availablePorts().size(), 3);
}

void TstLifecycle::init()
{
    log->clear();
}

void TstLifecycle::cleanup()
{
    // A test that changed the ports gets them back, whether it passed or not.
    if (bed && bed->isValid())
        QVERIFY2(restoreStandardPorts(), qPrintable(bed->errorString()));
}

void TstLifecycle::cleanupTestCase()
{
    bed.reset();
    log.reset();
}

// ---------------------------------------------------------------------------------------------
// Worker

void TstLifecycle::firstPassesAfterOpen()
{
    Rig rig(realTimings);
    QSignalSpy data(&rig.dmm, &MyDmm::updateData);
    QSignalSpy messages(&rig.dmm, &Dmm::message);
    QSignalSpy idn(&rig.dmm, &MyDmm::updateIdn);
    QSignalSpy instrument(&rig.dmm, &MyDmm::updateInstrument);
    QSignalSpy track(&rig.dmm, &MyDmm::updateOutputTrack);
    // Commands and cycle ends in the order the owner thread sees them.
    QByteArrayList events;
    connect(&rig.instrument, &FakeInstrument::commandReceived, &rig.dmm,
            [&](const QByteArray &command) { events.append(command); });
    connect(&rig.dmm, &MyDmm::updateData, &rig.instrument, [&] { events.append("END"); });
    DmmData *constructionRecord = Access::dataList(rig.dmm).first();

    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(rig.waitForCommands(1 + 8 + 8 + 1, 10000));

    const Commands poll = FakeInstrument::pollCommands();
    const QByteArrayList expected = QByteArrayList {"*IDN?"} + poll + QByteArrayList {"END"} + poll
        + QByteArrayList {"END", "SYSTem:STATus?"};
    QCOMPARE(events.mid(0, expected.size()), expected);

    // Each write is exactly one command and one line feed; markers never go out.
    const QList<WrittenChunk> writes = rig.device.writes;
    for (int i = 0; i < expected.size() - 2; ++i)
        QCOMPARE(writes.at(i).bytes, rig.instrument.commands().at(i) + '\n');

    // At least the pause of 100 ms before every record, markers included.
    for (int i = 1; i < writes.size(); ++i) {
        const QByteArray command = rig.instrument.commands().at(i);
        const QByteArray previous = rig.instrument.commands().at(i - 1);
        // BEGIN comes between "*IDN?" and the first poll command; END and BEGIN between cycles.
        const qint64 pauses = previous == "*IDN?" ? 2 : previous == "OCP:VALUE?" ? 3 : 1;
        const qint64 gap = writes.at(i).atMs - writes.at(i - 1).atMs;
        QVERIFY2(gap >= pauses * minPauseMs(rig.timings),
                 qPrintable(QStringLiteral("%1 ms between %2 and %3")
                                .arg(gap)
                                .arg(QLatin1String(previous), QLatin1String(command))));
    }

    // BEGIN opened a fresh record for each cycle, which the cycle's replies filled.
    QVERIFY(data.size() >= 2);
    DmmData *first = publishedRecord(data, 0);
    DmmData *second = publishedRecord(data, 1);
    QVERIFY(first && second);
    QVERIFY(first != constructionRecord);
    QVERIFY(first != second);
    QCOMPARE(standardRecordMismatch(first), QString());
    QCOMPARE(standardRecordMismatch(second), QString());

    QVERIFY(messages.size() >= 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Dmm send cmd: *IDN?\n"));
    QCOMPARE(messages.at(1).at(0).toString(), QStringLiteral("Dmm send cmd: SYSTem:STATus?\n"));
    QCOMPARE(messages.size(), rig.device.writes.size());

    QCOMPARE(idn.size(), 0);
    QCOMPARE(instrument.size(), 0);
    QCOMPARE(track.size(), 0);
}

void TstLifecycle::oneShotBetweenPollCommands_data()
{
    QTest::addColumn<QList<Queued>>("queued");
    QTest::addColumn<QByteArrayList>("lines");

    QTest::newRow("set command") << QList<Queued> {Queued::SetVoltage5}
                                 << QByteArrayList {"VOLTage 5"};
    QTest::newRow("query") << QList<Queued> {Queued::QueryCurrent} << QByteArrayList {"CURRent?"};
    QTest::newRow("three in a row")
        << QList<Queued> {Queued::OutputOn, Queued::SaveSetup1, Queued::OutputTrack2}
        << QByteArrayList {"OUTPut ON", "*SAV 1", "OUTPut:TRACK 2"};
}

void TstLifecycle::oneShotBetweenPollCommands()
{
    QFETCH(QList<Queued>, queued);
    QFETCH(QByteArrayList, lines);

    Rig rig;
    QSignalSpy track(&rig.dmm, &MyDmm::updateOutputTrack);
    // Queued while the worker waits for the reply to "MEASure:VOLTage?".
    rig.instrument.setStandardReply("MEASure:VOLTage?", 50);
    rig.instrument.onCommand = [&](const QByteArray &command, int sending) {
        if (command == "MEASure:VOLTage?" && sending == 1) {
            for (Queued op : queued)
                queue(rig.dmm, op);
        }
    };
    QVERIFY(rig.dmm.open(&rig.device));

    const Commands expected = withPoll({"*IDN?"}, 4) + lines + withPoll({}, 8 + 1).mid(4);
    QVERIFY(rig.waitForCommands(expected.size(), 10000));
    QCOMPARE(rig.instrument.commands().mid(0, expected.size()), expected);
    QVERIFY(Access::queue(rig.dmm).isEmpty());
    QCOMPARE(track.size(), 0);
}

void TstLifecycle::queuedWhileClosedGoesFirst_data()
{
    QTest::addColumn<bool>("reopen");
    QTest::newRow("first open") << false;
    QTest::newRow("open after close") << true;
}

void TstLifecycle::queuedWhileClosedGoesFirst()
{
    QFETCH(bool, reopen);

    Rig rig;
    if (reopen) {
        QVERIFY(rig.dmm.open(&rig.device));
        QVERIFY(rig.waitForSending("SYSTem:STATus?", 1, 5000));
        QVERIFY(rig.dmm.close());
    }
    rig.dmm.setOutput(true);
    rig.dmm.setVoltage(12.5);
    rig.dmm.saveSetup(3);
    const QByteArrayList lines {"OUTPut ON", "VOLTage 12.5", "*SAV 3"};
    QCOMPARE(texts(Access::queue(rig.dmm)),
             (reopen ? QByteArrayList() : QByteArrayList {"*IDN?"}) + lines);

    const int from = rig.instrument.received().size();
    QVERIFY(rig.dmm.open(&rig.device));
    // Every open asks who the instrument is, after what was queued before.
    const Commands expected
        = (reopen ? lines + Commands {"*IDN?"} : Commands {"*IDN?"} + lines) + withPoll({}, 2);
    QVERIFY(rig.waitForCommands(from + expected.size(), 5000));
    QCOMPARE(rig.commandsFrom(from).mid(0, expected.size()), expected);
    QCOMPARE(rig.instrument.sendings("*IDN?"), reopen ? 2 : 1);
}

void TstLifecycle::unansweredPollCommandIsGivenUp()
{
    // The driver's own reply wait and pause, as the instrument sees them.
    Rig rig(realTimings);
    rig.instrument.setSilent("VOLTage?");
    QVERIFY(rig.dmm.open(&rig.device));

    QVERIFY(rig.waitForSending("CURRent?", 1, 15000));
    // Its reply may still come after the last try: the identity query goes first.
    const Commands expected {"*IDN?",    "SYSTem:STATus?", "VOLTage?", "VOLTage?",
                             "VOLTage?", "*IDN?",          "CURRent?"};
    QCOMPARE(rig.instrument.commands().mid(0, expected.size()), expected);
    for (int i = 3; i <= 5; ++i) {
        const qint64 gap = rig.timeOf(i) - rig.timeOf(i - 1);
        QVERIFY2(gap >= minRetryMs(rig.timings) && gap <= maxRetryMs(rig.timings),
                 qPrintable(QStringLiteral("%1 ms before sending %2").arg(gap).arg(i)));
    }
    QVERIFY(rig.dmm.isOpen());
}

void TstLifecycle::unansweredQueryAfterPollTimeout()
{
    Rig rig;
    // "VOLTage?" times out once; meanwhile the query "CURRent?" is queued, whose first two
    // sendings go unanswered.
    rig.instrument.onCommand = [&](const QByteArray &command, int sending) {
        if (command == "VOLTage?") {
            if (sending == 1) {
                rig.instrument.setSilent(command);
                rig.dmm.queryChannelCurrent(0);
            } else {
                rig.instrument.setStandardReply(command);
            }
        } else if (command == "CURRent?") {
            if (sending < 3)
                rig.instrument.setSilent(command);
            else
                rig.instrument.setStandardReply(command);
        }
    };
    QVERIFY(rig.dmm.open(&rig.device));

    // The reply to "VOLTage?" may still come: before the queued query the identity query goes,
    // and its reply resets the count of time-outs, so the query has its three tries. Its reply
    // in turn may still come after its third: the identity again before the poll goes on.
    QVERIFY(rig.waitForSending("MEASure:VOLTage?", 1, 15000));
    const Commands expected {"*IDN?",    "SYSTem:STATus?", "VOLTage?",        "*IDN?",
                             "CURRent?", "CURRent?",       "CURRent?",        "*IDN?",
                             "VOLTage?", "CURRent?",       "MEASure:VOLTage?"};
    QCOMPARE(rig.instrument.commands().mid(0, expected.size()), expected);
    for (int i : {3, 5, 6}) {
        const qint64 gap = rig.timeOf(i) - rig.timeOf(i - 1);
        QVERIFY2(gap >= minRetryMs(rig.timings) && gap <= maxRetryMs(rig.timings),
                 qPrintable(QStringLiteral("%1 ms before sending %2").arg(gap).arg(i)));
    }
    QVERIFY(rig.timeOf(4) - rig.timeOf(3) < minRetryMs(rig.timings));
    QVERIFY(rig.timeOf(7) - rig.timeOf(6) < minRetryMs(rig.timings));
    // Answered at its third sending: the query left the queue.
    QVERIFY(Access::queue(rig.dmm).isEmpty());
    QVERIFY(Access::retiredCommandCount(rig.dmm) <= 2);
}

void TstLifecycle::stopInEachWorkerState_data()
{
    QTest::addColumn<bool>("silentIdn");
    QTest::addColumn<QList<Queued>>("queuedBeforeOpen");
    QTest::addColumn<QByteArrayList>("queueAfterClose");
    QTest::addColumn<Commands>("afterReopen");

    // The worker waits for the reply to "*IDN?". The reply to the sending cut short is still
    // owed after the reopen, so the reply to the second sending is taken for the first and the
    // status query that follows may have to be sent again.
    QTest::newRow("waiting for a reply") << true << QList<Queued>() << QByteArrayList {"*IDN?"}
                                         << Commands {"*IDN?", "SYSTem:STATus?"};
    // After the reply to "*IDN?" the worker pauses before the next record. Each reopen asks
    // for the identity again, after what is queued.
    QTest::newRow("pausing before a query")
        << false << QList<Queued> {Queued::QueryCurrent} << QByteArrayList {"CURRent?"}
        << Commands {"CURRent?", "*IDN?", "SYSTem:STATus?", "VOLTage?"};
    QTest::newRow("pausing before a marker")
        << false << QList<Queued>() << QByteArrayList()
        << Commands {"*IDN?", "SYSTem:STATus?", "VOLTage?", "CURRent?"};
    // The set command is taken from the queue, but its write reaches nobody: it is put back
    // at the head of the queue once the worker is gone, and goes out after the reopen.
    QTest::newRow("pausing before a set command")
        << false << QList<Queued> {Queued::OutputOn} << QByteArrayList {"OUTPut ON"}
        << Commands {"OUTPut ON", "*IDN?", "SYSTem:STATus?", "VOLTage?"};
}

void TstLifecycle::stopInEachWorkerState()
{
    QFETCH(bool, silentIdn);
    QFETCH(QList<Queued>, queuedBeforeOpen);
    QFETCH(QByteArrayList, queueAfterClose);
    QFETCH(Commands, afterReopen);

    // The stop lands in a pause or a wait of the driver's own length.
    Rig rig(realTimings);
    QSignalSpy version(&rig.dmm, &MyDmm::updateVersion);
    if (silentIdn)
        rig.instrument.setSilent("*IDN?");
    for (Queued op : queuedBeforeOpen)
        queue(rig.dmm, op);
    QVERIFY(rig.dmm.open(&rig.device));

    if (silentIdn) {
        QVERIFY(rig.waitForSending("*IDN?", 1, 2000));
        QTest::qWait(300); // well inside the 2000 ms wait
    } else {
        QVERIFY(version.wait(2000));
        QTest::qWait(40); // inside the 100 ms pause that follows the reply
    }
    QPointer<ReadThread> worker = Access::worker(rig.dmm);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(rig.dmm.close());
    const qint64 closeMs = clock.elapsed();

    QVERIFY2(closeMs < 1500, qPrintable(QStringLiteral("close took %1 ms").arg(closeMs)));
    QVERIFY(!log->contains(QStringLiteral("Failed to stop the ThreadTask.")));
    QVERIFY(!log->contains(QStringLiteral("Failed to close cmdThread.")));
    QVERIFY(worker.isNull());
    QVERIFY(!Access::worker(rig.dmm));
    QTest::qWait(200); // writes emitted before the stop arrive now and are dropped
    QCOMPARE(texts(Access::queue(rig.dmm)), queueAfterClose);
    QCOMPARE(rig.instrument.commands(), Commands {"*IDN?"});

    // The next worker starts afresh: queue first, then BEGIN, and its waits are real ones
    // (a stop event the old worker left behind would close the instance again).
    rig.instrument.setStandardReply("*IDN?");
    const int from = rig.instrument.received().size();
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(rig.waitForCommands(from + afterReopen.size(), 5000));
    QCOMPARE(rig.commandsFrom(from).mid(0, afterReopen.size()), afterReopen);
    QVERIFY(rig.dmm.isOpen());
    QVERIFY(Access::worker(rig.dmm) && Access::worker(rig.dmm)->isRunning());
}

void TstLifecycle::strayLinesKeepRepliesInTheirFields_data()
{
    QTest::addColumn<int>("stray");
    // With pauses of 100 ms and reply waits of 500 ms:
    // The first "VOLTage?" is answered 550 ms late, after its wait ran out and before it is
    // sent again; the second sending is answered after 300 ms.
    QTest::newRow("late reply") << 0;
    // A set command queued while "SYSTem:STATus?" waits is answered all the same, 150 ms
    // later, after the reply to the "VOLTage?" that follows it.
    QTest::newRow("answer to a set command") << 1;
    // The reply to the first "VOLTage?" comes twice, back to back.
    QTest::newRow("duplicated line") << 2;
}

void TstLifecycle::strayLinesKeepRepliesInTheirFields()
{
    QFETCH(int, stray);

    Rig rig(pausedTimings());
    const int pauseMs = rig.timings.pauseMs;
    QSignalSpy data(&rig.dmm, &MyDmm::updateData);
    QSignalSpy sources(&rig.dmm, &MyDmm::updateSource);
    rig.instrument.onCommand = [&](const QByteArray &command, int sending) {
        if (stray == 1 && command == "SYSTem:STATus?" && sending == 1) {
            rig.dmm.setVoltage(5);
            rig.instrument.setReply("VOLTage 5", "99", pauseMs * 3 / 2);
        }
        if (command != "VOLTage?")
            return;
        FakeInstrument::Answer answer;
        answer.chunks = {FakeInstrument::standardReply(command) + '\n'};
        if (stray == 0 && sending <= 2) {
            answer.delayMs = sending == 1 ? rig.timings.replyWaitMs + pauseMs / 2 : 300;
        } else if (stray == 2 && sending == 1) {
            answer.chunks = {answer.chunks.first() + answer.chunks.first()};
        }
        rig.instrument.setAnswer(command, answer);
    };
    QVERIFY(rig.dmm.open(&rig.device));
    QTRY_VERIFY_WITH_TIMEOUT(data.size() >= 2, 10000);

    // No reply went to another command. A line that may be the reply as well as the stray (the
    // answer to a set command) leaves the set voltage of its cycle missing, never another
    // value; the next cycle is whole. A duplicate at once is only dropped.
    for (int cycle = 0; cycle < 2; ++cycle) {
        const DmmData *record = publishedRecord(data, cycle);
        QVERIFY(record);
        if (cycle == 0 && stray == 1) {
            QVERIFY2(std::isnan(record->srcVoltage()),
                     qPrintable(QString::number(record->srcVoltage())));
            QCOMPARE(standardRecordMismatch(record),
                     QStringLiteral("srcVoltage is nan, expected 11.5"));
        } else {
            QCOMPARE(standardRecordMismatch(record), QString());
        }
    }
    for (const QList<QVariant> &source : qAsConst(sources)) {
        const uchar type = source.at(1).value<uchar>();
        QCOMPARE(source.at(2).toString(),
                 QString::fromLatin1(
                     FakeInstrument::standardReply(type == 0 ? "VOLTage?" : "CURRent?")));
    }

    const Commands commands = rig.instrument.commands();
    const int voltage = commands.indexOf("VOLTage?");
    if (stray == 0) {
        // Sent again after the time-out; the late reply did not end the second wait, which
        // lasted until its own reply.
        QCOMPARE(commands.mid(voltage, 3), (Commands {"VOLTage?", "VOLTage?", "CURRent?"}));
        QVERIFY(rig.timeOf(voltage + 1) - rig.timeOf(voltage) >= minRetryMs(rig.timings));
        QVERIFY(rig.timeOf(voltage + 2) - rig.timeOf(voltage + 1) >= 300 + minPauseMs(rig.timings));
    } else if (stray == 1) {
        // The stray line put the replies in doubt: the identity query first.
        QCOMPARE(commands.mid(voltage - 2, 5),
                 (Commands {"SYSTem:STATus?", "VOLTage 5", "VOLTage?", "*IDN?", "CURRent?"}));
    } else {
        QCOMPARE(commands.mid(voltage, 2), (Commands {"VOLTage?", "CURRent?"}));
    }
}

void TstLifecycle::oneShotRecordsAreReleased()
{
    Rig rig;
    for (int i = 0; i < 10; ++i) {
        rig.dmm.setOutput(i % 2 == 0);
        if (i % 3 == 0)
            rig.dmm.queryChannelVoltage(0);
    }
    QSignalSpy data(&rig.dmm, &MyDmm::updateData);
    QVERIFY(rig.dmm.open(&rig.device));
    QTRY_VERIFY_WITH_TIMEOUT(data.size() >= 1, 10000);
    QCOMPARE(rig.instrument.sendings("OUTPut ON") + rig.instrument.sendings("OUTPut OFF"), 10);

    // Mid-cycle, commands queued while running are released as they go.
    for (int i = 0; i < 5; ++i)
        rig.dmm.setOcpValue(i);
    QTRY_VERIFY_WITH_TIMEOUT(data.size() >= 2, 10000);
    QVERIFY(Access::queue(rig.dmm).isEmpty());
    QVERIFY2(Access::retiredCommandCount(rig.dmm) <= 2,
             qPrintable(QString::number(Access::retiredCommandCount(rig.dmm))));

    QVERIFY(rig.waitForSending("OVP:VALUE?", 3, 5000));
    QVERIFY(rig.dmm.close());
    QTest::qWait(50); // writes still on their way to slotWrite
    QCOMPARE(Access::retiredCommandCount(rig.dmm), 0);
}

// Waits for a cycle, published from now on, whose counts are (answered, unanswered,
// unreadable); its index in the spies, or -1.
int waitForCounts(const QSignalSpy &counts, int answered, int unanswered, int unreadable,
                  int timeoutMs)
{
    int next = counts.size();
    int found = -1;
    (void)QTest::qWaitFor(
        [&] {
            for (; next < counts.size() && found < 0; ++next) {
                const QList<QVariant> c = counts.at(next);
                if (c.at(0).toInt() == answered && c.at(1).toInt() == unanswered
                    && c.at(2).toInt() == unreadable)
                    found = next;
            }
            return found >= 0;
        },
        timeoutMs);
    return found;
}

QList<bool> boolsOf(const QSignalSpy &spy)
{
    QList<bool> values;
    for (const QList<QVariant> &call : spy)
        values << call.at(0).toBool();
    return values;
}

// The link's property and signals, and the counts of each cycle, as the instrument stops
// answering one query, answers one with something that is no value, falls silent and comes
// back.
void TstLifecycle::linkStateFollowsTheInstrument()
{
    Timings timings = quickTimings();
    timings.pauseMs = 10;
    timings.replyWaitMs = 150;
    Rig rig(timings);
    QSignalSpy answering(&rig.dmm, &MyDmm::answeringChanged);
    QSignalSpy counts(&rig.dmm, &MyDmm::cycleCounts);
    QSignalSpy data(&rig.dmm, &MyDmm::updateData);
    QByteArrayList order;
    connect(&rig.dmm, &MyDmm::cycleCounts, this, [&order] { order << "counts"; });
    connect(&rig.dmm, &MyDmm::updateData, this, [&order] { order << "data"; });

    QVERIFY(rig.dmm.open(&rig.device));
    QCOMPARE(rig.dmm.property("answering"), QVariant(true));
    QVERIFY(waitForCounts(counts, 8, 0, 0, 3000) >= 0);
    QVERIFY(answering.isEmpty());

    rig.instrument.setSilent("OCP:VALUE?");
    rig.instrument.setReply("VOLTage?", "12abc");
    const int mixed = waitForCounts(counts, 6, 1, 1, 5000);
    QVERIFY(mixed >= 0);
    const DmmData *record = publishedRecord(data, mixed);
    QVERIFY(std::isnan(record->ocpValue()));
    QVERIFY(record->ocpText().isEmpty());
    QVERIFY(std::isnan(record->srcVoltage()));
    QCOMPARE(record->srcCurrent(), 1.25);
    QCOMPARE(record->measPower(), 12.5);
    // The unanswered query said the instrument stopped, the next reply that it answers again.
    QTRY_COMPARE_WITH_TIMEOUT(boolsOf(answering).mid(0, 2), (QList<bool> {false, true}), 3000);

    for (const QByteArray &command : FakeInstrument::pollCommands())
        rig.instrument.setSilent(command);
    QVERIFY(waitForCounts(counts, 0, 8, 0, 10000) >= 0);
    QCOMPARE(rig.dmm.property("answering"), QVariant(false));
    QCOMPARE(boolsOf(answering).constLast(), false);
    const int falls = boolsOf(answering).count(false);

    for (const QByteArray &command : FakeInstrument::pollCommands())
        rig.instrument.setStandardReply(command);
    const int back = waitForCounts(counts, 8, 0, 0, 10000);
    QVERIFY(back >= 0);
    QCOMPARE(standardRecordMismatch(publishedRecord(data, back)), QString());
    QCOMPARE(rig.dmm.property("answering"), QVariant(true));
    // Silent for several cycles, it stopped once, and came back once.
    QCOMPARE(boolsOf(answering).count(false), falls);
    QCOMPARE(boolsOf(answering).constLast(), true);

    QCOMPARE(counts.size(), data.size());
    for (int i = 0; i + 1 < order.size(); i += 2)
        QCOMPARE(order.mid(i, 2), (QByteArrayList {"counts", "data"}));
}

void TstLifecycle::workerThatDoesNotStop_data()
{
    QTest::addColumn<bool>("destroyWhileRunning");
    QTest::newRow("ends before the next open") << false;
    QTest::newRow("instance destroyed while it runs") << true;
}

void TstLifecycle::workerThatDoesNotStop()
{
    QFETCH(bool, destroyWhileRunning);

    auto rig = std::make_unique<Rig>();
    QVERIFY(rig->dmm.open(&rig->device));

    // Hold the worker inside its write of "SYSTem:STATus?" until released.
    ReadThread *held = Access::worker(rig->dmm);
    const CmdDescription *status = Access::pollList(rig->dmm).at(1);
    QSemaphore release;
    std::atomic<bool> blocked {false};
    connect(
        held, &ReadThread::write, held,
        [&](CmdDescription *cmd) {
            if (cmd == status && !blocked.exchange(true))
                release.tryAcquire(1, 60000);
        },
        Qt::DirectConnection);
    QVERIFY(QTest::qWaitFor([&] { return blocked.load(); }, 5000));

    QPointer<ReadThread> worker = held;
    QTest::ignoreMessage(QtDebugMsg, "Failed to stop the ThreadTask.");
    QTest::ignoreMessage(QtDebugMsg, "Failed to close cmdThread.");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(rig->dmm.close());
    const qint64 closeMs = clock.elapsed();
    // The stop wait, then the close wait ran out.
    const qint64 waitsMs = rig->timings.stopWaitMs + rig->timings.closeWaitMs;
    QVERIFY2(closeMs >= waitsMs - 100 && closeMs < waitsMs + 4000,
             qPrintable(QString::number(closeMs)));

    // Closed, but the running worker was not deleted, and no second one may start.
    QVERIFY(!rig->dmm.isOpen());
    QVERIFY(!Access::worker(rig->dmm));
    QVERIFY(worker && worker->isRunning());
    QCOMPARE(rig->device.closeCalls, 1);
    QVERIFY(!rig->dmm.open(&rig->device));
    QCOMPARE(rig->device.openPortCalls.size(), 1);
    QVERIFY(!rig->dmm.isOpen());

    if (destroyWhileRunning) {
        // The destructor waits for the worker, which still uses the instance.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            release.release();
        });
        clock.restart();
        rig.reset();
        const qint64 destroyMs = clock.elapsed();
        releaser.join();
        QVERIFY(worker.isNull());
        QVERIFY2(destroyMs >= 250, qPrintable(QString::number(destroyMs)));
        return;
    }

    release.release();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 5000);
    const int from = rig->instrument.received().size();
    QVERIFY(rig->dmm.open(&rig->device));
    QVERIFY(rig->waitForCommands(from + 3, 5000));
    QCOMPARE(rig->commandsFrom(from).mid(0, 3), (Commands {"*IDN?", "SYSTem:STATus?", "VOLTage?"}));
    QVERIFY(rig->dmm.isOpen());
}

// A burst of host commands goes out together, but a stream of them cannot hold the line: after
// the run allowed, every other record polls, so cycles keep being published.
void TstLifecycle::hostStreamLeavesRoomForPolling()
{
    Rig rig;
    QSignalSpy cycles(&rig.dmm, &MyDmm::updateData);
    constexpr int queued = 40;
    for (int i = 0; i < queued; ++i)
        rig.dmm.setVoltage(1 + i / 100.0);
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(cycles.wait(10000));
    const Commands before = rig.instrument.commands();
    const int setsBefore
        = int(std::count_if(before.cbegin(), before.cend(),
                            [](const QByteArray &c) { return c.startsWith("VOLTage "); }));
    // Before: the identity query and every one of the 40, then the first poll query.
    QVERIFY2(setsBefore < queued, qPrintable(QString::number(setsBefore)));

    QVERIFY(rig.waitForSending("VOLTage 1.39", 1, 20000));
    const Commands wire = rig.instrument.commands();
    // The first run: the identity query and seven settings, back to back.
    QCOMPARE(wire.mid(0, 8).first(), QByteArray("*IDN?"));
    for (const QByteArray &command : wire.mid(1, 7))
        QVERIFY2(command.startsWith("VOLTage "), command.constData());
    // After it, never two host commands without a poll record between them: on the wire at
    // most three in a row, where the two cycle markers (never sent) stood between.
    int run = 0;
    int longest = 0;
    for (const QByteArray &command : wire.mid(8)) {
        run = command.startsWith("VOLTage ") ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    QVERIFY2(longest <= 3, qPrintable(QString::number(longest)));
    // Nothing lost, nothing twice, in the order queued.
    Commands sets;
    for (const QByteArray &command : wire) {
        if (command.startsWith("VOLTage "))
            sets << command;
    }
    QCOMPARE(sets.size(), queued);
    for (int i = 0; i < queued; ++i)
        QCOMPARE(sets.at(i), "VOLTage " + QByteArray::number(1 + i / 100.0, 'g', 6));
}

// commandWritten tells each host command once, as written, in order; not the poll queries nor
// the driver's own identity query; commandsDrained follows the last one.
void TstLifecycle::writtenSignalOncePerHostCommand()
{
    Rig rig;
    QStringList events;
    connect(&rig.dmm, &MyDmm::commandWritten, &rig.dmm,
            [&](const QString &line) { events << QStringLiteral("written ") + line; });
    connect(&rig.dmm, &MyDmm::commandsDrained, &rig.dmm,
            [&] { events << QStringLiteral("drained"); });
    // The query goes out three times without a reply: still one command, written once.
    rig.instrument.setSilent("CURRent?");
    rig.dmm.setVoltage(2.5);
    rig.dmm.setOutput(true);
    rig.dmm.queryChannelCurrent(0);
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(rig.waitForSending("CURRent?", 3, 5000));
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 4, 2000);
    QTest::qWait(200);
    QCOMPARE(
        events,
        QStringList({QStringLiteral("written VOLTage 2.5"), QStringLiteral("written OUTPut ON"),
                     QStringLiteral("written CURRent?"), QStringLiteral("drained")}));

    // Once settled, a new command drains again by itself.
    rig.dmm.setOcpStatus(false);
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 6, 3000);
    QCOMPARE(events.mid(4),
             QStringList({QStringLiteral("written OCP:STATus OFF"), QStringLiteral("drained")}));
}

// What is taken back is never written and never reported; the record the worker holds goes
// out. From another thread nothing is taken.
void TstLifecycle::withdrawTakesBackWhatIsNotOnItsWay()
{
    Rig rig;
    QSignalSpy written(&rig.dmm, &MyDmm::commandWritten);
    QSignalSpy reported(&rig.dmm, &MyDmm::commandNotDelivered);
    QSignalSpy drained(&rig.dmm, &MyDmm::commandsDrained);
    // The worker holds the query while its reply is slow; three settings wait behind it.
    rig.instrument.setReply("VOLTage?", "1.5", 300);
    rig.dmm.queryChannelVoltage(0);
    rig.dmm.setVoltage(3);
    rig.dmm.setOutput(true);
    rig.dmm.saveSetup(2);
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(rig.waitForSending("VOLTage?", 1, 3000));

    QStringList fromThread;
    std::thread other([&] { fromThread = rig.dmm.withdrawCommands(); });
    other.join();
    QVERIFY(fromThread.isEmpty());

    QCOMPARE(rig.dmm.withdrawCommands(),
             QStringList({QStringLiteral("VOLTage 3"), QStringLiteral("OUTPut ON"),
                          QStringLiteral("*SAV 2")}));
    // The query was written already: with the rest taken back, nothing is left to wait for.
    QCOMPARE(drained.size(), 1);
    QCOMPARE(written.size(), 1);
    QCOMPARE(written.at(0).at(0).toString(), QStringLiteral("VOLTage?"));
    // A whole cycle later none of them has gone out.
    QSignalSpy cycles(&rig.dmm, &MyDmm::updateData);
    QVERIFY(cycles.wait(5000));
    for (const QByteArray &command : rig.instrument.commands())
        QVERIFY2(!command.startsWith("VOLTage ") && !command.startsWith("OUTPut")
                     && !command.startsWith("*SAV"),
                 command.constData());
    QCOMPARE(reported.size(), 0);
    QVERIFY(rig.dmm.withdrawCommands().isEmpty());
}

// A cycle that the close cuts short is counted all the same, once: a host's count of its run
// leaves no query out.
void TstLifecycle::cycleCutShortIsCounted()
{
    Rig rig;
    QSignalSpy unpublished(&rig.dmm, &MyDmm::unpublishedCounts);
    QSignalSpy cycles(&rig.dmm, &MyDmm::updateData);
    rig.instrument.setSilent("CURRent?");
    rig.instrument.setSilent("MEASure:VOLTage?");
    QVERIFY(rig.dmm.open(&rig.device));
    // The status and the set voltage answer, the set current never does: given up; closed
    // while the measured voltage is awaited.
    QVERIFY(rig.waitForSending("MEASure:VOLTage?", 1, 15000));
    QVERIFY(rig.dmm.close());
    QCOMPARE(cycles.size(), 0);
    QCOMPARE(unpublished.size(), 1);
    const QList<QVariant> counts = unpublished.first();
    QCOMPARE(counts.at(0).toInt(), 2); // answered: status word and set voltage
    QCOMPARE(counts.at(1).toInt(), 1); // unanswered: the set current
    QCOMPARE(counts.at(2).toInt(), 0);
    // Counted once: a second close has nothing more to tell.
    rig.dmm.close();
    QCOMPARE(unpublished.size(), 1);
}

// ---------------------------------------------------------------------------------------------
// Open and close

void TstLifecycle::openRefused_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("portName");
    QTest::addColumn<bool>("virtualPortListed");
    QTest::addColumn<bool>("opensPort");
    QTest::addColumn<int>("openPortCalls");

    QTest::newRow("other class") << Kind::Other << "ttyUSB0" << true << true << 0;
    QTest::newRow("plain, name not listed") << Kind::Plain << "COM1" << true << true << 0;
    QTest::newRow("plain, name in other case") << Kind::Plain << "TTYUSB1" << true << true << 0;
    QTest::newRow("plain, empty name") << Kind::Plain << "" << true << true << 0;
    QTest::newRow("virtual, null port info") << Kind::Virtual << "ttyUSB0" << false << true << 0;
    QTest::newRow("plain, port does not open") << Kind::Plain << "ttyUSB0" << true << false << 1;
    QTest::newRow("virtual, port does not open")
        << Kind::Virtual << "ttyUSB0" << true << false << 1;
}

void TstLifecycle::openRefused()
{
    QFETCH(Kind, kind);
    QFETCH(QString, portName);
    QFETCH(bool, virtualPortListed);
    QFETCH(bool, opensPort);
    QFETCH(int, openPortCalls);

    std::unique_ptr<SerialRS232> device;
    SerialRS232Vir *virtualPort = nullptr;
    switch (kind) {
    case Kind::Plain:
        device = std::make_unique<SerialRS232>();
        break;
    case Kind::Virtual:
        virtualPort = new SerialRS232Vir;
        device.reset(virtualPort);
        if (virtualPortListed)
            virtualPort->portInfoResult
                = PortTestBed::listedPort(instrumentVendorId, instrumentProductId);
        break;
    case Kind::Other:
        device = std::make_unique<OtherSerial>();
        break;
    }
    device->opensPort = opensPort;
    FakeInstrument instrument(device.get());
    MyDmm dmm;
    dmm.setPortName(portName);

    QVERIFY(!dmm.open(device.get()));
    QVERIFY(!dmm.isOpen());
    QVERIFY(!Access::worker(dmm));
    QCOMPARE(Access::timerId(dmm), 0);
    QCOMPARE(device->openPortCalls.size(), openPortCalls);
    if (virtualPort)
        QCOMPARE(virtualPort->portInfoCalls, (QList<QPair<int, int>> {{1155, 22336}}));
    // A refused open leaves no connection behind.
    QCOMPARE(device->receiverCount(SIGNAL(read(QByteArray))), 0);
    QCOMPARE(device->receiverCount(SIGNAL(opened())), 0);
    QCOMPARE(device->receiverCount(SIGNAL(closed())), 0);
    if (virtualPort) {
        QCOMPARE(virtualPort->receiverCount(SIGNAL(removed())), 0);
        virtualPort->unplug();
    }

    QTest::qWait(250);
    QVERIFY(device->writes.isEmpty());
    QVERIFY(!dmm.close());
    QCOMPARE(device->closeCalls, 0);
}

void TstLifecycle::plainPortOpensTheNamedPort()
{
    QVERIFY(bed->removePort(QStringLiteral("ttyACM0")));
    const QList<QSerialPortInfo> listed = QSerialPortInfo::availablePorts();
    QCOMPARE(listed.size(), 2);
    const QSerialPortInfo second = listed.at(1);

    Rig rig(quickTimings(), second.portName());
    QVERIFY(rig.dmm.open(&rig.device));
    QCOMPARE(rig.device.openPortCalls.size(), 1);
    const OpenPortCall call = rig.device.openPortCalls.first();
    QVERIFY(!call.info.isNull());
    QCOMPARE(call.info.portName(), second.portName());
    QCOMPARE(call.info.systemLocation(), second.systemLocation());
    QCOMPARE(call.baudRate, 115200);
    QCOMPARE(call.dataBits, 8);
    QCOMPARE(call.stopBits, 1);
    QCOMPARE(call.parity, 0);
    QVERIFY(rig.dmm.isOpen());
    QVERIFY(Access::worker(rig.dmm) && Access::worker(rig.dmm)->isRunning());
}

void TstLifecycle::virtualPortOpensTheReportedPort()
{
    SerialRS232Vir device;
    device.portInfoResult = PortTestBed::listedPort(instrumentVendorId, instrumentProductId);
    QVERIFY(!device.portInfoResult.isNull());
    FakeInstrument instrument(&device);
    MyDmm dmm;

    QVERIFY(dmm.open(&device));
    QCOMPARE(device.portInfoCalls, (QList<QPair<int, int>> {{1155, 22336}}));
    QCOMPARE(device.openPortCalls.size(), 1);
    const OpenPortCall call = device.openPortCalls.first();
    QCOMPARE(call.info.portName(), QStringLiteral("ttyACM0"));
    QCOMPARE(call.info.systemLocation(), device.portInfoResult.systemLocation());
    QCOMPARE(call.baudRate, 115200);
    QCOMPARE(call.dataBits, 8);
    QCOMPARE(call.stopBits, 1);
    QCOMPARE(call.parity, 0);
    QCOMPARE(device.receiverCount(SIGNAL(removed())), 1);

    QVERIFY(QTest::qWaitFor([&] { return instrument.received().size() >= 2; }, 2000));
    QPointer<ReadThread> worker = Access::worker(dmm);
    device.unplug();
    QVERIFY(!dmm.isOpen());
    QVERIFY(worker.isNull());
    QCOMPARE(device.closeCalls, 1);
    QCOMPARE(device.receiverCount(SIGNAL(removed())), 0);
}

void TstLifecycle::removalConnectionFollowsOpenAndClose()
{
    SerialRS232Vir first;
    SerialRS232Vir second;
    first.portInfoResult = second.portInfoResult
        = PortTestBed::listedPort(instrumentVendorId, instrumentProductId);
    FakeInstrument firstInstrument(&first);
    FakeInstrument secondInstrument(&second);
    MyDmm dmm;

    for (int round = 0; round < 3; ++round) {
        QVERIFY(dmm.open(&first));
        QCOMPARE(first.receiverCount(SIGNAL(removed())), 1);
        QVERIFY(dmm.close());
        QCOMPARE(first.receiverCount(SIGNAL(removed())), 0);
    }

    // The first device's removal no longer reaches an instance opened on another device.
    QVERIFY(dmm.open(&second));
    first.unplug();
    QVERIFY(dmm.isOpen());
    QCOMPARE(second.closeCalls, 0);
    second.unplug();
    QVERIFY(!dmm.isOpen());
    QCOMPARE(second.closeCalls, 1);
    QCOMPARE(first.closeCalls, 3);
}

void TstLifecycle::openWhileOpenChangesNothing()
{
    Rig rig;
    SerialRS232 other;
    QVERIFY(rig.dmm.open(&rig.device));
    ReadThread *worker = Access::worker(rig.dmm);
    const int timer = Access::timerId(rig.dmm);

    QVERIFY(!rig.dmm.open(&rig.device));
    QVERIFY(!rig.dmm.open(&other));
    QCOMPARE(Access::worker(rig.dmm), worker);
    QCOMPARE(Access::timerId(rig.dmm), timer);
    QCOMPARE(timersOf(&rig.dmm).size(), 1);
    QCOMPARE(rig.dmm.serialDevice(), &rig.device);
    QCOMPARE(rig.device.openPortCalls.size(), 1);
    QVERIFY(other.openPortCalls.isEmpty());
    QCOMPARE(rig.device.receiverCount(SIGNAL(read(QByteArray))), 1);
    QVERIFY(rig.waitForCommands(3, 3000));
}

void TstLifecycle::closeStopsEverything()
{
    Rig rig;
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(rig.waitForSending("SYSTem:STATus?", 1, 3000));
    QPointer<ReadThread> worker = Access::worker(rig.dmm);
    QVERIFY(worker);

    QVERIFY(rig.dmm.close());
    QVERIFY(!rig.dmm.isOpen());
    QVERIFY(worker.isNull());
    QVERIFY(!Access::worker(rig.dmm));
    QVERIFY(!Access::current(rig.dmm));
    QCOMPARE(Access::timerId(rig.dmm), 0);
    QVERIFY(timersOf(&rig.dmm).isEmpty());
    QCOMPARE(rig.device.closeCalls, 1);
    QCOMPARE(rig.device.receiverCount(SIGNAL(read(QByteArray))), 0);

    const int isOpenCalls = rig.device.isOpenCalls;
    const int writes = rig.device.writes.size();
    QVERIFY(!rig.dmm.close());
    QCOMPARE(rig.device.closeCalls, 1);
    QCOMPARE(rig.device.isOpenCalls, isOpenCalls);
    QTest::qWait(300);
    QCOMPARE(rig.device.writes.size(), writes);
}

void TstLifecycle::closeThenOpenRestartsAtBegin()
{
    Rig rig;
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(rig.waitForSending("VOLTage?", 1, 3000));
    QVERIFY(rig.dmm.close());
    // Leftovers as an old worker could leave them: a reply and a stop nobody consumed.
    Access::replyEvent(rig.dmm).set();
    Access::stopEvent(rig.dmm).set();

    // The first status query of the new worker goes unanswered: its wait must run its time.
    const int statusBefore = rig.instrument.sendings("SYSTem:STATus?");
    rig.instrument.onCommand = [&](const QByteArray &command, int sending) {
        if (command != "SYSTem:STATus?")
            return;
        if (sending == statusBefore + 1)
            rig.instrument.setSilent(command);
        else
            rig.instrument.setStandardReply(command);
    };
    const int from = rig.instrument.received().size();
    QVERIFY(rig.dmm.open(&rig.device));
    // The old worker's finished() arrives now and must not close the new open.
    QTest::qWait(200);
    QVERIFY(rig.dmm.isOpen());
    QVERIFY(Access::worker(rig.dmm) && Access::worker(rig.dmm)->isRunning());

    // The status query's reply may still come after its second try was answered: the identity
    // query goes before the next query.
    QVERIFY(rig.waitForCommands(from + 5, 6000));
    QCOMPARE(rig.commandsFrom(from).mid(0, 5),
             (Commands {"*IDN?", "SYSTem:STATus?", "SYSTem:STATus?", "*IDN?", "VOLTage?"}));
    QVERIFY(rig.timeOf(from + 2) - rig.timeOf(from + 1) >= minRetryMs(rig.timings));
    QCOMPARE(rig.instrument.sendings("*IDN?"), 3);
    QVERIFY(rig.dmm.isOpen());
}

// Closed while a prompt instrument's reply is awaited and opened again at once: the reply
// lost with the close is not waited for, so the identity reply is taken as such and polling
// goes on without a reply wait's stall.
void TstLifecycle::quickReopenDuringAWaitPollsAtOnce()
{
    Rig rig;
    QSignalSpy counts(&rig.dmm, &MyDmm::cycleCounts);
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(counts.wait(3000));
    const int ocpBefore = rig.instrument.sendings("OCP:VALUE?");
    bool closeNow = false;
    rig.instrument.onCommand = [&](const QByteArray &command, int sending) {
        if (command != "OCP:VALUE?")
            return;
        // The next sending goes unanswered: the close comes during its wait.
        if (sending == ocpBefore + 1) {
            rig.instrument.setSilent(command);
            closeNow = true;
        } else {
            rig.instrument.setStandardReply(command);
        }
    };
    QVERIFY(QTest::qWaitFor([&] { return closeNow; }, 5000));
    QVERIFY(rig.dmm.close());
    rig.instrument.setStandardReply("OCP:VALUE?");
    const int from = rig.instrument.received().size();
    QVERIFY(rig.dmm.open(&rig.device));

    QVERIFY(rig.waitForCommands(from + 3, 3000));
    QCOMPARE(rig.commandsFrom(from).mid(0, 3), (Commands {"*IDN?", "SYSTem:STATus?", "VOLTage?"}));
    // The first poll query follows the identity's prompt reply, not a reply wait later.
    QVERIFY2(rig.timeOf(from + 1) - rig.timeOf(from) < rig.timings.replyWaitMs,
             qPrintable(QString::number(rig.timeOf(from + 1) - rig.timeOf(from))));
    QCOMPARE(Access::idn(rig.dmm).isEmpty(), false);
}

void TstLifecycle::destroyingAnOpenInstance()
{
    SerialRS232 device;
    FakeInstrument instrument(&device);
    auto dmm = std::make_unique<MyDmm>();
    dmm->setPortName(QStringLiteral("ttyUSB0"));
    QObject receiver;
    int closedSeen = 0;
    connect(dmm.get(), &Dmm::closed, &receiver, [&] { ++closedSeen; });

    QVERIFY(dmm->open(&device));
    QVERIFY(QTest::qWaitFor([&] { return instrument.received().size() >= 2; }, 2000));
    QPointer<ReadThread> worker = Access::worker(*dmm);

    dmm.reset();
    QVERIFY(worker.isNull());
    QCOMPARE(device.closeCalls, 1);
    QCOMPARE(closedSeen, 1); // emitted by the device from within its close()
    QCOMPARE(device.receiverCount(SIGNAL(read(QByteArray))), 0);
    const int writes = device.writes.size();
    QTest::qWait(300);
    QCOMPARE(device.writes.size(), writes);
}

// Set commands queued every few milliseconds while the link opens and closes at random and
// writes fail now and then: each one reaches the instrument once or is reported once, the
// rest when the instance goes.
void TstLifecycle::hostCommandsAreDeliveredOrReported()
{
    SerialRS232 device;
    FakeInstrument instrument(&device);
    auto dmm = std::make_unique<MyDmm>();
    dmm->setPortName(QStringLiteral("ttyUSB0"));
    Timings timings = quickTimings();
    timings.replyWaitMs = 100;
    Access::setTimings(*dmm, timings);

    QHash<QByteArray, int> onWire;
    const auto answer = device.onWrite;
    device.onWrite = [&](const QByteArray &bytes) {
        if (device.writeResult >= 0 && bytes.startsWith("VOLTage "))
            ++onWire[bytes.trimmed()];
        answer(bytes);
    };
    QHash<QByteArray, int> reported;
    QHash<QByteArray, int> told;
    QHash<QByteArray, int> withdrawn;
    QObject receiver;
    connect(dmm.get(), &MyDmm::commandNotDelivered, &receiver,
            [&](const QString &command) { ++reported[command.toLatin1()]; });
    connect(dmm.get(), &MyDmm::commandWritten, &receiver,
            [&](const QString &command) { ++told[command.toLatin1()]; });

    QRandomGenerator random(11);
    QByteArrayList queued;
    QVERIFY(dmm->open(&device));
    for (int i = 0; i < 300; ++i) {
        const double value = 1 + i / 1000.0;
        dmm->setVoltage(value);
        queued << "VOLTage " + QByteArray::number(value, 'g', 6);
        const quint32 dice = random.bounded(100);
        if (dice < 4) {
            if (dmm->isOpen())
                QVERIFY(dmm->close());
            else
                QVERIFY(dmm->open(&device));
        } else if (dice < 8) {
            device.writeResult = device.writeResult == 0 ? -1 : 0;
        } else if (dice < 10) {
            const QStringList taken = dmm->withdrawCommands();
            for (const QString &command : taken)
                ++withdrawn[command.toLatin1()];
        }
        QTest::qWait(int(random.bounded(2, 25)));
    }
    QTest::qWait(200);
    dmm.reset();

    int delivered = 0;
    QStringList wrong;
    for (const QByteArray &command : qAsConst(queued)) {
        const int times
            = onWire.value(command) + reported.value(command) + withdrawn.value(command);
        // The written signal says exactly what reached the wire.
        if (times != 1 || told.value(command) != onWire.value(command))
            wrong << QStringLiteral("%1: %2 on the wire, %3 told written, %4 reported, %5 "
                                    "withdrawn")
                         .arg(QLatin1String(command))
                         .arg(onWire.value(command))
                         .arg(told.value(command))
                         .arg(reported.value(command))
                         .arg(withdrawn.value(command));
        delivered += onWire.value(command);
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
    QCOMPARE(reported.size() + withdrawn.size() + delivered, queued.size());
    // The run did what it is meant to: commands went out, and some did not.
    QVERIFY(delivered > 0);
    QVERIFY(!reported.isEmpty());
    QVERIFY(!reported.contains("*IDN?"));
}

// A set command whose write fails is reported at once; a query only once it is given up, and
// not if a later sending of it is written. The driver's own identity query is not reported.
void TstLifecycle::failedWritesAreReported()
{
    Rig rig;
    QSignalSpy reported(&rig.dmm, &MyDmm::commandNotDelivered);
    rig.instrument.setSilent("*IDN?");
    rig.instrument.setSilent("VOLTage?");
    rig.device.writeResult = -1;
    rig.dmm.setOutput(true);
    rig.dmm.queryChannelVoltage(0);
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(rig.waitForSending("OUTPut ON", 1, 3000));
    QTRY_COMPARE_WITH_TIMEOUT(reported.size(), 1, 1000);
    QCOMPARE(reported.at(0).at(0).toString(), QStringLiteral("OUTPut ON"));
    QVERIFY(log->contains(QStringLiteral("Dmm could not deliver cmd: OUTPut ON")));

    // Three sendings, none written: given up, and reported.
    QVERIFY(rig.waitForSending("VOLTage?", 3, 5000));
    QTRY_COMPARE_WITH_TIMEOUT(reported.size(), 2, 3000);
    QCOMPARE(reported.at(1).at(0).toString(), QStringLiteral("VOLTage?"));

    // A query whose second sending is written reached the instrument. The instrument answered
    // lines whose writes failed, which put the replies in doubt: the identity query, written
    // now and answered, brings them back in step before the query goes.
    rig.instrument.setStandardReply("*IDN?");
    rig.instrument.onCommand = [&](const QByteArray &command, int) {
        if (command == "CURRent?" || command == "*IDN?")
            rig.device.writeResult = 0;
    };
    rig.instrument.setSilent("CURRent?");
    const int before = rig.instrument.sendings("CURRent?");
    rig.dmm.queryChannelCurrent(0);
    QVERIFY(rig.waitForSending("CURRent?", before + 3, 5000));
    QTest::qWait(300);
    QCOMPARE(reported.size(), 2);
}

void TstLifecycle::openAndCloseFromAnotherThreadAreRefused()
{
    Rig rig;
    bool opened = true;
    std::thread([&] { opened = rig.dmm.open(&rig.device); }).join();
    QVERIFY(!opened);
    QVERIFY(!rig.dmm.isOpen());
    QVERIFY(rig.device.openPortCalls.isEmpty());
    QVERIFY(log->contains(QStringLiteral("Dmm refused open from a thread other than its own.")));

    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(rig.waitForCommands(1, 2000));
    bool closed = true;
    std::thread([&] { closed = rig.dmm.close(); }).join();
    QVERIFY(!closed);
    QVERIFY(rig.dmm.isOpen());
    QVERIFY(log->contains(QStringLiteral("Dmm refused close from a thread other than its own.")));
    QVERIFY(log->messages().filter(QStringLiteral("QObject")).isEmpty());
    QVERIFY(rig.waitForSending("SYSTem:STATus?", 1, 3000));
    QVERIFY(rig.dmm.close());
}

void TstLifecycle::slotWriteSendsTheLineOnce()
{
    CmdDescription record(QStringLiteral("VOLTage?"), true);
    Rig rig;
    rig.instrument.setSilent("*IDN?"); // the worker waits, the test writes
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(rig.waitForSending("*IDN?", 1, 2000));
    QSignalSpy messages(&rig.dmm, &Dmm::message);
    const int before = rig.device.writes.size();

    rig.dmm.slotWrite(&record);
    QCOMPARE(record.text, QStringLiteral("VOLTage?\n"));
    QCOMPARE(Access::current(rig.dmm), &record);
    rig.dmm.slotWrite(&record);
    QCOMPARE(record.text, QStringLiteral("VOLTage?\n"));

    QCOMPARE(rig.device.writes.size(), before + 2);
    QCOMPARE(rig.device.writes.at(before).bytes, QByteArray("VOLTage?\n"));
    QCOMPARE(rig.device.writes.at(before + 1).bytes, QByteArray("VOLTage?\n"));
    QCOMPARE(rig.device.writes.at(before).bytes.size(), 9);
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Dmm send cmd: VOLTage?\n"));
    QCOMPARE(messages.at(1).at(0).toString(), QStringLiteral("Dmm send cmd: VOLTage?\n"));
    QVERIFY(rig.dmm.close()); // before the record goes
}

void TstLifecycle::slotWriteWithoutDeviceDropsTheRecord_data()
{
    QTest::addColumn<bool>("openedBefore");
    QTest::newRow("never opened") << false;
    QTest::newRow("after close") << true;
}

void TstLifecycle::slotWriteWithoutDeviceDropsTheRecord()
{
    QFETCH(bool, openedBefore);

    CmdDescription record(QStringLiteral("VOLTage?"), true);
    Rig rig;
    if (openedBefore) {
        QVERIFY(rig.dmm.open(&rig.device));
        QVERIFY(rig.dmm.close());
        QTest::qWait(150);
    }
    QSignalSpy messages(&rig.dmm, &Dmm::message);
    CmdDescription *current = Access::current(rig.dmm);
    const int writes = rig.device.writes.size();

    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("dropped.*VOLTage")));
    rig.dmm.slotWrite(&record);
    QCOMPARE(record.text, QStringLiteral("VOLTage?"));
    QCOMPARE(Access::current(rig.dmm), current);
    QCOMPARE(rig.device.writes.size(), writes);
    QCOMPARE(messages.size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Accessors and the timer

void TstLifecycle::accessorsAfterConstruction()
{
    MyDmm dmm;
    QCOMPARE(dmm.isOpen(), false);
    QCOMPARE(dmm.auxFlagA(), false);
    QCOMPARE(dmm.interval(), 1000);
    QCOMPARE(dmm.auxNumberA(), 1000);
    QCOMPARE(dmm.auxFlagB(), true);
    QCOMPARE(dmm.auxNumberB(), 0);
    QCOMPARE(dmm.portName(), QStringLiteral("COM1"));
    QCOMPARE(dmm.outputStatus(), false);
    QCOMPARE(dmm.ovpStatus(), false);
    QCOMPARE(dmm.ocpStatus(), false);
    QCOMPARE(Access::timerId(dmm), 0);
    QVERIFY(Access::tickFlag(dmm));
    QVERIFY(!Access::worker(dmm));
    QVERIFY(timersOf(&dmm).isEmpty());
}

void TstLifecycle::timingsAfterConstruction()
{
    // What every other test relies on when it runs with the driver's own timings.
    MyDmm dmm;
    const Timings &timings = Access::timings(dmm);
    QCOMPARE(timings.pauseMs, 100);
    QCOMPARE(timings.replyWaitMs, 2000);
    QCOMPARE(timings.tries, 3);
    QCOMPARE(timings.stopWaitMs, 3000);
    QCOMPARE(timings.closeWaitMs, 5000);
}

void TstLifecycle::setterRoundTrip_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QVariant>("value");

    QTest::newRow("auxFlagA true") << "auxFlagA" << QVariant(true);
    QTest::newRow("interval -5") << "interval" << QVariant(-5);
    QTest::newRow("interval 0") << "interval" << QVariant(0);
    QTest::newRow("interval max") << "interval" << QVariant(INT_MAX);
    QTest::newRow("auxNumberA -1") << "auxNumberA" << QVariant(-1);
    QTest::newRow("auxNumberA min") << "auxNumberA" << QVariant(INT_MIN);
    QTest::newRow("auxFlagB false") << "auxFlagB" << QVariant(false);
    QTest::newRow("auxNumberB -42") << "auxNumberB" << QVariant(-42);
    QTest::newRow("auxNumberB max") << "auxNumberB" << QVariant(INT_MAX);
    QTest::newRow("portName empty") << "portName" << QVariant(QString());
    QTest::newRow("portName ttyUSB1") << "portName" << QVariant(QStringLiteral("ttyUSB1"));
    QTest::newRow("portName with blanks") << "portName" << QVariant(QStringLiteral(" COM 3 "));
}

void TstLifecycle::setterRoundTrip()
{
    QFETCH(QString, setting);
    QFETCH(QVariant, value);

    MyDmm dmm;
    const auto snapshot = [&dmm] {
        return QVariantMap {{QStringLiteral("auxFlagA"), dmm.auxFlagA()},
                            {QStringLiteral("interval"), dmm.interval()},
                            {QStringLiteral("auxNumberA"), dmm.auxNumberA()},
                            {QStringLiteral("auxFlagB"), dmm.auxFlagB()},
                            {QStringLiteral("auxNumberB"), dmm.auxNumberB()},
                            {QStringLiteral("portName"), dmm.portName()}};
    };
    QVariantMap expected = snapshot();
    QVERIFY(expected.contains(setting));
    expected.insert(setting, value);

    if (setting == QLatin1String("auxFlagA"))
        dmm.setAuxFlagA(value.toBool());
    else if (setting == QLatin1String("interval"))
        dmm.setInterval(value.toInt());
    else if (setting == QLatin1String("auxNumberA"))
        dmm.setAuxNumberA(value.toInt());
    else if (setting == QLatin1String("auxFlagB"))
        dmm.setAuxFlagB(value.toBool());
    else if (setting == QLatin1String("auxNumberB"))
        dmm.setAuxNumberB(value.toInt());
    else if (setting == QLatin1String("portName"))
        dmm.setPortName(value.toString());

    QCOMPARE(snapshot(), expected);
    // A closed instance starts no timer, whatever the interval.
    QCOMPARE(Access::timerId(dmm), 0);
    QVERIFY(timersOf(&dmm).isEmpty());
}

void TstLifecycle::openStartsTheTimer_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<bool>("timer");
    QTest::newRow("1000") << 1000 << true;
    QTest::newRow("0") << 0 << false;
    QTest::newRow("-5") << -5 << false;
}

void TstLifecycle::openStartsTheTimer()
{
    QFETCH(int, interval);
    QFETCH(bool, timer);

    Rig rig;
    rig.dmm.setInterval(interval);
    QCOMPARE(Access::timerId(rig.dmm), 0);
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(Access::worker(rig.dmm) && Access::worker(rig.dmm)->isRunning());

    const auto timers = timersOf(&rig.dmm);
    if (!timer) {
        QCOMPARE(Access::timerId(rig.dmm), 0);
        QVERIFY(timers.isEmpty());
        return;
    }
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first().timerId, Access::timerId(rig.dmm));
    QCOMPARE(timers.first().interval, interval);
    QCOMPARE(timers.first().timerType, Qt::CoarseTimer);
    QVERIFY(Access::tickFlag(rig.dmm));

    // And it fires: the instance gets its timer events.
    struct TimerCounter : QObject
    {
        int ticks = 0;
        int id = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Timer
                && static_cast<QTimerEvent *>(event)->timerId() == id)
                ++ticks;
            return false;
        }
    } counter;
    counter.id = Access::timerId(rig.dmm);
    rig.dmm.installEventFilter(&counter);
    QTRY_VERIFY_WITH_TIMEOUT(counter.ticks >= 1, 3000);
    QVERIFY(Access::tickFlag(rig.dmm));
    rig.dmm.removeEventFilter(&counter);
}

void TstLifecycle::setIntervalWhileOpenReplacesTheTimer()
{
    Rig rig;
    QVERIFY(rig.dmm.open(&rig.device));
    QCOMPARE(timersOf(&rig.dmm).size(), 1);

    rig.dmm.setInterval(500);
    auto timers = timersOf(&rig.dmm);
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first().interval, 500);
    QCOMPARE(timers.first().timerType, Qt::CoarseTimer);
    QCOMPARE(timers.first().timerId, Access::timerId(rig.dmm));

    rig.dmm.setInterval(0);
    QCOMPARE(Access::timerId(rig.dmm), 0);
    QVERIFY(timersOf(&rig.dmm).isEmpty());

    rig.dmm.setInterval(-5);
    QCOMPARE(rig.dmm.interval(), -5);
    QCOMPARE(Access::timerId(rig.dmm), 0);
    QVERIFY(timersOf(&rig.dmm).isEmpty());

    rig.dmm.setInterval(250);
    timers = timersOf(&rig.dmm);
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first().interval, 250);

    QVERIFY(rig.dmm.close());
    QVERIFY(timersOf(&rig.dmm).isEmpty());
    rig.dmm.setInterval(700);
    QCOMPARE(rig.dmm.interval(), 700);
    QCOMPARE(Access::timerId(rig.dmm), 0);
    QVERIFY(timersOf(&rig.dmm).isEmpty());
}

void TstLifecycle::setPortNameTakesEffectAtNextOpen()
{
    Rig rig(quickTimings(), QStringLiteral("ttyUSB0"));
    QVERIFY(rig.dmm.open(&rig.device));
    rig.dmm.setPortName(QStringLiteral("ttyUSB1"));
    QCOMPARE(rig.dmm.portName(), QStringLiteral("ttyUSB1"));
    QVERIFY(rig.waitForCommands(2, 2000));
    QVERIFY(rig.dmm.isOpen());
    QCOMPARE(rig.device.openPortCalls.size(), 1);
    QCOMPARE(rig.device.openPortCalls.at(0).info.portName(), QStringLiteral("ttyUSB0"));
    QCOMPARE(rig.device.closeCalls, 0);

    QVERIFY(rig.dmm.close());
    QVERIFY(rig.dmm.open(&rig.device));
    QCOMPARE(rig.device.openPortCalls.size(), 2);
    QCOMPARE(rig.device.openPortCalls.at(1).info.portName(), QStringLiteral("ttyUSB1"));
}

void TstLifecycle::statusSurvivesClose()
{
    Rig rig;
    rig.instrument.setReply("SYSTem:STATus?", "E"); // output, over-voltage and over-current on
    QVERIFY(rig.dmm.open(&rig.device));
    QTRY_VERIFY_WITH_TIMEOUT(rig.dmm.outputStatus(), 3000);
    QVERIFY(rig.dmm.ovpStatus());
    QVERIFY(rig.dmm.ocpStatus());

    QVERIFY(rig.dmm.close());
    QVERIFY(rig.dmm.outputStatus());
    QVERIFY(rig.dmm.ovpStatus());
    QVERIFY(rig.dmm.ocpStatus());

    rig.instrument.setReply("SYSTem:STATus?", "0");
    QVERIFY(rig.dmm.open(&rig.device));
    QTRY_VERIFY_WITH_TIMEOUT(!rig.dmm.outputStatus(), 3000);
    QVERIFY(!rig.dmm.ovpStatus());
    QVERIFY(!rig.dmm.ocpStatus());
}

// The bytes of a line the close cut short would be put in front of the first reply after the
// next open, making a line the instrument never sent ("0.00Maker,PSU-1,...", a false new
// identity): they are dropped at the open.
void TstLifecycle::lineCutShortByACloseIsDropped()
{
    Rig rig;
    QSignalSpy identities(&rig.dmm, &MyDmm::identityRead);
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(identities.wait(3000));
    emit rig.device.read(QByteArrayLiteral("0.00"));
    QVERIFY(rig.dmm.close());
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(identities.wait(3000));
    QCOMPARE(identities.last().at(0).toString(), QStringLiteral("Maker,PSU-1,SN0001,V1.23"));
    QVERIFY(log->contains(QStringLiteral("Dmm dropped 4 bytes of a line cut short by the close.")));
}

// Noise after the status word puts the replies in doubt; a set command queued meanwhile goes
// out at once, before the identity query that settles the doubt: it has no reply to confuse.
void TstLifecycle::setCommandIsNeverHeldBehindADoubt()
{
    Rig rig;
    rig.instrument.onCommand = [&](const QByteArray &command, int sending) {
        if (command != "SYSTem:STATus?" || sending != 1)
            return;
        FakeInstrument::Answer answer;
        answer.chunks = {FakeInstrument::standardReply(command) + '\n', "~noise~\n"};
        rig.instrument.setAnswer(command, answer);
        rig.dmm.setOutput(true);
    };
    QVERIFY(rig.dmm.open(&rig.device));
    QVERIFY(rig.waitForSending("VOLTage?", 1, 5000));
    const Commands commands = rig.instrument.commands();
    const int status = commands.indexOf("SYSTem:STATus?");
    QCOMPARE(commands.mid(status, 4),
             (Commands {"SYSTem:STATus?", "OUTPut ON", "*IDN?", "VOLTage?"}));
    QVERIFY(rig.timeOf(status + 1) - rig.timeOf(status) < minRetryMs(rig.timings));
}

QTEST_GUILESS_MAIN(TstLifecycle)
#include "tst_lifecycle.moc"
