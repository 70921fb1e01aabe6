#ifndef MYDMM_DMM_H
#define MYDMM_DMM_H

#include "IDmm.h"

#include <QtCore/QObject>

class DmmData;
class ISerialDevice;

// Meter base object: attaches a serial device handle, forwards the device's opened() and
// closed() and routes its received bytes to the concrete driver.
class Dmm : public QObject, public IDmm
{
    Q_OBJECT
    Q_INTERFACES(IDmm)

public:
    explicit Dmm(QObject *parent = nullptr);
    ~Dmm() override;

    // Handles one complete received line, without its line feed.
    virtual void processLine(const QByteArray &line) = 0;

public slots:
    // Receives the bytes the device reports, in order and cut anywhere.
    virtual void slotSerialDevRead(const QByteArray &data) = 0;

public:
    QObject *object() override;
    // Connects the device's signals and takes its isOpen() as the open state.
    bool open(ISerialDevice *handle) override;
    // Closes the device (its closed() is still forwarded meanwhile), then disconnects it.
    bool close() override;
    bool isOpen() override;

    ISerialDevice *serialDevice() const;
    // Stores the handle only: connects nothing and leaves the open state alone.
    void setSerialDevice(ISerialDevice *handle);

signals:
    void opened();
    void closed();
    void message(const QString &msg);
    // Never emitted; kept for hosts that connect to it.
    void display(const DmmData *data);

protected:
    ISerialDevice *device;
    bool deviceOpen;

private:
    bool disconnectDevice(QObject *deviceObject);
};

#endif // MYDMM_DMM_H
