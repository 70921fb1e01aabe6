// glib's headers use names that Qt defines as macros ("signals", "slots"): they come first.
#ifdef PSU_SIM_HAVE_UMOCKDEV
#include <umockdev.h>
#endif

#include "ListedPort.h"

#include "PtyPort.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace PsuSim {

namespace {

constexpr const char usbDevicePath[] = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
constexpr const char platformDevicePath[] = "/devices/platform/psu-sim.0";

QByteArray hex4(quint16 value)
{
    return QByteArray::number(value, 16).rightJustified(4, '0');
}

// udev encodes blanks in its ID_ properties.
QByteArray udevValue(const QByteArray &text)
{
    QByteArray value = text.trimmed();
    value.replace(' ', '_');
    return value;
}

int trailingNumber(const QString &name)
{
    int start = name.size();
    while (start > 0 && name.at(start - 1).isDigit())
        --start;
    const int number = name.mid(start).toInt();
    return std::min(number, 255);
}

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

// "major:minor" of the tty: the usual numbers of its family, so that programs which look at
// them take it for what its name says.
QByteArray deviceNumbers(const QString &name)
{
    int major = 240; // reserved for local use: a name of no known family
    if (name.startsWith(QLatin1String("ttyACM")))
        major = 166;
    else if (name.startsWith(QLatin1String("ttyUSB")))
        major = 188;
    else if (name.startsWith(QLatin1String("ttyS")))
        major = 4;
    const int minor = trailingNumber(name) + (major == 4 ? 64 : 0);
    return QByteArray::number(major) + ':' + QByteArray::number(minor);
}

// The sysfs paths of the devices in a description, parents first.
QList<QByteArray> devicePaths(const QByteArray &description)
{
    QList<QByteArray> paths;
    for (const QByteArray &line : description.split('\n')) {
        if (line.startsWith("P: "))
            paths.append("/sys" + line.mid(3));
    }
    return paths;
}

// The description without its device node line: umockdev would make a pseudo-terminal of
// its own for it, and refuses a second one under a node name it has handed out before.
QByteArray withoutNode(const QByteArray &description)
{
    QByteArray text;
    for (const QByteArray &line : description.split('\n')) {
        if (!line.startsWith("N: "))
            text += line + '\n';
    }
    text.chop(1);
    return text;
}

// The preload library's note that a pseudo-terminal stands for a device: isatty() looks it up.
QByteArray ptyMapEntry(const QString &rootDir, const QString &slavePath)
{
    QByteArray name = QFile::encodeName(slavePath);
    name.replace('/', '_');
    return QFile::encodeName(rootDir) + "/dev/.ptymap/" + name;
}

bool replaceSymlink(const QByteArray &target, const QByteArray &link, QString *error)
{
    if ((::unlink(link.constData()) != 0 && errno != ENOENT)
        || ::symlink(target.constData(), link.constData()) != 0) {
        *error = QStringLiteral("cannot link %1 to %2: %3")
                     .arg(QFile::decodeName(link), QFile::decodeName(target),
                          QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return true;
}

} // namespace

struct ListedPort::Private
{
#ifdef PSU_SIM_HAVE_UMOCKDEV
    UMockdevTestbed *testbed = nullptr;
#endif
    QByteArray description;
    QList<QByteArray> devicePaths; // in sysfs, parents first
    QByteArray deviceNumbers; // "major:minor"
    QByteArray ptyMapEntry; // for the current pseudo-terminal
    QString deviceNode;
    QString slavePath;
    QString rootDir;
    int master = -1; // owned by the test bed
    int slave = -1;
    bool vanished = false;
};

ListedPort::ListedPort() : d(std::make_unique<Private>()) { }

ListedPort::~ListedPort()
{
    release();
}

bool ListedPort::supported()
{
#ifdef PSU_SIM_HAVE_UMOCKDEV
    return true;
#else
    return false;
#endif
}

bool ListedPort::validName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{0,31}$"));
    return pattern.match(name).hasMatch();
}

QByteArray ListedPort::deviceDescription(const ListedDevice &device)
{
    const QByteArray name = device.name.toLatin1();
    const bool acm = device.name.startsWith(QLatin1String("ttyACM"));
    const QByteArray majMin = deviceNumbers(device.name);
    const int colon = majMin.indexOf(':');
    const QByteArray major = majMin.left(colon);
    const QByteArray minor = majMin.mid(colon + 1);

    QByteArray text;
    QByteArray parent;
    QByteArray ttyProperties;
    if (device.usb) {
        const QByteArray vid = hex4(device.vendorId);
        const QByteArray pid = hex4(device.productId);
        // The ids and names udev gives the USB device, and copies onto its tty.
        const QByteArray idProperties = "E: ID_VENDOR_ID=" + vid + "\nE: ID_MODEL_ID=" + pid
            + "\nE: ID_VENDOR=" + udevValue(device.manufacturer)
            + "\nE: ID_MODEL=" + udevValue(device.product)
            + "\nE: ID_SERIAL_SHORT=" + udevValue(device.serialNumber) + '\n';
        const QByteArray interfacePath = QByteArray(usbDevicePath) + "/1-1:1.0";
        const QByteArray driver = acm ? "cdc_acm" : "usbserial_generic";
        text += "P: " + QByteArray(usbDevicePath)
            + "\n"
              "E: SUBSYSTEM=usb\n"
              "E: DEVTYPE=usb_device\n"
              "E: DRIVER=usb\n"
              "E: PRODUCT="
            + QByteArray::number(device.vendorId, 16) + '/'
            + QByteArray::number(device.productId, 16) + "/100\n" + idProperties
            + ""
              "A: idVendor="
            + vid
            + "\n"
              "A: idProduct="
            + pid
            + "\n"
              "A: bcdDevice=0100\n"
              "A: manufacturer="
            + device.manufacturer
            + "\n"
              "A: product="
            + device.product
            + "\n"
              "A: serial="
            + device.serialNumber
            + "\n"
              "A: busnum=1\n"
              "A: devnum=2\n"
              "A: speed=12\n"
              "\n"
              "P: "
            + interfacePath
            + "\n"
              "E: SUBSYSTEM=usb\n"
              "E: DEVTYPE=usb_interface\n"
              "E: DRIVER="
            + driver
            + "\n"
              "A: bInterfaceClass="
            + (acm ? "02" : "ff")
            + "\n"
              "A: bInterfaceNumber=00\n"
              "\n";
        parent = interfacePath;
        if (!acm) {
            // A USB serial converter puts a port device between the interface and the tty.
            parent = interfacePath + '/' + name;
            text += "P: " + parent
                + "\n"
                  "E: SUBSYSTEM=usb-serial\n"
                  "E: DRIVER="
                + driver
                + "\n"
                  "A: port_number=0\n"
                  "\n";
        }
        ttyProperties = "E: ID_BUS=usb\n" + idProperties
            + ""
              "E: ID_SERIAL="
            + udevValue(device.manufacturer) + '_' + udevValue(device.product) + '_'
            + udevValue(device.serialNumber)
            + "\n"
              "E: ID_USB_INTERFACE_NUM=00\n"
              "E: ID_USB_DRIVER="
            + driver + "\n";
    } else {
        parent = platformDevicePath;
        text += "P: " + parent
            + "\n"
              "E: SUBSYSTEM=platform\n"
              "E: DRIVER=psu-sim\n"
              "\n";
    }
    text += "P: " + parent + "/tty/" + name
        + "\n"
          "N: "
        + name
        + "\n"
          "E: SUBSYSTEM=tty\n"
          "E: DEVNAME=/dev/"
        + name
        + "\n"
          "E: MAJOR="
        + major
        + "\n"
          "E: MINOR="
        + minor + "\n" + ttyProperties + "A: dev=" + majMin + "\n";
    return text;
}

bool ListedPort::create(const ListedDevice &device, QString *error)
{
#ifdef PSU_SIM_HAVE_UMOCKDEV
    release();
    if (!validName(device.name)) {
        *error = QStringLiteral("invalid port name \"%1\"").arg(device.name);
        return false;
    }
    for (const QByteArray *text : {&device.manufacturer, &device.product, &device.serialNumber}) {
        for (char c : *text) {
            if (static_cast<unsigned char>(c) < 0x20) {
                *error = QStringLiteral("control character in a USB description string");
                return false;
            }
        }
    }

    d->testbed = umockdev_testbed_new();
    d->description = deviceDescription(device);
    d->devicePaths = devicePaths(d->description);
    d->deviceNumbers = deviceNumbers(device.name);
    GError *gerror = nullptr;
    if (!umockdev_testbed_add_from_string(d->testbed, d->description.constData(), &gerror)) {
        *error = QStringLiteral("umockdev rejected the device: %1")
                     .arg(QString::fromUtf8(gerror ? gerror->message : "unknown error"));
        g_clear_error(&gerror);
        release();
        return false;
    }
    gchar *root = umockdev_testbed_get_root_dir(d->testbed);
    d->rootDir = QString::fromLocal8Bit(root);
    g_free(root);

    d->deviceNode = QStringLiteral("/dev/") + device.name;

    d->master = umockdev_testbed_get_dev_fd(d->testbed, d->deviceNode.toLatin1().constData());
    if (d->master < 0) {
        *error = QStringLiteral("umockdev made no pseudo-terminal for %1").arg(d->deviceNode);
        release();
        return false;
    }
    // The test bed does not mark its master close-on-exec; a child holding it would keep the
    // line up after an unplug.
    if (!setDescriptorFlags(d->master, true, error) || !openSlave(error)) {
        release();
        return false;
    }
    d->ptyMapEntry = ptyMapEntry(d->rootDir, d->slavePath); // made by the test bed
    return true;
#else
    Q_UNUSED(device)
    *error = QStringLiteral("listed ports need umockdev, and this psu-sim was built without it");
    return false;
#endif
}

bool ListedPort::openSlave(QString *error)
{
    char name[128];
    if (::ptsname_r(d->master, name, sizeof name) != 0) {
        *error = systemError("ptsname");
        return false;
    }
    d->slavePath = QString::fromLocal8Bit(name);
    d->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d->slave < 0) {
        *error = systemError("opening the pseudo-terminal slave");
        return false;
    }
    return makeRaw(d->slave, error);
}

