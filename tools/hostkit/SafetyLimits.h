#ifndef MYDMM_SAFETYLIMITS_H
#define MYDMM_SAFETYLIMITS_H

#include <QtCore/QString>

#include <optional>

namespace HostKit {

// Upper bounds that a host sets for what it sends to the supply, so that a typing error cannot
// put 100 V on a 5 V circuit: the supply itself takes anything up to its own maximum. The
// voltage limit bounds the set voltage and the over-voltage protection level, the current
// limit the set current and the over-current protection level: a protection level above the
// limit would let the output pass the limit before it trips. A value equal to its limit is
// allowed. Without a limit, values of that kind are not bounded here; a value that is not a
// finite number is refused in any case.
class SafetyLimits
{
public:
    enum class Setting { Voltage, Current, OvpLevel, OcpLevel };

    // False, and the limit unchanged, for a limit that is negative or not a finite number.
    bool setVoltageLimit(double volts);
    bool setCurrentLimit(double amps);
    std::optional<double> voltageLimit() const { return m_voltage; }
    std::optional<double> currentLimit() const { return m_current; }

    // The limit that bounds this setting, if one is set.
    std::optional<double> limitFor(Setting setting) const;
    // Empty when the value may be sent, else one line that says why not, such as "OVP level
    // 40 V is above the voltage limit of 12 V".
    QString check(Setting setting, double value) const;
    bool allows(Setting setting, double value) const { return check(setting, value).isEmpty(); }

    // "voltage", "current", "OVP level", "OCP level".
    static QString name(Setting setting);
    // "V" or "A".
    static QString unit(Setting setting);

private:
    std::optional<double> m_voltage;
    std::optional<double> m_current;
};

} // namespace HostKit

#endif // MYDMM_SAFETYLIMITS_H
