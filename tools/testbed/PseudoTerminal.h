#ifndef MYDMM_PSEUDOTERMINAL_H
#define MYDMM_PSEUDOTERMINAL_H

#include <QtCore/QString>

// Pseudo-terminals that stand in for serial lines: the simulator or a test serves the master
// end, the program under test opens the slave end like a serial port.
class PseudoTerminal
{
public:
    // A new pseudo-terminal, close-on-exec; returns its master end (the caller owns it) and the
    // slave's path, or -1 with *error. QSerialPort locks a port with a file that it removes
    // just after closing it, so a number another process has just given up may still be locked
    // for a moment: such numbers are passed over.
    static int openMaster(QString *slavePath, QString *error);
    // Puts a terminal into raw mode, as a serial line carrying binary data would be, with the
    // supply's line settings for programs that look at them. On a master end it acts on the
    // slave end.
    static bool makeRaw(int fd, QString *error);
    // Marks a descriptor close-on-exec, and non-blocking when asked.
    static bool setDescriptorFlags(int fd, bool nonBlocking, QString *error);
};

#endif // MYDMM_PSEUDOTERMINAL_H
