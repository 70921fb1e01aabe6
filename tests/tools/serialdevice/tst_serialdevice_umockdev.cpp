// The virtual COM port device object on a port that the system lists: a umockdev test bed holds
// a USB device 0483:5740 with a ttyACM tty, whose line is a pseudo-terminal. The name is one no
// other run holds (QSerialPort's lock files live in the real /var/lock).

#include "SerialRS232.h"
#include "SerialRS232Vir.h"
#include "TtyMaster.h"
#include <NameClaim.h>
#include <PortTestBed.h>
#include <PsuLine.h>
#include <UmockdevPreload.h>

#include <QtCore/QRegularExpression>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <memory>

namespace {

// Plain ints, wider than the 16-bit ids of USB, so that the rows of portInfo_data() can go past 16
// bits and below zero.
const int VendorId = PsuLine::usbVendorId;
const int ProductId = PsuLine::usbProductId;
const int Settle = 200; // ms of event loop in which nothing more may happen

// A reply may arrive in several read() signals, cut anywhere. Joining the first argument of each
// emission in order lets a test compare the bytes without depending on the cuts.
QByteArray joined(const QSignalSpy &spy)
{
    QByteArray all;
    for (const QList<QVariant> &args : spy)
        all += args.at(0).toByteArray();
    return all;
}

} // namespace

// The name claim is made once for the run, while the test bed and the line are built anew by
// init() and dropped by cleanup() around every test row. A test may therefore remove its port or
// hang up its line without harm to the next one.
class TestSerialDeviceUmockdev : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void portInfo_data();
    void portInfo();
    void openAndExchange_data();
    void openAndExchange();
    void unplugEmitsRemovedOnce();
    void removedNodeAloneKeepsLine();

private:
    NameClaim m_claim;
    QString m_portName;
    std::unique_ptr<PortTestBed> m_bed;
    TtyMaster m_line;
};

// Qt Test runs no test function when this one fails, so the others can count on m_portName being
// set.
void TestSerialDeviceUmockdev::initTestCase()
{
    QString error;
    QVERIFY2(m_claim.claimFree(QLatin1String(NameClaim::defaultPrefix), &error), qPrintable(error));
    m_portName = m_claim.name();
}

void TestSerialDeviceUmockdev::init()
{
    m_bed = std::make_unique<PortTestBed>();
    QVERIFY2(m_bed->addUsbPort(m_portName, VendorId, ProductId, true),
             qPrintable(m_bed->errorString()));
    // The line is adopted, not owned: the descriptor belongs to the bed. It can be asked for only
    // after the port has been added under this name.
    QVERIFY2(m_line.adopt(m_bed->masterFd(m_portName)), qPrintable(m_line.errorString()));
}

void TestSerialDeviceUmockdev::cleanup()
{
    // The test bed owns the master end and closes it.
    m_line.release();
    // The bed goes after the line has let go, so that m_line never holds the number of a
    // descriptor that is already closed.
    m_bed.reset();
}

void TestSerialDeviceUmockdev::portInfo_data()
{
    QTest::addColumn<int>("vendorId");
    QTest::addColumn<int>("productId");
    QTest::addColumn<bool>("found");
    QTest::newRow("driver's ids") << VendorId << ProductId << true;
    QTest::newRow("other product") << VendorId << ProductId + 1 << false;
    QTest::newRow("other vendor") << VendorId + 1 << ProductId << false;
    // Catches a lookup that mixes up the two arguments or compares the ids as an unordered pair.
    QTest::newRow("ids swapped") << ProductId << VendorId << false;
    // Would match if the ids were cut to 16 bits.
    QTest::newRow("vendor beyond 16 bits") << VendorId + 0x10000 << ProductId << false;
    // With the product 0x5740 this asks for 0x15740, whose low 16 bits are 0x5740 again.
    QTest::newRow("product beyond 16 bits") << VendorId << ProductId + 0x10000 << false;
    QTest::newRow("negative") << -1 << -1 << false;
}

void TestSerialDeviceUmockdev::portInfo()
{
    QFETCH(int, vendorId);
    QFETCH(int, productId);
    QFETCH(bool, found);
    SerialRS232Vir device;
    const QSerialPortInfo info = device.portInfo(vendorId, productId);
    // The null check covers both outcomes; the details below are compared only in the row that
    // expects a port.
    QCOMPARE(!info.isNull(), found);
    if (found) {
        QCOMPARE(info.portName(), m_portName);
        QCOMPARE(info.systemLocation(), QStringLiteral("/dev/") + m_portName);
        // QCOMPARE needs both sides to have the same type, and QSerialPortInfo returns the ids as
        // quint16.
        QCOMPARE(int(info.vendorIdentifier()), VendorId);
        QCOMPARE(int(info.productIdentifier()), ProductId);
    }
}

void TestSerialDeviceUmockdev::openAndExchange_data()
{
    QTest::addColumn<QString>("className");
    QTest::newRow("SerialRS232Vir, port found by USB ids") << QStringLiteral("SerialRS232Vir");
    QTest::newRow("SerialRS232, port found by name") << QStringLiteral("SerialRS232");
}

