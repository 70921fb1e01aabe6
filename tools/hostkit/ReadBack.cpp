/*
 * Follows each setting written to the instrument until a later reading shows what became of it.
 * written() takes the commands, drops older expectations of the same field and lets expect() queue
 * the new one; check() counts the queue down and reports what differs. Both keep a table of the
 * last known value per field, from which a save fills a slot and a recall takes its expectations.
 * Since waiting is counted in calls of check(), it must be called once per published reading, in
 * order with written().
 */
#include "ReadBack.h"

#include <QtCore/QLocale>

#include <algorithm>
#include <cmath>
#include <optional>

namespace HostKit {

namespace {

// One of the two member pointers is set and the other null; text() and check() tell values from
// states by testing quantity.
struct Field
{
    const char *key;
    const Quantity Reading::*quantity; // null for a state
    const std::optional<bool> Reading::*state; // null for a quantity
    double unitStep; // the last digit the instrument reads back
    const char *unit;
};

std::optional<Field> fieldOf(Command::Kind kind)
{
    switch (kind) {
    case Command::Kind::Voltage:
        return Field {"set_voltage", &Reading::srcVoltage, nullptr, 0.01, "V"};
    case Command::Kind::Current:
        return Field {"set_current", &Reading::srcCurrent, nullptr, 0.001, "A"};
    case Command::Kind::OvpLevel:
        return Field {"ovp_level", &Reading::ovpLevel, nullptr, 0.01, "V"};
    case Command::Kind::OcpLevel:
        return Field {"ocp_level", &Reading::ocpLevel, nullptr, 0.001, "A"};
    case Command::Kind::Output:
        return Field {"output", nullptr, &Reading::output, 0, ""};
    case Command::Kind::Ovp:
        return Field {"ovp", nullptr, &Reading::ovpArmed, 0, ""};
    case Command::Kind::Ocp:
        return Field {"ocp", nullptr, &Reading::ocpArmed, 0, ""};
    default:
        return std::nullopt;
    }
}

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

} // namespace

QString ReadBack::Difference::text() const
{
    const std::optional<Field> f = fieldOf(command.kind);
    // The shortest form that still gives the same number, so 99 stays "99". A quantity's held text
    // already has its unit, while a state needs its key in front: "instrument holds output off,
    // not on".
    const QString asked = f && f->quantity ? QStringLiteral("%1 %2").arg(
                              QString::number(command.value, 'g', QLocale::FloatingPointShortest),
                              QLatin1String(f->unit))
                                           : onOff(command.on);
    const QString what
        = f && f->quantity ? QString() : QLatin1String(f ? f->key : "") + QLatin1Char(' ');
    return QStringLiteral("instrument holds %1%2, not %3").arg(what, held, asked);
}

void ReadBack::written(const Command &command)
{
    // What a slot holds: the set values and the protection, not the output.
    static const Command::Kind stored[]
        = {Command::Kind::Voltage,  Command::Kind::Current, Command::Kind::OvpLevel,
           Command::Kind::OcpLevel, Command::Kind::Ovp,     Command::Kind::Ocp};
    // Save and Recall have no entry in fieldOf(), so both must be handled before the test further
    // down that ignores such commands.
    if (command.kind == Command::Kind::Save) {
        Setup saved;
        for (Command::Kind kind : stored) {
            // A field not known yet is left out of the slot, so a later recall expects nothing of
            // it.
            if (m_known.contains(kind))
                saved.insert(kind, m_known.value(kind));
        }
        m_slots.insert(command.slot, saved);
        return;
    }
    if (command.kind == Command::Kind::Recall) {
        const auto slot = m_slots.constFind(command.slot);
        for (Command::Kind kind : stored) {
            // The recall overrides whatever was written before it, so a pending expectation would
            // report a false difference. The index steps back after a removal because the next
            // entry has moved into its place.
            for (int i = 0; i < m_expected.size(); ++i) {
                if (m_expected.at(i).command.kind == kind)
                    m_expected.removeAt(i--);
            }
            m_known.remove(kind);
            if (slot != m_slots.constEnd() && slot->contains(kind))
                expect(slot->value(kind));
        }
        return;
    }
    if (!fieldOf(command.kind))
        return;
    for (int i = 0; i < m_expected.size(); ++i) {
        if (m_expected.at(i).command.kind == command.kind)
            m_expected.removeAt(i--);
    }
    expect(command);
}

void ReadBack::expect(const Command &command)
{
    m_known.insert(command.kind, command);
    // check() counts 2 down to 1 at the first reading and skips it, then reaches 0 at the second
    // and compares.
    m_expected.append({command, 2});
}

QList<ReadBack::Difference> ReadBack::check(const Reading &reading)
{
    QList<Difference> differences;
    for (int i = 0; i < m_expected.size(); ++i) {
        Expected &e = m_expected[i];
        if (--e.readingsLeft > 0)
            continue;
        // Has a value here: written() queues only kinds that fieldOf() knows.
        const Field f = *fieldOf(e.command.kind);
        if (f.quantity) {
            const Quantity &q = reading.*f.quantity;
            // Unknown is not different: the instrument did not say.
            if (q.isKnown() && std::abs(q.value - e.command.value) > f.unitStep * 1.0001)
                differences.append({e.command, QLatin1String(f.key),
                                    q.text.trimmed() + QLatin1Char(' ') + QLatin1String(f.unit)});
        } else {
            const std::optional<bool> &state = reading.*f.state;
            if (state && *state != e.command.on)
                differences.append({e.command, QLatin1String(f.key), onOff(*state)});
        }
        m_expected.removeAt(i--);
    }
    // What the instrument holds now is what a save would keep, unless a setting of that field
    // is still on its way (a field just compared holds what was read).
    for (Command::Kind kind :
         {Command::Kind::Voltage, Command::Kind::Current, Command::Kind::OvpLevel,
          Command::Kind::OcpLevel, Command::Kind::Ovp, Command::Kind::Ocp}) {
        // After 12 V is written over 5 V, the first reading may still show 5 V; taking it over
        // would make a save in between keep the wrong value.
        const bool waiting
            = std::any_of(m_expected.cbegin(), m_expected.cend(),
                          [kind](const Expected &e) { return e.command.kind == kind; });
        if (waiting)
            continue;
        const Field f = *fieldOf(kind);
        Command held;
        held.kind = kind;
        if (f.quantity && (reading.*f.quantity).isKnown()) {
            held.value = (reading.*f.quantity).value;
            m_known.insert(kind, held);
        } else if (f.state && (reading.*f.state).has_value()) {
            held.on = *(reading.*f.state);
            m_known.insert(kind, held);
        }
    }
    return differences;
}

} // namespace HostKit
