#ifndef MYDMM_PORTTESTBED_H
#define MYDMM_PORTTESTBED_H

#include "PortDescription.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtSerialPort/QSerialPortInfo>

struct _UMockdevTestbed;

// A made-up set of system serial ports in a umockdev test bed (a temporary folder that stands
// for /sys, /dev and the udev database), so that QSerialPortInfo::availablePorts() lists real,
// non-null port infos without hardware.
//
// Who sees the ports: processes that run with umockdev's preload library and UMOCKDEV_DIR set
// to rootDir() (see UmockdevPreload). A test bed for this process (Viewer::ThisProcess) needs
// the preload here: without it isValid() is false and errorString() says why, and every port
// added is checked to be listed. A test bed for children (Viewer::Children, as the simulator
// makes) needs no preload of its own.
//
// One test bed at a time per process for Viewer::ThisProcess: umockdev finds it through one
// environment variable, which the constructor sets and the destructor clears. Create and
// destroy it while no other thread reads the environment (for example in initTestCase and
// cleanupTestCase).
class PortTestBed
{
public:
    enum class Viewer { ThisProcess, Children };

    explicit PortTestBed(Viewer viewer = Viewer::ThisProcess);
    ~PortTestBed();

    PortTestBed(const PortTestBed &) = delete;
    PortTestBed &operator=(const PortTestBed &) = delete;

    // True while the test bed exists (and, for this process, the preload library is loaded).
    bool isValid() const;
    // Why the last operation, or the construction, failed; empty when nothing failed.
    QString errorString() const;
    // The test bed's folder, for UMOCKDEV_DIR.
    QString rootDir() const;

    // Adds a port. False (with errorString()) when the description is invalid, the name is
    // taken, umockdev refuses it, or (Viewer::ThisProcess) the port is not listed then.
    bool addPort(const PortDescription &port);
    // Adds a USB serial port /dev/<name> on a USB device with these ids, with a line (a
    // pseudo-terminal whose master end is masterFd(name)) when asked.
    bool addUsbPort(const QString &name, quint16 vendorId, quint16 productId, bool line = false);
    // Removes a port added before, with the devices above it, from sysfs, /dev and the udev
    // database. An open line stays usable for whoever holds it. False when there is none of
    // that name.
    bool removePort(const QString &name);
    // Removes every port added.
    void clear();

    // Names of the ports added, in the order added.
    QStringList portNames() const;
    // The master end of a port's line, owned by the test bed (closed when it goes); -1 when the
    // port has none.
    int masterFd(const QString &name) const;

    // The port named so as QSerialPortInfo::availablePorts() lists it; null when not listed.
    static QSerialPortInfo listedPort(const QString &name);
    // The first listed port of a USB device with these ids; null when there is none.
    static QSerialPortInfo listedPort(quint16 vendorId, quint16 productId);

private:
    struct Port
    {
        PortDescription description;
        QList<QByteArray> sysPaths; // parents first
    };

    _UMockdevTestbed *bed = nullptr;
    Viewer viewer;
    QList<Port> ports;
    QString root;
    QString error;
};

#endif // MYDMM_PORTTESTBED_H
