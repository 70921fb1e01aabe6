// Device objects of libMyDmmSerial: their contract with the driver and their work on a real
// pseudo-terminal (which the system does not list, so it is opened by path).

#include "SerialDeviceFactory.h"
#include "SerialRS232.h"
#include "SerialRS232Vir.h"
#include "TtyMaster.h"
#include <PsuLine.h>

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <memory>
#include <termios.h>

namespace {

// The supply's line settings as the device objects take them.
const int Baud = PsuLine::baudRate;
const int DataBits = PsuLine::dataBits;
const int StopBits = PsuLine::stopBits;
const int Parity = PsuLine::parity;
const int Settle = 200; // ms of event loop in which nothing more may happen

// The object gets no parent, so the returned pointer is its sole owner. A name the factory does
// not know gives an empty pointer.
std::unique_ptr<QObject> makeDevice(const QString &className)
{
    return std::unique_ptr<QObject>(createSerialDevice(className));
}

// Works for both classes, since SerialRS232Vir derives from SerialRS232. Ownership stays with the
// unique_ptr, and an empty one gives null.
SerialRS232 *asSerial(const std::unique_ptr<QObject> &object)
{
    return qobject_cast<SerialRS232 *>(object.get());
}

// Test data in which lost, doubled or swapped blocks show. i * 7 alone would repeat every 256
// bytes; i / 251 adds one more every 251 bytes and breaks that period. Byte 0 is 0 and byte 1 is
// 7, while byte 256 is (1792 + 1) & 0xFF = 1, not 0 again.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// Puts the first argument of each recorded signal together in the order of emission. Tests compare
// this, because how many read() signals carry the bytes depends on timing.
QByteArray joined(const QSignalSpy &spy)
{
    QByteArray all;
    for (const QList<QVariant> &args : spy)
        all += args.at(0).toByteArray();
    return all;
}

} // namespace

// The class holds no state: each test function makes the device objects and pseudo-terminals it
// needs, so any of them can run alone. QtTest finds the rows of a test in the slot of the same
// name ending in _data.
class TestSerialDevice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // The ids in the installed header and the build's MYDMM_USB_ID (scripts, simulator
    // options) are one fact written twice.
    void usbIdsMatchBuild();

    // Contract
    void identity_data();
    void identity();
    void factory_data();
    void factory();
    void rejectsInvalidSettings_data();
    void rejectsInvalidSettings();
    void appliesSettings_data();
    void appliesSettings();
    void openFailures_data();
    void openFailures();

    // Pseudo-terminal
    void exchange_data();
    void exchange();
    void bulkTransferKeepsOrder();
    void closeEmitsClosedOnce();
    void closeSendsPendingBytes();
    void reopenClosesFirst();
    void hangUp_data();
    void hangUp();
    void writeRightAfterHangUpFails();
    void destructorClosesAndReleasesPort();

private:
    // Not a slot, or QtTest would run it as a test of its own.
    void addClassColumn();
};

// When this fails, QtTest skips the test functions, so a system without pseudo-terminals gives one
// plain failure instead of a series of misleading ones.
void TestSerialDevice::initTestCase()
{
    // The device objects queue QSerialPort errors through the event loop; make sure the test
    // process can open pseudo-terminals at all.
    TtyMaster pty;
    QVERIFY2(pty.openPty(), qPrintable(pty.errorString()));
}

void TestSerialDevice::usbIdsMatchBuild()
{
    // Each id is padded to four lower-case hex digits, so 0x0483 becomes 0483. The comparison is
    // one of text: the build's value must be written the same way, leading zeros included.
    const QString ids = QStringLiteral("%1:%2")
                            .arg(PsuLine::usbVendorId, 4, 16, QLatin1Char('0'))
                            .arg(PsuLine::usbProductId, 4, 16, QLatin1Char('0'));
    QCOMPARE(ids, QStringLiteral(MYDMM_USB_ID));
}

