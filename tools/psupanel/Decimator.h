#ifndef MYDMM_DECIMATOR_H
#define MYDMM_DECIMATOR_H

#include <QtCore/QPointF>
#include <QtCore/QVector>

class SeriesStore;

// Reduces the samples of a time window to what a plot of a given pixel width can show: per
// pixel column the first, lowest, highest and last sample of each run of values, so that a
// spike one sample wide stays visible and a missing value stays a gap.
//
// Cost: two binary searches and one pass over the samples in the window; the output holds at
// most three buckets per column (plus one at each edge), whatever the number of samples.
class Decimator
{
public:
    // One run of present values inside one pixel column, with the index of each extreme so that
    // its points can be drawn in time order.
    struct Bucket
    {
        int column; // -1: the sample just before the window; columns: the one just after
        int firstIndex, minIndex, maxIndex, lastIndex; // indices into the store
        double min, max;
        bool joinsPrevious; // no missing value between the previous bucket and this one
    };

    struct Result
    {
        QVector<Bucket> buckets;
        // Extent of the present values inside the window (not the edge samples); NaN if none.
        double min, max;
    };

    // Buckets of the samples in [fromMs, toMs] spread over `columns` columns, plus the nearest
    // sample on each side outside the window, so that lines run to the plot's edges.
    // Empty for columns < 1 or toMs < fromMs.
    static Result decimate(const SeriesStore &store, qint64 fromMs, qint64 toMs, int columns);

    // Which samples of a bucket are drawn. The lowest and highest alone already fill a pixel
    // column from its bottom to its top, and the line to the next column starts from one of
    // them; the first and last add points that the picture hardly shows.
    enum class Points { Extremes, EdgesAndExtremes };

    // Polylines (x: ms since the epoch, y: value) to draw, broken wherever a value is missing.
    // A run of a single sample becomes a short level stroke of `stubMs` so that it is visible.
    static QVector<QVector<QPointF>> segments(const SeriesStore &store,
                                              const QVector<Bucket> &buckets, double stubMs,
                                              Points points = Points::Extremes);
};

#endif // MYDMM_DECIMATOR_H
