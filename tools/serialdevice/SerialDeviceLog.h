#ifndef SERIALDEVICELOG_H
#define SERIALDEVICELOG_H

#include <QtCore/QLoggingCategory>

// Diagnostics of the serial device objects (not part of the public headers).
Q_DECLARE_LOGGING_CATEGORY(lcSerialDevice)

#endif // SERIALDEVICELOG_H
