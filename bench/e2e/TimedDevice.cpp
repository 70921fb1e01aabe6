#include "TimedDevice.h"

#include "ISerialDevice.h"
#include "ISerialRS232.h"
#include "ISerialRS232Vir.h"
#include "Timeline.h"

#include <QtCore/QObject>

namespace {

// The driver tells device kinds apart by the class name of their meta-object, so the decorator
// must be called "SerialRS232Vir" too. This program also links libMyDmmSerial, whose exported
// class of that name creates the real device; the anonymous namespace gives the decorator
// internal linkage, so the two never meet at link or load time, while moc still names the class
// without any namespace.
class SerialRS232Vir : public QObject,
                       public ISerialDevice,
                       public ISerialRS232,
                       public ISerialRS232Vir
{
    Q_OBJECT
    Q_INTERFACES(ISerialDevice ISerialRS232 ISerialRS232Vir)

public:
    SerialRS232Vir(QObject *inner, ISerialDevice *device, ISerialRS232 *port,
                   ISerialRS232Vir *virtualPort, Timeline *timeline, QObject *parent)
        : QObject(parent)
        , m_device(device)
        , m_port(port)
        , m_virtualPort(virtualPort)
        , m_timeline(timeline)
    {
        inner->setParent(this);
        // Signal to signal keeps the sender and argument types of the real device.
        connect(inner, SIGNAL(opened()), this, SIGNAL(opened()));
        connect(inner, SIGNAL(closed()), this, SIGNAL(closed()));
        connect(inner, SIGNAL(removed()), this, SIGNAL(removed()));
        connect(inner, SIGNAL(errorOccurred(QString)), this, SIGNAL(errorOccurred(QString)));
        connect(inner, SIGNAL(read(QByteArray)), this, SLOT(forwardRead(QByteArray)));
    }

    // ISerialDevice
    QObject *object() override { return this; }
    bool isOpen() override { return m_device->isOpen(); }
    void close() override { m_device->close(); }
    int write(const QByteArray &data) override
    {
        // Stamped before the real write, which only queues the bytes for the event loop: this
        // is the moment the driver let go of the command.
        m_timeline->add(TimelineEvent::Write, data);
        return m_device->write(data);
    }

    // ISerialRS232 and ISerialRS232Vir
    ISerialDevice *device() override { return this; }
    bool openPort(QSerialPortInfo info, int baudRate, int dataBits, int stopBits,
                  int parity) override
    {
        return m_port->openPort(info, baudRate, dataBits, stopBits, parity);
    }
    QSerialPortInfo portInfo(int vendorId, int productId) override
    {
        return m_virtualPort->portInfo(vendorId, productId);
    }

signals:
    void opened();
    void closed();
    void read(const QByteArray &data);
    void removed();
    void errorOccurred(const QString &message);

private slots:
    void forwardRead(const QByteArray &data)
    {
        // Stamped before the driver sees the bytes: the driver hands a complete reply to its
        // worker while this signal is delivered.
        if (data.contains('\n'))
            m_timeline->add(TimelineEvent::ReplyLine);
        emit read(data);
    }

private:
    ISerialDevice *m_device;
    ISerialRS232 *m_port;
    ISerialRS232Vir *m_virtualPort;
    Timeline *m_timeline;
};

} // namespace

QObject *createTimedDevice(QObject *inner, Timeline *timeline, QObject *parent)
{
    if (!inner || !timeline)
        return nullptr;
    auto *device = qobject_cast<ISerialDevice *>(inner);
    auto *port = qobject_cast<ISerialRS232 *>(inner);
    auto *virtualPort = qobject_cast<ISerialRS232Vir *>(inner);
    if (!device || !port || !virtualPort)
        return nullptr;
    return new SerialRS232Vir(inner, device, port, virtualPort, timeline, parent);
}

#include "TimedDevice.moc"
