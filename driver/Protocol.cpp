#include "Protocol.h"

#include <QtCore/QtGlobal>

namespace Protocol {

namespace {

// Indexed by Command; keep in the order of the enumeration.
constexpr CommandInfo commandTable[] = {
    {"*IDN?", true},
    {"SYSTem:STATus?", true},
    {"VOLTage?", true},
    {"CURRent?", true},
    {"MEASure:VOLTage?", true},
    {"MEASure:CURRent?", true},
    {"MEASure:POWEr?", true},
    {"OVP:VALUE?", true},
    {"OCP:VALUE?", true},
    {"VOLTage %1", false},
    {"CURRent %1", false},
    {"OUTPut %1", false},
    {"OUTPut:TRACK %1", false},
    {"*SAV %1", false},
    {"*RCL %1", false},
    {"OVP:STATus %1", false},
    {"OVP:SETting %1", false},
    {"OCP:STATus %1", false},
    {"OCP:SETting %1", false},
};
static_assert(sizeof(commandTable) / sizeof(commandTable[0])
                  == static_cast<size_t>(Command::OcpSetting) + 1,
              "one table row per command");

QString templateOf(Command command)
{
    return QString::fromLatin1(info(command).line);
}

} // namespace

const CommandInfo &info(Command command)
{
    return commandTable[static_cast<size_t>(command)];
}

QString line(Command command)
{
    return templateOf(command);
}

QString line(Command command, double value)
{
    // Without %L the argument is formatted in the C locale, whatever the process locale is.
    return templateOf(command).arg(value, 0, 'g', -1);
}

QString line(Command command, int value)
{
    return templateOf(command).arg(value, 0, 10);
}

QString line(Command command, bool on)
{
    return templateOf(command).arg(on ? QStringLiteral("ON") : QStringLiteral("OFF"));
}

} // namespace Protocol
