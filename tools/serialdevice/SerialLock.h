#ifndef SERIALLOCK_H
#define SERIALLOCK_H

#include "MyDmmSerialGlobal.h"

#include <QtCore/QString>

#include <optional>

// QSerialPort's lock files ("LCK..ttyACM0" in the system's lock folder, written by QLockFile):
// where the one of a port is and who holds it. Not part of the host headers: for the serial
// device objects, the simulator and the tools.
namespace SerialLock {

// The process named in a port's lock file.
struct Holder
{
    qint64 pid = 0;
    QString program; // as the lock file names it; may be empty
    bool running = false; // the process exists on this machine
};

// The path QSerialPort uses for the lock file of the port named `portName` ("ttyACM0" or
// "/dev/ttyACM0"): in the first lock folder that can be read and either holds the file or can
// be written. Empty when there is no such folder.
MYDMMSERIAL_EXPORT QString lockFilePath(const QString &portName);

// Who the port's lock file names; nothing when there is no lock file or it names no process.
MYDMMSERIAL_EXPORT std::optional<Holder> holder(const QString &portName);

// "in use by PID N (PROGRAM)" for a running holder other than this process, else empty.
MYDMMSERIAL_EXPORT QString inUseText(const QString &portName);

} // namespace SerialLock

#endif // SERIALLOCK_H
