/*
 * Keeps the record of one run as JSON Lines in a file: a run object on opening, then readings,
 * events and further run objects as the context changes, and a last run object with the end time
 * on closing. The context given last is kept in m_context, because close() writes it once more.
 * Each write returns the file's success and passes the error text through.
 */
#include "JsonLinesRecorder.h"

#include "JsonLines.h"
#include "Reading.h"

namespace HostKit {

QJsonObject JsonLinesRecorder::runObject(const RunContext &context, const QDateTime &time,
                                         bool first)
{
    QJsonObject object = context.object();
    const QJsonObject head = JsonLines::event(QStringLiteral("run"), time);
    // Inserted after the context's own fields, so "event" and "time" win over context keys of the
    // same name.
    for (auto it = head.constBegin(); it != head.constEnd(); ++it)
        object.insert(it.key(), it.value());
    if (first)
        object.insert(QStringLiteral("schema"), QLatin1String(JsonLines::schema));
    return object;
}

bool JsonLinesRecorder::open(const QString &path, const RunContext &context, QString *error)
{
    // Kept before writing, so close() repeats this context even if the write fails.
    m_context = context;
    const QDateTime time
        = context.started.isValid() ? context.started : QDateTime::currentDateTime();
    return m_file.open(path, JsonLines::line(runObject(context, time, true)), error);
}

bool JsonLinesRecorder::setContext(const RunContext &context, QString *error)
{
    m_context = context;
    return m_file.writeLine(
        JsonLines::line(runObject(context, QDateTime::currentDateTime(), false)), error);
}

bool JsonLinesRecorder::reading(const Reading &reading, int cycle, QString *error)
{
    // No link counts reach this method, so "link" is null in every recorded reading.
    return m_file.writeLine(JsonLines::readingLine(reading, cycle, std::nullopt), error);
}

bool JsonLinesRecorder::command(const QDateTime &time, const QString &event,
                                const QJsonObject &fields, QString *error)
{
    // The parameter named event hides the method, hence the explicit this.
    return this->event(time, event, fields, error);
}

bool JsonLinesRecorder::event(const QDateTime &time, const QString &name, const QJsonObject &fields,
                              QString *error)
{
    QJsonObject object = JsonLines::event(name, time);
    // Here the caller's fields go in last and would replace "event" or "time", the reverse of
    // runObject().
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        object.insert(it.key(), it.value());
    return m_file.writeLine(JsonLines::line(object), error);
}

bool JsonLinesRecorder::close(QString *error)
{
    // Closing a file that is not open, as on a second call, counts as success and writes nothing.
    if (!m_file.isOpen())
        return true;
    const QDateTime now = QDateTime::currentDateTime();
    QJsonObject last = runObject(m_context, now, false);
    last.insert(QStringLiteral("ended"), Reading::timeText(now));
    const bool written = m_file.writeLine(JsonLines::line(last), error);
    // The file is closed even when the last line could not be written; the result tells of that
    // line.
    m_file.close();
    return written;
}

} // namespace HostKit
