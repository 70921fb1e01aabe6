#ifndef MOCKUSBSERIAL_H
#define MOCKUSBSERIAL_H

#include <QtCore/QString>

struct _UMockdevTestbed;

// A umockdev test bed holding one USB device with a CDC ACM tty (/dev/<ttyName>), whose line is
// a pseudo-terminal: the test talks to its master end. Works only while umockdev's preload library
// is loaded (see preloadActive()).
class MockUsbSerial
{
public:
    MockUsbSerial();
    ~MockUsbSerial();
    MockUsbSerial(const MockUsbSerial &) = delete;
    MockUsbSerial &operator=(const MockUsbSerial &) = delete;

    // Adds the USB device vendorId:productId with its tty; false with errorString().
    bool plugIn(const QString &ttyName, quint16 vendorId, quint16 productId);
    // Removes the USB device and its tty from the test bed (sysfs and /dev). The line itself
    // stays usable for whoever has it open; TtyMaster::hangUp() ends it.
    void unplug();

    QString deviceNode() const { return m_deviceNode; }
    // Master end of the line; owned by the test bed.
    int masterFd() const;
    QString errorString() const { return m_error; }

    // Whether umockdev's preload library is in this process.
    static bool preloadActive();
    // Runs this program again under umockdev-wrapper; returns only on failure, with an exit code.
    static int runUnderWrapper(char **argv);

private:
    _UMockdevTestbed *m_bed;
    QString m_usbPath;
    QString m_ttyPath;
    QString m_deviceNode;
    QString m_error;
};

#endif // MOCKUSBSERIAL_H
