#include "ScpiParser.h"

#include <Protocol.h>
#include <Settings.h>

#include <QtCore/QHash>
#include <QtCore/QList>

#include <cmath>

namespace NetServe {

namespace {

// Says how parseUnit() reads the parameter of a setting: Number and Slot end up in
// ScpiUnit::number, Bool in ScpiUnit::on.
enum class Argument { None, Number, Slot, Bool };

struct Row
{
    QList<QByteArray> path; // mnemonics as the table spells them, "MEASure", "VOLTage"
    ScpiQuery query = ScpiQuery::None;
    ScpiSetting setting = ScpiSetting::None;
    Argument argument = Argument::None;
    HostKit::Command::Kind supply = HostKit::Command::Kind::Quit; // of ScpiSetting::Supply
};

// What each query row of the driver's table is to a client, and what the header of a setting
// answers when asked: a setting that the instrument cannot be asked for is answered from the
// reading all the same (OUTPut? from the status word).
struct ProtocolMeaning
{
    Protocol::Command command;
    ScpiQuery query;
};
constexpr ProtocolMeaning meanings[] = {
    {Protocol::Command::Identity, ScpiQuery::Identity},
    {Protocol::Command::SystemStatus, ScpiQuery::Status},
    {Protocol::Command::Voltage, ScpiQuery::SetVoltage},
    {Protocol::Command::Current, ScpiQuery::SetCurrent},
    {Protocol::Command::MeasureVoltage, ScpiQuery::MeasuredVoltage},
    {Protocol::Command::MeasureCurrent, ScpiQuery::MeasuredCurrent},
    {Protocol::Command::MeasurePower, ScpiQuery::MeasuredPower},
    {Protocol::Command::OvpValue, ScpiQuery::OvpLevel},
    {Protocol::Command::OcpValue, ScpiQuery::OcpLevel},
    {Protocol::Command::Output, ScpiQuery::Output},
    {Protocol::Command::OvpStatus, ScpiQuery::OvpArmed},
    {Protocol::Command::OvpSetting, ScpiQuery::OvpLevel},
    {Protocol::Command::OcpStatus, ScpiQuery::OcpArmed},
    {Protocol::Command::OcpSetting, ScpiQuery::OcpLevel},
    // The settings come from the host kit's table; OUTPut:TRACK, not in it, is not offered.
};

// The server's own vocabulary: the common commands and what only the server can answer.
struct OwnRow
{
    // Split at ':' as it stands, so it is written without a leading ':' and without '?'.
    const char *header;
    ScpiQuery query;
    ScpiSetting setting;
};
// A lookup needs the same number of levels on both sides, so an optional last level has to be
// listed twice, as SYSTem:ERRor and SYSTem:ERRor:NEXT are.
constexpr OwnRow ownRows[] = {
    {"SYSTem:ERRor", ScpiQuery::ErrorNext, ScpiSetting::None},
    {"SYSTem:ERRor:NEXT", ScpiQuery::ErrorNext, ScpiSetting::None},
    {"SYSTem:ERRor:COUNt", ScpiQuery::ErrorCount, ScpiSetting::None},
    {"SYSTem:VERSion", ScpiQuery::Version, ScpiSetting::None},
    {"FETCh", ScpiQuery::Fetch, ScpiSetting::None},
    {"*OPC", ScpiQuery::OperationComplete, ScpiSetting::OperationComplete},
    {"*WAI", ScpiQuery::None, ScpiSetting::Wait},
    {"*CLS", ScpiQuery::None, ScpiSetting::Clear},
    {"*RST", ScpiQuery::None, ScpiSetting::Reset},
    {"*ESR", ScpiQuery::EventStatus, ScpiSetting::None},
    {"*TST", ScpiQuery::SelfTest, ScpiSetting::None},
};

Argument argumentOf(HostKit::Settings::Argument argument)
{
    switch (argument) {
    case HostKit::Settings::Argument::Number:
        return Argument::Number;
    case HostKit::Settings::Argument::Slot:
        return Argument::Slot;
    case HostKit::Settings::Argument::Switch:
        return Argument::Bool;
    }
    return Argument::None;
}

// "VOLTage %1" and "VOLTage?" are one header.
QList<QByteArray> pathOf(QByteArray header)
{
    const int blank = header.indexOf(' ');
    if (blank >= 0)
        header.truncate(blank);
    if (header.endsWith('?'))
        header.chop(1);
    return header.split(':');
}

// Finds the row of this path or appends an empty one. The spelling is compared byte for byte,
// letter case included. The pointer leads into the vector, so it holds only until the next append;
// buildTable() uses it at once.
Row *rowFor(QVector<Row> &rows, const QList<QByteArray> &path)
{
    for (Row &row : rows) {
        if (row.path == path)
            return &row;
    }
    rows.append(Row {path, ScpiQuery::None, ScpiSetting::None, Argument::None});
    return &rows.last();
}

void fill(Row *row, ScpiQuery query, ScpiSetting setting)
{
    if (query != ScpiQuery::None)
        row->query = query;
    if (setting != ScpiSetting::None)
        row->setting = setting;
}

QVector<Row> buildTable()
{
    QVector<Row> rows;
    for (const ProtocolMeaning &m : meanings)
        fill(rowFor(rows, pathOf(Protocol::info(m.command).line)), m.query, ScpiSetting::None);
    for (const HostKit::Settings::Row &setting : HostKit::Settings::rows) {
        Row *row = rowFor(rows, pathOf(setting.scpiHeader()));
        row->setting = ScpiSetting::Supply;
        row->supply = setting.kind;
        row->argument = argumentOf(setting.argument);
    }
    for (const OwnRow &own : ownRows)
        fill(rowFor(rows, QByteArray(own.header).split(':')), own.query, own.setting);
    return rows;
}

const QVector<Row> &table()
{
    // Built once, on first use, and the language makes that initialization thread-safe. As the
    // vector is const, pointers to its rows stay valid.
    static const QVector<Row> rows = buildTable();
    return rows;
}

ScpiUnit errorUnit(int code)
{
    ScpiUnit unit;
    unit.kind = ScpiUnit::Kind::Error;
    unit.error = code;
    return unit;
}

// Plain ASCII ranges, free of any locale. '?' is not among them, so a parameter stuck to the mark,
// as in "VOLT?5", is a syntax error.
bool isHeaderChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'
        || c == ':' || c == '*';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A decimal number as SCPI writes one: sign, digits with an optional point, exponent.
bool isDecimal(const QByteArray &text)
{
    int i = 0;
    const int n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    // Counts digits on both sides of the point together: "5." and ".5" pass, a lone "." does not.
    int digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9')
        ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" fail.
        int exponent = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9')
            ++i, ++exponent;
        if (exponent == 0)
            return false;
    }
    // The whole text must be used up: "5V" stops at index 1 of 2 and is refused, so no unit suffix
    // is taken.
    return i == n;
}

// The units of a line, cut at ';' outside quoted strings.
QList<QByteArray> splitUnits(const QByteArray &line)
{
    QList<QByteArray> units;
    // The quote character that is open, or 0. The other kind of quote does not close it, and a
    // quote left open makes the rest of the line one unit.
    char quote = 0;
    int from = 0;
    for (int i = 0; i < line.size(); ++i) {
        const char c = line.at(i);
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';') {
            units.append(line.mid(from, i - from));
            from = i + 1;
        }
    }
    // The last piece is added even when empty: "A;" gives "A" and "", and an empty line gives one
    // empty piece. parse() sorts these out.
    units.append(line.mid(from));
    return units;
}

