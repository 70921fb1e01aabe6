#ifndef MYDMM_PROTOCOL_H
#define MYDMM_PROTOCOL_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <cstddef>
#include <optional>

// The instrument's vocabulary in one table: every line the driver sends, what replaces "%1" in
// it, how its reply is read and which field that reply fills; the status word; the longest
// line taken. The driver builds its lines and reads its replies from here alone.
namespace Protocol {

// Every line, command and reply alike, ends with this byte.
constexpr char lineEnd = '\n';

// A received line longer than this, without its line feed, is dropped, so that a device that
// never ends its line cannot grow the receive buffer without bound.
constexpr int maxLineLength = 64 * 1024;

// The rows of the table, in its order.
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

// What replaces "%1" in the line: nothing, "ON" or "OFF", an integer in base 10, or a double
// with format 'g' and six significant digits; numbers without locale.
enum class Argument { None, Bool, Int, Double };

// What the reply is. A number fills the field of the cycle record it names.
enum class Reply {
    None, // not answered
    Identity, // comma-separated, the fourth of exactly four fields is the version
    StatusWord, // hexadecimal, see StatusWord
    SetVoltage,
    SetCurrent,
    MeasuredVoltage,
    MeasuredCurrent,
    MeasuredPower,
    OvpLevel,
    OcpLevel,
};
constexpr Reply firstNumber = Reply::SetVoltage;
constexpr int numberCount = int(Reply::OcpLevel) - int(firstNumber) + 1;
constexpr bool isNumber(Reply reply)
{
    return int(reply) >= int(firstNumber);
}

// How the text of the current command is recognised as a row when a reply comes in. Tests are
// case-sensitive; the text is taken without its line feed.
enum class Match {
    Whole, // the text is the line
    Prefix, // the text begins with the line
    // The text begins with the family before the line's ':' ("MEASure") and asks with '?'; of
    // the family's rows the first whose quantity (the part between ':' and '?') the text
    // contains anywhere, or the family's first row when it contains none.
    Measurement,
};

struct CommandInfo
{
    Command command;
    const char *line; // template; "%1" stands for the argument
    Argument argument = Argument::None;
    Reply reply = Reply::None;
    Match match = Match::Whole;

    constexpr bool needReply() const { return reply != Reply::None; }
};

inline constexpr CommandInfo commands[] = {
    {Command::Identity, "*IDN?", Argument::None, Reply::Identity, Match::Prefix},
    {Command::SystemStatus, "SYSTem:STATus?", Argument::None, Reply::StatusWord, Match::Prefix},
    {Command::Voltage, "VOLTage?", Argument::None, Reply::SetVoltage},
    {Command::Current, "CURRent?", Argument::None, Reply::SetCurrent},
    {Command::MeasureVoltage, "MEASure:VOLTage?", Argument::None, Reply::MeasuredVoltage,
     Match::Measurement},
    {Command::MeasureCurrent, "MEASure:CURRent?", Argument::None, Reply::MeasuredCurrent,
     Match::Measurement},
    {Command::MeasurePower, "MEASure:POWEr?", Argument::None, Reply::MeasuredPower,
     Match::Measurement},
    {Command::OvpValue, "OVP:VALUE?", Argument::None, Reply::OvpLevel},
    {Command::OcpValue, "OCP:VALUE?", Argument::None, Reply::OcpLevel},
    {Command::SetVoltage, "VOLTage %1", Argument::Double},
    {Command::SetCurrent, "CURRent %1", Argument::Double},
    {Command::Output, "OUTPut %1", Argument::Bool},
    {Command::OutputTrack, "OUTPut:TRACK %1", Argument::Int},
    {Command::SaveSetup, "*SAV %1", Argument::Int},
    {Command::RecallSetup, "*RCL %1", Argument::Int},
    {Command::OvpStatus, "OVP:STATus %1", Argument::Bool},
    {Command::OvpSetting, "OVP:SETting %1", Argument::Double},
    {Command::OcpStatus, "OCP:STATus %1", Argument::Bool},
    {Command::OcpSetting, "OCP:SETting %1", Argument::Double},
};

constexpr const CommandInfo &info(Command command)
{
    return commands[std::size_t(command)];
}

namespace detail {
constexpr bool rowsInOrder()
{
    for (std::size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); ++i) {
        if (commands[i].command != Command(i))
            return false;
    }
    return sizeof(commands) / sizeof(commands[0]) == std::size_t(Command::OcpSetting) + 1;
}
} // namespace detail
static_assert(detail::rowsInOrder(), "one row per command, in the order of Command");

