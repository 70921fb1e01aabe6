/*
 * Writes a run into a fresh SQLite file: its context, column units, readings, commands and events,
 * each in a table of its own. open() clears the path, lets create() build the schema and prepare
 * the inserts, and commits the context. command(), event() and setContext() then add to the open
 * transaction, which reading() or close() commits. begin() and commit() share m_inTransaction, so
 * a transaction is started on demand and joined by later calls. The connection is looked up by
 * name when needed, and shut() must let go of the queries before that name is removed.
 */
#include "SqliteRecorder.h"

#include "Reading.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtSql/QSqlError>

namespace HostKit {

namespace {

const char driverName[] = "QSQLITE";

// The schema of version 1; doc/recording.md describes every table and column.
const char *const schemaStatements[] = {
    "CREATE TABLE run (key TEXT PRIMARY KEY, value)",
    "CREATE TABLE columns (name TEXT PRIMARY KEY, unit TEXT NOT NULL)",
    "CREATE TABLE readings (cycle INTEGER PRIMARY KEY, time TEXT NOT NULL, set_voltage REAL, "
    "set_current REAL, meas_voltage REAL, meas_current REAL, meas_power REAL, ovp_level REAL, "
    "ocp_level REAL, mode TEXT, output INTEGER, ovp INTEGER, ocp INTEGER)",
    "CREATE TABLE commands (id INTEGER PRIMARY KEY, time TEXT NOT NULL, fate TEXT NOT NULL, "
    "command TEXT, wire TEXT, source TEXT, line INTEGER, queued TEXT, planned TEXT, "
    "lag_ms INTEGER, late_ms INTEGER, reason TEXT)",
    "CREATE TABLE events (id INTEGER PRIMARY KEY, time TEXT NOT NULL, event TEXT NOT NULL, "
    "fields TEXT)",
};

// An unknown quantity becomes a null of type Double, which is bound as SQL NULL, so a missing
// value is not mistaken for a measured 0.
QVariant quantity(const Quantity &q)
{
    return q.isKnown() ? QVariant(q.value) : QVariant(QVariant::Double);
}

QVariant state(const std::optional<bool> &on)
{
    return on ? QVariant(int(*on)) : QVariant(QVariant::Int);
}

QVariant textOf(const QJsonValue &value)
{
    return value.isString() ? QVariant(value.toString()) : QVariant(QVariant::String);
}

// The number arrives as a double and the cast drops its fraction, so 12.9 is stored as 12. A field
// that is absent or not a number gives NULL.
QVariant integerOf(const QJsonValue &value)
{
    return value.isDouble() ? QVariant(qint64(value.toDouble())) : QVariant(QVariant::LongLong);
}

// The value column of the run table has no declared type, so each kind of value keeps its own:
// text stays text, a number is stored as a double, true becomes 1, and arrays and objects become
// compact JSON text. Null and undefined end up as NULL.
QVariant jsonValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return value.toDouble();
    case QJsonValue::Bool:
        return int(value.toBool());
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QVariant(QVariant::String);
}

} // namespace

SqliteRecorder::SqliteRecorder()
{
    // One connection per recorder: Qt keeps connections by name, process-wide.
    static QAtomicInt next;
    // Only uniqueness counts here, so the relaxed increment is enough; the first recorder gets
    // mydmm-recording-0.
    m_connection = QStringLiteral("mydmm-recording-%1").arg(next.fetchAndAddRelaxed(1));
}

SqliteRecorder::~SqliteRecorder()
{
    QString ignored;
    close(&ignored);
}

bool SqliteRecorder::available()
{
    return QSqlDatabase::isDriverAvailable(QLatin1String(driverName));
}

// Returns false in every case, so that callers can report and leave in one statement. It writes
// through error without a check, so error must not be null.
bool SqliteRecorder::fail(const QString &what, QString *error)
{
    *error = QStringLiteral("cannot write %1: %2").arg(m_path, what);
    return false;
}

bool SqliteRecorder::exec(QSqlQuery &query, QString *error)
{
    if (query.exec())
        return true;
    return fail(query.lastError().text(), error);
}

