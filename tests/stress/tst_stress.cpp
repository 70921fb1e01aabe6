// The lifecycle under repetition: a thousand opens and closes, destruction while open and the
// removal of the port in every state of the worker. Each close must end the worker, close the
// device once and leave nothing that writes to it afterwards; threads and descriptors must
// come back to where they were after every close, and neither the heap nor resident memory may
// keep growing.
// Leaks that nothing refers to any more are also the business of the sanitizer run.

#include "CmdDescription.h"
#include "FakeInstrument.h"
#include "FakeSerialDevice.h"
#include "MyDmm.h"
#include "MyDmmTestAccess.h"
#include "PortTestBed.h"
#include "QuickTimings.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRandomGenerator>
#include <QtCore/QVector>
#include <QtTest/QtTest>

#include <memory>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define MYDMM_STRESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MYDMM_STRESS_ASAN 1
#endif
#endif

#ifdef MYDMM_STRESS_ASAN
constexpr bool underAddressSanitizer = true;
// From the sanitizer runtime; its header does not come with every compiler.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
constexpr bool underAddressSanitizer = false;
#endif

namespace {

// Entries of a directory of /proc, "." and ".." aside; -1 if it cannot be read. The descriptor
// that reads /proc/self/fd is among those it counts, the same one every time.
int entryCount(const char *path)
{
    DIR *dir = ::opendir(path);
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0)
            ++count;
    }
    ::closedir(dir);
    return count;
}

int threadCount()
{
    return entryCount("/proc/self/task");
}

int descriptorCount()
{
    return entryCount("/proc/self/fd");
}

// Resident memory in KB, from /proc/self/statm (sizes in pages: total, resident, ...).
long residentMemoryKb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const long pages = statm.readAll().split(' ').value(1).toLong(&ok);
    return ok ? pages * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Bytes the program has allocated and not freed. The allocator serves a small leak from
// memory freed earlier, which is resident already: only this figure shows it byte by byte.
qint64 heapInUse()
{
#ifdef MYDMM_STRESS_ASAN
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    return qint64(::mallinfo2().uordblks);
#endif
}

// What the process holds at one moment.
struct Holdings
{
    long residentKb = -1;
    qint64 heapBytes = -1;
    int descriptors = -1;
    int threads = -1;

    static Holdings now()
    {
        return {residentMemoryKb(), heapInUse(), descriptorCount(), threadCount()};
    }
};

// Waits, up to timeoutMs, until the process holds exactly as many threads and descriptors as
// expected. wait() on a worker returns once its run() has finished, before the system thread
// has quite gone; polled, not slept for a fixed time, since that takes microseconds most of
// the time. Returns what it saw last.
Holdings settleTo(int threads, int descriptors, int timeoutMs = 2000)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        Holdings seen;
        seen.threads = threadCount();
        seen.descriptors = descriptorCount();
        if ((seen.threads == threads && (descriptors < 0 || seen.descriptors == descriptors))
            || timer.hasExpired(timeoutMs))
            return seen;
        QThread::usleep(200);
    }
}

// Names of this process's threads, for the message when their number is off.
QByteArray threadNames()
{
    QByteArrayList names;
    const QStringList tasks
        = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly))
            names.append(comm.readAll().trimmed());
    }
    return names.join(", ");
}

// The driver runs with short timings: what counts is the state in which a close or a removal
// finds the worker, not how long its pauses last.
const Timings timings = quickTimings();

// A time at the driver's own pace (a pause of 100 ms), scaled to the short timings, so that
// the worker reaches the same state in it.
int scaled(int ms)
{
    return ms * timings.pauseMs / 100;
}

// Lets the event loop run for about ms, scaled, so that the worker reaches some state.
void runFor(int ms)
{
    QTest::qWait(scaled(ms));
}

std::unique_ptr<MyDmm> newDmm()
{
    auto dmm = std::make_unique<MyDmm>();
    MyDmmTestAccess::setTimings(*dmm, timings);
    return dmm;
}

} // namespace

