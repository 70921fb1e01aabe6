/*
 * Thins a time window of samples to a few buckets per plot column, then turns those buckets into
 * polylines. decimate() walks the samples once in index order and feeds ColumnRuns, which gathers
 * the current column and is flushed into the result whenever the column changes. segments() reads
 * times and values from the store again through the indices in the buckets, so the store must
 * still hold the same samples at the same indices as when decimate() ran.
 */
#include "Decimator.h"

#include "SeriesStore.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Collects the runs of one column. The first run may join the column to its left and the last
// one the column to its right; any runs between them are merged into one bucket that joins
// neither, so a column never holds more than three buckets.
class ColumnRuns
{
public:
    void start(int column)
    {
        m_column = column;
        m_count = 0;
    }
    bool isEmpty() const { return m_count == 0; }
    int column() const { return m_column; }

    void openRun(int index, double value, bool joinsPrevious)
    {
        // With runs A, B and C held, a fourth run D folds C into B and takes C's slot, leaving A,
        // B+C, D. The middle bucket keeps B's joinsPrevious, which is false because B opened after
        // a missing value in this column.
        if (m_count == 3) {
            merge(m_runs[1], m_runs[2]);
            m_count = 2;
        }
        Decimator::Bucket &b = m_runs[m_count++];
        b = {m_column, index, index, index, index, value, value, joinsPrevious};
    }
    void extendRun(int index, double value)
    {
        Decimator::Bucket &b = m_runs[m_count - 1];
        b.lastIndex = index;
        if (value < b.min) {
            b.min = value;
            b.minIndex = index;
        }
        if (value > b.max) {
            b.max = value;
            b.maxIndex = index;
        }
    }
    void flush(QVector<Decimator::Bucket> &out)
    {
        for (int i = 0; i < m_count; ++i)
            out.append(m_runs[i]);
        m_count = 0;
    }

private:
    static void merge(Decimator::Bucket &into, const Decimator::Bucket &next)
    {
        into.lastIndex = next.lastIndex;
        if (next.min < into.min) {
            into.min = next.min;
            into.minIndex = next.minIndex;
        }
        if (next.max > into.max) {
            into.max = next.max;
            into.maxIndex = next.maxIndex;
        }
    }

    Decimator::Bucket m_runs[3];
    int m_column = 0;
    int m_count = 0;
};

} // namespace

Decimator::Result Decimator::decimate(const SeriesStore &store, qint64 fromMs, qint64 toMs,
                                      int columns)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    Result result {{}, nan, nan};
    if (columns < 1 || toMs < fromMs || store.isEmpty())
        return result;

    const int first = store.lowerBound(fromMs);
    const int last = store.upperBound(toMs); // one past the window
    const int lo = std::max(0, first - 1);
    const int hi = std::min(store.size(), last + 1);
    // For 0 to 999 ms in 10 columns the span is 1000, so time 999 gives 9.99 and lands in column
    // 9; a span of 999 would give 10. The added one also keeps the divisor above zero when both
    // ends are equal.
    const double span = double(toMs - fromMs) + 1.0; // the window includes both ends

    result.buckets.reserve(std::min(hi - lo, 3 * columns + 2));
    ColumnRuns runs;
    // Matches no real column, so the first sample always starts its own.
    runs.start(std::numeric_limits<int>::min());
    bool inRun = false;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;

    for (int i = lo; i < hi; ++i) {
        const double v = store.valueAt(i);
        int column;
        if (i < first)
            column = -1;
        else if (i >= last)
            column = columns;
        else
            column = std::min(columns - 1, int(double(store.timeAt(i) - fromMs) * columns / span));

        if (column != runs.column()) {
            // Flushing comes first because start() drops the runs still held. A run that continues
            // over the boundary gets a new bucket all the same; its joinsPrevious records that the
            // line goes on.
            runs.flush(result.buckets);
            runs.start(column);
            inRun = false;
        }
        if (std::isnan(v)) {
            inRun = false;
            continue;
        }
        if (column >= 0 && column < columns) {
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
        if (inRun) {
            runs.extendRun(i, v);
        } else {
            // The sample before is either the previous bucket's last or a missing value.
            runs.openRun(i, v, i > lo && !std::isnan(store.valueAt(i - 1)));
            inRun = true;
        }
    }
    runs.flush(result.buckets);
    // Without a present value inside the window, lowest is still +infinity and highest -infinity,
    // so both results stay NaN.
    if (lowest <= highest) {
        result.min = lowest;
        result.max = highest;
    }
    return result;
}

QVector<QVector<QPointF>> Decimator::segments(const SeriesStore &store,
                                              const QVector<Bucket> &buckets, double stubMs,
                                              Points points)
{
    const bool edges = points == Points::EdgesAndExtremes;
    QVector<QVector<QPointF>> out;
    auto point = [&](int i) { return QPointF(double(store.timeAt(i)), store.valueAt(i)); };
    auto finish = [&] {
        if (out.isEmpty())
            return;
        QVector<QPointF> &seg = out.last();
        // One point at x = 100 with a stubMs of 10 becomes a stroke from 95 to 105.
        if (seg.size() == 1) {
            const QPointF p = seg.first();
            seg = {QPointF(p.x() - stubMs / 2, p.y()), QPointF(p.x() + stubMs / 2, p.y())};
        }
    };
    for (const Bucket &b : buckets) {
        if (!b.joinsPrevious || out.isEmpty()) {
            finish();
            out.append(QVector<QPointF>());
        }
        QVector<QPointF> &seg = out.last();
        // (first,) the two extremes in time order, (last;) each index once
        const int order[4] = {edges ? b.firstIndex : -1, std::min(b.minIndex, b.maxIndex),
                              std::max(b.minIndex, b.maxIndex), edges ? b.lastIndex : -1};
        int previous = -1;
        // The indices never fall, so repeats are adjacent: 4, 4, 7, 7 adds points 4 and 7. A -1 is
        // passed over without replacing previous.
        for (int i : order) {
            if (i >= 0 && i != previous)
                seg.append(point(i));
            previous = i >= 0 ? i : previous;
        }
    }
    finish();
    return out;
}
