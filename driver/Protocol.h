#ifndef PROTOCOL_H
#define PROTOCOL_H

#include <QtCore/QString>

// The instrument's command vocabulary. Every line the driver sends is built here.
namespace Protocol {

enum class Command {
    // Queries, answered with one line.
    Identity,
    SystemStatus,
    Voltage,
    Current,
    MeasureVoltage,
    MeasureCurrent,
    MeasurePower,
    OvpValue,
    OcpValue,
    // Settings, not answered.
    SetVoltage,
    SetCurrent,
    Output,
    OutputTrack,
    SaveSetup,
    RecallSetup,
    OvpStatus,
    OvpSetting,
    OcpStatus,
    OcpSetting,
};

struct CommandInfo
{
    const char *line; // template; "%1" stands for the argument
    bool needReply;
};

const CommandInfo &info(Command command);

// The command line without line feed; numbers without locale, doubles as 'g' with six
// significant digits, booleans as "ON" or "OFF".
QString line(Command command);
QString line(Command command, double value);
QString line(Command command, int value);
QString line(Command command, bool on);

// The poll list between its two markers, in the order polled.
constexpr Command pollCommands[] = {
    Command::SystemStatus,   Command::Voltage,      Command::Current,  Command::MeasureVoltage,
    Command::MeasureCurrent, Command::MeasurePower, Command::OvpValue, Command::OcpValue,
};

// Markers framing the poll cycle; never sent.
inline QString beginMarker()
{
    return QStringLiteral("BEGIN");
}
inline QString endMarker()
{
    return QStringLiteral("END");
}

} // namespace Protocol

#endif // PROTOCOL_H
