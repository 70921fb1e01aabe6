#ifndef SERIALRS232_H
#define SERIALRS232_H

/// \file SerialRS232.h
/// The device object of libMyDmmSerial for a plain serial port.

#include "MyDmmSerialGlobal.h"

#include "ISerialDevice.h"
#include "ISerialRS232.h"

#include <QtCore/QObject>
#include <QtSerialPort/QSerialPort>
#include <QtSerialPort/QSerialPortInfo>

/// Device object for a plain serial port, served by QSerialPort in the thread the object lives in.
///
/// Signals: opened() after a successful open, closed() whenever an open port is closed (by close(),
/// by the destructor or because the port went away), read(QByteArray) once per chunk received, and
/// errorOccurred(QString) with a readable text for every failure. Port errors are reported from the
/// event loop, never from inside a call into QSerialPort, so a receiver of errorOccurred() (or of
/// SerialRS232Vir::removed()) may close or even delete the object in its slot; read() comes from
/// inside QSerialPort, so a receiver of read() may close the object but must destroy it with
/// deleteLater(). A lost port (unplugged, line hung up) is closed, with closed(), before its error
/// is reported.
class MYDMMSERIAL_EXPORT SerialRS232 : public QObject, public ISerialDevice, public ISerialRS232
{
    Q_OBJECT
    Q_INTERFACES(ISerialDevice ISerialRS232)

public:
    /// A closed device object, owned by `parent` when one is given.
    explicit SerialRS232(QObject *parent = nullptr);
    /// Closes an open port, with `closed()`.
    ~SerialRS232() override;

    // ISerialDevice
    QObject *object() override;
    /// True from a successful open until closed() is emitted; a port found lost stays open here
    /// (refusing writes) until the loss has been announced, a moment later.
    bool isOpen() override;
    void close() override;
    /// Queues the bytes for sending without blocking; the number of bytes queued, or -1 when the
    /// port is not open or refuses them.
    int write(const QByteArray &data) override;

    // ISerialRS232
    ISerialDevice *device() override;
    /// `dataBits`, `stopBits` and `parity` are values of QSerialPort::DataBits, StopBits and
    /// Parity; no flow control. An open port is closed first. On any failure: false, a warning
    /// in the log (category "mydmm.serialdevice") and `errorOccurred()`. A port that another
    /// process holds is refused with "in use by PID N (PROGRAM)" as its lock file names it.
    bool openPort(QSerialPortInfo info, int baudRate, int dataBits, int stopBits,
                  int parity) override;

    /// Opens a port by its device path. QSerialPortInfo can only describe ports that the system
    /// lists, so a port that is not listed (a pseudo-terminal, for example) is opened this way.
    bool openPortName(const QString &path, int baudRate, int dataBits, int stopBits, int parity);

    /// Device path of the open port; empty while closed.
    QString portLocation() const;

signals:
    /// The port was opened (inside openPort() or openPortName()).
    void opened();
    /// An open port was closed: by close(), by the destructor or because the port went away.
    void closed();
    /// A chunk of bytes received, cut anywhere; from inside QSerialPort (see above).
    void read(const QByteArray &data);
    /// A failure, as readable text; from the event loop (see above).
    void errorOccurred(const QString &message);

protected:
    /// Called from the event loop, once, when the open port has gone away. Closes the port.
    virtual void portLost();
    /// Changes with every open and every close; tells stale notices from current ones.
    quint64 session() const { return m_session; }

private:
    bool openLocation(const QString &location, int baudRate, int dataBits, int stopBits,
                      int parity);
    bool fail(const QString &message);
    void onReadyRead();
    void onPortError(QSerialPort::SerialPortError error);
    void reportError(quint64 session, const QString &message, bool lost);
    bool lineHungUp() const;

    QSerialPort *m_port;
    QString m_location;
    quint64 m_session = 0;
    bool m_open = false;
    bool m_opening = false;
};

#endif // SERIALRS232_H
