#ifndef MYDMMSERIALGLOBAL_H
#define MYDMMSERIALGLOBAL_H

/// \file MyDmmSerialGlobal.h
/// Symbol visibility of libMyDmmSerial.

#include <QtCore/QtGlobal>

/// \def MYDMMSERIAL_EXPORT
/// Symbols of libMyDmmSerial: exported while the library itself is built, imported by hosts.
#if defined(MYDMMSERIAL_LIBRARY)
#define MYDMMSERIAL_EXPORT Q_DECL_EXPORT
#else
#define MYDMMSERIAL_EXPORT Q_DECL_IMPORT
#endif

#endif // MYDMMSERIALGLOBAL_H