void TestSerialDevice::addClassColumn()
{
    // The name serves twice in the tests: as the key for the factory and, in identity(), as the
    // class name the meta-object must report.
    QTest::addColumn<QString>("className");
    QTest::newRow("SerialRS232") << QStringLiteral("SerialRS232");
    QTest::newRow("SerialRS232Vir") << QStringLiteral("SerialRS232Vir");
}

void TestSerialDevice::identity_data()
{
    addClassColumn();
}

void TestSerialDevice::identity()
{
    QFETCH(QString, className);
    const bool virtualPort = className == QLatin1String("SerialRS232Vir");
    const std::unique_ptr<QObject> object = makeDevice(className);
    QVERIFY(object);
    QCOMPARE(QString::fromLatin1(object->metaObject()->className()), className);

    SerialRS232 *serial = asSerial(object);
    QVERIFY(serial);
    // qt_metacast() returns a void pointer, so it must already point at the ISerialRS232 part of
    // the object. With several base classes that address can differ from the object's own, which
    // is why it is compared with the conversion from the concrete type.
    auto *rs232 = static_cast<ISerialRS232 *>(object->qt_metacast("com.kv.ISerialRS232"));
    QCOMPARE(rs232, static_cast<ISerialRS232 *>(serial));
    auto *handle = static_cast<ISerialDevice *>(object->qt_metacast("com.kv.ISerialDevice"));
    QCOMPARE(handle, static_cast<ISerialDevice *>(serial));
    QCOMPARE(rs232->device(), handle);
    // The way back: whoever holds just the device interface can reach the QObject, and with it the
    // signals and the other interfaces.
    QCOMPARE(handle->object(), object.get());
    QCOMPARE(qobject_cast<ISerialRS232 *>(object.get()), rs232);

    auto *vir = static_cast<ISerialRS232Vir *>(object->qt_metacast("com.kv.ISerialRS232Vir"));
    // The plain port must answer null here, and qobject_cast below must agree with the lookup by
    // string.
    QCOMPARE(vir != nullptr, virtualPort);
    QCOMPARE(qobject_cast<ISerialRS232Vir *>(object.get()) != nullptr, virtualPort);
    if (vir) {
        QCOMPARE(vir, static_cast<ISerialRS232Vir *>(qobject_cast<SerialRS232Vir *>(object.get())));
        QCOMPARE(vir->device(), handle);
    }

    // The driver connects these by signature.
    const QMetaObject *meta = object->metaObject();
    // A connection by signature is resolved at run time, so a renamed signal or a changed argument
    // type would still build. indexOfSignal() gives -1 for a signature that does not exist.
    for (const char *signal :
         {"opened()", "closed()", "read(QByteArray)", "errorOccurred(QString)"})
        QVERIFY2(meta->indexOfSignal(signal) >= 0, signal);
    QCOMPARE(meta->indexOfSignal("removed()") >= 0, virtualPort);

    // Closed until opened: nothing to write to, nothing to close.
    QSignalSpy closed(object.get(), SIGNAL(closed()));
    QVERIFY(!handle->isOpen());
    QCOMPARE(handle->write(QByteArrayLiteral("*IDN?\n")), -1);
    // A closed port refuses even an empty write. On an open port the same call returns 0, as
    // exchange() checks.
    QCOMPARE(handle->write(QByteArray()), -1);
    handle->close();
    QCOMPARE(closed.count(), 0);
    QVERIFY(serial->portLocation().isEmpty());
}

void TestSerialDevice::factory_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<bool>("known");
    QTest::newRow("SerialRS232") << QStringLiteral("SerialRS232") << true;
    QTest::newRow("SerialRS232Vir") << QStringLiteral("SerialRS232Vir") << true;
    // This row and the next two pin an exact match: no folding of letter case, no trimming, no
    // search by prefix.
    QTest::newRow("letter case") << QStringLiteral("serialrs232") << false;
    QTest::newRow("trailing space") << QStringLiteral("SerialRS232 ") << false;
    QTest::newRow("prefix only") << QStringLiteral("SerialRS") << false;
    QTest::newRow("empty") << QString() << false;
    // A real QObject class, but none that this factory makes.
    QTest::newRow("other class") << QStringLiteral("QSerialPort") << false;
}

