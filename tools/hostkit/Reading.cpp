#include "Reading.h"

#include "StatusTracker.h"

#include <DmmData.h>

namespace HostKit {

QString Reading::modeText() const
{
    if (!modeKnown())
        return QString();
    switch (psuMode(uchar(mode))) {
    case PsuMode::ConstantCurrent:
        return QStringLiteral("CC");
    case PsuMode::ConstantVoltage:
        return QStringLiteral("CV");
    }
    return QString();
}

QString Reading::shownState(const std::optional<bool> &state)
{
    if (!state)
        return QStringLiteral("--");
    return *state ? QStringLiteral("on") : QStringLiteral("off");
}

Reading Reading::fromRecord(const DmmData &record, const StatusTracker &status)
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
    // The record carries a mode whether or not a status word was ever read: before that it is
    // the driver's initial 0, which would read as constant current.
    if (status.mode())
        r.mode = record.mode();
    r.output = status.output();
    r.ovpArmed = status.ovpArmed();
    r.ocpArmed = status.ocpArmed();
    return r;
}

} // namespace HostKit
