#ifndef MYDMM_IDMM_H
#define MYDMM_IDMM_H

/// \file IDmm.h
/// The meter interface of the plug-in object: attach a serial device, start and stop polling.

#include <QtCore/QtPlugin>

class QObject;
class ISerialDevice;

/// Attaches a serial device to the driver and starts or stops polling.
///
/// Reached by `qobject_cast<IDmm *>(loader.instance())` on the plug-in's single instance. The
/// instance lives in the thread that created it (the one that called QPluginLoader::instance()),
/// its *owner thread*: open() and close() are accepted only there, every signal of
/// IDmm::object() is emitted there, and the device object must live there too.
///
/// The order of the operations is binary interface: never reorder, never add a destructor.
class IDmm
{
public:
    /// The plug-in object itself, for signal connections (the signals are listed in
    /// MyDmmSignals.h) and for casts to the other interface, IMyDmm.
    virtual QObject *object() = 0;

    /// Attaches the device and starts polling.
    ///
    /// A device object of the class "SerialRS232Vir" is opened on the first listed port with
    /// the supply's USB ids (PsuLine::usbVendorId, PsuLine::usbProductId); one of the class
    /// "SerialRS232" on the listed port named by IMyDmm::setPortName(). The port is opened with
    /// the settings of PsuLine.h. On success the worker thread starts the endless poll cycle,
    /// the identity query is queued ahead of it and the link counts as answering. Returns at
    /// once; nothing waits for the instrument.
    ///
    /// \param device the host's device object; it must outlive the open period (until close()
    ///        has returned or the driver is destroyed).
    /// \return false, with nothing started, when called from another thread than the owner
    ///         thread, when the instance is open already, when the device is null, of another
    ///         class or cannot open its port (no such port listed, port in use), or when the
    ///         worker of an earlier open has not ended yet.
    virtual bool open(ISerialDevice *device) = 0;

    /// Stops polling and detaches the device.
    ///
    /// Blocks the owner thread until the worker has stopped: at most the reply wait in
    /// progress, normally well under a second, at most about 8 s with an instrument that never
    /// answers. The device's port is closed (its `closed()` is forwarded as the plug-in's
    /// `closed()`). Commands still queued stay queued and go out after the next open(); those
    /// still queued when the instance is destroyed are reported by `commandNotDelivered`.
    /// A USB virtual COM port that goes away closes the instance in the same way by itself.
    ///
    /// \return false when nothing was open or when called from another thread than the owner
    ///         thread.
    virtual bool close() = 0;

    /// Whether a device is attached and reported its port open when it was attached. Call it
    /// in the owner thread.
    virtual bool isOpen() = 0;
};

/// The interface id of IDmm, for qobject_cast and the plug-in's metadata.
#define IDmm_iid "com.kv.IDmm"
Q_DECLARE_INTERFACE(IDmm, IDmm_iid)

#endif // MYDMM_IDMM_H
