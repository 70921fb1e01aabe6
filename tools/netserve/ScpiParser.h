#ifndef MYDMM_SCPIPARSER_H
#define MYDMM_SCPIPARSER_H

#include <CommandLanguage.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>

// The SCPI that the server takes from its clients: one program message a line, its units
// separated by ';', each a header in the long or short form and any letter case, '?' for a
// query, and at most one parameter. A line starts at the root; after ';' a header starts at the
// node of the one before ("MEAS:VOLT?;CURR?" asks for the measured current), a leading ':'
// goes back to the root, and common commands ("*OPC?") leave the node alone. The headers of
// the instrument's queries come from the driver's protocol table, those of its settings, with
// their kind of parameter, from the host kit's setting table; the server adds the common
// commands and its own queries.
namespace NetServe {

// What a query answers.
enum class ScpiQuery {
    None,
    Identity,
    Status,
    SetVoltage,
    SetCurrent,
    MeasuredVoltage,
    MeasuredCurrent,
    MeasuredPower,
    OvpLevel,
    OcpLevel,
    Output,
    OvpArmed,
    OcpArmed,
    Fetch, // the whole reading with its time and link state
    ErrorNext,
    ErrorCount,
    OperationComplete,
    EventStatus,
    SelfTest,
    Version,
};

// What a command without '?' does.
enum class ScpiSetting {
    None,
    Supply, // a setting of the supply: which one is the unit's supply kind
    OperationComplete,
    Wait,
    Clear,
    Reset,
};

// The errors the server queues, as SCPI numbers them.
namespace ScpiError {
constexpr int none = 0;
constexpr int syntax = -102;
constexpr int dataType = -104;
constexpr int parameterNotAllowed = -108;
constexpr int missingParameter = -109;
constexpr int undefinedHeader = -113;
constexpr int command = -100;
constexpr int execution = -200;
constexpr int commandProtected = -203;
constexpr int dataOutOfRange = -222;
constexpr int deviceSpecific = -300;
constexpr int queueOverflow = -350;
constexpr int inputOverrun = -363;
// SCPI's text for the number ("Undefined header").
QByteArray text(int code);
} // namespace ScpiError

struct ScpiUnit
{
    enum class Kind { Query, Setting, Error };
    Kind kind = Kind::Error;
    ScpiQuery query = ScpiQuery::None;
    ScpiSetting setting = ScpiSetting::None;
    // Of a supply setting: its row of the host kit's setting table (Settings.h).
    HostKit::Command::Kind supply = HostKit::Command::Kind::Quit;
    double number = 0; // of a numeric parameter or a slot
    bool on = false; // of a boolean parameter
    int error = ScpiError::none; // of an error unit
};

class ScpiParser
{
public:
    // A line is read whole into units, in their order; a unit that is not understood becomes
    // an error unit in its place, and the units after it still count.
    static QVector<ScpiUnit> parse(const QByteArray &line);

    // Whether the mnemonic given by a client names this one of the table ("VOLT", "voltage"
    // for "VOLTage").
    static bool mnemonicMatches(const QByteArray &given, const QByteArray &mnemonic);

private:
    static QVector<ScpiUnit> parseLine(const QByteArray &line);
};

} // namespace NetServe

#endif // MYDMM_SCPIPARSER_H
