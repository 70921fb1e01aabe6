#ifndef MYDMM_LINEREADER_H
#define MYDMM_LINEREADER_H

#include <QtCore/QByteArray>
#include <QtCore/QVector>

namespace NetServe {

// Cuts a byte stream from a client into lines ended by a line feed (a carriage return before
// it is dropped). A line longer than the bound is not kept: it is reported once as too long as
// soon as it passes the bound, and its bytes are skipped up to its line feed, so that a client
// that never ends its line holds no more than the bound.
class LineReader
{
public:
    struct Line
    {
        QByteArray text; // without its end; empty for a line that is too long
        bool tooLong = false;
    };

    explicit LineReader(int maxLength) : m_maxLength(maxLength) { }

    // Appends the lines that the bytes complete.
    void feed(const char *data, qsizetype size, QVector<Line> *lines);
    // Bytes of an unfinished line held.
    qsizetype held() const { return m_partial.size(); }
    int maxLength() const { return m_maxLength; }

private:
    QByteArray m_partial;
    bool m_skipping = false; // inside a line already reported as too long
    int m_maxLength;
};

} // namespace NetServe

#endif // MYDMM_LINEREADER_H
