/*
 * Keeps two optional limits and tests a value against the one that bounds its setting. check()
 * yields a message or an empty string, and allows() is built on that. The wording comes from the
 * rows of the settings table, so a setting's name and unit are found by its limit.
 */
#include "SafetyLimits.h"

#include "Settings.h"

#include <QtCore/QLocale>

#include <cmath>

namespace HostKit {

namespace {

// Zero is a valid limit and then allows nothing above 0.
bool validLimit(double value)
{
    return std::isfinite(value) && value >= 0;
}

// Shortest text that reads back as the same number: 12.0000001 must not print as 12.
QString numberText(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

bool boundsVoltage(SafetyLimits::Setting setting)
{
    return setting == SafetyLimits::Setting::Voltage || setting == SafetyLimits::Setting::OvpLevel;
}

} // namespace

bool SafetyLimits::setVoltageLimit(double volts)
{
    if (!validLimit(volts))
        return false;
    m_voltage = volts;
    return true;
}

bool SafetyLimits::setCurrentLimit(double amps)
{
    if (!validLimit(amps))
        return false;
    m_current = amps;
    return true;
}

std::optional<double> SafetyLimits::limitFor(Setting setting) const
{
    return boundsVoltage(setting) ? m_voltage : m_current;
}

QString SafetyLimits::check(Setting setting, double value) const
{
    // Must precede the limit test: with no limit set, NaN or infinity would otherwise pass.
    if (!std::isfinite(value))
        return QStringLiteral("%1 %2 is not a finite number").arg(name(setting), numberText(value));
    const std::optional<double> limit = limitFor(setting);
    if (!limit || value <= *limit)
        return QString();
    const QString quantity
        = boundsVoltage(setting) ? QStringLiteral("voltage") : QStringLiteral("current");
    // With a current limit of 3, an OCP level of 3.5 gives "OCP level 3.5 A is above the current
    // limit of 3 A".
    return QStringLiteral("%1 %2 %3 is above the %4 limit of %5 %3")
        .arg(name(setting), numberText(value), unit(setting), quantity, numberText(*limit));
}

// The names and units are the setting table's, of the row this limit bounds.
QString SafetyLimits::name(Setting setting)
{
    // Rows of switches and slots hold no limit, and an empty optional never equals a setting.
    for (const Settings::Row &row : Settings::rows) {
        if (row.limit == setting)
            return QLatin1String(row.name);
    }
    return QString();
}

QString SafetyLimits::unit(Setting setting)
{
    for (const Settings::Row &row : Settings::rows) {
        if (row.limit == setting)
            return QLatin1String(row.unit);
    }
    return QString();
}

} // namespace HostKit
