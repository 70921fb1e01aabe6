/*
 * Picks serial ports from a fresh system listing on each call, by USB ids and, in portInfo(), by
 * name first.
 */
#include "UsbPortByName.h"

namespace HostKit {

namespace {

bool hasIds(const QSerialPortInfo &port, int vendorId, int productId)
{
    // An id the system does not know reads as 0, so the has...() tests keep such a port from
    // matching an id of 0.
    return port.hasVendorIdentifier() && port.vendorIdentifier() == vendorId
        && port.hasProductIdentifier() && port.productIdentifier() == productId;
}

} // namespace

UsbPortByName::UsbPortByName(const QString &portName, QObject *parent)
    : SerialRS232Vir(parent), m_portName(portName)
{ }

UsbPortByName::~UsbPortByName() = default;

QSerialPortInfo UsbPortByName::portInfo(int vendorId, int productId)
{
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
        // The name decides: a port of this name with other ids ends the search with a null info,
        // and no other port is offered instead.
        if (port.portName() == m_portName)
            return hasIds(port, vendorId, productId) ? port : QSerialPortInfo();
    }
    return QSerialPortInfo();
}

QStringList UsbPortByName::portNamesWithIds(int vendorId, int productId)
{
    QStringList names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
        if (hasIds(port, vendorId, productId))
            names.append(port.portName());
    }
    return names;
}

} // namespace HostKit
