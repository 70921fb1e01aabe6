#ifndef MYDMM_FAKESERIALDEVICE_H
#define MYDMM_FAKESERIALDEVICE_H

// Test doubles of the host's serial device objects. Their class names are the ones the driver
// recognises, so they are global classes; a test links either these or the real ones.

#include "ISerialDevice.h"
#include "ISerialRS232.h"
#include "ISerialRS232Vir.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtSerialPort/QSerialPortInfo>

#include <functional>

struct OpenPortCall
{
    QSerialPortInfo info;
    int baudRate;
    int dataBits;
    int stopBits;
    int parity;
};

struct WrittenChunk
{
    qint64 atMs; // since the device was created
    QByteArray bytes;
};

// A plain serial port double: records every call and lets the test drive its signals.
class SerialRS232 : public QObject, public ISerialDevice, public ISerialRS232
{
    Q_OBJECT
    Q_INTERFACES(ISerialDevice ISerialRS232)

public:
    explicit SerialRS232(QObject *parent = nullptr);

    QObject *object() override { return this; }
    bool isOpen() override;
    void close() override;
    int write(const QByteArray &data) override;
    ISerialDevice *device() override { return this; }
    bool openPort(QSerialPortInfo info, int baudRate, int dataBits, int stopBits,
                  int parity) override;

    // Sends bytes to the driver as if received on the line.
    void receive(const QByteArray &bytes) { emit read(bytes); }

    // Behaviour.
    bool opensPort = true; // openPort() makes isOpen() true
    bool emitClosedInClose = true;
    int writeResult = 0; // 0 means "all bytes written"
    std::function<void(const QByteArray &)> onWrite; // e.g. an instrument that answers

    // What happened.
    QList<OpenPortCall> openPortCalls;
    QList<WrittenChunk> writes;
    int isOpenCalls = 0;
    int closeCalls = 0;
    bool portOpen = false;

    QByteArray allWritten() const;
    QList<QByteArray> writtenLines() const; // without line feeds

    // Connections to one of this object's signals, named as SIGNAL() names it.
    int receiverCount(const char *signal) const { return receivers(signal); }

signals:
    void opened();
    void closed();
    void read(const QByteArray &data);

private:
    QElapsedTimer clock;
};

// A USB virtual COM port double: answers portInfo() with what the test sets.
class SerialRS232Vir : public SerialRS232, public ISerialRS232Vir
{
    Q_OBJECT
    Q_INTERFACES(ISerialRS232Vir)

public:
    explicit SerialRS232Vir(QObject *parent = nullptr) : SerialRS232(parent) { }

    ISerialDevice *device() override { return this; }
    QSerialPortInfo portInfo(int vendorId, int productId) override;

    void unplug() { emit removed(); }

    QSerialPortInfo portInfoResult;
    QList<QPair<int, int>> portInfoCalls;

signals:
    void removed();
};

// A device object of a class the driver does not know.
class OtherSerial : public SerialRS232
{
    Q_OBJECT
public:
    using SerialRS232::SerialRS232;
};

#endif // MYDMM_FAKESERIALDEVICE_H
