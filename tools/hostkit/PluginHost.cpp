/*
 * Loads a driver plug-in, provides its serial device object and opens and closes the port through
 * the two. load() and one of createDevice() or adoptDevice() have to succeed before open(), in
 * either order; release() undoes both. The plug-in instance and the device object are owned here,
 * while m_dmm, m_psu and m_device are interface pointers to those same two objects, set and
 * cleared with them. Loading, adopting and connecting return an error text that is empty on
 * success.
 */
#include "PluginHost.h"

#include <IDmm.h>
#include <IMyDmm.h>
#include <ISerialDevice.h>
#include <ISerialRS232Vir.h>
#include <PsuLine.h>
#include <SerialDeviceFactory.h>

#include <QtCore/QFileInfo>
#include <QtSerialPort/QSerialPortInfo>

#include <utility>

namespace HostKit {

PluginHost::~PluginHost()
{
    release();
}

void PluginHost::release()
{
    // The port closes first, while the driver and its device both still exist. A second call finds
    // null pointers and does nothing, so the destructor may follow an explicit release().
    close();
    // Cuts the instance's outgoing connections, so that receivers get no signals from it while it
    // is being deleted.
    if (m_instance)
        m_instance->disconnect();
    // The instance is the plug-in's root object; it refers to the device until it is gone.
    delete std::exchange(m_instance, nullptr);
    m_dmm = nullptr;
    m_psu = nullptr;
    delete std::exchange(m_deviceObject, nullptr);
    m_device = nullptr;
}

QString PluginHost::load(const QString &path)
{
    if (m_instance)
        return QStringLiteral("a plug-in is loaded already");
    m_pluginPath = path.isEmpty() ? path : QFileInfo(path).absoluteFilePath();
    m_loader.setFileName(m_pluginPath);
    if (!m_loader.load())
        return QStringLiteral("cannot load plug-in %1: %2")
            .arg(m_pluginPath, m_loader.errorString());
    QObject *instance = m_loader.instance();
    if (!instance)
        return QStringLiteral("cannot load plug-in %1: %2")
            .arg(m_pluginPath, m_loader.errorString());
    m_dmm = qobject_cast<IDmm *>(instance);
    m_psu = qobject_cast<IMyDmm *>(instance);
    // Both are needed: m_psu takes the port name, m_dmm opens and closes. Clearing both on a
    // mismatch keeps them both set or both null, which lets open() check m_dmm alone.
    if (!m_dmm || !m_psu) {
        m_dmm = nullptr;
        m_psu = nullptr;
        // Deletes the other plug-in's instance and lets the library go.
        m_loader.unload();
        return QStringLiteral("%1 is not a power-supply driver plug-in (no IDmm/IMyDmm)")
            .arg(m_pluginPath);
    }
    // Set last, so that after a failure above load() can be tried again with another path.
    m_instance = instance;
    return QString();
}

QString PluginHost::createDevice(PortKind kind)
{
    const QString className
        = kind == PortKind::Usb ? QStringLiteral("SerialRS232Vir") : QStringLiteral("SerialRS232");
    QObject *object = createSerialDevice(className);
    if (!object)
        return QStringLiteral("no serial device object of class %1").arg(className);
    return adoptDevice(object);
}

QString PluginHost::adoptDevice(QObject *deviceObject)
{
    if (m_deviceObject) {
        // Ownership passes with the call, so the object is deleted on failure too and the caller
        // must not use it after an error.
        delete deviceObject;
        return QStringLiteral("a serial device object is there already");
    }
    ISerialDevice *device = qobject_cast<ISerialDevice *>(deviceObject);
    if (!device) {
        // The name is taken before the object is deleted. A null argument also ends up here, as
        // the cast gives null, and is named "none".
        const QString className = deviceObject
            ? QLatin1String(deviceObject->metaObject()->className())
            : QStringLiteral("none");
        delete deviceObject;
        return QStringLiteral("the device object (%1) is no serial device").arg(className);
    }
    m_deviceObject = deviceObject;
    m_device = device;
    // The kind is read from the object itself, and portListed() chooses its way of searching by
    // it.
    m_portKind = qobject_cast<ISerialRS232Vir *>(deviceObject) ? PortKind::Usb : PortKind::Named;
    return QString();
}

QString PluginHost::connectInstance(QObject *receiver, std::initializer_list<Wire> wires) const
{
    if (!m_instance)
        return QStringLiteral("no plug-in is loaded");
    return connectAll(m_instance, receiver, wires);
}

QString PluginHost::connectDevice(QObject *receiver, std::initializer_list<Wire> wires) const
{
    if (!m_deviceObject)
        return QStringLiteral("no serial device object");
    return connectAll(m_deviceObject, receiver, wires);
}

QString PluginHost::connectAll(QObject *sender, QObject *receiver,
                               std::initializer_list<Wire> wires) const
{
    // Stops at the first failure; the wires made before it stay connected.
    for (const Wire &wire : wires) {
        // SIGNAL() and SLOT() put a one-digit code before the signature, which the + 1 keeps out
        // of the message.
        if (!QObject::connect(sender, wire.signal, receiver, wire.slot))
            return QStringLiteral("cannot connect %1 of %2 to %3")
                .arg(QLatin1String(wire.signal + 1),
                     QLatin1String(sender->metaObject()->className()),
                     QLatin1String(wire.slot + 1));
    }
    return QString();
}

bool PluginHost::portListed(const QString &portName) const
{
    // A virtual port is looked for by its USB ids; portName plays no part.
    if (m_portKind == PortKind::Usb) {
        auto *virtualPort = qobject_cast<ISerialRS232Vir *>(m_deviceObject);
        return virtualPort
            && !virtualPort->portInfo(PsuLine::usbVendorId, PsuLine::usbProductId).isNull();
    }
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
        // An exact match with the short name, such as "ttyUSB0" rather than "/dev/ttyUSB0".
        if (port.portName() == portName)
            return true;
    }
    return false;
}

bool PluginHost::open(const QString &portName)
{
    if (!m_dmm || !m_device)
        return false;
    // The name goes in first, because the driver's open() is given only the device.
    m_psu->setPortName(portName);
    return m_dmm->open(m_device);
}

bool PluginHost::close()
{
    if (!m_dmm || !m_dmm->isOpen())
        return false;
    return m_dmm->close();
}

QString PluginHost::usbId()
{
    // Four lower-case hex digits each, filled up with zeros: an id of 0x12a reads "012a".
    return QStringLiteral("%1:%2")
        .arg(PsuLine::usbVendorId, 4, 16, QLatin1Char('0'))
        .arg(PsuLine::usbProductId, 4, 16, QLatin1Char('0'));
}

QString PluginHost::portLabel(PortKind kind, const QString &portName)
{
    return kind == PortKind::Usb ? QStringLiteral("USB ") + usbId() : portName;
}

QString PluginHost::listedPortNames()
{
    QStringList names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports)
        names.append(port.portName());
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
}

} // namespace HostKit
