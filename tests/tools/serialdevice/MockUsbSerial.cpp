// umockdev's headers pull in GLib, which must come before any Qt header.
#include <umockdev.h>

#include "MockUsbSerial.h"

#include <QtCore/QByteArray>
#include <QtCore/QVector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char ReexecMarker[] = "MYDMM_UMOCKDEV_REEXEC";

} // namespace

MockUsbSerial::MockUsbSerial() : m_bed(umockdev_testbed_new()) { }

MockUsbSerial::~MockUsbSerial()
{
    // Closes the master ends and removes the test bed's directory.
    g_object_unref(m_bed);
}

bool MockUsbSerial::plugIn(const QString &ttyName, quint16 vendorId, quint16 productId)
{
    const QByteArray tty = ttyName.toLatin1();
    const QByteArray vid = QByteArray::number(vendorId, 16).rightJustified(4, '0');
    const QByteArray pid = QByteArray::number(productId, 16).rightJustified(4, '0');
    const QByteArray usb = QByteArrayLiteral("/devices/usb1/1-1");
    // The device node line ("N:") without contents makes the tty a pseudo-terminal. The ids go
    // on the USB device (sysfs) and on the tty (udev properties), as udev would put them.
    const QByteArray description = "P: " + usb + "\n" + "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        + "A: idVendor=" + vid + "\nA: idProduct=" + pid + "\n" + "\n" + "P: " + usb
        + "/1-1:1.0/tty/" + tty + "\n" + "N: " + tty + "\n" + "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/"
        + tty + "\n" + "E: ID_BUS=usb\nE: ID_VENDOR_ID=" + vid + "\nE: ID_MODEL_ID=" + pid + "\n"
        + "E: ID_MODEL=Mock_PSU\nA: dev=166:0\n";
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(m_bed, description.constData(), &error)) {
        m_error = QString::fromUtf8(error ? error->message : "umockdev refused the device");
        g_clear_error(&error);
        return false;
    }
    m_usbPath = QString::fromLatin1("/sys" + usb);
    m_ttyPath = QString::fromLatin1("/sys" + usb + "/1-1:1.0/tty/" + tty);
    m_deviceNode = QStringLiteral("/dev/") + ttyName;
    if (masterFd() < 0) {
        m_error = QStringLiteral("umockdev made no pseudo-terminal for ") + m_deviceNode;
        return false;
    }
    return true;
}

void MockUsbSerial::unplug()
{
    // The tty first: removing a device takes only its own /dev node and class link along.
    for (QString *path : {&m_ttyPath, &m_usbPath}) {
        if (!path->isEmpty())
            umockdev_testbed_remove_device(m_bed, path->toUtf8().constData());
        path->clear();
    }
}

int MockUsbSerial::masterFd() const
{
    return m_deviceNode.isEmpty()
        ? -1
        : umockdev_testbed_get_dev_fd(m_bed, m_deviceNode.toUtf8().constData());
}

bool MockUsbSerial::preloadActive()
{
    // umockdev_in_mock_environment() answers false under umockdev-wrapper in umockdev 0.17.
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

int MockUsbSerial::runUnderWrapper(char **argv)
{
    if (std::getenv(ReexecMarker)) {
        std::fprintf(stderr, "umockdev's preload library did not load under umockdev-wrapper\n");
        return 2;
    }
    ::setenv(ReexecMarker, "1", 1);
    // The preload library comes first in the library list, before any sanitizer runtime.
    QByteArray asan = qgetenv("ASAN_OPTIONS");
    asan += asan.isEmpty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", asan.constData(), 1);

    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("readlink /proc/self/exe");
        return 2;
    }
    self[length] = '\0';
    QVector<char *> args;
    args << const_cast<char *>("umockdev-wrapper") << self;
    for (char **arg = argv + 1; *arg; ++arg)
        args << *arg;
    args << nullptr;
    ::execvp("umockdev-wrapper", args.data());
    std::fprintf(stderr, "cannot run umockdev-wrapper: %s\n", std::strerror(errno));
    return 2;
}
