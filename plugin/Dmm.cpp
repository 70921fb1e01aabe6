#include "Dmm.h"

#include "ISerialDevice.h"

Dmm::Dmm(QObject *parent) : QObject(parent), device(nullptr), deviceOpen(false) { }

// Neither closes nor detaches: the device belongs to the host, and QObject drops what is left.
Dmm::~Dmm() = default;

QObject *Dmm::object()
{
    return this;
}

bool Dmm::open(ISerialDevice *handle)
{
    if (isOpen())
        return false;
    QObject *deviceObject = handle ? handle->object() : nullptr;
    if (!deviceObject)
        return false;

    device = handle;
    connect(deviceObject, SIGNAL(opened()), this, SIGNAL(opened()));
    connect(deviceObject, SIGNAL(closed()), this, SIGNAL(closed()));
    connect(deviceObject, SIGNAL(read(QByteArray)), this, SLOT(slotSerialDevRead(QByteArray)));

    deviceOpen = handle->isOpen();
    // A failed attach keeps the handle but not its connections, so that a later attach does
    // not make a second set and deliver every received chunk twice.
    if (!deviceOpen)
        disconnectDevice(deviceObject);
    return deviceOpen;
}

bool Dmm::close()
{
    if (!isOpen())
        return false;
    QObject *deviceObject = device->object();
    // The connections still stand here, so a closed() emitted while closing is forwarded.
    device->close();
    const bool removed = disconnectDevice(deviceObject);
    deviceOpen = false;
    device = nullptr;
    return removed;
}

bool Dmm::isOpen()
{
    return deviceOpen;
}

ISerialDevice *Dmm::serialDevice() const
{
    return device;
}

void Dmm::setSerialDevice(ISerialDevice *handle)
{
    device = handle;
}

bool Dmm::disconnectDevice(QObject *deviceObject)
{
    if (!deviceObject)
        return false;
    disconnect(deviceObject, SIGNAL(opened()), this, SIGNAL(opened()));
    disconnect(deviceObject, SIGNAL(closed()), this, SIGNAL(closed()));
    return disconnect(deviceObject, SIGNAL(read(QByteArray)), this,
                      SLOT(slotSerialDevRead(QByteArray)));
}
