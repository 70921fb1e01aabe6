// umockdev's header pulls in glib, whose names clash with Qt's keywords: it comes first.
#include <umockdev.h>

#include "PortTestBed.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

namespace {

QString hex4(quint16 value)
{
    // Pads to four lower-case digits, as sysfs writes the ids: 0x483 becomes "0483".
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

QString takeString(gchar *text)
{
    // Takes over the string: it is copied first, then freed. A null from umockdev becomes an empty
    // string, which addUsbPort() tests for as failure.
    const QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

} // namespace

PortTestBed::PortTestBed()
{
    // Returning here leaves bed null, which is what isValid() reports and what makes addUsbPort()
    // refuse.
    if (!preloadActive()) {
        error = QStringLiteral("the umockdev preload library is not loaded: run the test under "
                               "umockdev-wrapper (LD_PRELOAD=libumockdev-preload.so.0)");
        return;
    }
    bed = umockdev_testbed_new();
    if (!bed)
        error = QStringLiteral("umockdev_testbed_new() failed");
}

PortTestBed::~PortTestBed()
{
    if (bed)
        g_object_unref(bed);
}

bool PortTestBed::isValid() const
{
    return bed != nullptr;
}

QString PortTestBed::errorString() const
{
    return error;
}

bool PortTestBed::preloadActive()
{
    // The preload library is mapped into the process when the dynamic loader honoured it.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return maps.readAll().contains("libumockdev-preload");
}

bool PortTestBed::addUsbPort(const QString &name, quint16 vendorId, quint16 productId)
{
    // Clears the message of an earlier failure, so that after success errorString() is empty.
    error.clear();
    if (!bed) {
        error = QStringLiteral("no test bed");
        return false;
    }
    // The name becomes part of sysfs and /dev paths, so slashes, dots and dashes are refused:
    // "ttyACM0" passes, "../x" does not.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z][A-Za-z0-9_]*$"));
    if (!plainName.match(name).hasMatch()) {
        error = QStringLiteral("not a plain device name: \"%1\"").arg(name);
        return false;
    }
    if (portNames().contains(name)) {
        error = QStringLiteral("port %1 exists already").arg(name);
        return false;
    }

    const QByteArray vendor = hex4(vendorId).toLatin1();
    const QByteArray product = hex4(productId).toLatin1();
    // The number goes up on every attempt and is not taken back on failure or removal, so no two
    // USB devices of this test bed share a name.
    const QByteArray usbName = QStringLiteral("usb1-%1").arg(nextUsbNumber++).toLatin1();
    const QByteArray ttyName = name.toLatin1();
    const QByteArray devName = "/dev/" + ttyName;
    const QByteArray model = "Test_Port_" + ttyName;

    // The USB device carries the ids as sysfs attributes; udev copies them, with names for
    // the description, to the tty device, where QSerialPortInfo reads them. The tty needs a
    // parent that is not a plain UART, or it is skipped as a standard serial port.
    const QString usbPath = takeString(umockdev_testbed_add_device(
        bed, "usb", usbName.constData(), nullptr,
        // attributes
        "idVendor", vendor.constData(), "idProduct", product.constData(), "manufacturer", "Test",
        "product", model.constData(), nullptr,
        // properties
        "DEVTYPE", "usb_device", "PRODUCT", QByteArray(vendor + '/' + product + "/100").constData(),
        nullptr));
    if (usbPath.isEmpty()) {
        error = QStringLiteral("umockdev could not add the USB device of %1").arg(name);
        return false;
    }
    const QByteArray usbPathBytes = usbPath.toUtf8();
    const QString ttyPath = takeString(umockdev_testbed_add_device(
        bed, "tty", ttyName.constData(), usbPathBytes.constData(),
        // no attributes: no device node is needed, only its name
        nullptr,
        // properties
        "DEVNAME", devName.constData(), "ID_VENDOR_ID", vendor.constData(), "ID_MODEL_ID",
        product.constData(), "ID_VENDOR", "Test", "ID_MODEL", model.constData(), "ID_SERIAL_SHORT",
        ttyName.constData(), nullptr));
    if (ttyPath.isEmpty()) {
        // The port is not in the list yet, so removePort() could not find it; the USB device has
        // to be taken back by hand.
        umockdev_testbed_remove_device(bed, usbPathBytes.constData());
        error = QStringLiteral("umockdev could not add the tty device %1").arg(name);
        return false;
    }
    // Must come before the listing check, because removePort() undoes a failed check by looking
    // the port up here.
    ports.append({name, usbPath, ttyPath});

    if (listedPort(name).isNull()) {
        error = QStringLiteral("port %1 was added to the test bed but "
                               "QSerialPortInfo::availablePorts() does not list it")
                    .arg(name);
        // A successful removePort() leaves error alone, so the message set above survives the
        // clean-up.
        removePort(name);
        return false;
    }
    return true;
}

bool PortTestBed::removePort(const QString &name)
{
    for (int i = 0; i < ports.size(); ++i) {
        if (ports.at(i).name != name)
            continue;
        // Taking the entry out shifts the later ones, which does no harm because the loop ends
        // here. When clear() is the caller, name refers to this very entry, so it must not be read
        // from here on.
        const Port port = ports.takeAt(i);
        if (bed) {
            // The tty sits below the USB device in sysfs, so the child goes before its parent.
            umockdev_testbed_remove_device(bed, port.ttySysPath.toUtf8().constData());
            umockdev_testbed_remove_device(bed, port.usbSysPath.toUtf8().constData());
        }
        return true;
    }
    error = QStringLiteral("no port %1").arg(name);
    return false;
}

void PortTestBed::clear()
{
    // Each name comes from the list itself, so each call removes one entry and the loop ends. The
    // newest port goes first.
    while (!ports.isEmpty())
        removePort(ports.last().name);
}

QStringList PortTestBed::portNames() const
{
    QStringList names;
    for (const Port &port : ports)
        names.append(port.name);
    return names;
}

QSerialPortInfo PortTestBed::listedPort(const QString &name)
{
    // Lists the ports anew on each call, so a port just added or removed is taken into account.
    const QList<QSerialPortInfo> listed = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : listed) {
        if (port.portName() == name)
            return port;
    }
    return QSerialPortInfo();
}

QSerialPortInfo PortTestBed::listedPort(quint16 vendorId, quint16 productId)
{
    const QList<QSerialPortInfo> listed = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : listed) {
        // A port without ids reports 0 for both; the two has...() checks keep a search for 0 and 0
        // from matching it.
        if (port.hasVendorIdentifier() && port.vendorIdentifier() == vendorId
            && port.hasProductIdentifier() && port.productIdentifier() == productId)
            return port;
    }
    return QSerialPortInfo();
}
