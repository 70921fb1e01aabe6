#ifndef MYDMM_CSVWRITER_H
#define MYDMM_CSVWRITER_H

#include <QtCore/QFile>
#include <QtCore/QString>

class QDateTime;

namespace HostKit {

struct Quantity;
struct Reading;

// Writes readings to a CSV file, one row per reading, the way every host tool logs them:
//
//     time,set_voltage,set_current,meas_voltage,meas_current,meas_power,ovp_level,ocp_level,
//     mode,output,ovp,ocp
//
// The time is ISO 8601 with milliseconds and the UTC offset ("2026-12-23T10:00:00.250+01:00"),
// the quantities are plain numbers ("5", "0.3", not the instrument's "05.00", "0.300"), the
// mode is CV or CC, the states on or off. A quantity, mode or state that is not known is an
// empty cell.
// Each row reaches the system with one write as soon as it is written, so a reader of the file
// sees whole rows, and a row that cannot be written completely is cut off again: the file never
// ends in half a row, even when the disk is full or the process ends right after.
class CsvWriter
{
public:
    CsvWriter() = default;
    CsvWriter(const CsvWriter &) = delete;
    CsvWriter &operator=(const CsvWriter &) = delete;

    // Creates the file, or empties it, and writes the header. False, with *error saying why
    // ("cannot write PATH: REASON"), when it cannot; the writer stays closed then.
    bool open(const QString &path, QString *error);
    // The same for a file of other lines: creates or empties it and writes `first` (whole
    // lines, with their line feeds) in place of the header.
    bool open(const QString &path, const QByteArray &first, QString *error);
    // Appends the reading's row. False, with *error, when it could not be written whole; the
    // file then holds the rows before it, and a later row may be tried again.
    bool write(const Reading &reading, QString *error);
    // Appends whole lines (with their line feeds) as write() appends a row: all of them or,
    // cut off again, nothing.
    bool writeLine(const QByteArray &bytes, QString *error);
    void close();
    bool isOpen() const { return m_file.isOpen(); }
    QString fileName() const { return m_file.fileName(); }

    // The first line, without its line feed.
    static QString header();
    // The row of one reading, without its line feed.
    static QString row(const Reading &reading);
    // The row and its line feed in UTF-8, as the file gets it.
    static QByteArray line(const Reading &reading);
    // The shortest decimal text that reads back as the same number, without exponent; empty
    // when the quantity is not known.
    static QString numberText(const Quantity &quantity);
    static void appendNumberText(QByteArray &into, const Quantity &quantity);

private:
    QFile m_file;
    qint64 m_complete = 0; // bytes of whole lines in the file
};

} // namespace HostKit

#endif // MYDMM_CSVWRITER_H
