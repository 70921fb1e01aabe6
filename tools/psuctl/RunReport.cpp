/*
 * Turns what a run tells into bytes for standard output and lines for standard error. A
 * ReportFormat made for the chosen format words the header, context, readings and events, and an
 * empty result means there is nothing to print. RunReport sends those bytes through write(), which
 * tells a queued line from a dropped or failed one; fail() remembers a failure in m_failed, and
 * from then on nothing more is written. command() words a command's fate and goes through tell(),
 * which also feeds onEvent, so the recordings get events that the table and CSV leave out.
 */
#include "RunReport.h"

#include "Console.h"

#include <CsvWriter.h>
#include <JsonLines.h>
#include <JsonLinesRecorder.h>
#include <Reading.h>
#include <Recorder.h>

#include <QtCore/QDateTime>

#include <cerrno>
#include <cstring>
#include <utility>

using HostKit::CommandQueue;
using HostKit::CsvWriter;
using HostKit::JsonLines;
using HostKit::Reading;

namespace {

class TableFormat : public ReportFormat
{
public:
    QByteArray reading(const Reading &r, int,
                       const std::optional<JsonLines::CycleLink> &) const override
    {
        // A quantity that the instrument did not give in this cycle, and a state it has not
        // reported yet, show as "--".
        const QString mode = r.modeText();
        QString text;
        text.reserve(160);
        text += Reading::timeText(r.time);
        text += QLatin1String("  set ");
        text += r.srcVoltage.shownText();
        text += QLatin1String(" V ");
        text += r.srcCurrent.shownText();
        text += QLatin1String(" A  meas ");
        text += r.measVoltage.shownText();
        text += QLatin1String(" V ");
        text += r.measCurrent.shownText();
        text += QLatin1String(" A ");
        text += r.measPower.shownText();
        text += QLatin1String(" W  ovp ");
        text += r.ovpLevel.shownText();
        text += QLatin1String(" V  ocp ");
        text += r.ocpLevel.shownText();
        text += QLatin1String(" A  ");
        text += mode.isEmpty() ? QStringLiteral("--") : mode;
        text += QLatin1String("  output ");
        text += Reading::shownState(r.output);
        text += QLatin1String("  ovp ");
        text += Reading::shownState(r.ovpArmed);
        text += QLatin1String("  ocp ");
        text += Reading::shownState(r.ocpArmed);
        text += QLatin1Char('\n');
        return localText(text);
    }

private:
    // The text in the locale's encoding; ASCII, as a reading's texts are, is the same in all
    // of them, and converting it takes no codec.
    static QByteArray localText(const QString &text)
    {
        for (const QChar c : text) {
            if (c.unicode() >= 0x80)
                return text.toLocal8Bit();
        }
        return text.toLatin1();
    }
};

class JsonFormat : public ReportFormat
{
public:
    QByteArray reading(const Reading &r, int cycle,
                       const std::optional<JsonLines::CycleLink> &link) const override
    {
        // The queries of this cycle ("link"); null from a driver that does not count them.
        if (!m_first)
            return JsonLines::readingLine(r, cycle, link);
        // Reached only while no context or event has been worded yet: the object is built here
        // instead of by readingLine() so that line() can add the schema to it.
        QJsonObject object = JsonLines::reading(r);
        object.insert(QStringLiteral("cycle"), cycle);
        object.insert(QStringLiteral("link"), link ? QJsonValue(link->object()) : QJsonValue());
        return line(object);
    }
    QByteArray context(const HostKit::RunContext &context) const override
    {
        // The first object names the schema and the run's context.
        m_first = false;
        return JsonLines::line(
            HostKit::JsonLinesRecorder::runObject(context, QDateTime::currentDateTime(), true));
    }
    QByteArray event(const QString &name, const QJsonObject &fields) const override
    {
        QJsonObject object = JsonLines::event(name, QDateTime::currentDateTime());
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            object.insert(it.key(), it.value());
        return line(object);
    }

private:
    // The first object names the schema (doc/psuctl-jsonl.schema.json) and its version.
    QByteArray line(QJsonObject &object) const
    {
        if (std::exchange(m_first, false))
            object.insert(QStringLiteral("schema"), QLatin1String(JsonLines::schema));
        return JsonLines::line(object);
    }
    // Mutable because the const methods that word the objects must clear it once the first one is
    // made.
    mutable bool m_first = true;
};

class CsvFormat : public ReportFormat
{
public:
    QByteArray header() const override { return CsvWriter::header().toUtf8() + '\n'; }
    QByteArray reading(const Reading &r, int,
                       const std::optional<JsonLines::CycleLink> &) const override
    {
        return CsvWriter::line(r);
    }
};

} // namespace

