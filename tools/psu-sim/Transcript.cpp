/*
 * Builds each event as one line and writes it unbuffered to a file or standard error. Until open()
 * succeeds, both record functions do nothing. They escape the payload and hand it to write(),
 * which joins time, tag and text with blanks.
 */
#include "Transcript.h"

#include <QDateTime>

#include <cstdio>

namespace PsuSim {

bool Transcript::open(const QString &path, QString *error)
{
    const bool ok = path == QLatin1String("-")
        ? m_file.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered)
        : (m_file.setFileName(path),
           m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered));
    if (!ok && error)
        *error = QStringLiteral("cannot open transcript %1: %2").arg(path, m_file.errorString());
    return ok;
}

void Transcript::record(const char *tag, const QByteArray &data, const QByteArray &time)
{
    if (m_file.isOpen())
        write(time.isEmpty() ? now() : time, tag, escaped(data));
}

void Transcript::recordAnswer(const QByteArray &time, const QByteArray &received,
                              const QByteArray &query, const QByteArray &reply)
{
    if (!m_file.isOpen())
        return;
    QByteArray text = received;
    text += ' ';
    // Blanks are replaced after escaping, since escaped() would double the backslash of "\x20";
    // "VOLT 5" becomes "VOLT\x205".
    text += escaped(query).replace(' ', "\\x20");
    text += ' ';
    text += escaped(reply);
    write(time, "ANSWER", text);
}

QByteArray Transcript::now()
{
    return QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toLatin1();
}

void Transcript::write(const QByteArray &time, const char *tag, const QByteArray &text)
{
    QByteArray line = time;
    line += ' ';
    line += tag;
    // An event without data ends right after its tag, with no trailing blank.
    if (!text.isEmpty()) {
        line += ' ';
        line += text;
    }
    line += '\n';
    // Unbuffered: a test may read the file while the simulator runs.
    m_file.write(line);
}

QByteArray Transcript::escaped(const QByteArray &data)
{
    QByteArray out;
    out.reserve(data.size());
    for (char c : data) {
        // Unsigned, because a plain char may be negative from 0x80 up: 0xb0 must give "\xb0".
        // Padding keeps two digits, so 7 gives "\x07", and the doubled backslash tells a literal
        // one from an escape.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (byte < 0x20 || byte >= 0x7f)
            out += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out;
}

} // namespace PsuSim
