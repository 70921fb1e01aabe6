#ifndef ISERIALRS232VIR_H
#define ISERIALRS232VIR_H

/// \file ISerialRS232Vir.h
/// Finding a USB virtual COM port by its USB ids.

#include <QtCore/QtPlugin>
#include <QtSerialPort/QSerialPortInfo>

class ISerialDevice;

/// Implemented by device objects of the class "SerialRS232Vir" (USB virtual COM port). Such an
/// object announces the loss of its port (unplugging) with the signal `removed()`, on which the
/// driver closes itself.
///
/// The order of the operations is binary interface: append, never reorder.
class ISerialRS232Vir
{
public:
    /// The handle of the device object that implements this interface.
    virtual ISerialDevice *device() = 0;
    /// The listed port of the USB device with these ids, or a null port info.
    virtual QSerialPortInfo portInfo(int vendorId, int productId) = 0;
};

/// The interface id of ISerialRS232Vir.
#define ISerialRS232Vir_iid "com.kv.ISerialRS232Vir"
Q_DECLARE_INTERFACE(ISerialRS232Vir, ISerialRS232Vir_iid)

#endif // ISERIALRS232VIR_H
