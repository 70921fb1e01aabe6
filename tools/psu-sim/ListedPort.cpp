#include "ListedPort.h"

#include <PortTestBed.h>
#include <PseudoTerminal.h>

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace PsuSim {

namespace {

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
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
    std::unique_ptr<PortTestBed> testbed;
    ListedDevice device;
    QByteArray ptyMapEntry; // for the current pseudo-terminal
    QString slavePath;
    int master = -1; // owned by the test bed
    int slave = -1;
    bool vanished = false;
};

ListedPort::ListedPort() : d(std::make_unique<Private>()) { }

ListedPort::~ListedPort()
{
    release();
}

bool ListedPort::create(const ListedDevice &device, QString *error)
{
    release();
    d->testbed = std::make_unique<PortTestBed>(PortTestBed::Viewer::Children);
    d->device = device;
    d->device.line = true;
    if (!d->testbed->addPort(d->device)) {
        *error = d->testbed->errorString();
        release();
        return false;
    }
    d->master = d->testbed->masterFd(device.name);
    // The test bed does not mark its master close-on-exec; a child holding it would keep the
    // line up after an unplug.
    if (!PseudoTerminal::setDescriptorFlags(d->master, true, error) || !openSlave(error)) {
        release();
        return false;
    }
    d->ptyMapEntry = ptyMapEntry(rootDir(), d->slavePath); // made by the test bed
    return true;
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
    return PseudoTerminal::makeRaw(d->slave, error);
}

int ListedPort::masterFd() const
{
    return d->vanished ? -1 : d->master;
}

QString ListedPort::deviceNode() const
{
    return d->device.deviceNode();
}

QString ListedPort::slavePath() const
{
    return d->slavePath;
}

QString ListedPort::rootDir() const
{
    return d->testbed ? d->testbed->rootDir() : QString();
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
    if (!d->testbed || d->vanished)
        return;
    d->vanished = true;
    hangUp();
    d->testbed->removePort(d->device.name);
}

bool ListedPort::reappear(QString *error)
{
    if (!d->testbed || !d->vanished) {
        *error = QStringLiteral("the port is not unplugged");
        return false;
    }
    QString slavePath;
    const int master = PseudoTerminal::openMaster(&slavePath, error);
    if (master < 0)
        return false;
    // The test bed keeps the descriptor number it handed out (and closes it in the end); only
    // what it refers to changes, from /dev/null to the new master.
    if (::dup3(master, d->master, O_CLOEXEC) < 0) {
        *error = systemError("dup3");
        ::close(master);
        return false;
    }
    ::close(master);

    const QString root = rootDir();
    const QByteArray node = QFile::encodeName(root + deviceNode());
    const auto undo = [this, &node] {
        ::unlink(node.constData());
        hangUp();
    };
    if (!PseudoTerminal::setDescriptorFlags(d->master, true, error) || !openSlave(error)) {
        undo();
        return false;
    }
    const QString mapDir = root + QStringLiteral("/dev/.ptymap");
    if (!QDir().mkpath(mapDir)) {
        *error = QStringLiteral("cannot create %1").arg(mapDir);
        undo();
        return false;
    }
    if (!replaceSymlink(QFile::encodeName(d->slavePath), node, error)) {
        undo();
        return false;
    }
    d->ptyMapEntry = ptyMapEntry(root, d->slavePath);
    if (!replaceSymlink(d->device.deviceNumbers(), d->ptyMapEntry, error)) {
        undo();
        return false;
    }
    // The node is in place before the devices: a client that sees the port listed can open it.
    // The description goes in without its node line: umockdev would make a pseudo-terminal of
    // its own for it, and refuses a second one under a node name it has handed out before.
    ListedDevice again = d->device;
    again.line = false;
    if (!d->testbed->addPort(again)) {
        *error = d->testbed->errorString();
        undo();
        return false;
    }
    d->vanished = false;
    return true;
}

void ListedPort::release()
{
    if (d->slave >= 0)
        ::close(d->slave);
    d->slave = -1;
    d->testbed.reset();
    d->master = -1;
    d->vanished = false;
    d->ptyMapEntry.clear();
}

} // namespace PsuSim