class TstStress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void openCloseCycles();
    void destroyWhileOpen();
    void removalInEveryWorkerState();

private:
    QSerialPortInfo virtualPort() const { return PortTestBed::listedPort(0x0483, 0x5740); }

    std::unique_ptr<PortTestBed> bed;
    int baselineThreads = 0;
};

void TstStress::initTestCase()
{
    QLoggingCategory::setFilterRules(
        QStringLiteral("default.debug=false\nmydmm.driver.debug=false"));
    bed = std::make_unique<PortTestBed>();
    QVERIFY2(bed->isValid(), qPrintable(bed->errorString()));
    QVERIFY2(bed->addUsbPort(QStringLiteral("ttyACM0"), 0x0483, 0x5740),
             qPrintable(bed->errorString()));
    QVERIFY(!virtualPort().isNull());

    // Qt and glib start helper threads of their own on first use; count after one round.
    {
        const std::unique_ptr<MyDmm> owned = newDmm();
        MyDmm &dmm = *owned;
        SerialRS232Vir device;
        device.portInfoResult = virtualPort();
        FakeInstrument instrument(&device);
        QVERIFY(dmm.open(&device));
        runFor(300);
        QVERIFY(dmm.close());
        runFor(50);
    }
    baselineThreads = threadCount();
    qInfo("threads after warm-up: %s", threadNames().constData());
}

void TstStress::cleanupTestCase()
{
    bed.reset();
}

