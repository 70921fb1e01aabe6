/*
 * Turns class names into new serial device objects and lists the names it accepts; the two
 * functions repeat the names separately, so a new class belongs in both.
 */
#include "SerialDeviceFactory.h"

#include "SerialDeviceLog.h"
#include "SerialRS232.h"
#include "SerialRS232Vir.h"

QObject *createSerialDevice(const QString &className, QObject *parent)
{
    if (className == QLatin1String("SerialRS232"))
        return new SerialRS232(parent);
    if (className == QLatin1String("SerialRS232Vir"))
        return new SerialRS232Vir(parent);
    qCDebug(lcSerialDevice) << "no serial device class named" << className;
    return nullptr;
}

QStringList serialDeviceClassNames()
{
    return {QStringLiteral("SerialRS232"), QStringLiteral("SerialRS232Vir")};
}
