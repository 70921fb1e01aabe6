#include "CsvWriter.h"

#include "NumberText.h"
#include "Reading.h"

#include <QtCore/QDateTime>

#include <cmath>
#include <cstdlib>

namespace HostKit {

namespace {

// Empty while the instrument has not reported the state.
QString onOff(const std::optional<bool> &on)
{
    if (!on)
        return QString();
    return *on ? QStringLiteral("on") : QStringLiteral("off");
}

} // namespace

bool CsvWriter::open(const QString &path, QString *error)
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
    if (!writeLine(header(), error)) {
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
    return writeLine(row(reading), error);
}

void CsvWriter::close()
{
    if (m_file.isOpen())
        m_file.close();
}

bool CsvWriter::writeLine(const QString &line, QString *error)
{
    const QByteArray bytes = line.toUtf8() + '\n';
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
    QString row;
    row.reserve(96);
    row += Reading::timeText(r.time);
    for (const Quantity *quantity : {&r.srcVoltage, &r.srcCurrent, &r.measVoltage, &r.measCurrent,
                                     &r.measPower, &r.ovpLevel, &r.ocpLevel}) {
        row += QLatin1Char(',');
        row += numberText(*quantity);
    }
    for (const QString &cell :
         {r.modeText(), onOff(r.output), onOff(r.ovpArmed), onOff(r.ocpArmed)}) {
        row += QLatin1Char(',');
        row += cell;
    }
    return row;
}

QString CsvWriter::numberText(const Quantity &quantity)
{
    if (!quantity.isKnown())
        return QString();
    // A whole number below 2^53 is its own shortest text; the integer's is made much faster.
    const double value = quantity.value;
    if (value == std::trunc(value) && std::abs(value) < 9007199254740992.0)
        return QString::number(qint64(value));
    return QString::fromLatin1(NumberText::shortest(value, NumberText::Form::Fixed));
}

} // namespace HostKit
