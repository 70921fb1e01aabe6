#ifndef MYDMM_USBPORTBYNAME_H
#define MYDMM_USBPORTBYNAME_H

#include <SerialRS232Vir.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace HostKit {

// The device object of a USB virtual COM port that finds, among the listed ports with the
// supply's USB ids, the one of a given name; the plain SerialRS232Vir finds the first, so two
// supplies on one computer could not be told apart.
//
// Deliberately without Q_OBJECT: the driver recognises a virtual COM port by the class name of
// its device object, so this one keeps SerialRS232Vir's meta-object (name, signals, interfaces)
// and only narrows which port portInfo() answers with.
class UsbPortByName : public SerialRS232Vir
{
public:
    explicit UsbPortByName(const QString &portName, QObject *parent = nullptr);
    ~UsbPortByName() override;

    QString portName() const { return m_portName; }

    // The listed port of this object's name, if it carries these ids; else a null port info.
    QSerialPortInfo portInfo(int vendorId, int productId) override;

    // The names of the listed ports that carry these ids, in the order the system lists them.
    static QStringList portNamesWithIds(int vendorId, int productId);

private:
    QString m_portName;
};

} // namespace HostKit

#endif // MYDMM_USBPORTBYNAME_H
