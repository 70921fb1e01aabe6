// The meter base: attaching and detaching a device and forwarding its signals.

#include "Dmm.h"
#include "FakeSerialDevice.h"

#include <QtTest/QtTest>

namespace {

// Keeps what the base hands to its hooks. slotSerialDevRead() does not call the base version, so
// chunks holds each read exactly as the device passed it on.
class RecordingDmm : public Dmm
{
public:
    void processLine(const QByteArray &line) override { lines.append(line); }
    void slotSerialDevRead(const QByteArray &data) override { chunks.append(data); }

    QList<QByteArray> lines;
    QList<QByteArray> chunks;
};

} // namespace

// The tests play the device: they set portOpen, push bytes with receive() and emit its signals.
// All of it runs in one thread, so results are compared at once, without an event loop.
class TstDmm : public QObject
{
    Q_OBJECT

private slots:
    void attachForwardsSignalsAndBytes();
    void openWhileAttachedKeepsFirstDevice();
    void closeWhenNotOpenTouchesNothing();
    void closedDuringCloseIsForwardedButNotAfter();
    void closedByDeviceItselfKeepsOpenState();
    void failedAttachLeavesNoConnections();
    void nullHandleIsRefused();
    void setSerialDeviceOnlyStores();
};

void TstDmm::attachForwardsSignalsAndBytes()
{
    RecordingDmm dmm;
    SerialRS232 device;
    // Set before open(), which refuses a device whose port is not open.
    device.portOpen = true;
    QSignalSpy opened(&dmm, &Dmm::opened);
    QSignalSpy closed(&dmm, &Dmm::closed);

    QVERIFY(dmm.open(&device));
    QVERIFY(dmm.isOpen());
    QCOMPARE(dmm.serialDevice(), &device);
    QCOMPARE(dmm.object(), &dmm);

    device.receive("12.");
    // The length is given because the array holds a zero byte; without it the text would end after
    // "5\n". Two reads must stay two chunks, with newline and zero byte untouched.
    device.receive(QByteArray("5\n\0x", 4));
    QCOMPARE(dmm.chunks, (QList<QByteArray> {"12.", QByteArray("5\n\0x", 4)}));

    emit device.opened();
    emit device.closed();
    QCOMPARE(opened.count(), 1);
    QCOMPARE(closed.count(), 1);
}

void TstDmm::openWhileAttachedKeepsFirstDevice()
{
    RecordingDmm dmm;
    SerialRS232 first;
    SerialRS232 second;
    first.portOpen = second.portOpen = true;
    QVERIFY(dmm.open(&first));
    QVERIFY(!dmm.open(&second));
    // The device already attached is refused too; connecting it again would deliver "a" twice.
    QVERIFY(!dmm.open(&first));
    QCOMPARE(dmm.serialDevice(), &first);

    first.receive("a");
    second.receive("b");
    QCOMPARE(dmm.chunks, QList<QByteArray> {"a"}); // one set of connections only
}

void TstDmm::closeWhenNotOpenTouchesNothing()
{
    RecordingDmm dmm;
    QVERIFY(!dmm.close());

    SerialRS232 device;
    device.portOpen = true;
    QVERIFY(dmm.open(&device));
    QVERIFY(dmm.close());
    QVERIFY(!dmm.close());
    // Of the three close() calls on the meter only the middle one, made while attached, reaches
    // the device.
    QCOMPARE(device.closeCalls, 1);
}

void TstDmm::closedDuringCloseIsForwardedButNotAfter()
{
    RecordingDmm dmm;
    SerialRS232 device;
    device.portOpen = true;
    // Makes the device emit closed() from inside its own close(). The meter therefore has to keep
    // its connections until that call returns and cut them afterwards.
    device.emitClosedInClose = true;
    QVERIFY(dmm.open(&device));

    QSignalSpy closed(&dmm, &Dmm::closed);
    QVERIFY(dmm.close());
    QCOMPARE(device.closeCalls, 1);
    QCOMPARE(closed.count(), 1);
    QVERIFY(!dmm.isOpen());
    QCOMPARE(dmm.serialDevice(), nullptr);

    // The device is let go by now, so the count stays at 1 and the late bytes are not recorded.
    emit device.closed();
    emit device.opened();
    device.receive("late\n");
    QCOMPARE(closed.count(), 1);
    QVERIFY(dmm.chunks.isEmpty());
}

void TstDmm::closedByDeviceItselfKeepsOpenState()
{
    RecordingDmm dmm;
    SerialRS232 device;
    device.portOpen = true;
    QVERIFY(dmm.open(&device));
    device.portOpen = false;
    emit device.closed();
    // isOpen() tells whether a device is attached, not whether its port is open. The host still
    // has to call close() to detach.
    QVERIFY(dmm.isOpen());
    QVERIFY(dmm.close());
    QVERIFY(!dmm.isOpen());
}

void TstDmm::failedAttachLeavesNoConnections()
{
    RecordingDmm dmm;
    SerialRS232 device;
    device.portOpen = false;
    QSignalSpy opened(&dmm, &Dmm::opened);

    QVERIFY(!dmm.open(&device));
    QVERIFY(!dmm.isOpen());
    QCOMPARE(dmm.serialDevice(), &device); // the handle stays stored
    device.receive("x");
    emit device.opened();
    QVERIFY(dmm.chunks.isEmpty());
    QCOMPARE(opened.count(), 0);
    // A stored handle does not count as attached, so close() fails and leaves the device alone.
    QVERIFY(!dmm.close());
    QCOMPARE(device.closeCalls, 0);

    // A later attach must not deliver every chunk twice.
    device.portOpen = true;
    // Accepted although the same handle is still stored: only an attached device blocks open().
    QVERIFY(dmm.open(&device));
    device.receive("y");
    QCOMPARE(dmm.chunks, QList<QByteArray> {"y"});
}

void TstDmm::nullHandleIsRefused()
{
    RecordingDmm dmm;
    QVERIFY(!dmm.open(nullptr));
    QVERIFY(!dmm.isOpen());
}

void TstDmm::setSerialDeviceOnlyStores()
{
    RecordingDmm dmm;
    SerialRS232 device;
    device.portOpen = true;
    dmm.setSerialDevice(&device);
    QCOMPARE(dmm.serialDevice(), &device);
    QVERIFY(!dmm.isOpen());
    // The device is not even asked for its state; checking and connecting are left to open().
    QCOMPARE(device.isOpenCalls, 0);
    device.receive("z");
    QVERIFY(dmm.chunks.isEmpty());
}

QTEST_GUILESS_MAIN(TstDmm)
#include "tst_dmm.moc"