void TestSerialDevice::factory()
{
    QFETCH(QString, className);
    QFETCH(bool, known);
    QObject parent;
    // The parent owns the object and deletes it at the end of the function. The QPointer just
    // watches, so there must be no delete here.
    QPointer<QObject> object = createSerialDevice(className, &parent);
    QCOMPARE(!object.isNull(), known);
    // The published list of names and the factory must agree in both directions, for known and for
    // unknown names.
    QCOMPARE(serialDeviceClassNames().contains(className), known);
    if (known) {
        QCOMPARE(QString::fromLatin1(object->metaObject()->className()), className);
        QCOMPARE(object->parent(), &parent);
    }
}

void TestSerialDevice::rejectsInvalidSettings_data()
{
    // Each row spoils one value and keeps the other three valid, so the complaint can come from
    // that value alone. The rows include the nearest values outside the ranges of QSerialPort: 4
    // and 9 around 5 to 8 data bits, 0 and 4 around the stop bit values 1 to 3, where 3 means one
    // and a half.
    QTest::addColumn<int>("baudRate");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("9 data bits") << Baud << 9 << 1 << 0 << QStringLiteral("invalid data bits 9");
    QTest::newRow("4 data bits") << Baud << 4 << 1 << 0 << QStringLiteral("invalid data bits 4");
    QTest::newRow("unknown data bits")
        << Baud << -1 << 1 << 0 << QStringLiteral("invalid data bits -1");
    QTest::newRow("0 stop bits") << Baud << 8 << 0 << 0 << QStringLiteral("invalid stop bits 0");
    QTest::newRow("4 stop bits") << Baud << 8 << 4 << 0 << QStringLiteral("invalid stop bits 4");
    // 1 lies between NoParity (0) and EvenParity (2) and names no parity.
    QTest::newRow("parity 1") << Baud << 8 << 1 << 1 << QStringLiteral("invalid parity 1");
    QTest::newRow("parity 6") << Baud << 8 << 1 << 6 << QStringLiteral("invalid parity 6");
    QTest::newRow("unknown parity") << Baud << 8 << 1 << -1 << QStringLiteral("invalid parity -1");
    QTest::newRow("baud 0") << 0 << 8 << 1 << 0 << QStringLiteral("invalid baud rate 0");
    QTest::newRow("negative baud")
        << -9600 << 8 << 1 << 0 << QStringLiteral("invalid baud rate -9600");
}

void TestSerialDevice::rejectsInvalidSettings()
{
    QFETCH(int, baudRate);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);
    QFETCH(int, parity);
    QFETCH(QString, complaint);

    TtyMaster pty;
    QVERIFY2(pty.openPty(), qPrintable(pty.errorString()));
    SerialRS232 device;
    QSignalSpy opened(&device, &SerialRS232::opened);
    QSignalSpy errors(&device, &SerialRS232::errorOccurred);

    // Has to stand before the call that logs. QtTest also fails the test when the announced
    // message does not come, so this checks the warning as well as hiding it. The complaint is
    // plain text and is escaped to be matched literally.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(complaint)));
    QVERIFY(!device.openPortName(pty.slavePath(), baudRate, dataBits, stopBits, parity));
    QVERIFY(!device.isOpen());
    QCOMPARE(opened.count(), 0);
    // One refusal gives one report, and opened() stays silent.
    QCOMPARE(errors.count(), 1);
    QVERIFY(errors.at(0).at(0).toString().contains(complaint));

    // The same port opens with valid values: the refusal was about the values.
    QVERIFY(device.openPortName(pty.slavePath(), Baud, DataBits, StopBits, Parity));
    QCOMPARE(opened.count(), 1);
}

