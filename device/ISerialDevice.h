#ifndef ISERIALDEVICE_H
#define ISERIALDEVICE_H

/// \file ISerialDevice.h
/// The handle of a serial device object, as the driver uses it.

#include <QtCore/QByteArray>
#include <QtCore/QtPlugin>

class QObject;

/// Handle to a serial device object supplied by the host: one of libMyDmmSerial
/// (createSerialDevice()) or of the host's own serial plug-in.
///
/// Besides this interface the device object has the signals `opened()`, `closed()` and
/// `read(QByteArray)` (each chunk of bytes received, cut anywhere), which the driver connects
/// while the device is attached, and implements ISerialRS232 (and, for a USB virtual COM port,
/// ISerialRS232Vir). The driver calls it only in its owner thread, where the device object must
/// live.
///
/// The order of the operations is binary interface: append, never reorder.
class ISerialDevice
{
public:
    /// The device object itself, for signal connections and interface casts.
    virtual QObject *object() = 0;
    /// Whether the port is open; valid right after ISerialRS232::openPort() has returned.
    virtual bool isOpen() = 0;
    /// Closes the port; the device emits `closed()` when it was open.
    virtual void close() = 0;
    /// Sends the bytes without blocking; -1 on failure, any other value on success.
    virtual int write(const QByteArray &data) = 0;
};

/// The interface id of ISerialDevice.
#define ISerialDevice_iid "com.kv.ISerialDevice"
Q_DECLARE_INTERFACE(ISerialDevice, ISerialDevice_iid)

#endif // ISERIALDEVICE_H
