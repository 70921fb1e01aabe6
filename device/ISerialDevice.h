#ifndef ISERIALDEVICE_H
#define ISERIALDEVICE_H

#include <QtCore/QByteArray>
#include <QtCore/QtPlugin>

class QObject;

// Handle to a serial device object supplied by the host's serial-port plug-in.
// The order of the operations is binary interface: append, never reorder.
class ISerialDevice
{
public:
    // The device object itself, for signal connections and interface casts.
    virtual QObject *object() = 0;
    // Whether the port is open; valid right after openPort() has returned.
    virtual bool isOpen() = 0;
    // Closes the port; the device emits closed().
    virtual void close() = 0;
    // Sends the bytes; -1 on failure, any other value on success.
    virtual int write(const QByteArray &data) = 0;
};

#define ISerialDevice_iid "com.kv.ISerialDevice"
Q_DECLARE_INTERFACE(ISerialDevice, ISerialDevice_iid)

#endif // ISERIALDEVICE_H
