#ifndef MYDMM_SQLITERECORDER_H
#define MYDMM_SQLITERECORDER_H

#include "Recorder.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <memory>

namespace HostKit {

// A SQLite recording through Qt's SQLite driver, in WAL mode, for long runs: the schema is
// doc/recording.md's, its version in PRAGMA user_version (schemaVersion). One transaction per
// cycle: a reading commits itself and whatever came since the last one (commands, events), so
// a process killed at any moment leaves a database that passes PRAGMA integrity_check and
// holds every cycle but the one in progress. synchronous=NORMAL: a commit reaches the system,
// which keeps it when the process dies; only the loss of power can take the last commits.
// A commit that checkpoints the journal takes milliseconds (bench/RESULTS.md): a host whose
// thread owns a serial line runs it through RecorderThread.
class SqliteRecorder : public Recorder
{
public:
    static constexpr int schemaVersion = 1;

    SqliteRecorder();
    ~SqliteRecorder() override;

    bool open(const QString &path, const RunContext &context, QString *error) override;
    bool setContext(const RunContext &context, QString *error) override;
    bool reading(const Reading &reading, int cycle, QString *error) override;
    bool command(const QDateTime &time, const QString &event, const QJsonObject &fields,
                 QString *error) override;
    bool event(const QDateTime &time, const QString &name, const QJsonObject &fields,
               QString *error) override;
    bool close(QString *error) override;
    bool isOpen() const override { return m_open; }

    // Whether Qt's SQLite driver is there to be loaded.
    static bool available();

private:
    bool fail(const QString &what, QString *error);
    // Sets the pragmas, makes the tables and prepares the statements; false with *why.
    bool create(QString *why);
    bool begin(QString *error);
    bool commit(QString *error);
    bool exec(QSqlQuery &query, QString *error);
    bool writeContext(QString *error);
    void shut();

    QString m_connection;
    QString m_path;
    RunContext m_context;
    bool m_open = false;
    bool m_inTransaction = false;
    // Prepared once: a cycle then costs binding and stepping only.
    std::unique_ptr<QSqlQuery> m_reading;
    std::unique_ptr<QSqlQuery> m_command;
    std::unique_ptr<QSqlQuery> m_event;
    std::unique_ptr<QSqlQuery> m_meta;
};

} // namespace HostKit

#endif // MYDMM_SQLITERECORDER_H