void TestSerialDevice::appliesSettings_data()
{
    QTest::addColumn<int>("baudRate");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<uint>("speed");
    QTest::addColumn<uint>("parityFlags");

    // A pseudo-terminal forces 8 data bits and clears PARENB whatever is asked for, so data bits
    // and even parity do not show; odd, space and mark parity leave PARODD and CMSPAR.
    const uint odd = PARODD;
    const uint space = CMSPAR;
    const uint mark = CMSPAR | PARODD;
    // The row names give speed, data bits, parity letter and stop bits. The last two columns are
    // what termios must then report, with just PARODD and CMSPAR counted as parity flags.
    QTest::newRow("driver's 115200 8N1")
        << Baud << DataBits << StopBits << Parity << uint(B115200) << 0u;
    // Parity 2 is even and would differ from none by PARENB alone, so the expected flags are 0.
    // What this row does show is the speed and the second stop bit.
    QTest::newRow("9600 7E2") << 9600 << 7 << 2 << 2 << uint(B9600) << 0u;
    // Parity 3 is odd. The two rows below use 4 for space, which sets CMSPAR alone, and 5 for
    // mark, which sets PARODD as well.
    QTest::newRow("57600 5O1") << 57600 << 5 << 1 << 3 << uint(B57600) << odd;
    QTest::newRow("19200 6S2") << 19200 << 6 << 2 << 4 << uint(B19200) << space;
    QTest::newRow("38400 8M1") << 38400 << 8 << 1 << 5 << uint(B38400) << mark;
}

void TestSerialDevice::appliesSettings()
{
    QFETCH(int, baudRate);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);
    QFETCH(int, parity);
    QFETCH(uint, speed);
    QFETCH(uint, parityFlags);

    TtyMaster pty;
    QVERIFY2(pty.openPty(), qPrintable(pty.errorString()));
    SerialRS232 device;
    QVERIFY(device.openPortName(pty.slavePath(), baudRate, dataBits, stopBits, parity));

    // Termios requests on the master end report the line as the device object set it up.
    termios tio {};
    QCOMPARE(::tcgetattr(pty.fd(), &tio), 0);
    QCOMPARE(uint(::cfgetospeed(&tio)), speed);
    // CSTOPB set means two stop bits and clear means one. For "9600 7E2" both sides are true, for
    // "57600 5O1" both are false.
    QCOMPARE((tio.c_cflag & CSTOPB) != 0, stopBits == 2);
    QCOMPARE(uint(tio.c_cflag & (PARODD | CMSPAR)), parityFlags);
    // No flow control of either kind: with IXON the bytes 0x11 and 0x13 would stop and start the
    // line instead of arriving as data, and exchange() sends both.
    QCOMPARE(tio.c_cflag & CRTSCTS, tcflag_t(0));
    QCOMPARE(tio.c_iflag & (IXON | IXOFF), tcflag_t(0));
}

void TestSerialDevice::openFailures_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("path"); // empty: open a null port info
    QTest::addColumn<QString>("complaint");
    QTest::newRow("null port info")
        << QStringLiteral("SerialRS232") << QString() << QStringLiteral("port info is null");
    QTest::newRow("null port info, virtual")
        << QStringLiteral("SerialRS232Vir") << QString() << QStringLiteral("port info is null");
    // For a path the complaint ends in a colon and a space, and the system's reason must follow.
    // "cannot open /dev/null: " has 23 characters, so a message of just those fails the length
    // check in openFailures().
    QTest::newRow("missing device")
        << QStringLiteral("SerialRS232") << QStringLiteral("/nonexistent/ttyMISSING0")
        << QStringLiteral("cannot open /nonexistent/ttyMISSING0: ");
    // This path exists and opens like a file, but it takes no terminal settings. The failure thus
    // comes at a later step than for the missing device.
    QTest::newRow("not a tty") << QStringLiteral("SerialRS232Vir") << QStringLiteral("/dev/null")
                               << QStringLiteral("cannot open /dev/null: ");
}

