/*
 * Turns the fields of a port into umockdev records for a chain of devices, from the USB or
 * platform device down to the tty. check() has to come first, as text() tests nothing itself and a
 * line break in a string would spoil its records. text() derives paths and drivers from the tty
 * name and the hub port and hands them to DescriptionWriter, which keeps the record layout.
 * sysPaths() reads the device paths back out of that text, so both agree on the devices and their
 * order.
 */
#include "PortDescription.h"

#include <QtCore/QRegularExpression>

#include <algorithm>

namespace {

constexpr char platformDevicePath[] = "/devices/platform/serial-testbed.0";

// Pads to four digits, as sysfs shows USB ids: 0x1a becomes "001a".
QByteArray hex4(quint16 value)
{
    return QByteArray::number(value, 16).rightJustified(4, '0');
}

// udev encodes blanks in its ID_ properties.
QByteArray udevValue(const QByteArray &text)
{
    // Trimmed first, so that blanks at the ends vanish instead of turning into underscores: " Test
    // Port " gives "Test_Port".
    QByteArray value = text.trimmed();
    value.replace(' ', '_');
    return value;
}

// Walks back from the end over the digits: "ttyS12" gives 12. A name that ends in no digit leaves
// an empty string, which converts to 0; 300 is held at 255.
int trailingNumber(const QString &name)
{
    int start = name.size();
    while (start > 0 && name.at(start - 1).isDigit())
        --start;
    return std::min(name.mid(start).toInt(), 255);
}

// umockdev's format, one record per line: "P:" opens a device, "E:" sets a udev property,
// "A:" a sysfs attribute, "N:" names its device node; a blank line ends the device.
class DescriptionWriter
{
public:
    // Starts a new device; the records that follow belong to it until the next call. The blank
    // line goes in front of each device but the first, so the text never begins with one.
    void device(const QByteArray &path)
    {
        if (!m_text.isEmpty())
            m_text += '\n';
        line("P", path);
    }
    void property(const char *key, const QByteArray &value)
    {
        line("E", QByteArray(key) + '=' + value);
    }
    void attribute(const char *key, const QByteArray &value)
    {
        line("A", QByteArray(key) + '=' + value);
    }
    void node(const QByteArray &name) { line("N", name); }
    QByteArray text() const { return m_text; }

private:
    void line(const char *kind, const QByteArray &content)
    {
        m_text += kind;
        m_text += ": " + content + '\n';
    }
    QByteArray m_text;
};

} // namespace

bool PortDescription::validName(const QString &name)
{
    // Refusing '/' matters because text() and deviceNode() build paths from the name. The allowed
    // letters are ASCII, so toLatin1() loses nothing.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{0,31}$"));
    return pattern.match(name).hasMatch();
}

