#ifndef MYDMM_IMYDMM_H
#define MYDMM_IMYDMM_H

/// \file IMyDmm.h
/// The power-supply interface of the plug-in object: instrument commands, stored settings and
/// the last known states of the instrument.

#include <QtCore/QString>
#include <QtCore/QtPlugin>

/// Instrument commands, stored settings and last known states of the power supply.
///
/// Reached by `qobject_cast<IMyDmm *>(loader.instance())` on the plug-in's single instance.
///
/// **Commands** (setOutput() to setOcpValue()) queue one command line and return at once; they
/// may be called from any thread, and in any state: queued while closed, they go out after the
/// next IDmm::open(). The worker sends queued commands in the order they were queued, each
/// ahead of the next poll query, so a command reaches the instrument within about one poll
/// pause plus the query in progress (normally well under a second). The signals of
/// MyDmmSignals.h follow each command: `commandWritten` once it is on the wire,
/// `commandNotDelivered` when its bytes will never reach the instrument, `commandsDrained` when
/// every queued one is settled (wait for it before IDmm::close() to lose none); its effect
/// shows in the next poll cycle's `updateData` record and status signals. The instrument sends
/// no acknowledgement of its own. Values are written in the C locale, whatever the
/// process locale, with as many digits as needed ("12.5"); the instrument rounds them.
///
/// **Settings and states** (the other operations) are plain values held by the instance; call
/// them in the instance's owner thread (see IDmm).
///
/// The order of the operations is binary interface: never reorder, never add a destructor.
class IMyDmm
{
public:
    /// A flag held for the host; nothing in the driver reads it. false on a fresh instance.
    virtual bool auxFlagA() = 0;
    /// Stores the flag returned by auxFlagA(); it has no other effect.
    virtual void setAuxFlagA(bool value) = 0;
    /// Period of the instance's coarse timer in milliseconds, 1000 on a fresh instance. The
    /// timer runs while the instance is open and does not pace polling: the poll cycle paces
    /// itself (about one second per cycle).
    virtual int interval() = 0;
    /// Sets interval(). While open the timer is restarted at once with the new period; 0 or
    /// less means no timer. While closed the value takes effect at the next open.
    virtual void setInterval(int value) = 0;
    /// A number held for the host; nothing in the driver reads it. 1000 on a fresh instance.
    virtual int auxNumberA() = 0;
    /// Stores the number returned by auxNumberA(); it has no other effect.
    virtual void setAuxNumberA(int value) = 0;
    /// A flag held for the host; nothing in the driver reads it. true on a fresh instance.
    virtual bool auxFlagB() = 0;
    /// Stores the flag returned by auxFlagB(); it has no other effect.
    virtual void setAuxFlagB(bool value) = 0;

    /// Queues switching the output on or off ("OUTPut ON" / "OUTPut OFF"). The new state shows
    /// in the next status word: `updateOutput` and outputStatus().
    virtual void setOutput(bool on) = 0;
    /// Queues the output tracking mode `track` ("OUTPut:TRACK N"), an instrument-defined
    /// number; the instrument has one output, so it has no visible effect there. Nothing
    /// reports the tracking mode back.
    virtual void setOutputTrack(uchar track) = 0;
    /// Queues the current limit in amperes ("CURRent A"); it shows as DmmData::srcCurrent().
    virtual void setCurrent(double value) = 0;
    /// Queues the output voltage in volts ("VOLTage V"); it shows as DmmData::srcVoltage().
    virtual void setVoltage(double value) = 0;
    /// Queues saving the instrument's present setup in its store `slot` ("*SAV N").
    virtual void saveSetup(uchar slot) = 0;
    /// Queues recalling the setup stored in `slot` ("*RCL N"): voltage, current, protection
    /// levels and states change to the stored ones, as the next cycle shows.
    virtual void recallSetup(uchar slot) = 0;
    /// Queues arming (true) or disarming over-voltage protection ("OVP:STATus ON|OFF").
    virtual void setOvpStatus(bool on) = 0;
    /// Queues the over-voltage protection level in volts ("OVP:SETting V"); it shows as
    /// DmmData::ovpValue().
    virtual void setOvpValue(double value) = 0;
    /// Queues arming (true) or disarming over-current protection ("OCP:STATus ON|OFF").
    virtual void setOcpStatus(bool on) = 0;
    /// Queues the over-current protection level in amperes ("OCP:SETting A"); it shows as
    /// DmmData::ocpValue().
    virtual void setOcpValue(double value) = 0;

    /// Whether over-voltage protection is armed, from the last status word read (bit 2).
    /// false until the first status word; a status word that cannot be read keeps the last.
    virtual bool ovpStatus() = 0;
    /// Whether over-current protection is armed, from the last status word read (bit 3).
    /// false until the first status word; a status word that cannot be read keeps the last.
    virtual bool ocpStatus() = 0;
    /// Whether the output is on, from the last status word read (bit 1). false until the first
    /// status word; a status word that cannot be read keeps the last.
    virtual bool outputStatus() = 0;

    /// Name of the plain serial port that IDmm::open() opens with a "SerialRS232" device
    /// object, as QSerialPortInfo::portName() lists it ("ttyUSB0", not "/dev/ttyUSB0");
    /// "COM1" on a fresh instance. Not used for a "SerialRS232Vir" device object.
    virtual QString portName() = 0;
    /// Sets portName(); it takes effect at the next open.
    virtual void setPortName(const QString &name) = 0;
    /// A number held for the host; nothing in the driver reads it. 0 on a fresh instance.
    virtual int auxNumberB() = 0;
    /// Stores the number returned by auxNumberB(); it has no other effect.
    virtual void setAuxNumberB(int value) = 0;
};

/// The interface id of IMyDmm, for qobject_cast and the plug-in's metadata.
#define IMyDmm_iid "com.kv.IMyDmm"
Q_DECLARE_INTERFACE(IMyDmm, IMyDmm_iid)

#endif // MYDMM_IMYDMM_H
