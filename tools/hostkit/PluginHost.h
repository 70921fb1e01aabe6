#ifndef MYDMM_PLUGINHOST_H
#define MYDMM_PLUGINHOST_H

#include <QtCore/QPluginLoader>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <initializer_list>

class IDmm;
class IMyDmm;
class ISerialDevice;
class QObject;

namespace HostKit {

// How the driver finds its port: a serial port by the name the system lists it under
// ("SerialRS232" device object), or the supply's USB virtual COM port by its USB ids
// ("SerialRS232Vir"), whatever it is named.
enum class PortKind { Named, Usb };

// One connection by signature, spelled as SIGNAL() and SLOT() spell it: a host without the
// plug-in's symbols cannot take the address of the driver's signals.
struct Wire
{
    const char *signal;
    const char *slot;
};

// What a host holds of the driver: the plug-in, its instance cast to IDmm and IMyDmm, and the
// serial device object that the instance drives. Each step answers with an empty text on
// success, else one line that says why not. Torn down in the order the driver needs: closed
// first, then the instance, then the device it referred to.
class PluginHost
{
public:
    PluginHost() = default;
    ~PluginHost();
    PluginHost(const PluginHost &) = delete;
    PluginHost &operator=(const PluginHost &) = delete;

    // Loads the plug-in file and casts its instance. A relative path is taken from the working
    // directory (the plug-in loader alone would look for it in Qt's library paths only).
    QString load(const QString &path);
    // Creates the device object for this kind of port.
    QString createDevice(PortKind kind);
    // Takes ownership of a device object made by the host, such as a decorator of one.
    QString adoptDevice(QObject *deviceObject);
    // Connects signals of the instance, or of the device object, to receiver's slots.
    QString connectInstance(QObject *receiver, std::initializer_list<Wire> wires) const;
    QString connectDevice(QObject *receiver, std::initializer_list<Wire> wires) const;

    // Whether the system lists the port now: the USB kind looks for the supply's USB ids.
    bool portListed(const QString &portName) const;
    // Names the port (the USB kind finds its own and ignores the name) and opens.
    bool open(const QString &portName);
    // Closes the instance if it is open; false when it was not.
    bool close();
    // Closes, then deletes the instance and the device object; a host calls it while its own
    // members are still there for the signals that closing emits. What the instance reports
    // at its end is not taken: it would come after the host's summary, to a host going away.
    void release();

    QString pluginPath() const { return m_pluginPath; }
    PortKind portKind() const { return m_portKind; }
    QObject *instance() const { return m_instance; }
    IDmm *dmm() const { return m_dmm; }
    IMyDmm *psu() const { return m_psu; }
    QObject *deviceObject() const { return m_deviceObject; }
    ISerialDevice *device() const { return m_device; }

    // The supply's USB ids as "0483:5740".
    static QString usbId();
    // How messages name the port: "USB 0483:5740" or the port name.
    static QString portLabel(PortKind kind, const QString &portName);
    // The names of the serial ports the system lists now, "none" when there are none.
    static QString listedPortNames();

private:
    QString connectAll(QObject *sender, QObject *receiver, std::initializer_list<Wire> wires) const;

    QPluginLoader m_loader;
    QString m_pluginPath;
    QObject *m_instance = nullptr;
    IDmm *m_dmm = nullptr;
    IMyDmm *m_psu = nullptr;
    PortKind m_portKind = PortKind::Named;
    QObject *m_deviceObject = nullptr;
    ISerialDevice *m_device = nullptr;
};

} // namespace HostKit

#endif // MYDMM_PLUGINHOST_H
