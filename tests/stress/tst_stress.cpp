// The lifecycle under repetition: hundreds of opens and closes, destruction while open and the
// removal of the port in every state of the worker. Each close must end the worker, close the
// device once and leave nothing that writes to it afterwards; threads must not pile up.
// Leaks are the business of the sanitizer and valgrind runs of this binary.

#include "CmdDescription.h"
#include "FakeInstrument.h"
#include "FakeSerialDevice.h"
#include "MyDmm.h"
#include "MyDmmTestAccess.h"
#include "PortTestBed.h"
#include "QuickTimings.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRandomGenerator>
#include <QtTest/QtTest>

#include <memory>

namespace {

int threadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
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
    const std::unique_ptr<MyDmm> owned = newDmm();
    MyDmm &dmm = *owned;
    SerialRS232Vir device;
    device.portInfoResult = virtualPort();
    FakeInstrument instrument(&device);
    QRandomGenerator random(7);

    for (int cycle = 0; cycle < 200; ++cycle) {
        // A one-shot command each time, so that closes also land just before one is sent.
        dmm.setVoltage(1 + cycle / 100.0);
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
    }
    // An ended worker's system thread may take a moment to go.
    QTRY_VERIFY2_WITH_TIMEOUT(threadCount() == baselineThreads, threadNames().constData(), 5000);
    // Set commands are never sent twice, whatever close interrupted, and none is lost: what
    // did not go out is still queued for the next open.
    int setCommands = 0;
    for (const QByteArray &command : instrument.commands()) {
        if (command.startsWith("VOLTage ")) {
            ++setCommands;
            QCOMPARE(instrument.sendings(command), 1);
        }
    }
    int stillQueued = 0;
    for (const CmdDescription *record : MyDmmTestAccess::queue(dmm))
        stillQueued += record->text.startsWith(QLatin1String("VOLTage "));
    QCOMPARE(setCommands + stillQueued, 200);
    QVERIFY(setCommands > 0);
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
