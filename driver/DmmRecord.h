#ifndef MYDMM_DMMRECORD_H
#define MYDMM_DMMRECORD_H

#include "DmmData.h"

// The driver's side of a record: DmmData with its writers. Hosts see DmmData only; every
// record the driver publishes is one of these.
class DmmRecord : public DmmData
{
public:
    explicit DmmRecord(QObject *parent = nullptr);

    // The record behind a published pointer; every DmmData is a DmmRecord.
    static DmmRecord *of(DmmData *record) { return static_cast<DmmRecord *>(record); }

    void setTime(const QDateTime &time);
    void setSrcVoltage(double value);
    void setSrcCurrent(double value);
    void setSrcVoltageText(const QString &text);
    void setSrcCurrentText(const QString &text);
    void setMeasVoltage(double value);
    void setMeasCurrent(double value);
    void setMeasPower(double value);
    void setMeasVoltageText(const QString &text);
    void setMeasCurrentText(const QString &text);
    void setMeasPowerText(const QString &text);
    void setOvpValue(double value);
    void setOvpText(const QString &text);
    void setOcpValue(double value);
    void setOcpText(const QString &text);
    void setMode(uchar mode);
};

#endif // MYDMM_DMMRECORD_H
