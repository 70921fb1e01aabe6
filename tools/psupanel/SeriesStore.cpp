/*
 * Two parallel vectors grow until the capacity is reached; from then on append() overwrites the
 * oldest slot, and a sample's index maps to its slot through m_head. The two binary searches work
 * on indices, not slots, and depend on append() refusing times that go back.
 */
#include "SeriesStore.h"

#include <algorithm>
#include <cmath>
#include <limits>

SeriesStore::SeriesStore(int capacity) : m_capacity(std::max(1, capacity)) { }

bool SeriesStore::append(qint64 timeMs, double value)
{
    if (m_size > 0 && timeMs < lastTime())
        return false;
    if (!std::isfinite(value))
        value = std::numeric_limits<double>::quiet_NaN();
    if (m_size < m_capacity) {
        // Grows on demand: a short session does not pay for a week of samples.
        m_times.push_back(timeMs);
        m_values.push_back(value);
        ++m_size;
        return true;
    }
    // With capacity 3 and times 10, 20, 30, a 40 goes into slot 0 and m_head becomes 1: index 0
    // now reads 20, and index 2 wraps round to slot 0.
    m_times[m_head] = timeMs;
    m_values[m_head] = value;
    m_head = m_head + 1 == m_size ? 0 : m_head + 1;
    return true;
}

void SeriesStore::clear()
{
    m_times.clear();
    m_values.clear();
    m_size = 0;
    m_head = 0;
}

void SeriesStore::setCapacity(int capacity)
{
    capacity = std::max(1, capacity);
    const int keep = std::min(m_size, capacity);
    std::vector<qint64> times;
    std::vector<double> values;
    times.reserve(keep);
    values.reserve(keep);
    for (int i = m_size - keep; i < m_size; ++i) {
        times.push_back(timeAt(i));
        values.push_back(valueAt(i));
    }
    m_times.swap(times);
    m_values.swap(values);
    m_size = keep;
    // The copy is unrolled, oldest in slot 0, so append() can push_back again if there is now
    // room.
    m_head = 0;
    m_capacity = capacity;
}

int SeriesStore::lowerBound(qint64 timeMs) const
{
    int lo = 0, hi = m_size;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (timeAt(mid) < timeMs)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int SeriesStore::upperBound(qint64 timeMs) const
{
    int lo = 0, hi = m_size;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (timeAt(mid) <= timeMs)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}
