/*
 * Collects bytes across calls in m_partial and appends a line at each line feed. Once a line is
 * too long, m_skipping drops its bytes until the next line feed, where both are reset.
 */
#include "LineReader.h"

#include <cstring>

namespace NetServe {

void LineReader::feed(const char *data, qsizetype size, QVector<Line> *lines)
{
    const char *end = data + size;
    while (data < end) {
        const char *lf = static_cast<const char *>(std::memchr(data, '\n', size_t(end - data)));
        const char *stop = lf ? lf : end;
        if (!m_skipping) {
            // With a bound of 4, "ABCD\r" fills all 5 bytes and passes once the return is dropped.
            // "ABCDE" is held too, and is found too long only at its line feed; a sixth byte
            // reports it at once.
            const qsizetype room = qsizetype(m_maxLength) + 1 - m_partial.size();
            const qsizetype piece = stop - data;
            // One byte past the bound may be the carriage return of a line that fits.
            if (piece > room) {
                m_partial.clear();
                m_skipping = true;
                lines->append({QByteArray(), true});
            } else {
                m_partial.append(data, int(piece));
            }
        }
        if (!lf)
            return;
        if (!m_skipping) {
            if (m_partial.endsWith('\r'))
                m_partial.chop(1);
            if (m_partial.size() > m_maxLength)
                lines->append({QByteArray(), true});
            else
                lines->append({m_partial, false});
        }
        m_partial.clear();
        m_skipping = false;
        data = lf + 1;
    }
}

} // namespace NetServe
