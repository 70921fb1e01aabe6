// Withdrawing queued host commands at random moments while the worker runs: as it pauses
// before a queued query, waits for that query's reply, holds a set command, or has moved on
// while the write of the record before still waits in the event loop or has only just made that
// record current; with host commands streaming in as a SCPI client sends them, against an
// instrument that answers promptly and one that answers late.
//
// Whatever the moment, each command queued is written once or withdrawn once, never both and
// never neither, in the order queued; a withdraw leaves only the record the worker holds and
// the writes on their way. Taking the record the worker holds frees memory the worker reads
// next, which the AddressSanitizer run reports; in other builds the freed record may still
// reach the wire, which the test sees.
//
// The choices are random, from a seed printed at the start; MYDMM_WITHDRAW_SEED=N replays them
// (the threads' timing is the system's).

#include "CmdDescription.h"
#include "FakeInstrument.h"
#include "FakeSerialDevice.h"
#include "MyDmm.h"
#include "MyDmmTestAccess.h"
#include "PortTestBed.h"
#include "Protocol.h"
#include "QuickTimings.h"
#include "ReadThread.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

namespace {

using Protocol::Command;
using Protocol::typed;

// Where a withdraw finds the worker, told from the owner's side.
enum class WorkerState {
    WriteInEventLoop, // it emitted a write that slotWrite has not handled yet
    WrittenStillCurrent, // it has moved on; the record slotWrite wrote last is still current
    PauseBeforeQuery, // it holds a queued query not yet written: pause, or hold before it
    ReplyWait, // it holds a queued query it has written: waits for the reply, or sends again
    HoldsSetCommand, // it holds a queued set command
    Polling, // it holds a record of the poll list
    Other, // nothing current yet, or a record written last while the queue is empty
    Count
};

constexpr std::array<const char *, int(WorkerState::Count)> stateNames {
    "a write still in the event loop",
    "moved on, the record written last still current",
    "pause before a queued query",
    "reply wait of a queued query",
    "holds a queued set command",
    "polling",
    "other"};

// What the rounds of one row saw.
struct Tally
{
    int queued = 0;
    int written = 0;
    int withdrawn = 0;
    int withdraws = 0;
    int keptMost = 0; // host commands left by one withdraw, at most
    std::array<int, int(WorkerState::Count)> byState {};
};

bool isSetLine(const QString &line)
{
    return line.startsWith(QLatin1String("VOLTage ")) || line.startsWith(QLatin1String("CURRent "));
}

// Settings and queries as a client streams them; set commands carry values that no other
// command of the row has, so that each one can be followed onto the wire.
QString queueOne(MyDmm &dmm, QRandomGenerator &random, int *serial)
{
    const quint32 dice = random.bounded(100);
    if (dice < 45) {
        const double volts = 1 + ++*serial / 1000.0;
        dmm.setVoltage(volts);
        return Protocol::line(typed<Command::SetVoltage>, volts);
    }
    if (dice < 60) {
        const double amperes = ++*serial / 10000.0;
        dmm.setCurrent(amperes);
        return Protocol::line(typed<Command::SetCurrent>, amperes);
    }
    if (dice < 72) {
        const bool on = random.bounded(2) == 0;
        dmm.setOutput(on);
        return Protocol::line(typed<Command::Output>, on);
    }
    if (dice < 84) {
        dmm.queryChannelVoltage(0);
        return Protocol::line(typed<Command::Voltage>);
    }
    if (dice < 94) {
        dmm.queryChannelCurrent(0);
        return Protocol::line(typed<Command::Current>);
    }
    dmm.queryIdn();
    return Protocol::line(typed<Command::Identity>);
}

// Runs the event loop as a host does, without the sleeps of QTest::qWait, for ms or until done()
// holds; gives whether it does.
bool runEventLoop(int ms, const std::function<bool()> &done = {})
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done && done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    if (!done || !done())
        loop.exec();
    return !done || done();
}

QString shortList(const QStringList &lines)
{
    constexpr int shown = 12;
    QString text = lines.mid(0, shown).join(QStringLiteral(" | "));
    if (lines.size() > shown)
        text += QStringLiteral(" | ... (%1 in all)").arg(lines.size());
    return QLatin1Char('[') + text + QLatin1Char(']');
}

} // namespace