int ListedPort::masterFd() const
{
    return d->vanished ? -1 : d->master;
}

QString ListedPort::deviceNode() const
{
    return d->deviceNode;
}

QString ListedPort::slavePath() const
{
    return d->slavePath;
}

QString ListedPort::rootDir() const
{
    return d->rootDir;
}

bool ListedPort::isVanished() const
{
    return d->vanished;
}

void ListedPort::hangUp()
{
    if (d->slave >= 0)
        ::close(d->slave);
    d->slave = -1;
    // The test bed owns the master and closes it when it goes; replacing it by /dev/null
    // drops the last reference to the pseudo-terminal now, so clients see the hang-up.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup3(null, d->master, O_CLOEXEC);
        ::close(null);
    }
    if (!d->ptyMapEntry.isEmpty())
        ::unlink(d->ptyMapEntry.constData());
    d->ptyMapEntry.clear();
}

void ListedPort::vanish()
{
#ifdef PSU_SIM_HAVE_UMOCKDEV
    if (!d->testbed || d->vanished)
        return;
    d->vanished = true;
    hangUp();
    removeDevices();
#endif
}

void ListedPort::removeDevices()
{
#ifdef PSU_SIM_HAVE_UMOCKDEV
    // Children first: umockdev removes the class, bus and /dev entries of the device it is
    // given, but not those of the devices below it, which would then block adding them again
    // (and leave the device node pointing at a pseudo-terminal number that gets reused).
    // No "remove" uevent: umockdev sends it through libudev, which in this process (not run
    // under the preload library) would look for the device in the real /sys.
    for (auto path = d->devicePaths.crbegin(); path != d->devicePaths.crend(); ++path) {
        if (QFileInfo(d->rootDir + QFile::decodeName(*path)).isDir())
            umockdev_testbed_remove_device(d->testbed, path->constData());
    }
#endif
}

