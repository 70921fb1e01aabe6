/*
 * Holds what the recording formats share: the run's context as JSON, the event name and fields of
 * a settled command, and the choice of a format. A path goes through kindOf() to a kind and
 * through make() to a recorder, which is then opened with a RunContext. The context can be filled
 * in two steps, since the instrument's identity may arrive after the run has begun; setIdentity()
 * changes only the copy in memory, and setContext() passes it on to an open recorder.
 */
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
    // A default QJsonValue is null, so the key stays in the object and a reader can tell "not
    // known" from a text.
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonValue numberOrNull(const std::optional<double> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

} // namespace

void RunContext::setIdentity(const Identity &id)
{
    // All five are replaced together, so nothing of a previous instrument remains beside the new
    // one's data.
    identity = id.text();
    maker = id.maker();
    model = id.model();
    serial = id.serial();
    firmware = id.version();
}

QJsonObject RunContext::object() const
{
    // QJsonObject sorts its keys, so the order of this list does not show in the result.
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
    // The keys are the column names of a reading; a column added or renamed elsewhere needs the
    // same change here, as nothing ties the two together.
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

// The class's only virtual function that is not pure; being virtual, it lets the pointer from
// make() destroy the actual recorder.
Recorder::~Recorder() = default;

QString Recorder::fateEvent(CommandQueue::Fate fate)
{
    // Without a default label, compilers can warn when a new fate is not handled; the empty text
    // after the switch is for a value outside the enumeration.
    switch (fate) {
    case CommandQueue::Fate::Written:
        return QStringLiteral("command_written");
    case CommandQueue::Fate::NotDelivered:
        return QStringLiteral("command_not_delivered");
    case CommandQueue::Fate::NotRun:
        return QStringLiteral("command_not_run");
    }
    return QString();
}

QJsonObject Recorder::fateFields(const CommandQueue::Entry &entry, CommandQueue::Fate fate,
                                 const QString &reason, qint64 lagMs, const QDateTime &now)
{
    QJsonObject fields {{QStringLiteral("command"), entry.command.text()},
                        {QStringLiteral("source"), entry.origin.source},
                        {QStringLiteral("queued"), Reading::timeText(entry.acceptedAt)},
                        {QStringLiteral("wire"), entry.wire}};
    // Lines count from 1 here: with 0 or less the key is left out, not written as null.
    if (entry.origin.line > 0)
        fields.insert(QStringLiteral("line"), entry.origin.line);
    // A command that was not written has no delay to tell, so lagMs and now are not used for it.
    if (fate != CommandQueue::Fate::Written) {
        fields.insert(QStringLiteral("reason"), reason);
        return fields;
    }
    // The queue and the pacing delay every command; scripts see by how much.
    fields.insert(QStringLiteral("lag_ms"), lagMs);
    if (entry.planned.isValid()) {
        // When the plan wanted it, and how much later the driver wrote it.
        fields.insert(QStringLiteral("planned"), Reading::timeText(entry.planned));
        // Counted from the planned time to now: planned for 12:00:00.000 and settled at
        // 12:00:00.250 gives 250, and a negative number would mean it came early.
        fields.insert(QStringLiteral("late_ms"), entry.planned.msecsTo(now));
    }
    return fields;
}

Recorder::Kind Recorder::kindOf(const QString &path)
{
    // Only what follows the last dot counts, in any case: "run.old.DB" is SQLite, while
    // "run.jsonl.gz" and a name without a dot fall through to CSV.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("sqlite") || suffix == QLatin1String("sqlite3")
        || suffix == QLatin1String("db"))
        return Kind::Sqlite;
    if (suffix == QLatin1String("jsonl") || suffix == QLatin1String("ndjson"))
        return Kind::JsonLines;
    return Kind::Csv;
}

// The recorder has not been given a path yet, so open() must come before anything is recorded.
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