void TestSerialDevice::openFailures()
{
    QFETCH(QString, className);
    QFETCH(QString, path);
    QFETCH(QString, complaint);
    const std::unique_ptr<QObject> object = makeDevice(className);
    SerialRS232 *device = asSerial(object);
    QVERIFY(device);
    QSignalSpy opened(device, &SerialRS232::opened);
    QSignalSpy errors(device, &SerialRS232::errorOccurred);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(complaint)));
    // A null port info has no path to pass, so the empty path selects the other overload of
    // opening. Both ways must fail alike: one error, no opened(), and a port that stays closed.
    const bool ok = path.isEmpty()
        ? device->openPort(QSerialPortInfo(), Baud, DataBits, StopBits, Parity)
        : device->openPortName(path, Baud, DataBits, StopBits, Parity);
    QVERIFY(!ok);
    QVERIFY(!device->isOpen());
    QCOMPARE(opened.count(), 0);
    QCOMPARE(errors.count(), 1);
    const QString message = errors.at(0).at(0).toString();
    QVERIFY2(message.contains(complaint), qPrintable(message));
    // A system error comes with its text, not just the port's name.
    QVERIFY2(message.size() > complaint.size() || path.isEmpty(), qPrintable(message));
    // A failed open leaves the object as it was before, refusing to write.
    QCOMPARE(device->write(QByteArrayLiteral("x")), -1);
}

void TestSerialDevice::exchange_data()
{
    addClassColumn();
}

void TestSerialDevice::exchange()
{
    QFETCH(QString, className);
    TtyMaster pty;
    QVERIFY2(pty.openPty(), qPrintable(pty.errorString()));
    const std::unique_ptr<QObject> object = makeDevice(className);
    SerialRS232 *device = asSerial(object);
    // Connected by signature, as the driver does it, so the test covers the string form as well.
    QSignalSpy opened(device, SIGNAL(opened()));
    QSignalSpy received(device, SIGNAL(read(QByteArray)));

    QVERIFY(device->openPortName(pty.slavePath(), Baud, DataBits, StopBits, Parity));
    QVERIFY(device->isOpen());
    QCOMPARE(opened.count(), 1);
    QCOMPARE(device->portLocation(), pty.slavePath());

    // Device to line: exactly the bytes written, nothing added or translated.
    const QByteArray command = QByteArrayLiteral("VOLTage?\n");
    QCOMPARE(device->write(command), command.size());
    // Succeeds with nothing to send, and must not put a stray byte between the two writes around
    // it.
    QCOMPARE(device->write(QByteArray()), 0);
    // The length is given because the third byte is zero: without it the array would end after two
    // bytes. The others are ones a line could alter or swallow: carriage return, line feed, bytes
    // above 0x7f, and the flow control characters 0x11 and 0x13.
    const QByteArray binary("\r\n\x00\x7f\x80\xff\x11\x13", 8);
    QCOMPARE(device->write(binary), binary.size());
    // The two writes must arrive back to back, 9 + 8 = 17 bytes. receive() runs the event loop,
    // which lets the device object send them.
    QCOMPARE(pty.receive(command.size() + binary.size()), command + binary);

    // Line to device: every chunk in order, however the line cuts them.
    const QList<QByteArray> chunks = {QByteArrayLiteral("12.5"), QByteArrayLiteral("00\n3.1"),
                                      QByteArray("\x00\xff\r\x03\n", 5)};
    QByteArray expected;
    for (const QByteArray &chunk : chunks) {
        QVERIFY2(pty.send(chunk), qPrintable(pty.errorString()));
        expected += chunk;
        // Gives the device object time to read this chunk before the next one comes. It may still
        // join or split chunks, so the checks below look at the bytes and not at the number of
        // signals.
        QTest::qWait(20);
    }
    // Waiting for the size and comparing the content afterwards tells late bytes from wrong ones.
    QTRY_COMPARE(joined(received).size(), expected.size());
    QCOMPARE(joined(received), expected);
    // A read() without bytes would leave no trace in the joined data, so each signal is looked at
    // by itself.
    for (const QList<QVariant> &args : received)
        QVERIFY(!args.at(0).toByteArray().isEmpty());
}