// The row a header names, its mnemonics given from the node named by path.
const Row *findRow(const QList<QByteArray> &path, const QList<QByteArray> &given)
{
    for (const Row &row : table()) {
        if (row.path.size() != path.size() + given.size())
            continue;
        bool all = true;
        for (int i = 0; i < path.size() && all; ++i)
            all = row.path.at(i) == path.at(i);
        for (int i = 0; i < given.size() && all; ++i)
            all = ScpiParser::mnemonicMatches(given.at(i), row.path.at(path.size() + i));
        if (all)
            return &row;
    }
    return nullptr;
}

// path: the node the header starts from, as SCPI's compound rules leave it after the unit
// before; moved to this header's node.
ScpiUnit parseUnit(const QByteArray &text, QList<QByteArray> *path)
{
    int end = 0;
    while (end < text.size() && !isBlank(text.at(end)))
        ++end;
    QByteArray header = text.left(end);
    const QByteArray parameter = text.mid(end).trimmed();
    const bool query = header.endsWith('?');
    if (query)
        header.chop(1);
    const bool common = header.startsWith('*');
    if (header.startsWith(':')) {
        header.remove(0, 1);
        path->clear();
    }
    if (header.isEmpty())
        return errorUnit(ScpiError::syntax);
    for (const char c : qAsConst(header)) {
        if (!isHeaderChar(c))
            return errorUnit(ScpiError::syntax);
    }
    const QList<QByteArray> given = header.split(':');
    // A common command leaves the path alone. Beyond the standard, a header not found under the
    // path is also looked up from the root, so that "OVP:STAT ON;OVP:SET 13" still works.
    const Row *found = nullptr;
    if (common) {
        found = findRow({}, given);
    } else {
        found = findRow(*path, given);
        if (!found && !path->isEmpty())
            found = findRow({}, given);
        if (found)
            *path = found->path.mid(0, found->path.size() - 1);
    }
    if (!found || (query ? found->query == ScpiQuery::None : found->setting == ScpiSetting::None))
        return errorUnit(ScpiError::undefinedHeader);

    ScpiUnit unit;
    if (query) {
        if (!parameter.isEmpty())
            return errorUnit(ScpiError::parameterNotAllowed);
        unit.kind = ScpiUnit::Kind::Query;
        unit.query = found->query;
        return unit;
    }
    unit.kind = ScpiUnit::Kind::Setting;
    unit.setting = found->setting;
    unit.supply = found->supply;
    if (found->argument == Argument::None)
        return parameter.isEmpty() ? unit : errorUnit(ScpiError::parameterNotAllowed);
    if (parameter.isEmpty())
        return errorUnit(ScpiError::missingParameter);
    if (parameter.contains(','))
        return errorUnit(ScpiError::parameterNotAllowed);
    const QByteArray upper = parameter.toUpper();
    if (found->argument == Argument::Bool && (upper == "ON" || upper == "OFF")) {
        unit.on = upper == "ON";
        return unit;
    }
    if (!isDecimal(parameter))
        return errorUnit(ScpiError::dataType);
    bool ok = false;
    const double value = parameter.toDouble(&ok);
    // "1e999" is a number, but none that any setting takes.
    if (!ok || !std::isfinite(value))
        return errorUnit(ScpiError::dataOutOfRange);
    if (found->argument == Argument::Bool) {
        // A numeric boolean is rounded: anything that rounds to 0 is off.
        unit.on = std::fabs(value) >= 0.5;
        return unit;
    }
    // A slot is a whole number; the command language checks it against the supply's slots.
    if (found->argument == Argument::Slot && (value != std::floor(value) || std::fabs(value) > 1e6))
        return errorUnit(ScpiError::dataOutOfRange);
    unit.number = value;
    return unit;
}

} // namespace