ReportFormat::~ReportFormat() = default;

// Formats without events inherit this: write() takes the empty bytes as nothing to do, so tell()
// needs no special case for the table or CSV.
QByteArray ReportFormat::event(const QString &, const QJsonObject &) const
{
    return QByteArray();
}

std::unique_ptr<ReportFormat> ReportFormat::make(Options::Format format)
{
    switch (format) {
    case Options::Format::Json:
        return std::make_unique<JsonFormat>();
    case Options::Format::Csv:
        return std::make_unique<CsvFormat>();
    case Options::Format::Table:
        break;
    }
    return std::make_unique<TableFormat>();
}

RunReport::RunReport(Options::Format format) : m_format(ReportFormat::make(format))
{
    Console::onOutputFailed([this](int code) { fail(code); });
}

RunReport::~RunReport()
{
    // The callback set in the constructor holds this object, so it is taken back here; otherwise a
    // later failure of standard output would call into a destroyed report.
    Console::onOutputFailed(nullptr);
}

void RunReport::error(const QString &text)
{
    Console::error(text);
}

void RunReport::fail(int code)
{
    if (m_failed)
        return;
    // Set before the callback runs, so that an event told from inside onOutputFailed finds write()
    // closed and does not come back here.
    m_failed = true;
    if (onOutputFailed)
        onOutputFailed(QStringLiteral("cannot write standard output: %1")
                           .arg(QString::fromLocal8Bit(std::strerror(code))));
}

bool RunReport::write(const QByteArray &line)
{
    if (m_failed)
        return false;
    if (line.isEmpty())
        return true;
    switch (Console::out(line)) {
    case HostKit::OutputWriter::Result::Queued:
        return true;
    case HostKit::OutputWriter::Result::Dropped:
        // The run goes on without this line: polling, the switch-off and the signals must not
        // wait for a reader. Told once; the summary counts them.
        if (!std::exchange(m_stallTold, true))
            error(QStringLiteral("standard output is not being read: its lines are dropped "
                                 "while the reader lags (counted in the summary)"));
        // Counts as success, so reading() numbers a dropped line too: if the line of cycle 7 is
        // dropped and the next is queued, the reader sees cycle 8 after cycle 6.
        return true;
    case HostKit::OutputWriter::Result::Failed:
        break;
    }
    // EIO is used when Console has no error number, so that the message names an error and not
    // strerror's text for 0.
    fail(Console::outError() != 0 ? Console::outError() : EIO);
    return false;
}

bool RunReport::begin()
{
    return write(m_format->header());
}

void RunReport::context(const HostKit::RunContext &context)
{
    write(m_format->context(context));
}

bool RunReport::reading(const Reading &reading, const std::optional<JsonLines::CycleLink> &link)
{
    // The number is worked out before the reading is counted: with m_published at 0 the first
    // reading is cycle 1, and a failed write leaves the count as it was.
    if (!write(m_format->reading(reading, m_published + 1, link)))
        return false;
    ++m_published;
    return true;
}

void RunReport::tell(const QString &event, const QJsonObject &fields, const QString &human)
{
    if (!human.isEmpty())
        error(human);
    // The recordings get the event before standard output is tried, and still get it after
    // standard output has failed. The answer of write() below is not needed, since fail() has
    // already told onOutputFailed.
    if (onEvent)
        onEvent(event, fields);
    write(m_format->event(event, fields));
}

void RunReport::command(const CommandQueue::Entry &entry, CommandQueue::Fate fate,
                        const QString &reason, qint64 lagMs)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QJsonObject fields = HostKit::Recorder::fateFields(entry, fate, reason, lagMs, now);
    QString human;
    switch (fate) {
    case CommandQueue::Fate::Written:
        if (entry.planned.isValid()) {
            human = QStringLiteral("plan line %1 written: %2, %3 ms after its planned time")
                        .arg(entry.origin.line)
                        .arg(entry.wire)
                        .arg(entry.planned.msecsTo(now));
        } else if (entry.origin.line > 0) {
            // Only commands of a script are told to people; those of the command line and of
            // --command-every would flood the log.
            human = QStringLiteral("commands line %1 written: %2")
                        .arg(entry.origin.line)
                        .arg(entry.wire);
        }
        break;
    case CommandQueue::Fate::NotDelivered:
        human = QStringLiteral("command not delivered: %1 (%2)").arg(entry.wire, reason);
        break;
    case CommandQueue::Fate::NotRun:
        // Counted in the summary; one line each could be thousands.
        break;
    }
    // The event is told for every fate; an empty human only keeps it off standard error.
    tell(HostKit::Recorder::fateEvent(fate), fields, human);
}
