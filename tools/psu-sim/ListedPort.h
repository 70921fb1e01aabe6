#pragma once

#include <PortDescription.h>

#include <QByteArray>
#include <QString>

#include <memory>

namespace PsuSim {

// The listed device: its name, whether it sits on USB, its ids and USB strings.
using ListedDevice = PortDescription;

// A serial port that the system lists: a device tree in a umockdev test bed (a tty with the
// given name, under a USB device with the given ids, or under a platform device without
// --usb), whose device node is a pseudo-terminal served by the simulator. Only processes
// started with the test bed's preload library see it. It can be unplugged and plugged in
// again any number of times; the test bed, and so UMOCKDEV_DIR, stays the same.
class ListedPort
{
public:
    ListedPort();
    ListedPort(const ListedPort &) = delete;
    ListedPort &operator=(const ListedPort &) = delete;
    ~ListedPort();

    static bool validName(const QString &name) { return PortDescription::validName(name); }

    bool create(const ListedDevice &device, QString *error);
    int masterFd() const;
    QString deviceNode() const; // "/dev/NAME" as seen inside the test bed
    QString slavePath() const;
    QString rootDir() const;
    // Unplugs the device: the line hangs up and the device leaves the test bed.
    void vanish();
    // Plugs it in again after vanish(): the same device tree, with a new pseudo-terminal
    // behind the same device node. masterFd() keeps its number.
    bool reappear(QString *error);
    bool isVanished() const;
    // Closes the port, then removes the test bed.
    void release();

private:
    struct Private;
    bool openSlave(QString *error);
    void hangUp();
    std::unique_ptr<Private> d;
};

} // namespace PsuSim
