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
    void record(const char *tag, const QByteArray &data = QByteArray());

    static QByteArray escaped(const QByteArray &data);

private:
    QFile m_file;
};

} // namespace PsuSim