void TstStress::openCloseCycles()
{
    constexpr int cycles = 1000;
    // Qt, glib and the allocator settle in over the first opens; what they take then is no leak.
    constexpr int warmUpCycles = 100;
    constexpr int sampleEvery = 100;
    // Growth allowed from the first half of the samples to the second. A leak of 64 bytes a
    // cycle adds 32 KB to the heap in use over 500 cycles (40 KB with glibc's chunk headers);
    // clean runs move it by 2 KB either way, and resident memory by a page at most, once
    // warmed up. Resident memory grows by less than the heap, as the allocator hands out freed
    // blocks that are resident already (20 to 24 KB for that leak); it is checked for what the
    // heap does not show, such as stacks and mappings.
    constexpr qint64 heapGrowthBytes = 16 * 1024;
    constexpr long residentGrowthKb = 16;

    const std::unique_ptr<MyDmm> owned = newDmm();
    MyDmm &dmm = *owned;
    SerialRS232Vir device;
    device.portInfoResult = virtualPort();
    FakeInstrument instrument(&device);
    QRandomGenerator random(7);

    // Sendings of each cycle's set command, by cycle, counted as they arrive: the instrument's
    // log and the device's call records are cleared every cycle, so that the test's own records
    // do not grow with the run and show as a leak.
    const QByteArray setPrefix = QByteArrayLiteral("VOLTage ");
    const auto voltageOf = [](int cycle) { return 1 + cycle / 100.0; };
    const auto cycleOf = [](double volts) { return qRound((volts - 1) * 100); };
    QVector<int> sendings(cycles, 0);
    int unknownSetCommands = 0;
    connect(&instrument, &FakeInstrument::commandReceived, &instrument,
            [&](const QByteArray &command) {
                if (!command.startsWith(setPrefix))
                    return;
                bool ok = false;
                const int cycle = cycleOf(command.mid(setPrefix.size()).toDouble(&ok));
                if (ok && cycle >= 0 && cycle < cycles)
                    ++sendings[cycle];
                else
                    ++unknownSetCommands;
            });

    Holdings baseline;
    QVector<Holdings> samples;
    samples.reserve(cycles / sampleEvery + 1);
    const auto sample = [&samples](int cycle, const Holdings &holdings) {
        samples.append(holdings);
        qInfo("after %4d cycles: resident %ld KB, heap in use %lld bytes, descriptors %d, "
              "threads %d",
              cycle, holdings.residentKb, holdings.heapBytes, holdings.descriptors,
              holdings.threads);
    };

    QElapsedTimer wallTime;
    wallTime.start();
    QElapsedTimer settling;
    qint64 longestSettleUs = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // A one-shot command each time, so that closes also land just before one is sent.
        dmm.setVoltage(voltageOf(cycle));
        QVERIFY2(dmm.open(&device), qPrintable(QString::number(cycle)));
        // Anywhere from before the first record to the middle of a cycle. Not scaled: the
        // start of a worker does not get shorter with the timings, and most closes should
        // find the set command already sent.
        QTest::qWait(int(random.bounded(0, 130)));
        const int closesBefore = device.closeCalls;
        QVERIFY(dmm.close());
        QCOMPARE(device.closeCalls, closesBefore + 1);
        QVERIFY(!MyDmmTestAccess::worker(dmm));
        QCOMPARE(MyDmmTestAccess::current(dmm), nullptr);
        QCOMPARE(MyDmmTestAccess::timerId(dmm), 0);

        // Writes the worker emitted before the close may still arrive: none reaches the device.
        const int writes = device.writes.size();
        QCoreApplication::processEvents();
        QCOMPARE(device.writes.size(), writes);
        device.writes.clear();
        device.openPortCalls.clear();
        device.portInfoCalls.clear();
        instrument.forget();

        const int done = cycle + 1;
        if (done < warmUpCycles)
            continue;
        if (done == warmUpCycles) {
            // The last worker's system thread may still be ending.
            const Holdings seen = settleTo(baselineThreads, -1);
            if (seen.threads != baselineThreads)
                QFAIL(qPrintable(QStringLiteral("after warm-up: %1 threads, %2 before: %3")
                                     .arg(seen.threads)
                                     .arg(baselineThreads)
                                     .arg(QString::fromLatin1(threadNames()))));
            baseline = Holdings::now();
            sample(done, baseline);
            continue;
        }
        settling.start();
        const Holdings seen = settleTo(baseline.threads, baseline.descriptors);
        longestSettleUs = qMax(longestSettleUs, settling.nsecsElapsed() / 1000);
        // The messages are built only on failure: reading the thread names costs file opens.
        if (seen.threads != baseline.threads)
            QFAIL(qPrintable(QStringLiteral("cycle %1: %2 threads, %3 at baseline: %4")
                                 .arg(cycle)
                                 .arg(seen.threads)
                                 .arg(baseline.threads)
                                 .arg(QString::fromLatin1(threadNames()))));
        if (seen.descriptors != baseline.descriptors)
            QFAIL(qPrintable(QStringLiteral("cycle %1: %2 descriptors, %3 at baseline")
                                 .arg(cycle)
                                 .arg(seen.descriptors)
                                 .arg(baseline.descriptors)));
        if (done % sampleEvery == 0)
            sample(done, Holdings::now());
    }
    qInfo("%d open/close cycles in %lld ms; the longest wait for threads and descriptors to "
          "come back after a close: %lld us",
          cycles, wallTime.elapsed(), longestSettleUs);

    // Warm-up levels off, a leak grows with every cycle: the second half of the samples may
    // not reach higher than the first did by more than the allocator's noise.
    const int half = samples.size() / 2;
    const auto growth = [&samples, half](auto field) {
        const auto highest = [field](auto from, auto to) {
            auto top = (*from).*field;
            for (auto it = from; it != to; ++it)
                top = qMax(top, (*it).*field);
            return top;
        };
        return highest(samples.cbegin() + half, samples.cend())
            - highest(samples.cbegin(), samples.cbegin() + half);
    };
    const qint64 heapGrowth = growth(&Holdings::heapBytes);
    const long residentGrowth = growth(&Holdings::residentKb);
    qInfo("from the first %d samples to the last %d: heap in use %+lld bytes, resident %+ld KB",
          half, int(samples.size()) - half, heapGrowth, residentGrowth);
    QVERIFY2(
        heapGrowth <= heapGrowthBytes,
        qPrintable(
            QStringLiteral("heap in use grew by %1 bytes in the second half").arg(heapGrowth)));
    if (underAddressSanitizer) {
        // The sanitizer keeps freed blocks in quarantine, so resident memory grows with all
        // that is allocated, freed or not.
        qInfo("resident growth not checked under AddressSanitizer");
    } else {
        QVERIFY2(residentGrowth <= residentGrowthKb,
                 qPrintable(QStringLiteral("resident memory grew by %1 KB in the second half")
                                .arg(residentGrowth)));
    }

    // Set commands are never sent twice, whatever close interrupted, and none is lost: what
    // did not go out is still queued for the next open.
    QCOMPARE(unknownSetCommands, 0);
    int sent = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        QVERIFY2(sendings.at(cycle) <= 1, qPrintable(QString::number(cycle)));
        sent += sendings.at(cycle);
    }
    int stillQueued = 0;
    for (const CmdDescription *record : MyDmmTestAccess::queue(dmm)) {
        if (!record->text.startsWith(QLatin1String(setPrefix)))
            continue;
        ++stillQueued;
        const int cycle = cycleOf(record->text.mid(setPrefix.size()).trimmed().toDouble());
        QVERIFY2(cycle >= 0 && cycle < cycles && sendings.at(cycle) == 0, qPrintable(record->text));
    }
    QCOMPARE(sent + stillQueued, cycles);
    QVERIFY(sent > 0);
    // Retired command records do not pile up, not even those whose write the worker emitted
    // after a close had disconnected it.
    QVERIFY2(MyDmmTestAccess::retiredCommandCount(dmm) <= 2,
             qPrintable(QString::number(MyDmmTestAccess::retiredCommandCount(dmm))));
}