QByteArray ScpiError::text(int code)
{
    switch (code) {
    case none:
        return QByteArrayLiteral("No error");
    case syntax:
        return QByteArrayLiteral("Syntax error");
    case dataType:
        return QByteArrayLiteral("Data type error");
    case parameterNotAllowed:
        return QByteArrayLiteral("Parameter not allowed");
    case missingParameter:
        return QByteArrayLiteral("Missing parameter");
    case undefinedHeader:
        return QByteArrayLiteral("Undefined header");
    case command:
        return QByteArrayLiteral("Command error");
    case execution:
        return QByteArrayLiteral("Execution error");
    case commandProtected:
        return QByteArrayLiteral("Command protected");
    case dataOutOfRange:
        return QByteArrayLiteral("Data out of range");
    case deviceSpecific:
        return QByteArrayLiteral("Device-specific error");
    case queueOverflow:
        return QByteArrayLiteral("Queue overflow");
    case inputOverrun:
        return QByteArrayLiteral("Input buffer overrun");
    default:
        return QByteArrayLiteral("Error");
    }
}

// Takes the long form or the short form and nothing between: for "VOLTage", "volt" and "VOLTAGE"
// match but "VOLTA" does not.
bool ScpiParser::mnemonicMatches(const QByteArray &given, const QByteArray &mnemonic)
{
    const QByteArray upper = given.toUpper();
    if (upper == mnemonic.toUpper())
        return true;
    // The short form: the leading capitals (and digits) of the long one.
    int shortLength = 0;
    while (shortLength < mnemonic.size()
           && ((mnemonic.at(shortLength) >= 'A' && mnemonic.at(shortLength) <= 'Z')
               || (mnemonic.at(shortLength) >= '0' && mnemonic.at(shortLength) <= '9')
               || mnemonic.at(shortLength) == '*'))
        ++shortLength;
    // For "VOLTage" the count stops at the 'a' with 4, giving "VOLT". A mnemonic without leading
    // capitals has no short form; without the test for 0, an empty mnemonic from the client would
    // match it.
    return shortLength > 0 && upper == mnemonic.left(shortLength);
}

QVector<ScpiUnit> ScpiParser::parse(const QByteArray &line)
{
    // Clients send the same few lines again and again: a line is read once per thread. The
    // cache is bounded (settings with ever new values would grow it) and starts again when full.
    constexpr int cacheLines = 512;
    thread_local QHash<QByteArray, QVector<ScpiUnit>> cache;
    const auto hit = cache.constFind(line);
    if (hit != cache.constEnd())
        return hit.value();
    const QVector<ScpiUnit> units = parseLine(line);
    if (cache.size() >= cacheLines)
        cache.clear();
    cache.insert(line, units);
    return units;
}

QVector<ScpiUnit> ScpiParser::parseLine(const QByteArray &line)
{
    QVector<ScpiUnit> units;
    const QList<QByteArray> pieces = splitUnits(line);
    QList<QByteArray> path; // each line starts at the root
    for (int i = 0; i < pieces.size(); ++i) {
        const QByteArray piece = pieces.at(i).trimmed();
        // Blanks alone, or nothing after the last ';', hold no unit.
        if (piece.isEmpty()) {
            if (pieces.size() > 1 && i + 1 < pieces.size())
                units.append(errorUnit(ScpiError::syntax));
            continue;
        }
        units.append(parseUnit(piece, &path));
    }
    return units;
}

} // namespace NetServe