QString PortDescription::check() const
{
    if (!validName(name))
        return QStringLiteral("invalid port name \"%1\"").arg(name);
    if (usbPort < 1 || usbPort > 127)
        return QStringLiteral("USB hub port %1 out of range").arg(usbPort);
    // The cast in the test keeps UTF-8 text valid: where char is signed, bytes from 0x80 up are
    // negative and would count as below 0x20.
    for (const QByteArray *text : {&manufacturer, &product, &serialNumber}) {
        // A line break would end the record in the description.
        if (std::any_of(text->begin(), text->end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            return QStringLiteral("control character in a USB description string");
    }
    return QString();
}

QByteArray PortDescription::deviceNumbers() const
{
    int major = 240; // reserved for local use: a name of no known family
    if (name.startsWith(QLatin1String("ttyACM")))
        major = 166;
    else if (name.startsWith(QLatin1String("ttyUSB")))
        major = 188;
    else if (name.startsWith(QLatin1String("ttyS")))
        major = 4;
    // In family 4 the serial ports start at minor 64, after the virtual consoles: "ttyS1" gives
    // "4:65", while "ttyUSB3" gives "188:3".
    const int minor = trailingNumber(name) + (major == 4 ? 64 : 0);
    return QByteArray::number(major) + ':' + QByteArray::number(minor);
}

QByteArray PortDescription::text() const
{
    const QByteArray tty = name.toLatin1();
    const bool acm = name.startsWith(QLatin1String("ttyACM"));
    const QByteArray numbers = deviceNumbers();
    // With usbPort 2 the USB device is "1-2" and its interface "1-2:1.0"; the hub port is what
    // keeps the paths of several devices apart.
    const QByteArray usbName = "1-" + QByteArray::number(usbPort);
    const QByteArray usbPath = "/devices/pci0000:00/0000:00:14.0/usb1/" + usbName;
    const QByteArray interfacePath = usbPath + '/' + usbName + ":1.0";
    const QByteArray driver = acm ? "cdc_acm" : "usbserial_generic";
    const QByteArray vid = hex4(vendorId);
    const QByteArray pid = hex4(productId);

    DescriptionWriter out;
    // The ids and names udev gives the USB device and copies onto its tty.
    const auto idProperties = [&](DescriptionWriter &writer) {
        writer.property("ID_VENDOR_ID", vid);
        writer.property("ID_MODEL_ID", pid);
        writer.property("ID_VENDOR", udevValue(manufacturer));
        writer.property("ID_MODEL", udevValue(product));
        writer.property("ID_SERIAL_SHORT", udevValue(serialNumber));
    };

    QByteArray parent = platformDevicePath;
    if (usb) {
        out.device(usbPath);
        out.property("SUBSYSTEM", "usb");
        out.property("DEVTYPE", "usb_device");
        out.property("DRIVER", "usb");
        // The ids stand here without padding, unlike in idVendor and idProduct: 0x001a is "1a"
        // here and "001a" there.
        out.property("PRODUCT",
                     QByteArray::number(vendorId, 16) + '/' + QByteArray::number(productId, 16)
                         + "/100");
        idProperties(out);
        out.attribute("idVendor", vid);
        out.attribute("idProduct", pid);
        out.attribute("bcdDevice", "0100");
        out.attribute("manufacturer", manufacturer);
        out.attribute("product", product);
        out.attribute("serial", serialNumber);
        out.attribute("busnum", "1");
        // Hub port 1 gives device number 2, which leaves 1 to the root hub.
        out.attribute("devnum", QByteArray::number(usbPort + 1));
        out.attribute("speed", "12");

        out.device(interfacePath);
        out.property("SUBSYSTEM", "usb");
        out.property("DEVTYPE", "usb_interface");
        out.property("DRIVER", driver);
        out.attribute("bInterfaceClass", acm ? "02" : "ff");
        out.attribute("bInterfaceNumber", "00");
        parent = interfacePath;
        if (!acm) {
            // A USB serial converter puts a port device between the interface and the tty.
            parent = interfacePath + '/' + tty;
            out.device(parent);
            out.property("SUBSYSTEM", "usb-serial");
            out.property("DRIVER", driver);
            out.attribute("port_number", "0");
        }
    } else {
        out.device(parent);
        out.property("SUBSYSTEM", "platform");
        out.property("DRIVER", "serial-testbed");
    }

    // The path ends in "1-1:1.0/tty/ttyACM0" for a virtual COM port and in
    // "1-1:1.0/ttyUSB0/tty/ttyUSB0" for a converter.
    out.device(parent + "/tty/" + tty);
    if (line)
        out.node(tty);
    out.property("SUBSYSTEM", "tty");
    out.property("DEVNAME", "/dev/" + tty);
    out.property("MAJOR", numbers.left(numbers.indexOf(':')));
    out.property("MINOR", numbers.mid(numbers.indexOf(':') + 1));
    if (usb) {
        out.property("ID_BUS", "usb");
        idProperties(out);
        out.property("ID_SERIAL",
                     udevValue(manufacturer) + '_' + udevValue(product) + '_'
                         + udevValue(serialNumber));
        out.property("ID_USB_INTERFACE_NUM", "00");
        out.property("ID_USB_DRIVER", driver);
    }
    out.attribute("dev", numbers);
    return out.text();
}

QList<QByteArray> PortDescription::sysPaths() const
{
    QList<QByteArray> paths;
    // Parents come first because text() writes them first. "P: /devices/x" loses its
    // three-character prefix and becomes "/sys/devices/x".
    for (const QByteArray &record : text().split('\n')) {
        if (record.startsWith("P: "))
            paths.append("/sys" + record.mid(3));
    }
    return paths;
}
