#include "CsvWriter.h"

#include "NumberText.h"
#include "Reading.h"

#include <QtCore/QDateTime>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace HostKit {

bool CsvWriter::open(const QString &path, QString *error)
{
    return open(path, header().toUtf8() + '\n', error);
}

bool CsvWriter::open(const QString &path, const QByteArray &first, QString *error)
{
    close();
    m_file.setFileName(path);
    // Unbuffered: every row goes to the system in one write, none waits in a buffer for the
    // end of the process.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, m_file.errorString());
        return false;
    }
    m_complete = 0;
    if (!writeLine(first, error)) {
        m_file.close();
        return false;
    }
    return true;
}

bool CsvWriter::write(const Reading &reading, QString *error)
{
    if (!m_file.isOpen()) {
        *error = QStringLiteral("cannot write %1: the file is not open").arg(m_file.fileName());
        return false;
    }
    return writeLine(line(reading), error);
}

void CsvWriter::close()
{
    if (m_file.isOpen())
        m_file.close();
}

bool CsvWriter::writeLine(const QByteArray &bytes, QString *error)
{
    qint64 done = 0;
    // A short write is followed by another for the rest, which either gets it there or fails
    // with the reason.
    while (done < bytes.size()) {
        const qint64 written = m_file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0)
            break;
        done += written;
    }
    if (done == bytes.size()) {
        m_complete += done;
        return true;
    }
    *error = QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString());
    // Cut off what part of the line got there, and write the next one where it began.
    m_file.resize(m_complete);
    m_file.seek(m_complete);
    m_file.unsetError();
    return false;
}

QString CsvWriter::header()
{
    return QStringLiteral("time,set_voltage,set_current,meas_voltage,meas_current,meas_power,"
                          "ovp_level,ocp_level,mode,output,ovp,ocp");
}

QString CsvWriter::row(const Reading &r)
{
    QByteArray bytes = line(r);
    bytes.chop(1);
    return QString::fromUtf8(bytes);
}

QByteArray CsvWriter::line(const Reading &r)
{
    // Every cell is ASCII, times and numbers made by hand: no text of its own per cell.
    QByteArray line;
    line.reserve(96);
    line += Reading::timeText(r.time).toLatin1();
    for (const Quantity *quantity : {&r.srcVoltage, &r.srcCurrent, &r.measVoltage, &r.measCurrent,
                                     &r.measPower, &r.ovpLevel, &r.ocpLevel}) {
        line += ',';
        appendNumberText(line, *quantity);
    }
    line += ',';
    line += r.modeText().toLatin1();
    for (const std::optional<bool> *state : {&r.output, &r.ovpArmed, &r.ocpArmed}) {
        line += ',';
        if (*state)
            line += **state ? "on" : "off";
    }
    line += '\n';
    return line;
}

QString CsvWriter::numberText(const Quantity &quantity)
{
    QByteArray text;
    appendNumberText(text, quantity);
    return QString::fromLatin1(text);
}

void CsvWriter::appendNumberText(QByteArray &into, const Quantity &quantity)
{
    if (!quantity.isKnown())
        return;
    // A whole number below 2^53 is its own shortest text; the integer's is made much faster.
    const double value = quantity.value;
    if (value == std::trunc(value) && std::abs(value) < 9007199254740992.0) {
        char text[24];
        const std::to_chars_result done = std::to_chars(text, text + sizeof text, qint64(value));
        into.append(text, int(done.ptr - text));
        return;
    }
    NumberText::appendShortest(into, value, NumberText::Form::Fixed);
}

} // namespace HostKit