void TstStress::destroyWhileOpen()
{
    SerialRS232Vir device;
    device.portInfoResult = virtualPort();
    FakeInstrument instrument(&device);
    QRandomGenerator random(11);

    for (int round = 0; round < 100; ++round) {
        auto dmm = newDmm();
        dmm->setVoltage(1 + round / 100.0); // a queued record the instance must release
        QSignalSpy closed(dmm.get(), &Dmm::closed);
        QVERIFY(dmm->open(&device));
        runFor(int(random.bounded(0, 260)));
        const int closesBefore = device.closeCalls;
        dmm.reset();
        QCOMPARE(device.closeCalls, closesBefore + 1);
        QCOMPARE(closed.count(), 1);
        const int writes = device.writes.size();
        QCoreApplication::processEvents();
        QCOMPARE(device.writes.size(), writes);
    }
    // An ended worker's system thread may take a moment to go.
    QTRY_VERIFY2_WITH_TIMEOUT(threadCount() == baselineThreads, threadNames().constData(), 5000);
}

void TstStress::removalInEveryWorkerState()
{
    const std::unique_ptr<MyDmm> owned = newDmm();
    MyDmm &dmm = *owned;
    SerialRS232Vir device;
    device.portInfoResult = virtualPort();
    FakeInstrument instrument(&device);
    // Replies that take a while, so that removals also land inside reply waits.
    for (const QByteArray &command : FakeInstrument::pollCommands())
        instrument.setStandardReply(command, scaled(40));

    // Removal times spread over the first two poll records and their waits: pauses before a
    // marker, before a query and before a set command, reply waits, and right after open.
    for (int delay = 0; delay <= 700; delay += 23) {
        dmm.setOutput(delay % 2 == 0); // a set command somewhere in the queue
        QVERIFY(dmm.open(&device));
        runFor(delay);
        const int closesBefore = device.closeCalls;
        device.unplug();
        QVERIFY2(!dmm.isOpen(), qPrintable(QString::number(delay)));
        QCOMPARE(device.closeCalls, closesBefore + 1);
        QVERIFY(!MyDmmTestAccess::worker(dmm));
        const int writes = device.writes.size();
        runFor(20);
        QCOMPARE(device.writes.size(), writes);
        // A second removal signal finds nothing to close.
        device.unplug();
        QCOMPARE(device.closeCalls, closesBefore + 1);
    }
    QTRY_VERIFY2_WITH_TIMEOUT(threadCount() == baselineThreads, threadNames().constData(), 5000);
}

QTEST_GUILESS_MAIN(TstStress)
#include "tst_stress.moc"
