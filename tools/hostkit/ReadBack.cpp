/*
 * Keeps a list of settings that wait to be confirmed and compares them with later readings. One
 * table maps a command's kind to the member of the reading that shows it, its resolution and its
 * unit; writing, comparing and wording a message all go through it, so a new kind needs an entry
 * there only. A kind without an entry is not tracked.
 */
#include "ReadBack.h"

#include <QtCore/QLocale>

#include <cmath>
#include <optional>

namespace HostKit {

namespace {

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
    const QString asked = f && f->quantity ? QStringLiteral("%1 %2").arg(
                              QString::number(command.value, 'g', QLocale::FloatingPointShortest),
                              QLatin1String(f->unit))
                                           : onOff(command.on);
    // A number's unit tells what it is, a bare "on" or "off" does not: hence "instrument holds
    // output off, not on", with the key in front.
    const QString what
        = f && f->quantity ? QString() : QLatin1String(f ? f->key : "") + QLatin1Char(' ');
    return QStringLiteral("instrument holds %1%2, not %3").arg(what, held, asked);
}

void ReadBack::written(const Command &command)
{
    const std::optional<Field> field = fieldOf(command.kind);
    if (!field)
        return;
    // Stepping i back after a removal keeps the entry that moved into its place from being
    // skipped.
    for (int i = 0; i < m_expected.size(); ++i) {
        if (m_expected.at(i).command.kind == command.kind)
            m_expected.removeAt(i--);
    }
    m_expected.append({command, 2});
}

QList<ReadBack::Difference> ReadBack::check(const Reading &reading)
{
    QList<Difference> differences;
    for (int i = 0; i < m_expected.size(); ++i) {
        Expected &e = m_expected[i];
        // Starts at 2: the first reading brings it to 1 and is passed over, the second to 0 and is
        // compared.
        if (--e.readingsLeft > 0)
            continue;
        // Has a value here, since written() keeps only kinds that have a field.
        const Field f = *fieldOf(e.command.kind);
        if (f.quantity) {
            // The factor 1.0001 absorbs floating-point rounding, so that 12.35 read for 12.34
            // asked still counts as one step.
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
        // Dropped even if the reading did not know the value.
        m_expected.removeAt(i--);
    }
    return differences;
}

} // namespace HostKit
