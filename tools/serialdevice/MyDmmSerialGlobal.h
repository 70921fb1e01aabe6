#ifndef MYDMMSERIALGLOBAL_H
#define MYDMMSERIALGLOBAL_H

#include <QtCore/QtGlobal>

// Symbols of libMyDmmSerial: exported while the library itself is built, imported by hosts.
#if defined(MYDMMSERIAL_LIBRARY)
#define MYDMMSERIAL_EXPORT Q_DECL_EXPORT
#else
#define MYDMMSERIAL_EXPORT Q_DECL_IMPORT
#endif

#endif // MYDMMSERIALGLOBAL_H
