#ifndef SERIALDEVICEFACTORY_H
#define SERIALDEVICEFACTORY_H

/// \file SerialDeviceFactory.h
/// Serial device objects of libMyDmmSerial by class name.

#include "MyDmmSerialGlobal.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

class QObject;

/// Creates a device object by its class name, "SerialRS232" (a plain port, SerialRS232) or
/// "SerialRS232Vir" (a USB virtual COM port, SerialRS232Vir), compared whole and
/// case-sensitively, owned by `parent` when one is given; nullptr for any other name. The object
/// lives in the calling thread; hand it to IDmm::open() there.
MYDMMSERIAL_EXPORT QObject *createSerialDevice(const QString &className, QObject *parent = nullptr);

/// The class names that createSerialDevice() knows.
MYDMMSERIAL_EXPORT QStringList serialDeviceClassNames();

#endif // SERIALDEVICEFACTORY_H
