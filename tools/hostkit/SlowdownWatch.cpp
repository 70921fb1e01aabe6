/*
 * Watches the spacing of published cycles and gives one notice when trouble slows them, then one
 * when the trouble has aged out of the last minute. cycle() works in a fixed order: it judges the
 * new interval, files the cycle in a sliding window, relearns the clean interval through
 * updateClean() and then moves the slowed state. gap() and reset() drop the timing state, while
 * slowedText() puts the window's summed counts into words.
 */
#include "SlowdownWatch.h"

#include <QtCore/QStringList>

#include <algorithm>

namespace HostKit {

SlowdownWatch::Trouble &SlowdownWatch::Trouble::operator+=(const Trouble &other)
{
    unanswered += other.unanswered;
    unreadable += other.unreadable;
    late += other.late;
    dropped += other.dropped;
    resyncs += other.resyncs;
    return *this;
}

bool SlowdownWatch::Trouble::operator==(const Trouble &other) const
{
    return unanswered == other.unanswered && unreadable == other.unreadable && late == other.late
        && dropped == other.dropped && resyncs == other.resyncs;
}

SlowdownWatch::SlowdownWatch(qint64 shortestCycleMs)
    : m_shortestMs(shortestCycleMs), m_cleanMs(shortestCycleMs)
{ }

SlowdownWatch::Notice SlowdownWatch::cycle(qint64 atMs, const Trouble &trouble)
{
    const bool troubled = trouble.any();
    // -1 also keeps a first cycle from being judged slow. Otherwise, with a clean interval of 200
    // ms, 229 is not slow and 230 is: 230 * 100 equals 200 * 115.
    m_lastIntervalMs = m_lastAtMs >= 0 ? atMs - m_lastAtMs : -1;
    // Judged against the clean interval of the cycles before: a slow cycle must not raise the
    // bar it is measured against.
    const bool slow = m_lastIntervalMs >= 0 && m_lastIntervalMs * 100 >= m_cleanMs * slowPercent;
    const bool causedByTrouble = troubled || m_lastTroubled;
    // An interval that trouble may have stretched is stored as -1, so updateClean() does not learn
    // from it, while its counts still enter the sum.
    m_window.append({atMs, trouble, causedByTrouble ? -1 : m_lastIntervalMs});
    const auto stale = std::find_if(m_window.begin(), m_window.end(),
                                    [atMs](const Entry &e) { return e.atMs > atMs - windowMs; });
    m_window.erase(m_window.begin(), stale);
    m_lastAtMs = atMs;
    m_lastTroubled = troubled;
    updateClean();

    if (!m_slowed) {
        if (slow && causedByTrouble) {
            m_slowed = true;
            return Notice::Slowed;
        }
        return Notice::None;
    }
    // Trouble leaves the window only by age: if the last was met at 10000, the notice comes with
    // the first cycle at 70000 or later.
    if (!inWindow().any()) {
        m_slowed = false;
        return Notice::Clean;
    }
    return Notice::None;
}

void SlowdownWatch::gap()
{
    m_lastAtMs = -1;
    m_lastTroubled = false;
    m_lastIntervalMs = -1;
    // The window's entries stay for their counts, but with their intervals gone updateClean()
    // keeps this value until a clean interval is filed.
    m_cleanMs = m_shortestMs;
    for (Entry &e : m_window)
        e.intervalMs = -1;
}

void SlowdownWatch::reset()
{
    gap();
    m_window.clear();
    m_slowed = false;
}

SlowdownWatch::Trouble SlowdownWatch::inWindow() const
{
    Trouble sum;
    for (const Entry &e : m_window)
        sum += e.trouble;
    return sum;
}

void SlowdownWatch::updateClean()
{
    QVector<qint64> clean;
    for (const Entry &e : qAsConst(m_window)) {
        if (e.intervalMs >= 0)
            clean.append(e.intervalMs);
    }
    // A minute that holds no clean cycle, such as one of steady trouble, keeps the last one.
    if (clean.isEmpty())
        return;
    // The median: a cycle that waited for a host command does not move it.
    const auto middle = clean.begin() + clean.size() / 2;
    // Only the middle place has to be right, so a partial sort is enough. An even count takes the
    // upper middle: 200, 210, 220 and 300 give index 2, so 220.
    std::nth_element(clean.begin(), middle, clean.end());
    m_cleanMs = *middle;
}

QString SlowdownWatch::slowedText() const
{
    return slowedText(inWindow());
}

QString SlowdownWatch::slowedText(const Trouble &minute)
{
    QStringList parts;
    const auto add = [&parts](int n, const char *one, const char *many) {
        if (n > 0)
            parts << QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
    };
    add(minute.unanswered, "reply lost", "replies lost");
    add(minute.late, "reply late", "replies late");
    add(minute.unreadable, "reply unreadable", "replies unreadable");
    add(minute.dropped, "line dropped", "lines dropped");
    add(minute.resyncs, "resynchronisation", "resynchronisations");
    return QStringLiteral("readings slowed: %1 in the last minute")
        .arg(parts.join(QStringLiteral(", ")));
}

QString SlowdownWatch::cleanText()
{
    return QStringLiteral("the line is clean again: no trouble in the last minute");
}

} // namespace HostKit
