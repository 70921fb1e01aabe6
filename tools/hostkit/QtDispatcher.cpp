/*
 * Sets QT_NO_GLIB while the object lives and takes it back only if this object set it.
 */
#include "QtDispatcher.h"

#include <QtCore/QByteArray>

namespace HostKit {

namespace {
const char noGlib[] = "QT_NO_GLIB";
}

QtDispatcher::QtDispatcher()
{
    if (qEnvironmentVariableIsSet(noGlib))
        return;
    setHere = qputenv(noGlib, QByteArrayLiteral("1"));
}

QtDispatcher::~QtDispatcher()
{
    if (setHere)
        qunsetenv(noGlib);
}

} // namespace HostKit