void TestSerialDevice::bulkTransferKeepsOrder()
{
    TtyMaster pty;
    QVERIFY2(pty.openPty(), qPrintable(pty.errorString()));
    SerialRS232 device;
    QSignalSpy received(&device, &SerialRS232::read);
    QVERIFY(device.openPortName(pty.slavePath(), Baud, DataBits, StopBits, Parity));

    // Far more than the line buffers hold: write() queues all of it at once without waiting.
    const QByteArray out = pattern(256 * 1024);
    // The full size comes back before the line has taken it all. The rest leaves from the event
    // loop, which receive() keeps running.
    QCOMPARE(device.write(out), out.size());
    QCOMPARE(pty.receive(out.size(), 20000), out);

    // 131089 bytes less the first 5 leave 131084, which is 32 blocks of 4096 and 12 bytes over, so
    // the last piece is a short one. The data starts with 35 where the outgoing data starts with
    // 0, so an echo could not pass for it.
    const QByteArray in = pattern(128 * 1024 + 17).mid(5);
    // send() runs the event loop between writes, so the device object empties the line meanwhile.
    // A plain blocking write would get stuck once the line is full.
    QVERIFY2(pty.send(in, 20000), qPrintable(pty.errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(joined(received).size(), in.size(), 20000);
    QCOMPARE(joined(received), in);
}

void TestSerialDevice::closeEmitsClosedOnce()
{
    TtyMaster pty;
    QVERIFY2(pty.openPty(), qPrintable(pty.errorString()));
    // The virtual class, because it is the one that has removed().
    SerialRS232Vir device;
    QSignalSpy closed(&device, SIGNAL(closed()));
    QSignalSpy removed(&device, SIGNAL(removed()));
    QVERIFY(device.openPortName(pty.slavePath(), Baud, DataBits, StopBits, Parity));

    device.close();
    // Counted without a pass of the event loop: closed() must come from within close().
    QCOMPARE(closed.count(), 1);
    QVERIFY(!device.isOpen());
    QVERIFY(device.portLocation().isEmpty());
    QCOMPARE(device.write(QByteArrayLiteral("OUTPut ON\n")), -1);
    // A second close() has nothing to do. The wait after it would catch a signal that was queued
    // and comes late.
    device.close();
    QTest::qWait(Settle);
    QCOMPARE(closed.count(), 1);
    // Closing on purpose is no removal.
    QCOMPARE(removed.count(), 0);
}

void TestSerialDevice::closeSendsPendingBytes()
{
    TtyMaster pty;
    QVERIFY2(pty.openPty(), qPrintable(pty.errorString()));
    SerialRS232 device;
    QVERIFY(device.openPortName(pty.slavePath(), Baud, DataBits, StopBits, Parity));
    // No event loop between write() and close(): sending must not wait for a later pass.
    const QByteArray command = QByteArrayLiteral("OUTPut OFF\n");
    QCOMPARE(device.write(command), command.size());
    device.close();
    // The other end is closed by now, but what it wrote before can still be read here.
    QCOMPARE(pty.receive(command.size(), 2000), command);
}

void TestSerialDevice::reopenClosesFirst()
{
    TtyMaster first;
    TtyMaster second;
    QVERIFY2(first.openPty(), qPrintable(first.errorString()));
    QVERIFY2(second.openPty(), qPrintable(second.errorString()));
    SerialRS232 device;
    QSignalSpy opened(&device, &SerialRS232::opened);
    QSignalSpy closed(&device, &SerialRS232::closed);

    QVERIFY(device.openPortName(first.slavePath(), Baud, DataBits, StopBits, Parity));
    QVERIFY(device.openPortName(second.slavePath(), Baud, DataBits, StopBits, Parity));
    QCOMPARE(opened.count(), 2);
    // Opening the second port must end the first connection as close() would, with one closed()
    // between two opened().
    QCOMPARE(closed.count(), 1);
    QCOMPARE(device.portLocation(), second.slavePath());

    QCOMPARE(device.write(QByteArrayLiteral("*IDN?\n")), 6);
    QCOMPARE(second.receive(6), QByteArrayLiteral("*IDN?\n"));
    // The first line is read too, since bytes sent to the wrong port would show there. Its other
    // end is closed, which receive() treats as nothing having come.
    QVERIFY(first.drain(Settle).isEmpty());
}

void TestSerialDevice::hangUp_data()
{
    QTest::addColumn<QString>("className");
    // What a receiver of the loss does: nothing, close() (as the driver does), deleteLater()
    // or delete.
    QTest::addColumn<QString>("reaction");
    QTest::newRow("plain port") << QStringLiteral("SerialRS232") << QString();
    QTest::newRow("virtual port") << QStringLiteral("SerialRS232Vir") << QString();
    QTest::newRow("virtual port, receiver closes")
        << QStringLiteral("SerialRS232Vir") << QStringLiteral("close");
    // Closing on the error report must not swallow the removal.
    QTest::newRow("virtual port, receiver closes on error")
        << QStringLiteral("SerialRS232Vir") << QStringLiteral("close on error");
    QTest::newRow("plain port, receiver closes on error")
        << QStringLiteral("SerialRS232") << QStringLiteral("close on error");
    QTest::newRow("virtual port, receiver calls deleteLater")
        << QStringLiteral("SerialRS232Vir") << QStringLiteral("deleteLater");
    QTest::newRow("virtual port, receiver deletes")
        << QStringLiteral("SerialRS232Vir") << QStringLiteral("delete");
}

void TestSerialDevice::hangUp()
{
    QFETCH(QString, className);
    QFETCH(QString, reaction);
    const bool virtualPort = className == QLatin1String("SerialRS232Vir");

    TtyMaster pty;
    QVERIFY2(pty.openPty(), qPrintable(pty.errorString()));
    // Some reactions destroy the object, so no owning pointer may hold it: it would delete a
    // second time. The QPointer turns null by itself, whoever deletes the object.
    QPointer<QObject> object = createSerialDevice(className);
    auto *device = qobject_cast<SerialRS232 *>(object.data());
    QVERIFY(device);
    QStringList events;
    QObject::connect(device, &SerialRS232::closed,
                     [&events] { events << QStringLiteral("closed"); });
    if (virtualPort) {
        auto *vir = qobject_cast<SerialRS232Vir *>(device);
        QObject::connect(vir, &SerialRS232Vir::removed, [&events, vir, reaction] {
            // Noted before the reaction runs: close() or delete emits closed() at once, and the
            // order in the list would otherwise be turned round.
            events << QStringLiteral("removed");
            if (reaction == QLatin1String("close"))
                vir->close();
            else if (reaction == QLatin1String("deleteLater"))
                vir->deleteLater();
            else if (reaction == QLatin1String("delete"))
                delete vir;
        });
    }
    // Connected before the spy below, so the port is closed already when the spy notes the error.
    if (reaction == QLatin1String("close on error"))
        QObject::connect(device, &SerialRS232::errorOccurred, device, &SerialRS232::close);
    QSignalSpy errors(device, &SerialRS232::errorOccurred);
    QVERIFY(device->openPortName(pty.slavePath(), Baud, DataBits, StopBits, Parity));
    // A full exchange of 17 bytes first shows that the line works and leaves it empty, so what
    // follows comes from the hang-up.
    QCOMPARE(device->write(QByteArrayLiteral("MEASure:VOLTage?\n")), 17);
    QCOMPARE(pty.receive(17), QByteArrayLiteral("MEASure:VOLTage?\n"));

    // Only the path is escaped; the $ is meant as a pattern, so that the message must end with
    // these words.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QRegularExpression::escape(pty.slavePath())
                                            + QStringLiteral(": port lost$")));
    pty.hangUp();

    // A device destroyed in its removed() closes the port in its destructor: closed() all the
    // same.
    const QStringList expected = virtualPort
        ? QStringList {QStringLiteral("removed"), QStringLiteral("closed")}
        : QStringList {QStringLiteral("closed")};
    // The loss is noticed in the event loop, so the list fills some time after hangUp() has
    // returned.
    QTRY_COMPARE(events, expected);
    // Matches both "delete" and "deleteLater". After either of them device points to a destroyed
    // object, so the checks further down must not run. deleteLater() takes effect in the event
    // loop, hence the wait.
    if (reaction.startsWith(QLatin1String("delete"))) {
        QTRY_VERIFY(object.isNull());
        return;
    }
    QTest::qWait(Settle);
    // The wait above stops as soon as the list fits. This second look finds a signal that came
    // twice or too late.
    QCOMPARE(events, expected);
    QVERIFY(!device->isOpen());
    QVERIFY(!errors.isEmpty());
    QCOMPARE(device->write(QByteArrayLiteral("*IDN?\n")), -1);
    delete device;
    // Closed already: destroying it reports nothing more.
    QCOMPARE(events, expected);
}