// A command together with the kind of its argument, so that the bool, int and double forms
// cannot be mixed up: line(typed<Command::Output>, true) builds "OUTPut ON", while
// line(typed<Command::Output>, 1) or line(typed<Command::SetVoltage>, 5) does not compile.
template<Argument A>
struct TypedCommand
{
    Command id;
};
template<Command C>
inline constexpr TypedCommand<info(C).argument> typed {C};

// The command line, without line feed.
QString line(TypedCommand<Argument::None> command);
QString line(TypedCommand<Argument::Bool> command, bool on);
QString line(TypedCommand<Argument::Int> command, int value);
QString line(TypedCommand<Argument::Double> command, double value);
// A double argument as it goes on the wire: format 'g', six significant digits, C locale; so
// 1.2345651 goes out as 1.23457.
QString number(double value);
// Any other argument, of any type that would only convert, is refused.
template<Argument A, typename T>
QString line(TypedCommand<A> command, T value) = delete;

// The poll list between its two markers, in the order polled; queries without argument only.
inline constexpr TypedCommand<Argument::None> pollCommands[] = {
    typed<Command::SystemStatus>,   typed<Command::Voltage>,        typed<Command::Current>,
    typed<Command::MeasureVoltage>, typed<Command::MeasureCurrent>, typed<Command::MeasurePower>,
    typed<Command::OvpValue>,       typed<Command::OcpValue>,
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

// The row whose reply a line is, given the text of the current command without its line feed;
// null for a text outside the vocabulary, whose reply fills nothing.
const CommandInfo *answeredBy(const QString &command);

// An identity reply: this many comma-separated fields, of which this one is the version.
constexpr int identityFieldCount = 4;
constexpr int identityVersionField = 3;

// A numeric reply: the whole line, blanks around it aside, as a finite decimal number in the
// C locale: an optional sign, digits with an optional point (or a point and digits), an
// optional exponent. Anything else ("12.3.4", "0x10", "1,5", "12abc", a zero byte, bytes that
// are not ASCII, "nan", "1e999") is no value at all.
std::optional<double> readNumber(const QByteArray &line);

// The status word, a hexadecimal number; bits 9 and up are not used.
class StatusWord
{
public:
    static constexpr unsigned modeBit = 1u << 0;
    static constexpr unsigned outputBit = 1u << 1;
    static constexpr unsigned ovpBit = 1u << 2;
    static constexpr unsigned ocpBit = 1u << 3;
    // Bits 4 to 8 name the store slot 1 to 5 by their highest set bit.
    static constexpr int storeShift = 4;
    static constexpr unsigned storeMask = 0x1f;

    // The whole line, blanks around it aside, as hexadecimal digits whose value fits an int;
    // anything else (a sign, "0x", a suffix, a blank inside, a zero byte) is no word.
    static std::optional<StatusWord> read(const QByteArray &line);
    constexpr explicit StatusWord(unsigned bits) : bits(bits) { }
    constexpr unsigned value() const { return bits; }

    constexpr uchar mode() const { return uchar(bits & modeBit); }
    constexpr bool output() const { return bits & outputBit; }
    constexpr bool ovp() const { return bits & ovpBit; }
    constexpr bool ocp() const { return bits & ocpBit; }
    // The bit length of bits 4 to 8 taken as a number: 1 to 5, or 0 when none is set.
    constexpr int storeSlot() const
    {
        int length = 0;
        for (unsigned v = (bits >> storeShift) & storeMask; v; v >>= 1)
            ++length;
        return length;
    }

private:
    unsigned bits;
};

} // namespace Protocol

#endif // MYDMM_PROTOCOL_H
