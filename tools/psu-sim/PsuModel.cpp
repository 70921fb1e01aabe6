/*
 * Simulates a bench power supply that is driven by text command lines. A line is split into header
 * and argument, the header is looked up in a static table, the argument is converted to the kind
 * the entry asks for, and the entry's handler runs. Handlers that change a setpoint, a protection,
 * the load or the output state work on shared members and then recheck the protections, which may
 * switch the output off. Measurements and the status word are derived afresh from those members
 * through the operating point. A diagnostic is kept per line, so it has to be cleared before the
 * handler runs and copied out afterwards.
 */
#include "PsuModel.h"

#include <QByteArrayList>

#include <cmath>

namespace PsuSim {

namespace {

// Comparisons of a computed operating point with a protection level allow for rounding, so
// that 0.1 A through 100 ohm does not count as more than 10 V.
constexpr double protectionSlack = 1e-9;

QByteArray fixed(double value, int decimals)
{
    // Never print "-0.00" for a value that rounds to zero.
    const double half = 0.5 * std::pow(10.0, -decimals);
    // With two decimals the threshold is 0.005, so -0.004 becomes plain zero and prints as "0.00".
    if (std::fabs(value) < half)
        value = 0.0;
    return QByteArray::number(value, 'f', decimals);
}

bool parseSwitch(const QByteArray &text, bool *on)
{
    const QByteArray upper = text.toUpper();
    if (upper == "ON" || upper == "1") {
        *on = true;
        return true;
    }
    if (upper == "OFF" || upper == "0") {
        *on = false;
        return true;
    }
    // An unknown word leaves *on untouched, so the caller has to test the result before using it.
    return false;
}

} // namespace

bool Setup::operator==(const Setup &other) const
{
    // Exact comparison of doubles works for values that went through the setters: these round to a
    // fixed step, so voltages sent as 5 and 5.001 are stored as the same number.
    return voltage == other.voltage && current == other.current && ovpLevel == other.ovpLevel
        && ocpLevel == other.ocpLevel && ovpArmed == other.ovpArmed && ocpArmed == other.ocpArmed;
}

PsuModel::PsuModel() : PsuModel(Options()) { }

PsuModel::PsuModel(const Options &options)
    : m_identity(options.identity)
    , m_loadOhms(options.loadOhms)
    , m_noise(options.noise)
    , m_random(options.seed)
{
    // A slot that was never saved holds the initial setup, so an early "*RCL" loads those
    // defaults.
    m_slots.fill(m_setup);
}

// The protocol in one place: header pattern, argument and handler.
const std::vector<PsuModel::Command> &PsuModel::commands()
{
    // Built once and never changed, so the pointers that lookup() hands out stay valid. Capitals
    // in a pattern carry meaning: "VOLTage?" accepts VOLT? and VOLTAGE?, while an all-capital node
    // such as VALUE has a single form.
    static const std::vector<Command> table = {
        {"*IDN?", ArgKind::None, ReplyKind::Text, &PsuModel::queryIdentity},
        {"VOLTage?", ArgKind::None, ReplyKind::Number, &PsuModel::queryVoltage},
        {"CURRent?", ArgKind::None, ReplyKind::Number, &PsuModel::queryCurrent},
        {"MEASure:VOLTage?", ArgKind::None, ReplyKind::Number, &PsuModel::queryMeasuredVoltage},
        {"MEASure:CURRent?", ArgKind::None, ReplyKind::Number, &PsuModel::queryMeasuredCurrent},
        {"MEASure:POWEr?", ArgKind::None, ReplyKind::Number, &PsuModel::queryMeasuredPower},
        {"OVP:VALUE?", ArgKind::None, ReplyKind::Number, &PsuModel::queryOvpLevel},
        {"OCP:VALUE?", ArgKind::None, ReplyKind::Number, &PsuModel::queryOcpLevel},
        {"SYSTem:STATus?", ArgKind::None, ReplyKind::Status, &PsuModel::queryStatus},
        {"VOLTage", ArgKind::Number, ReplyKind::None, &PsuModel::setVoltage},
        {"CURRent", ArgKind::Number, ReplyKind::None, &PsuModel::setCurrent},
        {"OUTPut", ArgKind::Switch, ReplyKind::None, &PsuModel::setOutput},
        {"OUTPut:TRACK", ArgKind::Integer, ReplyKind::None, &PsuModel::setTrack},
        {"*SAV", ArgKind::Integer, ReplyKind::None, &PsuModel::save},
        {"*RCL", ArgKind::Integer, ReplyKind::None, &PsuModel::recall},
        {"OVP:STATus", ArgKind::Switch, ReplyKind::None, &PsuModel::setOvpArmed},
        {"OVP:SETting", ArgKind::Number, ReplyKind::None, &PsuModel::setOvpLevel},
        {"OCP:STATus", ArgKind::Switch, ReplyKind::None, &PsuModel::setOcpArmed},
        {"OCP:SETting", ArgKind::Number, ReplyKind::None, &PsuModel::setOcpLevel},
        // Simulator only: the load on the output, the cause of the last trip, and an unplug
        // on request for removal tests.
        {"SIM:LOAD", ArgKind::Number, ReplyKind::None, &PsuModel::setLoad},
        {"SIM:LOAD?", ArgKind::None, ReplyKind::Number, &PsuModel::queryLoad},
        {"SIM:TRIP?", ArgKind::None, ReplyKind::Text, &PsuModel::queryTrip},
        {"SIM:VANISH", ArgKind::None, ReplyKind::None, &PsuModel::requestVanish},
    };
    return table;
}

// SCPI matching: case-insensitive, each node in its short form (its upper-case letters) or
// its long form; a leading colon is allowed; "*" commands match as a whole.
bool PsuModel::headerMatches(const char *pattern, const QByteArray &header)
{
    const QByteArray wanted(pattern);
    QByteArray given = header.toUpper();
    // Tested before the colon is stripped, so ":*IDN?" does not match.
    if (wanted.startsWith('*'))
        return given == wanted.toUpper();
    if (given.startsWith(':'))
        given.remove(0, 1);

    const bool wantQuery = wanted.endsWith('?');
    // The question mark decides between entries that share a name, so "VOLT?" can never reach the
    // setter "VOLTage". It is cut off both sides below, since it would otherwise spoil the
    // comparison of the last node.
    if (given.endsWith('?') != wantQuery)
        return false;
    const QByteArrayList wantedNodes = wanted.left(wanted.size() - (wantQuery ? 1 : 0)).split(':');
    const QByteArrayList givenNodes = given.left(given.size() - (wantQuery ? 1 : 0)).split(':');
    // Equal counts also make the shared index in the loop valid for both lists.
    if (wantedNodes.size() != givenNodes.size())
        return false;
    for (int i = 0; i < wantedNodes.size(); ++i) {
        const QByteArray &node = wantedNodes.at(i);
        QByteArray shortForm;
        for (char c : node) {
            // The short form ends at the first lower-case letter: "MEASure" gives MEAS. Anything
            // in between, such as MEASU, equals neither form and is refused.
            if (c >= 'a' && c <= 'z')
                break;
            shortForm.append(c);
        }
        const QByteArray &token = givenNodes.at(i);
        if (token != node.toUpper() && token != shortForm)
            return false;
    }
    return true;
}

// The first matching entry wins, so a new pattern must not overlap an earlier one. Returns null
// for an unknown header.
const PsuModel::Command *PsuModel::lookup(const QByteArray &header)
{
    for (const Command &candidate : commands()) {
        if (headerMatches(candidate.pattern, header))
            return &candidate;
    }
    return nullptr;
}

// Tells which query a line holds without running it. The result is the table's pattern, so
// ":meas:volt?" and "MEASURE:VOLTAGE?" both give "MEASure:VOLTage?". A blank inside the trimmed
// line means an argument, which handleLine() refuses for queries, hence null here too.
const char *PsuModel::queryOf(const QByteArray &line, ReplyKind *kind)
{
    const QByteArray text = line.trimmed();
    const Command *command = text.contains(' ') || text.contains('\t') ? nullptr : lookup(text);
    const bool query = command && command->reply != ReplyKind::None;
    if (kind)
        *kind = query ? command->reply : ReplyKind::None;
    return query ? command->pattern : nullptr;
}

// Looks at the header alone: a line with a missing or malformed argument still yields its pattern,
// although handleLine() would reject it.
const char *PsuModel::commandOf(const QByteArray &line)
{
    const QByteArray text = line.trimmed();
    int split = 0;
    while (split < text.size() && text.at(split) != ' ' && text.at(split) != '\t')
        ++split;
    const Command *command = lookup(text.left(split));
    return command ? command->pattern : nullptr;
}

// Upper-cased so that callers can compare "on" and "ON" alike; empty when the line has no
// argument.
QByteArray PsuModel::argumentOf(const QByteArray &line)
{
    const QByteArray text = line.trimmed();
    int split = 0;
    while (split < text.size() && text.at(split) != ' ' && text.at(split) != '\t')
        ++split;
    return text.mid(split).trimmed().toUpper();
}

// Runs one line and returns at most one reply. A line rejected while parsing changes no setting
// and gives a diagnostic but no reply; a blank line gives neither.
QList<QByteArray> PsuModel::handleLine(const QByteArray &line, QString *diagnostic)
{
    m_diagnostic.clear();
    QList<QByteArray> replies;
    const QByteArray text = line.trimmed();
    if (!text.isEmpty()) {
        int split = 0;
        while (split < text.size() && text.at(split) != ' ' && text.at(split) != '\t')
            ++split;
        const QByteArray header = text.left(split);
        const QByteArray argText = text.mid(split).trimmed();

        const Command *command = lookup(header);

        Argument arg;
        bool ok = true;
        if (!command) {
            m_diagnostic = QStringLiteral("unknown command");
            ok = false;
        } else if (command->argument == ArgKind::None) {
            if (!argText.isEmpty()) {
                m_diagnostic = QStringLiteral("unexpected argument");
                ok = false;
            }
        } else if (argText.isEmpty()) {
            m_diagnostic = QStringLiteral("missing argument");
            ok = false;
        } else if (command->argument == ArgKind::Number) {
            arg.number = argText.toDouble(&ok);
            if (!ok || !std::isfinite(arg.number)) {
                m_diagnostic = QStringLiteral("not a number");
                ok = false;
            }
        } else if (command->argument == ArgKind::Switch) {
            if (!parseSwitch(argText, &arg.on)) {
                m_diagnostic = QStringLiteral("expected ON or OFF");
                ok = false;
            }
        } else {
            arg.integer = argText.toInt(&ok, 10);
            if (!ok)
                m_diagnostic = QStringLiteral("not an integer");
        }

        if (ok) {
            // Setters return an empty optional and so add no reply. A handler may still leave a
            // diagnostic, for example when a value was clamped but applied.
            if (const std::optional<QByteArray> reply = (this->*command->handler)(arg))
                replies.append(*reply);
        }
    }
    if (diagnostic)
        *diagnostic = m_diagnostic;
    return replies;
}

quint32 PsuModel::statusWord() const
{
    quint32 word = 0;
    if (!operatingPoint().constantCurrent)
        word |= StatusConstantVoltage;
    if (m_outputOn)
        word |= StatusOutputOn;
    if (m_setup.ovpArmed)
        word |= StatusOvpArmed;
    if (m_setup.ocpArmed)
        word |= StatusOcpArmed;
    // At most one store bit is set: slot 3 shifts the first bit by 2. The range test also keeps
    // the shift count from going negative.
    if (m_storeSlot >= 1 && m_storeSlot <= Limits::storeSlots)
        word |= StatusStoreFirst << (m_storeSlot - 1);
    return word;
}

OperatingPoint PsuModel::operatingPoint() const
{
    OperatingPoint point;
    if (!m_outputOn)
        return point;
    // Written without dividing by the load, so that a short circuit (0 ohm) is well defined.
    if (m_setup.voltage <= m_setup.current * m_loadOhms) {
        // The set voltage holds while the load draws no more than the current limit: 5 V and 1 A
        // into 10 ohm gives 5 V at 0.5 A.
        point.voltage = m_setup.voltage;
        // Zero ohm gets here only with a set voltage of zero, where the division would yield NaN.
        point.current = m_loadOhms > 0 ? m_setup.voltage / m_loadOhms : 0.0;
    } else {
        // The limit takes over: 5 V and 1 A into 2 ohm gives 2 V at 1 A, and a short circuit gives
        // 0 V at the full set current.
        point.constantCurrent = true;
        point.current = m_setup.current;
        point.voltage = m_setup.current * m_loadOhms;
    }
    return point;
}

double PsuModel::withNoise(double value)
{
    if (m_noise <= 0)
        return value;
    // The random number from 0 to 1 is stretched to -1 to 1, so a noise of 0.01 turns 10 V into
    // something between 9.9 and 10.1. A reading of zero stays zero.
    return value * (1.0 + m_noise * (2.0 * m_random.generateDouble() - 1.0));
}

double PsuModel::clamped(double value, double max, double step, const char *what)
{
    // Rounding comes before the limits and is silent; only clamping leaves a diagnostic. With a
    // step of 0.001, 1.2346 becomes 1.235.
    double result = std::round(value / step) * step;
    if (result < 0) {
        result = 0;
        m_diagnostic = QStringLiteral("%1 clamped to 0").arg(QLatin1String(what));
    } else if (result > max) {
        result = max;
        m_diagnostic = QStringLiteral("%1 clamped to %2").arg(QLatin1String(what)).arg(max);
    }
    return result;
}

// A protection that sees its level exceeded switches the output off; it stays off until the
// next "OUTPut ON", which checks again.
void PsuModel::checkProtection()
{
    if (!m_outputOn)
        return;
    const OperatingPoint point = operatingPoint();
    // Judged by the noise-free voltage at the load, not the setpoint: 12 V set with 1 A into 5 ohm
    // is only 5 V and passes a 10 V level. If both levels are exceeded, the trip counts as
    // over-voltage.
    if (m_setup.ovpArmed && point.voltage > m_setup.ovpLevel + protectionSlack) {
        m_outputOn = false;
        m_trip = Trip::OverVoltage;
    } else if (m_setup.ocpArmed && point.current > m_setup.ocpLevel + protectionSlack) {
        m_outputOn = false;
        m_trip = Trip::OverCurrent;
    }
}

std::optional<QByteArray> PsuModel::queryIdentity(const Argument &)
{
    return m_identity;
}

std::optional<QByteArray> PsuModel::queryVoltage(const Argument &)
{
    return fixed(m_setup.voltage, 2);
}

std::optional<QByteArray> PsuModel::queryCurrent(const Argument &)
{
    return fixed(m_setup.current, 3);
}

std::optional<QByteArray> PsuModel::queryMeasuredVoltage(const Argument &)
{
    return fixed(withNoise(operatingPoint().voltage), 2);
}

std::optional<QByteArray> PsuModel::queryMeasuredCurrent(const Argument &)
{
    return fixed(withNoise(operatingPoint().current), 3);
}

std::optional<QByteArray> PsuModel::queryMeasuredPower(const Argument &)
{
    const OperatingPoint point = operatingPoint();
    // Each factor draws its own noise, so the power need not equal the product of the separately
    // queried voltage and current.
    return fixed(withNoise(point.voltage) * withNoise(point.current), 2);
}

std::optional<QByteArray> PsuModel::queryOvpLevel(const Argument &)
{
    return fixed(m_setup.ovpLevel, 2);
}

std::optional<QByteArray> PsuModel::queryOcpLevel(const Argument &)
{
    return fixed(m_setup.ocpLevel, 3);
}

std::optional<QByteArray> PsuModel::queryStatus(const Argument &)
{
    // Hexadecimal with at least two digits, so 5 is sent as "05".
    return QByteArray::number(statusWord(), 16).toUpper().rightJustified(2, '0');
}

std::optional<QByteArray> PsuModel::queryLoad(const Argument &)
{
    return fixed(m_loadOhms, 3);
}

std::optional<QByteArray> PsuModel::queryTrip(const Argument &)
{
    // The cause outlives "OUTPut OFF"; only switching on clears it.
    switch (m_trip) {
    case Trip::OverVoltage:
        return QByteArrayLiteral("OVP");
    case Trip::OverCurrent:
        return QByteArrayLiteral("OCP");
    case Trip::None:
        break;
    }
    return QByteArrayLiteral("NONE");
}

std::optional<QByteArray> PsuModel::setVoltage(const Argument &arg)
{
    m_setup.voltage = clamped(arg.number, Limits::maxVoltage, 0.01, "voltage");
    checkProtection();
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::setCurrent(const Argument &arg)
{
    m_setup.current = clamped(arg.number, Limits::maxCurrent, 0.001, "current");
    // A higher limit can trip over-voltage as well: going from 1 A to 2 A into 5 ohm in current
    // limiting lifts the output from 5 V to 10 V.
    checkProtection();
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::setOutput(const Argument &arg)
{
    m_outputOn = arg.on;
    if (arg.on) {
        // Cleared before the check, which may record a new trip at once if the overload persists;
        // the other order would erase that cause.
        m_trip = Trip::None;
        checkProtection();
    }
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::setTrack(const Argument &arg)
{
    if (arg.integer < 0 || arg.integer > 255)
        m_diagnostic = QStringLiteral("tracking mode out of range");
    else
        m_track = arg.integer;
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::save(const Argument &arg)
{
    if (arg.integer < 1 || arg.integer > Limits::storeSlots) {
        m_diagnostic = QStringLiteral("store slot out of range");
        return std::nullopt;
    }
    // Copies setpoints and protection settings; output state, load and trip cause are not stored.
    m_slots[std::size_t(arg.integer - 1)] = m_setup;
    m_storeSlot = arg.integer;
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::recall(const Argument &arg)
{
    if (arg.integer < 1 || arg.integer > Limits::storeSlots) {
        m_diagnostic = QStringLiteral("store slot out of range");
        return std::nullopt;
    }
    m_setup = m_slots[std::size_t(arg.integer - 1)];
    m_storeSlot = arg.integer;
    // Recalling leaves the output on if it was on, so the new setup applies to the load
    // immediately and may trip.
    checkProtection();
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::setOvpArmed(const Argument &arg)
{
    m_setup.ovpArmed = arg.on;
    // Arming trips at once if the level is already exceeded; disarming does not bring a tripped
    // output back.
    checkProtection();
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::setOvpLevel(const Argument &arg)
{
    m_setup.ovpLevel = clamped(arg.number, Limits::maxOvpLevel, 0.01, "OVP level");
    checkProtection();
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::setOcpArmed(const Argument &arg)
{
    m_setup.ocpArmed = arg.on;
    checkProtection();
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::setOcpLevel(const Argument &arg)
{
    m_setup.ocpLevel = clamped(arg.number, Limits::maxOcpLevel, 0.001, "OCP level");
    checkProtection();
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::setLoad(const Argument &arg)
{
    // Zero is accepted and means a short circuit.
    if (arg.number < 0) {
        m_diagnostic = QStringLiteral("load must not be negative");
        return std::nullopt;
    }
    m_loadOhms = arg.number;
    // A smaller load resistance raises the current: 10 V into 10 ohm is 1 A, into 5 ohm 2 A, which
    // trips an armed 1.5 A level if the current limit allows it.
    checkProtection();
    return std::nullopt;
}

std::optional<QByteArray> PsuModel::requestVanish(const Argument &)
{
    // Only raises a flag; the model's own state and answers stay as they are.
    m_vanishRequested = true;
    return std::nullopt;
}

} // namespace PsuSim
