#include "Reading.h"

#include <DmmData.h>
#include <IMyDmm.h>

namespace HostKit {

QString Reading::modeText() const
{
    switch (mode) {
    case 0:
        return QStringLiteral("CC");
    case 1:
        return QStringLiteral("CV");
    default:
        return QString();
    }
}

Reading Reading::fromRecord(const DmmData &record, IMyDmm &psu)
{
    Reading r;
    r.time = record.time();
    r.srcVoltage = {record.srcVoltage(), record.srcVoltageText()};
    r.srcCurrent = {record.srcCurrent(), record.srcCurrentText()};
    r.srcPower = {record.srcPower(), record.srcPowerText()};
    r.measVoltage = {record.measVoltage(), record.measVoltageText()};
    r.measCurrent = {record.measCurrent(), record.measCurrentText()};
    r.measPower = {record.measPower(), record.measPowerText()};
    r.ovpLevel = {record.ovpValue(), record.ovpText()};
    r.ocpLevel = {record.ocpValue(), record.ocpText()};
    r.mode = record.mode();
    r.output = psu.outputStatus();
    r.ovpArmed = psu.ovpStatus();
    r.ocpArmed = psu.ocpStatus();
    return r;
}

} // namespace HostKit
