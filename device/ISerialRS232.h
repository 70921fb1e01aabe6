#ifndef ISERIALRS232_H
#define ISERIALRS232_H

/// \file ISerialRS232.h
/// Opening a serial port, as the driver asks a device object to.

#include <QtCore/QtPlugin>
#include <QtSerialPort/QSerialPortInfo>

class ISerialDevice;

/// Implemented by device objects of the classes "SerialRS232" and "SerialRS232Vir": opens a
/// listed port with the given line settings.
///
/// The order of the operations is binary interface: append, never reorder.
class ISerialRS232
{
public:
    /// The handle of the device object that implements this interface.
    virtual ISerialDevice *device() = 0;
    /// Opens the port described by `info` at `baudRate` bits per second; `dataBits`,
    /// `stopBits` and `parity` take the values of QSerialPort::DataBits, QSerialPort::StopBits
    /// and QSerialPort::Parity. true once the port is open (the device then emits `opened()`).
    virtual bool openPort(QSerialPortInfo info, int baudRate, int dataBits, int stopBits,
                          int parity)
        = 0;
};

/// The interface id of ISerialRS232.
#define ISerialRS232_iid "com.kv.ISerialRS232"
Q_DECLARE_INTERFACE(ISerialRS232, ISerialRS232_iid)

#endif // ISERIALRS232_H
