// umockdev's header pulls in glib, whose names clash with Qt's keywords: it comes first.
#include <umockdev.h>

#include "PortTestBed.h"

#include "UmockdevPreload.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>

// For this process, a missing preload library leaves bed null, and addPort() then refuses every
// port. A test bed for children skips that test, since it is they who need the library.
PortTestBed::PortTestBed(Viewer viewer) : viewer(viewer)
{
    if (viewer == Viewer::ThisProcess && !UmockdevPreload::active()) {
        error = QStringLiteral("the umockdev preload library is not loaded: run the test under "
                               "umockdev-wrapper (LD_PRELOAD=%1)")
                    .arg(QLatin1String(UmockdevPreload::libraryName()));
        return;
    }
    bed = umockdev_testbed_new();
    if (!bed) {
        error = QStringLiteral("umockdev_testbed_new() failed");
        return;
    }
    // The folder name arrives as a glib string that the caller has to free, so it is copied into
    // root first.
    gchar *dir = umockdev_testbed_get_root_dir(bed);
    root = QFile::decodeName(dir);
    g_free(dir);
}

PortTestBed::~PortTestBed()
{
    // Closes the master ends of the lines and removes the folder.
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

QString PortTestBed::rootDir() const
{
    return root;
}

// The port goes into the list before it is known to work, because masterFd() and removePort() look
// it up there. Each later failure takes it out again, so a false return leaves the list as it was.
bool PortTestBed::addPort(const PortDescription &port)
{
    error.clear();
    if (!bed) {
        error = QStringLiteral("no test bed");
        return false;
    }
    error = port.check();
    if (!error.isEmpty())
        return false;
    // Names have to be unique, as removePort() and masterFd() act on the first match.
    if (portNames().contains(port.name)) {
        error = QStringLiteral("port %1 exists already").arg(port.name);
        return false;
    }
    GError *gerror = nullptr;
    if (!umockdev_testbed_add_from_string(bed, port.text().constData(), &gerror)) {
        error = QStringLiteral("umockdev rejected the device %1: %2")
                    .arg(port.name, QString::fromUtf8(gerror ? gerror->message : "unknown error"));
        g_clear_error(&gerror);
        // Whatever part of the tree went in.
        ports.append({port, port.sysPaths()});
        // Kept aside during the cleanup, since removePort() reports through the same error field.
        const QString why = error;
        removePort(port.name);
        error = why;
        return false;
    }
    ports.append({port, port.sysPaths()});

    // masterFd() finds the port only now that it is in the list. The message set here survives
    // removePort(), which writes error only when it finds no port of that name.
    if (port.line && masterFd(port.name) < 0) {
        error = QStringLiteral("umockdev made no pseudo-terminal for %1").arg(port.deviceNode());
        removePort(port.name);
        return false;
    }
    // Not tested for children: this process may then run without the preload, and its own list of
    // ports says nothing about the test bed.
    if (viewer == Viewer::ThisProcess && listedPort(port.name).isNull()) {
        error = QStringLiteral("port %1 was added to the test bed but "
                               "QSerialPortInfo::availablePorts() does not list it")
                    .arg(port.name);
        removePort(port.name);
        return false;
    }
    return true;
}

bool PortTestBed::addUsbPort(const QString &name, quint16 vendorId, quint16 productId, bool line)
{
    PortDescription port;
    port.name = name;
    port.usb = true;
    port.vendorId = vendorId;
    port.productId = productId;
    port.manufacturer = "Test";
    port.product = "Test_Port_" + name.toLatin1();
    port.serialNumber = name.toLatin1();
    port.line = line;
    // A hub port of its own for each device.
    port.usbPort = 1;
    // Takes the lowest number that no USB port in the list uses: with 1 and 3 taken, the new
    // device gets 2. The number of a removed port is free again, and past 127 check() refuses the
    // port.
    while (std::any_of(ports.cbegin(), ports.cend(), [&port](const Port &other) {
        return other.description.usb && other.description.usbPort == port.usbPort;
    }))
        ++port.usbPort;
    return addPort(port);
}

// Needs no test for a null bed: only addPort() fills the list, and it gives up earlier without a
// bed.
bool PortTestBed::removePort(const QString &name)
{
    for (int i = 0; i < ports.size(); ++i) {
        if (ports.at(i).description.name != name)
            continue;
        // Moved out of the list as a value of its own, because the loop below still needs its
        // paths.
        const Port port = ports.takeAt(i);
        // Children first: umockdev removes the class, bus and /dev entries of the device it is
        // given, but not those of the devices below it, which would then block adding them
        // again. No "remove" uevent: umockdev sends it through libudev, which in a process
        // without the preload would look for the device in the real /sys.
        for (auto path = port.sysPaths.crbegin(); path != port.sysPaths.crend(); ++path) {
            // After a failed addPort() only some of the devices may exist, so paths without a
            // folder in the test bed are passed over.
            if (QFileInfo(root + QFile::decodeName(*path)).isDir())
                umockdev_testbed_remove_device(bed, path->constData());
        }
        return true;
    }
    error = QStringLiteral("no port %1").arg(name);
    return false;
}

void PortTestBed::clear()
{
    // Each call takes out just the last port, as names are unique, so the loop comes to an end.
    while (!ports.isEmpty())
        removePort(ports.last().description.name);
}

QStringList PortTestBed::portNames() const
{
    QStringList names;
    for (const Port &port : ports)
        names.append(port.description.name);
    return names;
}

int PortTestBed::masterFd(const QString &name) const
{
    if (!bed)
        return -1;
    // A port described without a line is treated like an unknown one, so umockdev is asked only
    // for nodes that text() has written.
    for (const Port &port : ports) {
        if (port.description.name == name && port.description.line)
            return umockdev_testbed_get_dev_fd(bed,
                                               port.description.deviceNode().toUtf8().constData());
    }
    return -1;
}

QSerialPortInfo PortTestBed::listedPort(const QString &name)
{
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
        // A port without USB ids reports 0 for them; the has...() tests keep it from matching a
        // search for id 0.
        if (port.hasVendorIdentifier() && port.vendorIdentifier() == vendorId
            && port.hasProductIdentifier() && port.productIdentifier() == productId)
            return port;
    }
    return QSerialPortInfo();
}