// A line hung up before the event loop has noticed: the write that meets it fails instead of
// claiming bytes the line never takes, and the loss is reported.
void TestSerialDevice::writeRightAfterHangUpFails()
{
    TtyMaster pty;
    QVERIFY2(pty.openPty(), qPrintable(pty.errorString()));
    SerialRS232 device;
    QSignalSpy closed(&device, &SerialRS232::closed);
    QSignalSpy errors(&device, &SerialRS232::errorOccurred);
    QVERIFY(device.openPortName(pty.slavePath(), Baud, DataBits, StopBits, Parity));
    QCOMPARE(device.write(QByteArrayLiteral("*IDN?\n")), 6);
    QCOMPARE(pty.receive(6), QByteArrayLiteral("*IDN?\n"));

    pty.hangUp();
    // The event loop has not run since hangUp(), so the device object still takes the port for
    // open. It can learn of the loss from the write itself.
    QCOMPARE(device.write(QByteArrayLiteral("OUTPut ON\n")), -1);
    // The write has failed already, but its reports may come through the event loop, so both are
    // waited for.
    QTRY_COMPARE(closed.count(), 1);
    QTRY_VERIFY(!errors.isEmpty());
    QVERIFY(!device.isOpen());
}

void TestSerialDevice::destructorClosesAndReleasesPort()
{
    TtyMaster pty;
    QVERIFY2(pty.openPty(), qPrintable(pty.errorString()));
    // On the heap, so that it can be destroyed in the middle of the test. The spy keeps its count
    // after the object is gone.
    auto *first = new SerialRS232Vir;
    QSignalSpy closed(first, SIGNAL(closed()));
    QVERIFY(first->openPortName(pty.slavePath(), Baud, DataBits, StopBits, Parity));

    // QSerialPort locks the port while it is open.
    SerialRS232 second;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot open")));
    // The path is valid and the line is up, so the refusal comes from the port being in use.
    QVERIFY(!second.openPortName(pty.slavePath(), Baud, DataBits, StopBits, Parity));

    delete first;
    // Nobody called close(): the destructor has to report it.
    QCOMPARE(closed.count(), 1);
    // The object that was refused before opens the port now, so the lock is gone and the failed
    // attempt has left nothing behind.
    QVERIFY(second.openPortName(pty.slavePath(), Baud, DataBits, StopBits, Parity));
    QCOMPARE(second.write(QByteArrayLiteral("SYSTem:REMote\n")), 14);
    QCOMPARE(pty.receive(14), QByteArrayLiteral("SYSTem:REMote\n"));
}

// Supplies a QCoreApplication, whose event loop the device objects and the waits need, without
// asking for a display.
QTEST_GUILESS_MAIN(TestSerialDevice)
#include "tst_serialdevice.moc"
