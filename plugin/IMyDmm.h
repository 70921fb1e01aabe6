#ifndef MYDMM_IMYDMM_H
#define MYDMM_IMYDMM_H

#include <QtCore/QString>
#include <QtCore/QtPlugin>

// Instrument commands, stored settings and last known states of the power supply.
// Command operations queue one command line and return at once; the worker sends it ahead of
// the next poll command. The order of the operations is binary interface: never reorder, never
// add a destructor.
class IMyDmm
{
public:
    virtual bool auxFlagA() = 0;
    virtual void setAuxFlagA(bool value) = 0;
    // Period of the coarse timer in milliseconds; 0 or less means no timer.
    virtual int interval() = 0;
    virtual void setInterval(int value) = 0;
    virtual int auxNumberA() = 0;
    virtual void setAuxNumberA(int value) = 0;
    virtual bool auxFlagB() = 0;
    virtual void setAuxFlagB(bool value) = 0;

    virtual void setOutput(bool on) = 0;
    virtual void setOutputTrack(uchar track) = 0;
    virtual void setCurrent(double value) = 0;
    virtual void setVoltage(double value) = 0;
    virtual void saveSetup(uchar slot) = 0;
    virtual void recallSetup(uchar slot) = 0;
    virtual void setOvpStatus(bool on) = 0;
    virtual void setOvpValue(double value) = 0;
    virtual void setOcpStatus(bool on) = 0;
    virtual void setOcpValue(double value) = 0;

    // Last states read from the instrument's status word; false until the first one.
    virtual bool ovpStatus() = 0;
    virtual bool ocpStatus() = 0;
    virtual bool outputStatus() = 0;

    // Name of the plain serial port to open, as QSerialPortInfo::portName() lists it.
    virtual QString portName() = 0;
    virtual void setPortName(const QString &name) = 0;
    virtual int auxNumberB() = 0;
    virtual void setAuxNumberB(int value) = 0;
};

#define IMyDmm_iid "com.kv.IMyDmm"
Q_DECLARE_INTERFACE(IMyDmm, IMyDmm_iid)

#endif // MYDMM_IMYDMM_H
