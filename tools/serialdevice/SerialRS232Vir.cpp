/*
 * Looks up a USB device's port among those the system lists and, when an open port is lost, tells
 * receivers before handing over to the base class to close it.
 */
#include "SerialRS232Vir.h"

#include "SerialDeviceLog.h"

#include <QtCore/QPointer>

SerialRS232Vir::SerialRS232Vir(QObject *parent) : SerialRS232(parent) { }

SerialRS232Vir::~SerialRS232Vir() = default;

ISerialDevice *SerialRS232Vir::device()
{
    return SerialRS232::device();
}

QSerialPortInfo SerialRS232Vir::portInfo(int vendorId, int productId)
{
    if (vendorId < 0 || vendorId > 0xFFFF || productId < 0 || productId > 0xFFFF) {
        qCDebug(lcSerialDevice) << "no USB device has the ids" << vendorId << productId;
        return QSerialPortInfo();
    }
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
        // Ports without USB ids report 0 for them, so without the has...() tests an id of 0 would
        // match such a port.
        if (port.hasVendorIdentifier() && port.vendorIdentifier() == vendorId
            && port.hasProductIdentifier() && port.productIdentifier() == productId)
            return port;
    }
    qCDebug(lcSerialDevice).noquote() << QStringLiteral("no port of the USB device %1:%2")
                                             .arg(vendorId, 4, 16, QLatin1Char('0'))
                                             .arg(productId, 4, 16, QLatin1Char('0'));
    return QSerialPortInfo();
}

void SerialRS232Vir::portLost()
{
    // Taken before the signal, because a slot may delete this object, which clears `self`, or
    // close and reopen the port, which changes the session number.
    const quint64 lostSession = session();
    const QPointer<SerialRS232Vir> self(this);
    emit removed();
    // A receiver may have closed the port already, or even opened another one.
    if (self && session() == lostSession)
        SerialRS232::portLost();
}
