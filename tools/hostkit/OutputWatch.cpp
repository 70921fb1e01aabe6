#include "OutputWatch.h"

#include "NumberText.h"

#include <QtCore/QJsonArray>

#include <algorithm>
#include <cmath>

namespace HostKit {

namespace {

QString shortest(double value)
{
    return QString::fromLatin1(NumberText::shortest(value, NumberText::Form::General));
}

QJsonValue number(double value)
{
    return std::isnan(value) ? QJsonValue() : QJsonValue(value);
}

} // namespace

QString OutputWatch::SwitchOff::text() const
{
    QStringList parts;
    for (const Protection &p : protections) {
        QString part = p.name + QLatin1String(" armed");
        if (!std::isnan(p.level))
            part += QStringLiteral(" at %1 %2").arg(shortest(p.level), p.unit);
        if (!std::isnan(p.set))
            part += QStringLiteral(", set %1 %2").arg(shortest(p.set), p.unit);
        parts << part;
    }
    return QStringLiteral("output switched off by the supply: ") + parts.join(QLatin1String("; "));
}

QJsonObject OutputWatch::SwitchOff::fields() const
{
    QJsonArray list;
    for (const Protection &p : protections)
        list.append(QJsonObject {{QStringLiteral("name"), p.name},
                                 {QStringLiteral("level"), number(p.level)},
                                 {QStringLiteral("set"), number(p.set)}});
    return {{QStringLiteral("protections"), list}};
}

void OutputWatch::written(const Command &command)
{
    switch (command.kind) {
    case Command::Kind::Output:
        m_written = command.on;
        m_writtenAge = 0;
        break;
    case Command::Kind::Recall:
        // A setup may hold the output state (an off then is this host's doing), and it holds a
        // voltage this host has not seen.
        m_recallAge = 0;
        m_voltageAge = longAgo;
        break;
    case Command::Kind::Voltage:
        m_voltageWritten = command.value;
        m_voltageAge = 0;
        m_recallAge = longAgo;
        break;
    default:
        break;
    }
}

std::optional<OutputWatch::SwitchOff> OutputWatch::reading(const Reading &r)
{
    const auto older = [](int &age) { age = std::min(age + 1, longAgo); };
    older(m_writtenAge);
    older(m_voltageAge);
    older(m_recallAge);
    std::optional<SwitchOff> result;
    if (r.output == false && (r.ovpArmed == true || r.ocpArmed == true)) {
        // Switched off by this host, in this reading or the one before.
        const bool ours
            = (m_written == false && m_writtenAge <= shownAfter) || m_recallAge <= shownAfter;
        // It was on in the reading before, or this host switched it on and the command has had
        // the time to show.
        const bool expectedOn
            = m_lastOutput == true || (m_written == true && m_writtenAge == shownAfter);
        if (!ours && expectedOn)
            result = explain(r);
    }
    m_lastOutput = r.output;
    m_setVoltage = r.srcVoltage;
    m_measVoltage = r.measVoltage;
    m_measCurrent = r.measCurrent;
    return result;
}

OutputWatch::SwitchOff OutputWatch::explain(const Reading &r) const
{
    // Measured values from the reading before: the one that shows the output off measures
    // nothing.
    const auto reached = [](const Quantity &set, const Quantity &measured, const Quantity &level) {
        return level.isKnown()
            && ((set.isKnown() && set.value > level.value)
                || (measured.isKnown() && measured.value >= level.value));
    };
    QList<Protection> armed;
    QList<Protection> reachedOnes;
    if (r.ovpArmed == true) {
        const Protection p {QStringLiteral("OVP"), QStringLiteral("V"), r.ovpLevel.value,
                            r.srcVoltage.value};
        armed << p;
        if (reached(r.srcVoltage, m_measVoltage, r.ovpLevel))
            reachedOnes << p;
    }
    if (r.ocpArmed == true) {
        const Protection p {QStringLiteral("OCP"), QStringLiteral("A"), r.ocpLevel.value,
                            r.srcCurrent.value};
        armed << p;
        if (reached(r.srcCurrent, m_measCurrent, r.ocpLevel))
            reachedOnes << p;
    }
    return {reachedOnes.isEmpty() ? armed : reachedOnes};
}

void OutputWatch::reset()
{
    *this = OutputWatch();
}

QString OutputWatch::leftOnText(const std::optional<bool> &reported) const
{
    const bool on = m_written && pending(m_writtenAge) ? *m_written : reported.value_or(false);
    if (!on)
        return QString();
    if (pending(m_recallAge))
        return QStringLiteral("output left on (the set voltage of the recalled setup not read "
                              "back yet)");
    if (pending(m_voltageAge))
        return QStringLiteral("output left on at %1 V (as written, not read back yet)")
            .arg(shortest(m_voltageWritten));
    if (!m_setVoltage.isKnown())
        return QStringLiteral("output left on (its set voltage not reported)");
    return QStringLiteral("output left on at %1 V").arg(m_setVoltage.value, 0, 'f', 2);
}

} // namespace HostKit