class TstWithdraw : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void withdrawAgainstTheWorker_data();
    void withdrawAgainstTheWorker();

private:
    std::unique_ptr<PortTestBed> bed;
    quint32 seed = 0;
};

void TstWithdraw::initTestCase()
{
    QLoggingCategory::setFilterRules(
        QStringLiteral("default.debug=false\nmydmm.driver.debug=false"));
    bed = std::make_unique<PortTestBed>();
    QVERIFY2(bed->isValid(), qPrintable(bed->errorString()));
    QVERIFY2(bed->addUsbPort(QStringLiteral("ttyACM0"), 0x0483, 0x5740),
             qPrintable(bed->errorString()));
    QVERIFY(!PortTestBed::listedPort(0x0483, 0x5740).isNull());

    bool given = false;
    seed = quint32(qEnvironmentVariable("MYDMM_WITHDRAW_SEED").toUInt(&given));
    if (!given)
        seed = QRandomGenerator::system()->generate();
    qInfo("seed %u (MYDMM_WITHDRAW_SEED=%u replays the choices)", seed, seed);
}

void TstWithdraw::cleanupTestCase()
{
    bed.reset();
}

void TstWithdraw::withdrawAgainstTheWorker_data()
{
    QTest::addColumn<int>("salt"); // keeps the rows' choices apart under one seed
    QTest::addColumn<int>("answerFromMs");
    QTest::addColumn<int>("answerToMs");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<int>("roundFromMs");
    QTest::addColumn<int>("roundToMs");

    // The reply wait is 100 ms: the late instrument answers within it or past it, so that the
    // worker also sends queries again and holds before others.
    QTest::newRow("prompt") << 1 << 1 << 8 << 40 << 150 << 400;
    QTest::newRow("late") << 2 << 20 << 140 << 25 << 400 << 900;
}