void TestSerialDeviceUmockdev::openAndExchange()
{
    QFETCH(QString, className);
    std::unique_ptr<SerialRS232> device;
    QSerialPortInfo info;
    // portInfo() is called through the derived pointer before the move, since vir is empty
    // afterwards and device only knows the base class.
    if (className == QLatin1String("SerialRS232Vir")) {
        auto vir = std::make_unique<SerialRS232Vir>();
        info = vir->portInfo(VendorId, ProductId);
        device = std::move(vir);
    } else {
        // How the driver finds a plain port: by name among the listed ports.
        device = std::make_unique<SerialRS232>();
        info = QSerialPortInfo(m_portName);
    }
    QVERIFY(!info.isNull());
    // The spies must exist before openPort(), because opened() is expected to have been emitted by
    // the time that call returns.
    QSignalSpy opened(device.get(), SIGNAL(opened()));
    QSignalSpy received(device.get(), SIGNAL(read(QByteArray)));
    QSignalSpy closed(device.get(), SIGNAL(closed()));

    // Through the interface, with the driver's values.
    ISerialRS232 *rs232 = qobject_cast<ISerialRS232 *>(device.get());
    QVERIFY(rs232);
    QVERIFY(rs232->openPort(info, PsuLine::baudRate, PsuLine::dataBits, PsuLine::stopBits,
                            PsuLine::parity));
    ISerialDevice *handle = rs232->device();
    QVERIFY(handle->isOpen());
    QCOMPARE(opened.count(), 1);
    QCOMPARE(device->portLocation(), QStringLiteral("/dev/") + m_portName);

    QCOMPARE(handle->write(QByteArrayLiteral("*IDN?\n")), 6);
    QCOMPARE(m_line.receive(6), QByteArrayLiteral("*IDN?\n"));
    const QByteArray reply = QByteArrayLiteral("MYPSU,PS-1,0001,1.0\n");
    // The reply goes out in two parts, "MYPSU,P" and the rest, with 20 ms of event loop between
    // them, so the device may report it in pieces. Only the joined bytes have to match.
    QVERIFY2(m_line.send(reply.left(7)), qPrintable(m_line.errorString()));
    QTest::qWait(20);
    QVERIFY2(m_line.send(reply.mid(7)), qPrintable(m_line.errorString()));
    QTRY_COMPARE(joined(received), reply);

    // The count is read right after close(), with no event loop in between, so closed() has to
    // come from within the call.
    handle->close();
    QCOMPARE(closed.count(), 1);
    QVERIFY(!handle->isOpen());
}

void TestSerialDeviceUmockdev::unplugEmitsRemovedOnce()
{
    SerialRS232Vir device;
    // One list for both signals records their order, which two separate spies would not show.
    QStringList events;
    connect(&device, &SerialRS232Vir::removed, this,
            [&events] { events << QStringLiteral("removed"); });
    connect(&device, &SerialRS232Vir::closed, this,
            [&events] { events << QStringLiteral("closed"); });
    QVERIFY(device.openPort(device.portInfo(VendorId, ProductId), PsuLine::baudRate,
                            PsuLine::dataBits, PsuLine::stopBits, PsuLine::parity));
    // An exchange before the unplugging shows that the line worked, so that the later failure to
    // write can be put down to the loss.
    QCOMPARE(device.write(QByteArrayLiteral("OUTPut?\n")), 8);
    QCOMPARE(m_line.receive(8), QByteArrayLiteral("OUTPut?\n"));

    // Unplugging takes the device out of sysfs and /dev and hangs up its line.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("/dev/%1: port lost$").arg(m_portName)));
    // The port leaves the system's list before the line is hung up, so it is already gone when the
    // device notices the hang-up.
    QVERIFY(m_bed->removePort(m_portName));
    m_line.hangUp();

    const QStringList expected = {QStringLiteral("removed"), QStringLiteral("closed")};
    QTRY_COMPARE(events, expected);
    // QTRY_COMPARE stops at the first match and would miss a repeated signal. Running the event
    // loop for Settle ms more and comparing again shows that nothing follows.
    QTest::qWait(Settle);
    QCOMPARE(events, expected);
    QVERIFY(!device.isOpen());
    QCOMPARE(device.write(QByteArrayLiteral("OUTPut?\n")), -1);
    QVERIFY(device.portInfo(VendorId, ProductId).isNull());
    // Closing a device that has already closed itself must not emit anything again.
    device.close();
    QCOMPARE(events, expected);
}

void TestSerialDeviceUmockdev::removedNodeAloneKeepsLine()
{
    // umockdev's device removal only deletes files; the open line goes on working, so removal
    // alone is not a loss. Only the hang-up of the line (unplugEmitsRemovedOnce) is.
    SerialRS232Vir device;
    QSignalSpy removed(&device, SIGNAL(removed()));
    QSignalSpy received(&device, SIGNAL(read(QByteArray)));
    QVERIFY(device.openPort(device.portInfo(VendorId, ProductId), PsuLine::baudRate,
                            PsuLine::dataBits, PsuLine::stopBits, PsuLine::parity));
    QVERIFY(m_bed->removePort(m_portName));
    // The port is no longer listed although the device still has it open, so the listing cannot
    // serve as a sign of loss.
    QVERIFY(device.portInfo(VendorId, ProductId).isNull());

    // Both directions are tried after the removal, first towards the device and then from it.
    QVERIFY2(m_line.send(QByteArrayLiteral("1\n")), qPrintable(m_line.errorString()));
    QTRY_COMPARE(joined(received), QByteArrayLiteral("1\n"));
    QCOMPARE(device.write(QByteArrayLiteral("OUTPut?\n")), 8);
    QCOMPARE(m_line.receive(8), QByteArrayLiteral("OUTPut?\n"));
    QCOMPARE(removed.count(), 0);
    QVERIFY(device.isOpen());
}

int main(int argc, char *argv[])
{
    // umockdev's preload library redirects access to /sys and /dev to the test bed, and it has to
    // be loaded when the process starts. The check stands before QCoreApplication, which may take
    // arguments out of argv, so that the second run gets them all.
    if (!UmockdevPreload::active())
        return UmockdevPreload::rerunUnderWrapper(argv);
    QCoreApplication app(argc, argv);
    TestSerialDeviceUmockdev test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_serialdevice_umockdev.moc"
