#include "CsvRecorder.h"

#include "Reading.h"

#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QSaveFile>

namespace HostKit {

namespace {

// A cell as RFC 4180 has it: quoted when it holds a comma, a quote or a line break.
void appendCell(QByteArray &into, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\n')
        && !bytes.contains('\r')) {
        into += bytes;
        return;
    }
    into += '"';
    for (const char c : bytes) {
        if (c == '"')
            into += '"';
        into += c;
    }
    into += '"';
}

} // namespace

QByteArray CsvRecorder::eventsHeader()
{
    return QByteArrayLiteral("time,event,command,wire,source,line,reason,lag_ms,fields\n");
}

QByteArray CsvRecorder::eventRow(const QDateTime &time, const QString &name,
                                 const QJsonObject &fields)
{
    QJsonObject rest = fields;
    QByteArray row;
    appendCell(row, Reading::timeText(time));
    row += ',';
    appendCell(row, name);
    // The fields of a command's fate get columns of their own; the rest stays JSON.
    for (const char *key : {"command", "wire", "source", "line", "reason", "lag_ms"}) {
        row += ',';
        const QString k = QLatin1String(key);
        const QJsonValue value = rest.take(k);
        if (value.isString())
            appendCell(row, value.toString());
        else if (value.isDouble())
            row += QByteArray::number(qint64(value.toDouble()));
    }
    row += ',';
    if (!rest.isEmpty())
        appendCell(row, QString::fromUtf8(QJsonDocument(rest).toJson(QJsonDocument::Compact)));
    row += '\n';
    return row;
}

bool CsvRecorder::open(const QString &path, const RunContext &context, QString *error)
{
    m_path = path;
    m_context = context;
    m_ended = QDateTime();
    if (!m_rows.open(path, error))
        return false;
    if (!m_events.open(eventsPath(path), eventsHeader(), error) || !writeMeta(error)) {
        m_rows.close();
        m_events.close();
        return false;
    }
    return true;
}

bool CsvRecorder::setContext(const RunContext &context, QString *error)
{
    m_context = context;
    return writeMeta(error);
}

bool CsvRecorder::reading(const Reading &reading, int, QString *error)
{
    return m_rows.write(reading, error);
}

bool CsvRecorder::command(const QDateTime &time, const QString &event, const QJsonObject &fields,
                          QString *error)
{
    return m_events.writeLine(eventRow(time, event, fields), error);
}

bool CsvRecorder::event(const QDateTime &time, const QString &name, const QJsonObject &fields,
                        QString *error)
{
    return m_events.writeLine(eventRow(time, name, fields), error);
}

bool CsvRecorder::close(QString *error)
{
    if (!m_rows.isOpen())
        return true;
    m_ended = QDateTime::currentDateTime();
    const bool written = writeMeta(error);
    m_rows.close();
    m_events.close();
    return written;
}

bool CsvRecorder::writeMeta(QString *error)
{
    QJsonObject meta = m_context.object();
    meta.insert(QStringLiteral("data"), QFileInfo(m_path).fileName());
    meta.insert(QStringLiteral("events"), QFileInfo(eventsPath(m_path)).fileName());
    meta.insert(QStringLiteral("ended"),
                m_ended.isValid() ? QJsonValue(Reading::timeText(m_ended)) : QJsonValue());
    QSaveFile file(metaPath(m_path));
    if (!file.open(QIODevice::WriteOnly)
        || file.write(QJsonDocument(meta).toJson(QJsonDocument::Indented)) < 0 || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

} // namespace HostKit
