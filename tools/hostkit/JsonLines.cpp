#include "JsonLines.h"

#include "CsvWriter.h"
#include "Reading.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>

#include <cmath>

namespace HostKit {

namespace {

QJsonValue state(const std::optional<bool> &on)
{
    return on ? QJsonValue(*on) : QJsonValue();
}

} // namespace

QJsonObject JsonLines::reading(const Reading &r)
{
    const QString mode = r.modeText();
    return {{QStringLiteral("time"), Reading::timeText(r.time)},
            {QStringLiteral("set_voltage"), number(r.srcVoltage)},
            {QStringLiteral("set_current"), number(r.srcCurrent)},
            {QStringLiteral("meas_voltage"), number(r.measVoltage)},
            {QStringLiteral("meas_current"), number(r.measCurrent)},
            {QStringLiteral("meas_power"), number(r.measPower)},
            {QStringLiteral("ovp_level"), number(r.ovpLevel)},
            {QStringLiteral("ocp_level"), number(r.ocpLevel)},
            {QStringLiteral("mode"), mode.isEmpty() ? QJsonValue() : QJsonValue(mode)},
            {QStringLiteral("output"), state(r.output)},
            {QStringLiteral("ovp"), state(r.ovpArmed)},
            {QStringLiteral("ocp"), state(r.ocpArmed)}};
}

QJsonObject JsonLines::event(const QString &name, const QDateTime &time)
{
    return {{QStringLiteral("event"), name}, {QStringLiteral("time"), Reading::timeText(time)}};
}

QJsonValue JsonLines::number(const Quantity &quantity)
{
    return quantity.isKnown() ? number(quantity.value) : QJsonValue();
}

QJsonValue JsonLines::number(double value)
{
    // Infinity has no JSON text either; QJsonDocument would write it as null without saying so.
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue();
}

QByteArray JsonLines::line(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace HostKit
