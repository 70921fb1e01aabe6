#ifndef PORTTESTBED_H
#define PORTTESTBED_H

// A made-up set of system serial ports that QSerialPortInfo::availablePorts() lists, so that
// tests get real, non-null port infos without hardware.
//
// Built on umockdev: the test process must run with its preload library (the test command is
// prefixed with umockdev-wrapper), which redirects the process's view of /sys and of the udev
// database to a test bed in a temporary folder. Without the preload the real system shows
// through; isValid() is then false and errorString() says why.
//
// One test bed at a time per process: umockdev finds it through one environment variable, which
// the constructor sets and the destructor clears. Create and destroy it while no other thread
// reads the environment (for example in initTestCase and cleanupTestCase).

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtSerialPort/QSerialPortInfo>

struct _UMockdevTestbed;

class PortTestBed
{
public:
    PortTestBed();
    ~PortTestBed();

    PortTestBed(const PortTestBed &) = delete;
    PortTestBed &operator=(const PortTestBed &) = delete;

    // True while the test bed exists and the preload library redirects the port listing.
    bool isValid() const;
    // Why the last operation, or the construction, failed; empty when nothing failed.
    QString errorString() const;

    // Adds a USB serial port: a tty device /dev/<name> on a USB device with these ids, as
    // the kernel and udev show a USB serial adapter or a virtual COM port. False (with
    // errorString()) when the name is taken or not a plain device name, or when the port does
    // not show up in QSerialPortInfo::availablePorts().
    bool addUsbPort(const QString &name, quint16 vendorId, quint16 productId);
    // Removes a port added before, with its USB device. False when there is none of that name.
    bool removePort(const QString &name);
    // Removes every port added.
    void clear();

    // Names of the ports added, in the order added.
    QStringList portNames() const;

    // The port named so as QSerialPortInfo::availablePorts() lists it; null when not listed.
    static QSerialPortInfo listedPort(const QString &name);
    // The first listed port of a USB device with these ids; null when there is none.
    static QSerialPortInfo listedPort(quint16 vendorId, quint16 productId);

private:
    struct Port
    {
        QString name;
        QString usbSysPath;
        QString ttySysPath;
    };

    static bool preloadActive();

    _UMockdevTestbed *bed = nullptr;
    QList<Port> ports;
    int nextUsbNumber = 1;
    QString error;
};

#endif // PORTTESTBED_H
