#ifndef MYDMM_COMMANDCHECKS_H
#define MYDMM_COMMANDCHECKS_H

// What holds for every command the command language accepts, whether it came from a command
// line or a plan: its value in range and within the safety limits (also as written), and its
// text reading back as the same command. Shared by the fuzz targets of the readers.

#include <CommandLanguage.h>
#include <Settings.h>

#include <QtCore/QByteArray>
#include <QtCore/QChar>

#include <cmath>
#include <cstddef>
#include <cstdint>

// Both targets read their input alike: the first byte chooses the safety limits (bit 0 a voltage
// limit, bit 1 a current limit, bits 2 to 4 their value) and the supply's profile (bit 5: the
// simulated supply's, else the generic one; the others are the target's own), the rest is the
// text.
inline HostKit::SafetyLimits limitsOf(const uint8_t *data, size_t size)
{
    static const double values[] = {0, 0.5, 1.2345652, 5, 10, 12, 30, 1000};
    const uint8_t choice = size > 0 ? data[0] : 0;
    HostKit::SafetyLimits limits;
    const double value = values[(choice >> 2) & 7];
    if (choice & 1)
        limits.setVoltageLimit(value);
    if (choice & 2)
        limits.setCurrentLimit(value);
    return limits;
}

inline HostKit::SupplyProfile profileOf(const uint8_t *data, size_t size)
{
    return size > 0 && (data[0] & 0x20) ? HostKit::SupplyProfile::simulated()
                                        : HostKit::SupplyProfile::generic();
}

inline QByteArray textOf(const uint8_t *data, size_t size)
{
    return size > 1 ? QByteArray(reinterpret_cast<const char *>(data) + 1, int(size - 1))
                    : QByteArray();
}

// The property a command breaks, or nullptr.
inline const char *commandFault(const HostKit::CommandLanguage &language,
                                const HostKit::SafetyLimits &limits,
                                const HostKit::Command &command)
{
    using HostKit::Command;
    using HostKit::CommandLanguage;
    if (command.isForSupply() == command.wireText().isEmpty())
        return "wire text and supply disagree";
    const HostKit::SupplyProfile &profile = language.profile();
    if (const HostKit::Settings::Row *row = HostKit::Settings::rowOf(command.kind);
        row && !profile.isGeneric()) {
        const double top = HostKit::Settings::topOf(profile.ranges, row->range);
        if (row->argument == HostKit::Settings::Argument::Number && command.value > top)
            return "setting past the supply's range";
        if (row->argument == HostKit::Settings::Argument::Slot
            && (command.slot < profile.ranges.firstSlot || command.slot > top))
            return "slot outside the supply's slots";
    }
    switch (command.kind) {
    case Command::Kind::Voltage:
    case Command::Kind::Current:
    case Command::Kind::OvpLevel:
    case Command::Kind::OcpLevel: {
        const double v = command.value;
        if (!std::isfinite(v) || v < 0 || v > CommandLanguage::maxSetting)
            return "setting out of range";
        const double written = command.wireText().section(QLatin1Char(' '), 1).toDouble();
        if (!limits.allows(CommandLanguage::limitFor(command.kind), v)
            || !limits.allows(CommandLanguage::limitFor(command.kind), written))
            return "setting past its limit";
        break;
    }
    case Command::Kind::Wait:
        if (!std::isfinite(command.value) || command.value < 0
            || command.value > CommandLanguage::maxWaitSeconds)
            return "wait out of range";
        break;
    case Command::Kind::Save:
    case Command::Kind::Recall:
        if (command.slot < 0 || command.slot > 255)
            return "slot out of range";
        if (command.kind == Command::Kind::Recall
            && (limits.voltageLimit() || limits.currentLimit()))
            return "recall accepted under a limit";
        break;
    default:
        break;
    }
    const CommandLanguage::Line again = language.parse(command.text());
    if (!again.ok() || again.commands.size() != 1
        || again.commands.constFirst().wireText() != command.wireText()
        || again.commands.constFirst().kind != command.kind)
        return "a command's text does not read back as itself";
    return nullptr;
}

#endif // MYDMM_COMMANDCHECKS_H