bool ListedPort::reappear(QString *error)
{
#ifdef PSU_SIM_HAVE_UMOCKDEV
    if (!d->testbed || !d->vanished) {
        *error = QStringLiteral("the port is not unplugged");
        return false;
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        *error = systemError("posix_openpt");
        return false;
    }
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        *error = systemError("preparing the pseudo-terminal");
        ::close(master);
        return false;
    }
    // The test bed keeps the descriptor number it handed out (and closes it in the end); only
    // what it refers to changes, from /dev/null to the new master.
    if (::dup3(master, d->master, O_CLOEXEC) < 0) {
        *error = systemError("dup3");
        ::close(master);
        return false;
    }
    ::close(master);

    const QByteArray node = QFile::encodeName(d->rootDir + d->deviceNode);
    const auto undo = [this, &node] {
        ::unlink(node.constData());
        hangUp();
    };
    if (!setDescriptorFlags(d->master, true, error) || !openSlave(error)) {
        undo();
        return false;
    }
    const QString mapDir = d->rootDir + QStringLiteral("/dev/.ptymap");
    if (!QDir().mkpath(mapDir)) {
        *error = QStringLiteral("cannot create %1").arg(mapDir);
        undo();
        return false;
    }
    if (!replaceSymlink(QFile::encodeName(d->slavePath), node, error)) {
        undo();
        return false;
    }
    d->ptyMapEntry = ptyMapEntry(d->rootDir, d->slavePath);
    if (!replaceSymlink(d->deviceNumbers, d->ptyMapEntry, error)) {
        undo();
        return false;
    }
    // The node is in place before the devices: a client that sees the port listed can open it.
    GError *gerror = nullptr;
    if (!umockdev_testbed_add_from_string(d->testbed, withoutNode(d->description).constData(),
                                          &gerror)) {
        *error = QStringLiteral("umockdev rejected the device: %1")
                     .arg(QString::fromUtf8(gerror ? gerror->message : "unknown error"));
        g_clear_error(&gerror);
        removeDevices(); // whatever part of the tree went in
        undo();
        return false;
    }
    d->vanished = false;
    return true;
#else
    *error = QStringLiteral("listed ports need umockdev");
    return false;
#endif
}

void ListedPort::release()
{
    if (d->slave >= 0)
        ::close(d->slave);
    d->slave = -1;
#ifdef PSU_SIM_HAVE_UMOCKDEV
    if (d->testbed)
        g_object_unref(d->testbed);
    d->testbed = nullptr;
#endif
    d->master = -1;
    d->vanished = false;
    d->ptyMapEntry.clear();
    d->description.clear();
    d->devicePaths.clear();
}

} // namespace PsuSim
