#include "Recorder.h"

#include "CsvRecorder.h"
#include "Identity.h"
#include "JsonLinesRecorder.h"
#include "Reading.h"
#include "SqliteRecorder.h"
#include "Version.h"

#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>

namespace HostKit {

namespace {

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonValue numberOrNull(const std::optional<double> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

} // namespace

void RunContext::setIdentity(const Identity &id)
{
    identity = id.text();
    maker = id.maker();
    model = id.model();
    serial = id.serial();
    firmware = id.version();
}

QJsonObject RunContext::object() const
{
    return {{QStringLiteral("software"), software},
            {QStringLiteral("software_version"), version()},
            {QStringLiteral("port"), port},
            {QStringLiteral("started"), Reading::timeText(started)},
            {QStringLiteral("identity"), textOrNull(identity)},
            {QStringLiteral("maker"), textOrNull(maker)},
            {QStringLiteral("model"), textOrNull(model)},
            {QStringLiteral("serial"), textOrNull(serial)},
            {QStringLiteral("firmware"), textOrNull(firmware)},
            {QStringLiteral("limit_voltage"), numberOrNull(voltageLimit)},
            {QStringLiteral("limit_current"), numberOrNull(currentLimit)},
            {QStringLiteral("settings"), QJsonArray::fromStringList(settings)},
            {QStringLiteral("plan"), textOrNull(plan)},
            {QStringLiteral("units"), columnUnits()}};
}

QJsonObject RunContext::columnUnits()
{
    const QString volts = QStringLiteral("V");
    const QString amps = QStringLiteral("A");
    const QString state = QStringLiteral("on or off; empty until the instrument reported it");
    return {{QStringLiteral("time"),
             QStringLiteral("ISO 8601 local time with milliseconds and the offset from UTC")},
            {QStringLiteral("set_voltage"), volts},
            {QStringLiteral("set_current"), amps},
            {QStringLiteral("meas_voltage"), volts},
            {QStringLiteral("meas_current"), amps},
            {QStringLiteral("meas_power"), QStringLiteral("W")},
            {QStringLiteral("ovp_level"), volts},
            {QStringLiteral("ocp_level"), amps},
            {QStringLiteral("mode"), QStringLiteral("CV or CC; empty until known")},
            {QStringLiteral("output"), state},
            {QStringLiteral("ovp"), state},
            {QStringLiteral("ocp"), state}};
}

Recorder::~Recorder() = default;

Recorder::Kind Recorder::kindOf(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("sqlite") || suffix == QLatin1String("sqlite3")
        || suffix == QLatin1String("db"))
        return Kind::Sqlite;
    if (suffix == QLatin1String("jsonl") || suffix == QLatin1String("ndjson"))
        return Kind::JsonLines;
    return Kind::Csv;
}

std::unique_ptr<Recorder> Recorder::make(Kind kind)
{
    switch (kind) {
    case Kind::Sqlite:
        return std::make_unique<SqliteRecorder>();
    case Kind::JsonLines:
        return std::make_unique<JsonLinesRecorder>();
    case Kind::Csv:
        break;
    }
    return std::make_unique<CsvRecorder>();
}

} // namespace HostKit