bool SqliteRecorder::open(const QString &path, const RunContext &context, QString *error)
{
    QString ignored;
    close(&ignored);
    m_path = path;
    m_context = context;
    if (!available())
        return fail(QStringLiteral("Qt's SQLite driver (QSQLITE) is not installed"), error);
    // A new recording, as the other kinds: what an earlier run left there goes, its journal
    // files with it, so that none of it is taken for this run's.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        QFile old(path + suffix);
        if (old.exists() && !old.remove())
            return fail(old.errorString(), error);
    }
    bool ok = false;
    QString why;
    {
        // The handle lives in this block only: removeDatabase() below needs the handles to the
        // connection gone, or Qt warns that it is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QLatin1String(driverName), m_connection);
        db.setDatabaseName(path);
        ok = db.open();
        if (!ok)
            why = db.lastError().text();
    }
    if (!ok) {
        QSqlDatabase::removeDatabase(m_connection);
        return fail(why, error);
    }
    if (!create(&why)) {
        shut();
        return fail(why, error);
    }
    // begin() refuses to work while this is false, so it is set once the schema stands and before
    // the first transaction.
    m_open = true;
    if (!begin(error))
        return false;
    {
        QSqlQuery column(QSqlDatabase::database(m_connection, false));
        column.prepare(QStringLiteral("INSERT INTO columns VALUES (?, ?)"));
        const QJsonObject units = RunContext::columnUnits();
        for (auto it = units.constBegin(); it != units.constEnd(); ++it) {
            column.bindValue(0, it.key());
            column.bindValue(1, it.value().toString());
            if (!exec(column, error))
                return false;
        }
    }
    // The context is there from the start, before the first reading.
    return writeContext(error) && commit(error);
}

bool SqliteRecorder::create(QString *why)
{
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    // WAL: a commit appends to the journal; a reader (the sqlite3 shell during the run) does
    // not stop the writer.
    if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !query.next()
        || query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        *why = query.lastError().text();
        if (why->isEmpty())
            *why = QStringLiteral("WAL mode refused");
        return false;
    }
    QStringList statements {QStringLiteral("PRAGMA synchronous=NORMAL"),
                            QStringLiteral("PRAGMA user_version=%1").arg(schemaVersion)};
    for (const char *statement : schemaStatements)
        statements << QLatin1String(statement);
    for (const QString &statement : qAsConst(statements)) {
        if (!query.exec(statement)) {
            *why = query.lastError().text();
            return false;
        }
    }
    // Prepared after the tables are made, because SQLite checks a statement against the schema
    // when it prepares it.
    m_reading = std::make_unique<QSqlQuery>(db);
    m_command = std::make_unique<QSqlQuery>(db);
    m_event = std::make_unique<QSqlQuery>(db);
    m_meta = std::make_unique<QSqlQuery>(db);
    if (!m_reading->prepare(
            QStringLiteral("INSERT INTO readings VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"))
        || !m_command->prepare(
            QStringLiteral("INSERT INTO commands (time, fate, command, wire, source, line, "
                           "queued, planned, lag_ms, late_ms, reason) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"))
        || !m_event->prepare(
            QStringLiteral("INSERT INTO events (time, event, fields) VALUES (?, ?, ?)"))
        || !m_meta->prepare(QStringLiteral("INSERT OR REPLACE INTO run VALUES (?, ?)"))) {
        *why = m_reading->lastError().text() + m_command->lastError().text()
            + m_event->lastError().text() + m_meta->lastError().text();
        return false;
    }
    return true;
}

// Joins a transaction that is already open, so a writer can call it first without knowing what
// came before.
bool SqliteRecorder::begin(QString *error)
{
    if (!m_open)
        return fail(QStringLiteral("the database is not open"), error);
    if (m_inTransaction)
        return true;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.transaction())
        return fail(db.lastError().text(), error);
    m_inTransaction = true;
    return true;
}

bool SqliteRecorder::commit(QString *error)
{
    if (!m_inTransaction)
        return true;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.commit()) {
        const QString why = db.lastError().text();
        // What could not be kept goes; the next call starts afresh.
        db.rollback();
        m_inTransaction = false;
        return fail(why, error);
    }
    m_inTransaction = false;
    return true;
}

// Each top-level key becomes one row. The insert replaces a row with the same key, so a second
// call updates the values; a key no longer in the context keeps its old row.
bool SqliteRecorder::writeContext(QString *error)
{
    const QJsonObject object = m_context.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // The units have their table.
        if (it.key() == QLatin1String("units"))
            continue;
        m_meta->bindValue(0, it.key());
        m_meta->bindValue(1, jsonValue(it.value()));
        if (!exec(*m_meta, error))
            return false;
    }
    return true;
}

