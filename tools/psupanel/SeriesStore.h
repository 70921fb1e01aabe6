#ifndef MYDMM_SERIESSTORE_H
#define MYDMM_SERIESSTORE_H

#include <QtCore/QtGlobal>

#include <vector>

// Time/value samples of one quantity, oldest first, in a ring of fixed capacity (the oldest
// samples go when it is full). A missing value is kept as NaN so that the plot can show the gap.
// Times are milliseconds since the epoch and never decrease.
class SeriesStore
{
public:
    // A week at one sample a second.
    static constexpr int defaultCapacity = 7 * 86400;

    explicit SeriesStore(int capacity = defaultCapacity);

    // Appends a sample; a value that is not finite is stored as missing (NaN). Refuses (returns
    // false, stores nothing) a time earlier than the last one, which would break the ordering
    // every search relies on.
    bool append(qint64 timeMs, double value);
    void clear();

    int size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    int capacity() const { return m_capacity; }
    // Keeps the newest samples that fit; a capacity below 1 is taken as 1.
    void setCapacity(int capacity);

    // Index 0 is the oldest sample held; 0 <= i < size().
    qint64 timeAt(int i) const { return m_times[slot(i)]; }
    double valueAt(int i) const { return m_values[slot(i)]; }
    qint64 firstTime() const { return timeAt(0); }
    qint64 lastTime() const { return timeAt(m_size - 1); }

    // First index whose time is >= timeMs (size() if none).
    int lowerBound(qint64 timeMs) const;
    // First index whose time is > timeMs (size() if none).
    int upperBound(qint64 timeMs) const;

private:
    int slot(int i) const
    {
        const int s = m_head + i;
        return s < m_size ? s : s - m_size;
    }

    std::vector<qint64> m_times;
    std::vector<double> m_values;
    int m_capacity;
    int m_size = 0;
    int m_head = 0; // slot of the oldest sample once the ring is full
};

#endif // MYDMM_SERIESSTORE_H
