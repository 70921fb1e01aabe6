#ifndef MYDMM_HOSTKIT_SETTINGS_H
#define MYDMM_HOSTKIT_SETTINGS_H

#include "CommandLanguage.h"
#include "SafetyLimits.h"
#include "SupplyProfile.h"

#include <IMyDmm.h>
#include <Protocol.h>

#include <QtCore/QByteArray>

#include <cstddef>
#include <optional>

// Every setting a host can make of the supply, one row each: the command language's word, the
// driver's line and call, the kind of its argument, the range of a supply profile that bounds
// it, the safety limit that bounds it, psuctl's option and the panel's control. The SCPI
// header is the driver's line without its argument. Every face reads these facts from here, so
// a new setting is one row.
namespace HostKit::Settings {

enum class Argument {
    Number, // volts or amps, from 0 to the top of its range
    Switch, // on or off
    Slot, // a store slot, a whole number within the supply's slots
};

// Which range of a supply profile bounds the value.
enum class Range { Voltage, Current, OvpLevel, OcpLevel, Slots };

struct Row
{
    Command::Kind kind;
    const char *word; // of the command language, "ovp-level"
    Protocol::Command command; // the line the driver writes
    Argument argument;
    const char *name; // for people, "OVP level"
    const char *unit; // "V", "A", or "" for a switch or slot
    Range range; // of a switch: none is used
    std::optional<SafetyLimits::Setting> limit; // of a number only
    // The driver's call, by the kind of the argument.
    void (IMyDmm::*setNumber)(double) = nullptr;
    void (IMyDmm::*setSwitch)(bool) = nullptr;
    void (IMyDmm::*setSlot)(uchar) = nullptr;
    const char *option; // psuctl's, without "--"
    const char *optionHelp;
    const char *optionValue; // its value's name in the help
    // The panel's entry field of a number: its object name, decimals and the widest value it
    // shows (the readouts' width); a value past the supply's range is refused on applying.
    const char *control = nullptr;
    int decimals = 0;
    double controlMax = 0;

    // "VOLTage" of "VOLTage %1".
    QByteArray scpiHeader() const;
};

using S = SafetyLimits::Setting;
using K = Command::Kind;

// In the order psuctl sends its options: a recalled setup first so that explicit settings
// override it, the levels before the output is switched, a save last so that it stores them.
inline constexpr Row rows[] = {
    {K::Recall, "recall", Protocol::Command::RecallSetup, Argument::Slot, "recall", "",
     Range::Slots, std::nullopt, nullptr, nullptr, &IMyDmm::recallSetup, "recall",
     "Recall the setup of store slot n (the supply's slots; 0-255 for an unknown model).", "n"},
    {K::Voltage, "voltage", Protocol::Command::SetVoltage, Argument::Number, "voltage", "V",
     Range::Voltage, S::Voltage, &IMyDmm::setVoltage, nullptr, nullptr, "voltage",
     "Set the output voltage (V).", "volts", "voltage", 2, 99.99},
    {K::Current, "current", Protocol::Command::SetCurrent, Argument::Number, "current", "A",
     Range::Current, S::Current, &IMyDmm::setCurrent, nullptr, nullptr, "current",
     "Set the current limit (A).", "amps", "current", 3, 9.999},
    {K::OvpLevel, "ovp-level", Protocol::Command::OvpSetting, Argument::Number, "OVP level", "V",
     Range::OvpLevel, S::OvpLevel, &IMyDmm::setOvpValue, nullptr, nullptr, "ovp-level",
     "Set the over-voltage protection level (V).", "volts", "ovpLevel", 2, 99.99},
    {K::OcpLevel, "ocp-level", Protocol::Command::OcpSetting, Argument::Number, "OCP level", "A",
     Range::OcpLevel, S::OcpLevel, &IMyDmm::setOcpValue, nullptr, nullptr, "ocp-level",
     "Set the over-current protection level (A).", "amps", "ocpLevel", 3, 9.999},
    {K::Ovp, "ovp", Protocol::Command::OvpStatus, Argument::Switch, "OVP", "", Range::Voltage,
     std::nullopt, nullptr, &IMyDmm::setOvpStatus, nullptr, "ovp",
     "Arm or disarm over-voltage protection.", "on|off"},
    {K::Ocp, "ocp", Protocol::Command::OcpStatus, Argument::Switch, "OCP", "", Range::Current,
     std::nullopt, nullptr, &IMyDmm::setOcpStatus, nullptr, "ocp",
     "Arm or disarm over-current protection.", "on|off"},
    {K::Output, "output", Protocol::Command::Output, Argument::Switch, "output", "", Range::Voltage,
     std::nullopt, nullptr, &IMyDmm::setOutput, nullptr, "output", "Switch the output on or off.",
     "on|off"},
    {K::Save, "save", Protocol::Command::SaveSetup, Argument::Slot, "save", "", Range::Slots,
     std::nullopt, nullptr, nullptr, &IMyDmm::saveSetup, "save",
     "Save the setup to store slot n (the supply's slots; 0-255 for an unknown model).", "n"},
};

namespace detail {
constexpr Protocol::Argument wireArgument(Argument argument)
{
    return argument == Argument::Number ? Protocol::Argument::Double
        : argument == Argument::Switch  ? Protocol::Argument::Bool
                                        : Protocol::Argument::Int;
}
constexpr bool rowsMatchTheWire()
{
    for (const Row &row : rows) {
        if (Protocol::info(row.command).argument != wireArgument(row.argument))
            return false;
        const bool call = row.argument == Argument::Number ? row.setNumber != nullptr
            : row.argument == Argument::Switch             ? row.setSwitch != nullptr
                                                           : row.setSlot != nullptr;
        if (!call || (row.argument == Argument::Number) != row.limit.has_value())
            return false;
    }
    return true;
}
} // namespace detail
static_assert(detail::rowsMatchTheWire(),
              "each row's argument is its line's, with the driver call and limit of that kind");

// The row of a setting; null for wait and quit.
const Row *rowOf(Command::Kind kind);
// The row of a word of the command language, in lower case; null for none.
const Row *rowOf(const QString &word);
// The top of a number's range in these ranges.
double topOf(const SupplyRanges &ranges, Range range);

} // namespace HostKit::Settings

#endif // MYDMM_HOSTKIT_SETTINGS_H