void TstWithdraw::withdrawAgainstTheWorker()
{
    QFETCH(int, salt);
    QFETCH(int, answerFromMs);
    QFETCH(int, answerToMs);
    QFETCH(int, rounds);
    QFETCH(int, roundFromMs);
    QFETCH(int, roundToMs);

    Timings timings = quickTimings();
    timings.replyWaitMs = 100;
    QRandomGenerator random(seed + quint32(salt));
    const QSerialPortInfo port = PortTestBed::listedPort(0x0483, 0x5740);
    Tally tally;
    int serial = 0;
    QElapsedTimer wallTime;
    wallTime.start();

    for (int round = 0; round < rounds; ++round) {
        const QString where = QStringLiteral("seed %1, row %2, round %3")
                                  .arg(seed)
                                  .arg(QLatin1String(QTest::currentDataTag()))
                                  .arg(round);
        // What the round follows, declared first: the instance may still report while it goes.
        QStringList open; // host commands queued whose fate is not known yet, in queue order
        QStringList errors;
        QStringList writtenSets;
        QStringList withdrawnSets;
        QStringList wireSets;
        bool streaming = true;
        // Writes the worker has emitted, counted on its thread as it emits them: those beyond
        // the writes on the device wait in the event loop.
        std::atomic<int> emitted {0};
        std::atomic<const CmdDescription *> lastEmitted {nullptr};
        // The round's connections; its timers (below) end before the close.
        QObject context;

        SerialRS232Vir device;
        device.portInfoResult = port;
        FakeInstrument instrument(&device);
        // Each query's answer takes its own time.
        instrument.onCommand = [&](const QByteArray &command, int) {
            if (!FakeInstrument::standardReply(command).isEmpty())
                instrument.setStandardReply(command,
                                            int(random.bounded(answerFromMs, answerToMs + 1)));
        };
        auto dmm = std::make_unique<MyDmm>();
        MyDmmTestAccess::setTimings(*dmm, timings);
        const QList<CmdDescription *> polls = MyDmmTestAccess::pollList(*dmm);
        auto timers = std::make_unique<QObject>();

        connect(dmm.get(), &MyDmm::commandWritten, &context, [&](const QString &line) {
            ++tally.written;
            if (isSetLine(line))
                writtenSets << line;
            if (open.isEmpty() || open.first() != line) {
                errors << QStringLiteral("written %1 while the oldest open command is %2")
                              .arg(line, open.isEmpty() ? QStringLiteral("none") : open.first());
                return;
            }
            open.removeFirst();
        });
        connect(dmm.get(), &MyDmm::commandNotDelivered, &context,
                [&](const QString &line) { errors << QStringLiteral("not delivered: ") + line; });

        QVERIFY2(dmm->open(&device), qPrintable(where));
        // The worker pauses before its first record, so the count begins before that; whether
        // it did is checked below.
        connect(
            MyDmmTestAccess::worker(*dmm), &ReadThread::write, &context,
            [&emitted, &lastEmitted](CmdDescription *record) {
                lastEmitted.store(record);
                emitted.fetch_add(1);
            },
            Qt::DirectConnection);
        // The first record is the identity query, whose reply the worker awaits: no further
        // write is emitted before the first one is handled.
        QVERIFY2(runEventLoop(5000, [&] { return !device.writes.isEmpty(); }), qPrintable(where));
        const int missed = std::max(0, int(device.writes.size()) - emitted.load());

        const auto classify = [&]() {
            if (emitted.load() + missed > device.writes.size())
                return WorkerState::WriteInEventLoop;
            CmdDescription *current = MyDmmTestAccess::current(*dmm);
            const QList<CmdDescription *> queue = MyDmmTestAccess::queue(*dmm);
            if (!current)
                return WorkerState::Other;
            if (polls.contains(current))
                return WorkerState::Polling;
            // Only records in the queue are read: nothing frees them while this thread runs.
            if (queue.contains(current)) {
                if (!current->needReply)
                    return WorkerState::HoldsSetCommand;
                return lastEmitted.load() == current ? WorkerState::ReplyWait
                                                     : WorkerState::PauseBeforeQuery;
            }
            return queue.isEmpty() ? WorkerState::Other : WorkerState::WrittenStillCurrent;
        };

        const auto withdraw = [&](const char *how) {
            const WorkerState state = classify();
            // The writes the worker has emitted and slotWrite not yet handled, at most: polls
            // among them, and one emitted but not counted yet, make it an upper bound.
            const int onTheirWay = std::max(0, emitted.load() + missed - int(device.writes.size()));
            const QStringList taken = dmm->withdrawCommands();
            ++tally.withdraws;
            ++tally.byState[size_t(state)];
            tally.withdrawn += taken.size();
            for (const QString &line : taken) {
                if (isSetLine(line))
                    withdrawnSets << line;
            }
            // What stays behind stands before what is taken: the record held and the writes on
            // their way are the oldest ones.
            const int kept = int(open.size()) - int(taken.size());
            if (kept < 0 || open.mid(kept) != taken) {
                errors << QStringLiteral("withdraw %1, %2: took %3 while open were %4")
                              .arg(QLatin1String(how), QLatin1String(stateNames[size_t(state)]),
                                   shortList(taken), shortList(open));
                open.clear();
                return;
            }
            tally.keptMost = std::max(tally.keptMost, kept);
            if (kept > 1 + onTheirWay)
                errors << QStringLiteral("withdraw %1, %2: left %3 of %4 with one held and at "
                                         "most %5 writes on their way")
                              .arg(QLatin1String(how), QLatin1String(stateNames[size_t(state)]))
                              .arg(kept)
                              .arg(shortList(open))
                              .arg(onTheirWay);
            open = open.mid(0, kept);
        };

        // On the wire: a set command's write puts the worker into the pause of the next
        // record; a query's, into its reply wait. A withdraw lands in either.
        connect(&instrument, &FakeInstrument::commandReceived, &context,
                [&](const QByteArray &command, int) {
                    const QString line = QString::fromLatin1(command);
                    if (isSetLine(line))
                        wireSets << line;
                    if (!streaming || random.bounded(100) >= 40)
                        return;
                    const bool query = command.endsWith('?');
                    const int within = query ? answerToMs : timings.pauseMs + 5;
                    QTimer::singleShot(int(random.bounded(0, within + 1)), Qt::PreciseTimer,
                                       timers.get(), [&withdraw, query] {
                                           withdraw(query ? "after a query was written"
                                                          : "after a set command was written");
                                       });
                });

        // The stream, in bursts, bounded so that the queue does not grow without end.
        std::function<void()> feed = [&] {
            if (!streaming)
                return;
            const int burst = int(random.bounded(1, 5));
            for (int i = 0; i < burst && open.size() < 16; ++i) {
                open << queueOne(*dmm, random, &serial);
                ++tally.queued;
            }
            if (random.bounded(100) < 10)
                withdraw("right after queueing");
            QTimer::singleShot(int(random.bounded(2, 40)), timers.get(), feed);
        };
        // Withdraws at any moment; now and then the owner is busy first, so that the worker's
        // writes pile up in the event loop behind it.
        std::function<void()> poke = [&] {
            if (!streaming)
                return;
            if (random.bounded(100) < 25) {
                QThread::msleep(random.bounded(0, 2 * timings.pauseMs + 1));
                withdraw("after the owner was busy");
            } else {
                withdraw("at a random moment");
            }
            QTimer::singleShot(int(random.bounded(0, 60)), Qt::PreciseTimer, timers.get(), poke);
        };
        feed();
        QTimer::singleShot(int(random.bounded(0, 30)), timers.get(), poke);

        runEventLoop(int(random.bounded(roundFromMs, roundToMs + 1)));
        streaming = false;
        // As a host does at exit; the record held and the writes on their way still go out.
        withdraw("at the end");
        QVERIFY2(
            runEventLoop(10000, [&] { return open.isEmpty() || !errors.isEmpty(); }),
            qPrintable(
                QStringLiteral("%1: never written nor withdrawn: %2").arg(where, shortList(open))));
        QVERIFY2(
            errors.isEmpty(),
            qPrintable(QStringLiteral("%1: %2").arg(where, errors.join(QStringLiteral("; ")))));

        timers.reset();
        QVERIFY2(dmm->close(), qPrintable(where));
        QCoreApplication::processEvents();
        // Nothing is left to report as not delivered.
        dmm.reset();
        QVERIFY2(
            errors.isEmpty(),
            qPrintable(QStringLiteral("%1: %2").arg(where, errors.join(QStringLiteral("; ")))));
        // The signal says exactly what reached the wire, and nothing taken back did.
        QVERIFY2(wireSets == writtenSets,
                 qPrintable(QStringLiteral("%1: on the wire %2, told written %3")
                                .arg(where, shortList(wireSets), shortList(writtenSets))));
        for (const QString &line : qAsConst(withdrawnSets))
            QVERIFY2(
                !wireSets.contains(line),
                qPrintable(QStringLiteral("%1: withdrawn, yet on the wire: %2").arg(where, line)));
    }

    qInfo("%s: %d rounds in %lld ms; %d commands queued, %d written, %d withdrawn by %d "
          "withdraws; one withdraw left at most %d",
          QTest::currentDataTag(), rounds, wallTime.elapsed(), tally.queued, tally.written,
          tally.withdrawn, tally.withdraws, tally.keptMost);
    for (size_t i = 0; i < stateNames.size(); ++i)
        qInfo("  %4d withdraws with the worker in this state: %s", tally.byState[i], stateNames[i]);
    QCOMPARE(tally.written + tally.withdrawn, tally.queued);

    // The run met the worker where the test says it does.
    for (const WorkerState state :
         {WorkerState::WriteInEventLoop, WorkerState::WrittenStillCurrent,
          WorkerState::PauseBeforeQuery, WorkerState::ReplyWait, WorkerState::HoldsSetCommand})
        QVERIFY2(tally.byState[size_t(state)] > 0,
                 qPrintable(QStringLiteral("seed %1: no withdraw with the worker in %2")
                                .arg(seed)
                                .arg(QLatin1String(stateNames[size_t(state)]))));
    QVERIFY(tally.withdrawn > 0);
}

QTEST_GUILESS_MAIN(TstWithdraw)
#include "tst_withdraw.moc"