// Not committed here: the new context lands with the next reading or on close.
bool SqliteRecorder::setContext(const RunContext &context, QString *error)
{
    m_context = context;
    return begin(error) && writeContext(error);
}

bool SqliteRecorder::reading(const Reading &r, int cycle, QString *error)
{
    if (!begin(error))
        return false;
    QSqlQuery &q = *m_reading;
    // The insert names no columns, so the bind positions must follow the table: 0 and 1 here, 2 to
    // 8 for the seven quantities, 9 for the mode and 10 to 12 for the three states. The cycle is
    // the primary key, so a repeated number makes the insert fail.
    q.bindValue(0, cycle);
    q.bindValue(1, Reading::timeText(r.time));
    int i = 2;
    for (const Quantity *value : {&r.srcVoltage, &r.srcCurrent, &r.measVoltage, &r.measCurrent,
                                  &r.measPower, &r.ovpLevel, &r.ocpLevel})
        q.bindValue(i++, quantity(*value));
    const QString mode = r.modeText();
    q.bindValue(i++, mode.isEmpty() ? QVariant(QVariant::String) : QVariant(mode));
    for (const std::optional<bool> *on : {&r.output, &r.ovpArmed, &r.ocpArmed})
        q.bindValue(i++, state(*on));
    if (!exec(q, error)) {
        // The cycle's transaction goes whole, so that no later cycle stands on half of it.
        QSqlDatabase::database(m_connection, false).rollback();
        m_inTransaction = false;
        return false;
    }
    return commit(error);
}

// A failed insert leaves the transaction open, unlike in reading(), so what was added before it
// can still be committed.
bool SqliteRecorder::command(const QDateTime &time, const QString &event, const QJsonObject &fields,
                             QString *error)
{
    if (!begin(error))
        return false;
    QSqlQuery &q = *m_command;
    static const QString prefix = QStringLiteral("command_");
    q.bindValue(0, Reading::timeText(time));
    // Turns command_sent into sent; a name without the prefix is stored as it is.
    q.bindValue(1, event.startsWith(prefix) ? event.mid(prefix.size()) : event);
    q.bindValue(2, textOf(fields.value(QStringLiteral("command"))));
    q.bindValue(3, textOf(fields.value(QStringLiteral("wire"))));
    q.bindValue(4, textOf(fields.value(QStringLiteral("source"))));
    q.bindValue(5, integerOf(fields.value(QStringLiteral("line"))));
    q.bindValue(6, textOf(fields.value(QStringLiteral("queued"))));
    q.bindValue(7, textOf(fields.value(QStringLiteral("planned"))));
    q.bindValue(8, integerOf(fields.value(QStringLiteral("lag_ms"))));
    q.bindValue(9, integerOf(fields.value(QStringLiteral("late_ms"))));
    q.bindValue(10, textOf(fields.value(QStringLiteral("reason"))));
    return exec(q, error);
}

bool SqliteRecorder::event(const QDateTime &time, const QString &name, const QJsonObject &fields,
                           QString *error)
{
    if (!begin(error))
        return false;
    QSqlQuery &q = *m_event;
    q.bindValue(0, Reading::timeText(time));
    q.bindValue(1, name);
    // Empty fields are stored as NULL rather than as the text {}.
    q.bindValue(2,
                fields.isEmpty() ? QVariant(QVariant::String)
                                 : QVariant(QString::fromUtf8(
                                     QJsonDocument(fields).toJson(QJsonDocument::Compact))));
    return exec(q, error);
}

// Also keeps the commands and events that came after the last reading, as begin() joins their
// transaction and the "ended" row goes into the same commit. shut() runs whatever fails, so the
// recorder is closed even when this returns false.
bool SqliteRecorder::close(QString *error)
{
    if (!m_open)
        return true;
    bool ok = begin(error);
    if (ok) {
        m_meta->bindValue(0, QStringLiteral("ended"));
        m_meta->bindValue(1, Reading::timeText(QDateTime::currentDateTime()));
        ok = exec(*m_meta, error) && commit(error);
    }
    shut();
    return ok;
}

// The order matters: the queries go first since they hold on to the connection, then the handle in
// its block, and only then the name. open() also comes here after a failed create(), when some
// queries may not exist; resetting an empty pointer does nothing.
void SqliteRecorder::shut()
{
    m_reading.reset();
    m_command.reset();
    m_event.reset();
    m_meta.reset();
    m_open = false;
    m_inTransaction = false;
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

} // namespace HostKit
