#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace PsuSim {

// Time-stamped log of the exchange, one event per line: "<time> <tag> <bytes>", with
// non-printable bytes escaped. Disabled unless opened.
class Transcript
{
public:
    bool open(const QString &path, QString *error); // "-" is standard error
    bool isOpen() const { return m_file.isOpen(); }
    // Stamped now, or with `time` (as now() made it) when given.
    void record(const char *tag, const QByteArray &data = QByteArray(),
                const QByteArray &time = QByteArray());
    // A reply going on the wire at `time`: "ANSWER <received> <query> <reply>", the time its
    // query was received (as stamped on its RX line), the query with its blanks escaped too, so
    // that the first two blanks part the three, and the reply as sent, without its line end.
    void recordAnswer(const QByteArray &time, const QByteArray &received, const QByteArray &query,
                      const QByteArray &reply);

    // The time stamp of an event happening now.
    static QByteArray now();
    static QByteArray escaped(const QByteArray &data);

private:
    void write(const QByteArray &time, const char *tag, const QByteArray &text);

    QFile m_file;
};

} // namespace PsuSim
