#ifndef MYDMM_CSVRECORDER_H
#define MYDMM_CSVRECORDER_H

#include "CsvWriter.h"
#include "Recorder.h"

namespace HostKit {

// A CSV recording: the readings in PATH with CsvWriter's columns, unchanged, so that any CSV
// reader takes the file as it is; beside it
//
//   PATH.meta.json   the run's context (RunContext::object()), with "data" and "events"
//                    naming the two CSV files and "ended" the end time once the run ended;
//                    replaced whole (written aside and renamed), so it is never half a file
//   PATH.events.csv  time,event,command,wire,source,line,reason,lag_ms,fields: every
//                    command's fate and every event, one row each as it happens, "fields" the
//                    event's other fields as a JSON object
//
// Rows reach both CSV files whole, as CsvWriter writes them.
class CsvRecorder : public Recorder
{
public:
    bool open(const QString &path, const RunContext &context, QString *error) override;
    bool setContext(const RunContext &context, QString *error) override;
    bool reading(const Reading &reading, int cycle, QString *error) override;
    bool command(const QDateTime &time, const QString &event, const QJsonObject &fields,
                 QString *error) override;
    bool event(const QDateTime &time, const QString &name, const QJsonObject &fields,
               QString *error) override;
    bool close(QString *error) override;
    bool isOpen() const override { return m_rows.isOpen(); }

    static QString metaPath(const QString &path) { return path + QStringLiteral(".meta.json"); }
    static QString eventsPath(const QString &path) { return path + QStringLiteral(".events.csv"); }
    static QByteArray eventsHeader();
    // One row of the events file, its line feed included.
    static QByteArray eventRow(const QDateTime &time, const QString &name,
                               const QJsonObject &fields);

private:
    bool writeMeta(QString *error);

    QString m_path;
    RunContext m_context;
    QDateTime m_ended;
    CsvWriter m_rows;
    CsvWriter m_events;
};

} // namespace HostKit

#endif // MYDMM_CSVRECORDER_H
