#ifndef MYDMM_SLOWDOWNWATCH_H
#define MYDMM_SLOWDOWNWATCH_H

#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtCore/QtGlobal>

namespace HostKit {

// Tells people when and why readings slow down. Fed with each published cycle (its time on a
// monotonic clock and what its queries met on the line), it keeps the last minute of them and
// says "slowed" once when a cycle took well longer than a clean one and the line was in
// trouble in that cycle or the one before; then "clean" once when a whole minute has passed
// without trouble. Nothing else is said in between, however many cycles go by.
//
// The clean interval is the median interval of the minute's cycles that met no trouble (nor
// followed one that did: a resynchronisation may cost the next cycle); while the minute holds
// none, the last one known; before any, the shortest a cycle can take by the driver's pacing.
// Slower cycles without trouble (the host's own commands take turns on the line) say nothing.
class SlowdownWatch
{
public:
    // What one cycle's queries met, or a minute's: the counts of the driver's cycleCounts,
    // replyCounts and resyncCounts.
    struct Trouble
    {
        int unanswered = 0; // queries that got no reply at all
        int unreadable = 0; // replies that read as no value
        int late = 0; // values taken after their first reply wait
        int dropped = 0; // lines that could have been another query's reply
        int resyncs = 0; // identity queries sent to bring the replies back in step

        bool any() const { return unanswered + unreadable + late + dropped + resyncs > 0; }
        Trouble &operator+=(const Trouble &other);
        bool operator==(const Trouble &other) const;
    };

    enum class Notice {
        None, // nothing to tell
        Slowed, // readings slowed: slowedText() says why
        Clean, // the line is clean again: cleanText()
    };

    // Counts and intervals are kept for this long.
    static constexpr qint64 windowMs = 60 * 1000;
    // A cycle that takes this many percent of the clean one, or more, is slow.
    static constexpr qint64 slowPercent = 115;

    // shortestCycleMs: what a cycle takes without any reply time (LinkTimings::shortestCycleMs),
    // the clean interval until a clean cycle has been seen.
    explicit SlowdownWatch(qint64 shortestCycleMs);

    // One cycle was published at atMs (a monotonic clock in milliseconds, not going back).
    Notice cycle(qint64 atMs, const Trouble &trouble);
    // The port went away: no interval spans the time without it, and the clean interval is
    // learnt again (another instrument may answer). What was said still holds: the line is
    // told clean again once a minute has passed without trouble.
    void gap();
    // Forgets everything, for a new connection chosen by the user.
    void reset();

    // Between a Slowed notice and the Clean one.
    bool isSlowed() const { return m_slowed; }
    // The minute's counts.
    Trouble inWindow() const;
    // Of the last cycle; -1 when it had none (the first, or the first after a gap).
    qint64 lastIntervalMs() const { return m_lastIntervalMs; }
    qint64 cleanIntervalMs() const { return m_cleanMs; }
    // "readings slowed: 3 replies lost, 2 replies unreadable in the last minute", with the
    // minute's counts as they are now.
    QString slowedText() const;
    static QString slowedText(const Trouble &minute);
    static QString cleanText();

private:
    void updateClean();

    struct Entry
    {
        qint64 atMs;
        Trouble trouble;
        qint64 intervalMs; // -1 unless the cycle and the one before met no trouble
    };

    qint64 m_shortestMs;
    QVector<Entry> m_window; // oldest first, all within windowMs of the newest
    qint64 m_lastAtMs = -1;
    bool m_lastTroubled = false;
    qint64 m_lastIntervalMs = -1;
    qint64 m_cleanMs;
    bool m_slowed = false;
};

} // namespace HostKit

#endif // MYDMM_SLOWDOWNWATCH_H
