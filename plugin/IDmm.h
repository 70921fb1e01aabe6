#ifndef MYDMM_IDMM_H
#define MYDMM_IDMM_H

#include <QtCore/QtPlugin>

class QObject;
class ISerialDevice;

// Attaches a serial device to the meter and starts or stops it.
// The order of the operations is binary interface: never reorder, never add a destructor.
class IDmm
{
public:
    // The implementing object, for signal connections.
    virtual QObject *object() = 0;
    // Attaches the device and starts polling; false if the instance is open already or the
    // device cannot be used.
    virtual bool open(ISerialDevice *device) = 0;
    // Stops polling and detaches the device; false if nothing was open.
    virtual bool close() = 0;
    // Whether a device is attached and reported its port open when it was attached.
    virtual bool isOpen() = 0;
};

#define IDmm_iid "com.kv.IDmm"
Q_DECLARE_INTERFACE(IDmm, IDmm_iid)

#endif // MYDMM_IDMM_H
