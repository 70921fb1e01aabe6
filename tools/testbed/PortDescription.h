#ifndef MYDMM_PORTDESCRIPTION_H
#define MYDMM_PORTDESCRIPTION_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

// A serial port as the kernel and udev show it: a tty under a USB device (a virtual COM port
// or a USB serial converter) or under a platform device, in umockdev's text format. The text
// carries what QSerialPortInfo reads: the ids and names on the USB device and, copied by udev,
// on the tty.
struct PortDescription
{
    QString name; // the tty, e.g. "ttyACM0"
    bool usb = false;
    quint16 vendorId = 0;
    quint16 productId = 0;
    QByteArray manufacturer;
    QByteArray product;
    QByteArray serialNumber;
    // Port of the USB hub the device sits on: one test bed can hold several USB devices.
    int usbPort = 1;
    // Whether the tty gets a device node; umockdev makes a pseudo-terminal for it.
    bool line = true;

    // A plain device name that udev would give a tty (letters, digits, '_').
    static bool validName(const QString &name);
    // Empty when the description can be put into a test bed, else why not.
    QString check() const;

    QByteArray text() const;
    // The devices' sysfs paths, parents first.
    QList<QByteArray> sysPaths() const;
    // "major:minor" of the tty: the usual numbers of its family, so that programs that look
    // at them take it for what its name says.
    QByteArray deviceNumbers() const;
    QString deviceNode() const { return QStringLiteral("/dev/") + name; }
};

#endif // MYDMM_PORTDESCRIPTION_H
