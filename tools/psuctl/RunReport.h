#ifndef MYDMM_RUNREPORT_H
#define MYDMM_RUNREPORT_H

#include "Options.h"

#include <CommandQueue.h>
#include <JsonLines.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace HostKit {
struct Reading;
struct RunContext;
} // namespace HostKit

// How standard output carries a run: the table for people, JSON Lines, or the CSV rows.
class ReportFormat
{
public:
    virtual ~ReportFormat();
    // What goes first: the CSV header; nothing for the others.
    virtual QByteArray header() const { return QByteArray(); }
    // The run's context: the "run" object in JSON Lines; nothing for the others.
    virtual QByteArray context(const HostKit::RunContext &) const { return QByteArray(); }
    // The line of one published reading. link: the counts of its cycle's queries, when the
    // driver gave them.
    virtual QByteArray reading(const HostKit::Reading &reading, int cycle,
                               const std::optional<HostKit::JsonLines::CycleLink> &link) const = 0;
    // The line of an event on standard output; empty for formats that carry none.
    virtual QByteArray event(const QString &name, const QJsonObject &fields) const;

    static std::unique_ptr<ReportFormat> make(Options::Format format);
};

// What a run of psuctl tells and counts: readings on standard output in the chosen format,
// events as a line for people on standard error (when they have one) and as JSON on standard
// output with --format json, and the fate of every command; the summary at the end. A line
// that cannot be written to standard output ends the report's output for good and is told
// once to onOutputFailed. A line that finds standard output's reader lagging by the whole
// buffer is dropped instead, and the run goes on.
class RunReport
{
public:
    explicit RunReport(Options::Format format);
    ~RunReport();

    std::function<void(const QString &error)> onOutputFailed;
    // Every event and command's fate as it is told, with its fields, for the recordings.
    std::function<void(const QString &event, const QJsonObject &fields)> onEvent;

    bool begin();
    // Tells the run's context, as the first object of JSON Lines; a failure to write it is
    // told to onOutputFailed, as an event's would be.
    void context(const HostKit::RunContext &context);
    bool reading(const HostKit::Reading &reading,
                 const std::optional<HostKit::JsonLines::CycleLink> &link);
    // Tells an event: the human line on standard error unless empty, the event object with
    // --format json.
    void tell(const QString &event, const QJsonObject &fields, const QString &human);
    // Tells the fate of one command.
    void command(const HostKit::CommandQueue::Entry &entry, HostKit::CommandQueue::Fate fate,
                 const QString &reason, qint64 lagMs);
    bool outputFailed() const { return m_failed; }
    int published() const { return m_published; }

    // A line of psuctl on standard error.
    static void error(const QString &text);

private:
    bool write(const QByteArray &line);
    void fail(int code);

    std::unique_ptr<ReportFormat> m_format;
    bool m_failed = false;
    bool m_stallTold = false;
    int m_published = 0;
};

#endif // MYDMM_RUNREPORT_H
