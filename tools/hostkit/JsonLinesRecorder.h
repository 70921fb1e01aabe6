#ifndef MYDMM_JSONLINESRECORDER_H
#define MYDMM_JSONLINESRECORDER_H

#include "CsvWriter.h"
#include "Recorder.h"

namespace HostKit {

// A JSON Lines recording, in the shape of psuctl --format json (doc/psuctl-jsonl.schema.json):
// the first object is the event "run" with the schema and the run's context
// (RunContext::object()); a later "run" object replaces the context (the identity arrived);
// then readings with their cycle, commands' fates and events in the order they happened, and
// a last "run" object with "ended". Lines reach the file whole, as CsvWriter writes rows.
class JsonLinesRecorder : public Recorder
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
    bool isOpen() const override { return m_file.isOpen(); }

    // The "run" object of a context; with the schema on the first one.
    static QJsonObject runObject(const RunContext &context, const QDateTime &time, bool first);

private:
    RunContext m_context;
    CsvWriter m_file;
};

} // namespace HostKit

#endif // MYDMM_JSONLINESRECORDER_H
