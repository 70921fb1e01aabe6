/*
 * Tests the reduction of a timed series to a few points per pixel column, and the polylines drawn
 * from the result. Each case builds a store of samples one second apart, decimates it over a
 * window into buckets that refer to samples by index, and turns the buckets and that same store
 * into segments. Small inputs are compared point by point with a written-out text. Large ones are
 * held against extremes found by scanning every sample, and their lines are searched for gaps they
 * should not cross.
 */
#include "Decimator.h"
#include "SeriesStore.h"

#include <QtCore/QRandomGenerator>
#include <QtTest/QtTest>

#include <algorithm>
#include <cmath>
#include <limits>

// Lets the enum be a column type of a test table, so that addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(Decimator::Points)

namespace {

// NaN marks a missing sample. It is unequal even to itself, so every check for it goes through
// std::isnan.
const double missing = std::numeric_limits<double>::quiet_NaN();

// Samples one second apart from t = 0.
SeriesStore storeOf(const QVector<double> &values)
{
    SeriesStore s;
    for (int i = 0; i < values.size(); ++i)
        s.append(qint64(i) * 1000, values[i]);
    return s;
}

// "t:v t:v | t:v": the polylines, one after the other.
QString describe(const QVector<QVector<QPointF>> &segments)
{
    // Numbers print with six significant digits, enough for the small tables, whose times stay
    // below 1000000 ms; from there on they would read like 1e+06. No segments at all give an empty
    // string.
    QStringList parts;
    for (const QVector<QPointF> &seg : segments) {
        QStringList points;
        for (const QPointF &p : seg)
            points << QStringLiteral("%1:%2").arg(p.x()).arg(p.y());
        parts << points.join(QLatin1Char(' '));
    }
    return parts.join(QStringLiteral(" | "));
}

// The column of a time, worked out apart from the decimator so that its bucket columns can be
// checked. Times before the window give -1 and times after it give columns, the two values
// expected of the buckets that hold the outside neighbours.
int columnOf(qint64 t, qint64 from, qint64 to, int columns)
{
    if (t < from)
        return -1;
    if (t > to)
        return columns;
    // Both ends belong to the window, hence the + 1, which also keeps a window of one instant from
    // dividing by zero. With 0 to 7999 ms and 2 columns, 3999 gives 0.99975, column 0, and 4000
    // gives column 1. The min keeps a rounded-up quotient at the right edge in the last column.
    return std::min(columns - 1, int(double(t - from) * columns / (double(to - from) + 1.0)));
}

} // namespace

// Qt Test runs a slot once for each row of the table that the slot of the same name ending in
// _data fills.
class TstDecimator : public QObject
{
    Q_OBJECT
private slots:
    void segments_data();
    void segments();
    void largeInputs_data();
    void largeInputs();
    void badArguments();
};

void TstDecimator::segments_data()
{
    QTest::addColumn<QVector<double>>("values");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<Decimator::Points>("points");
    const auto all = Decimator::Points::EdgesAndExtremes;
    const auto extremes = Decimator::Points::Extremes;

    QTest::newRow("empty") << QVector<double> {} << qint64(0) << qint64(9000) << 10 << QString()
                           << all;
    // One sample alone: a level stroke one column wide (900 ms) so that it can be seen.
    QTest::newRow("single point") << QVector<double> {4} << qint64(0) << qint64(8999) << 10
                                  << QStringLiteral("-450:4 450:4") << all;
    // The window ends at 3999, not 4000, because its end is included: 4000 ms over 4 columns makes
    // each exactly one sample wide.
    QTest::newRow("one per column, exact")
        << QVector<double> {1, 2, 3, 2} << qint64(0) << qint64(3999) << 4
        << QStringLiteral("0:1 1000:2 2000:3 3000:2") << all;
    QTest::newRow("gap is a gap") << QVector<double> {1, 2, missing, missing, 5, 6} << qint64(0)
                                  << qint64(5999) << 6
                                  << QStringLiteral("0:1 1000:2 | 4000:5 5000:6") << all;
    // Columns are 1000 ms wide, so each lone sample becomes a stroke reaching 500 ms to either
    // side of it.
    QTest::newRow("isolated sample between gaps")
        << QVector<double> {1, missing, 3, missing, 5} << qint64(0) << qint64(4999) << 5
        << QStringLiteral("-500:1 500:1 | 1500:3 2500:3 | 3500:5 4500:5") << all;
    QTest::newRow("all missing") << QVector<double> {missing, missing, missing} << qint64(0)
                                 << qint64(2999) << 3 << QString() << all;
    // The nearest sample on each side joins the line to the plot's edges.
    QTest::newRow("window edges") << QVector<double> {0, 1, 2, 3, 4, 5, 6, 7, 8, 9} << qint64(3000)
                                  << qint64(6000) << 4
                                  << QStringLiteral("2000:2 3000:3 4000:4 5000:5 6000:6 7000:7")
                                  << all;
    // Samples 2 and 7 are the nearest outside and both are missing, so the line stops at 3000 and
    // 6000 instead of reaching on to samples 1 and 8.
    QTest::newRow("missing just outside the window")
        << QVector<double> {0, 1, missing, 3, 4, 5, 6, missing, 8} << qint64(3000) << qint64(6000)
        << 4 << QStringLiteral("3000:3 4000:4 5000:5 6000:6") << all;
    // No sample falls within 1200 to 1800 ms; the line across the plot comes from the two
    // neighbours alone.
    QTest::newRow("window between samples")
        << QVector<double> {0, 1, 2, 3} << qint64(1200) << qint64(1800) << 5
        << QStringLiteral("1000:1 2000:2") << all;
    // Only the last sample, at 2000 ms, is left as a neighbour. A column is 4001 / 5 = 800.2 ms
    // wide, so its stroke runs 400.1 ms to each side.
    QTest::newRow("window after all samples")
        << QVector<double> {0, 1, 2} << qint64(5000) << qint64(9000) << 5
        << QStringLiteral("1599.9:2 2400.1:2") << all;
    // Many samples per column: first, extremes in time order, last.
    QTest::newRow("min and max in time order")
        << QVector<double> {5, 9, 1, 4, 6, 0, 8, 7} << qint64(0) << qint64(7999) << 2
        << QStringLiteral("0:5 1000:9 2000:1 3000:4 4000:6 5000:0 6000:8 7000:7") << all;
    // Runs between the first and the last of one column merge into one that joins neither.
    QTest::newRow("many runs in one column")
        << QVector<double> {1, 1, missing, 5, missing, 7, missing, 2, 2} << qint64(0)
        << qint64(8999) << 1 << QStringLiteral("0:1 1000:1 | 3000:5 5000:7 | 7000:2 8000:2") << all;
    // The panel's drawing: the extremes alone, in time order; a column of one sample or of one
    // level still has its point, and a gap is still a gap.
    QTest::newRow("extremes: min and max in time order")
        << QVector<double> {5, 9, 1, 4, 6, 0, 8, 7} << qint64(0) << qint64(7999) << 2
        << QStringLiteral("1000:9 2000:1 5000:0 6000:8") << extremes;
    // Columns are 2000 ms wide. Samples 2 and 3 are both 2, so that column gives one point, and
    // the column of samples 4 and 5 is empty and breaks the line.
    QTest::newRow("extremes: gap is a gap")
        << QVector<double> {1, 3, 2, 2, missing, missing, 4, 0, 5, 5} << qint64(0) << qint64(9999)
        << 5 << QStringLiteral("0:1 1000:3 2000:2 | 6000:4 7000:0 8000:5") << extremes;
    QTest::newRow("extremes: window edges")
        << QVector<double> {0, 1, 2, 3, 4, 5, 6, 7, 8, 9} << qint64(3000) << qint64(6000) << 4
        << QStringLiteral("2000:2 3000:3 4000:4 5000:5 6000:6 7000:7") << extremes;
    QTest::newRow("extremes: isolated sample")
        << QVector<double> {missing, 3, missing} << qint64(0) << qint64(2999) << 3
        << QStringLiteral("500:3 1500:3") << extremes;
}

void TstDecimator::segments()
{
    QFETCH(QVector<double>, values);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(int, columns);
    QFETCH(QString, expected);
    QFETCH(Decimator::Points, points);
    const SeriesStore store = storeOf(values);
    // The width passed on to segments is that of one column in ms, counted with both window ends
    // included; it sets the length of the stroke for a lone sample.
    const Decimator::Result r = Decimator::decimate(store, from, to, columns);
    QCOMPARE(
        describe(Decimator::segments(store, r.buckets, double(to - from + 1) / columns, points)),
        expected);
}

void TstDecimator::largeInputs_data()
{
    QTest::addColumn<QVector<double>>("values");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<int>("columns");

    const int day = 86400;
    QVector<double> spike(day, 5.0);
    // The highest and lowest samples are adjacent. Over the whole day a column spans about 108 s
    // and both fall into column 400, which must keep the two of them.
    spike[43210] = 10.0;
    spike[43211] = -2.0;
    QTest::newRow("spike and dip in a day") << spike << qint64(0) << qint64(day - 1) * 1000 << 800;
    // The window ends exactly on the spike, so 10 belongs to the last column while the dip of -2,
    // one second later, is only a neighbour outside.
    QTest::newRow("spike, window cut mid-day")
        << spike << qint64(40000) * 1000 << qint64(43210) * 1000 << 333;

    // A fixed seed gives the same noise on each run. The draw below 0.02 out of 0.25 makes about
    // 8% of the samples missing.
    QRandomGenerator rng(11);
    QVector<double> noisy(day);
    for (double &v : noisy)
        v = rng.bounded(0.25) < 0.02 ? missing : rng.bounded(30.0);
    QTest::newRow("noise with scattered gaps")
        << noisy << qint64(0) << qint64(day - 1) * 1000 << 1000;
    // 900 columns over 100 s are about 111 ms each, so most columns hold no sample and must come
    // out empty.
    QTest::newRow("noise, zoomed to a few columns per sample")
        << noisy << qint64(1000) * 1000 << qint64(1100) * 1000 << 900;

    // Of every three blocks of 300 samples the middle one is missing. A column is about 135 s wide
    // here, so each such gap empties whole columns.
    QVector<double> runs(day);
    for (int i = 0; i < day; ++i)
        runs[i] = (i / 300) % 3 == 1 ? missing : std::sin(i * 0.001);
    QTest::newRow("long missing runs") << runs << qint64(0) << qint64(day - 1) * 1000 << 640;

    // Every present sample is a run of its own, about 25 in each of the 100 columns, which puts
    // the merging of runs to the test.
    QVector<double> alternating(5000);
    for (int i = 0; i < alternating.size(); ++i)
        alternating[i] = i % 2 ? missing : i;
    QTest::newRow("every other sample missing")
        << alternating << qint64(0) << qint64(4999) * 1000 << 100;
}

// Properties that hold for any input: every column shows the extent of its samples (so a
// spike survives), the output stays a few buckets per column, and no line is drawn across a
// missing sample between columns.
void TstDecimator::largeInputs()
{
    QFETCH(QVector<double>, values);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(int, columns);
    const SeriesStore store = storeOf(values);
    const Decimator::Result r = Decimator::decimate(store, from, to, columns);

    // A column holds at most three buckets: its first run, its last run and one merged from those
    // between. The 2 allows for one neighbour on each side of the window.
    QVERIFY2(r.buckets.size() <= 3 * columns + 2, qPrintable(QString::number(r.buckets.size())));

    // The expected extent of each column, taken from every sample inside the window; NaN stays
    // where a column has no present sample.
    QVector<double> wantMin(columns, missing), wantMax(columns, missing);
    double lowest = missing, highest = missing;
    for (int i = 0; i < store.size(); ++i) {
        const int c = columnOf(store.timeAt(i), from, to, columns);
        const double v = store.valueAt(i);
        if (c < 0 || c >= columns || std::isnan(v))
            continue;
        wantMin[c] = std::isnan(wantMin[c]) ? v : std::min(wantMin[c], v);
        wantMax[c] = std::isnan(wantMax[c]) ? v : std::max(wantMax[c], v);
        lowest = std::isnan(lowest) ? v : std::min(lowest, v);
        highest = std::isnan(highest) ? v : std::max(highest, v);
    }
    // A column may be spread over several buckets, so their extents are joined before they are
    // compared.
    QVector<double> gotMin(columns, missing), gotMax(columns, missing);
    for (const Decimator::Bucket &b : r.buckets) {
        // A bucket must not straddle columns: its first and last samples both lie in the column it
        // names, the outside neighbours included.
        QCOMPARE(columnOf(store.timeAt(b.firstIndex), from, to, columns), b.column);
        QCOMPARE(columnOf(store.timeAt(b.lastIndex), from, to, columns), b.column);
        QCOMPARE(store.valueAt(b.minIndex), b.min);
        QCOMPARE(store.valueAt(b.maxIndex), b.max);
        if (b.column < 0 || b.column >= columns)
            continue;
        const int c = b.column;
        gotMin[c] = std::isnan(gotMin[c]) ? b.min : std::min(gotMin[c], b.min);
        gotMax[c] = std::isnan(gotMax[c]) ? b.max : std::max(gotMax[c], b.max);
    }
    for (int c = 0; c < columns; ++c) {
        const QByteArray where = "column " + QByteArray::number(c);
        // Emptiness is compared first, since two NaN values would never compare equal. The extents
        // then have to match exactly, being sample values and not computed ones.
        QVERIFY2(std::isnan(wantMin[c]) == std::isnan(gotMin[c]), where);
        if (!std::isnan(wantMin[c])) {
            QVERIFY2(gotMin[c] == wantMin[c], where);
            QVERIFY2(gotMax[c] == wantMax[c], where);
        }
    }
    // The overall range covers the window only. In the row cut at the spike the lowest value must
    // be 5, although the neighbour just outside is -2.
    QVERIFY(std::isnan(r.min) == std::isnan(lowest));
    if (!std::isnan(lowest)) {
        QCOMPARE(r.min, lowest);
        QCOMPARE(r.max, highest);
    }

    const double columnMs = double(to - from + 1) / columns;
    const auto segs = Decimator::segments(store, r.buckets, columnMs);
    for (const QVector<QPointF> &seg : segs) {
        // Even a lone sample gives two points, the ends of its stroke; a single point would draw
        // no line.
        QVERIFY(seg.size() >= 2);
        for (int k = 1; k < seg.size(); ++k) {
            const qint64 a = qint64(seg[k - 1].x()), b = qint64(seg[k].x());
            QVERIFY(a <= b);
            // A gap narrower than a pixel column cannot be drawn: inside one column, and the
            // stroke that makes a lone sample visible (one column wide, give or take rounding),
            // may pass over one.
            if (columnOf(a, from, to, columns) == columnOf(b, from, to, columns)
                || seg[k].x() - seg[k - 1].x() <= columnMs * (1 + 1e-9))
                continue;
            // Whatever lies between two joined points in different columns must be present. A line
            // from 1000 to 4000 ms, for instance, fails if the sample at 2000 or 3000 is missing.
            for (int i = store.upperBound(a); i < store.lowerBound(b); ++i)
                QVERIFY2(
                    !std::isnan(store.valueAt(i)),
                    qPrintable(QStringLiteral("line drawn over missing sample %1 from %2 to %3")
                                   .arg(i)
                                   .arg(a)
                                   .arg(b)));
        }
    }
}

void TstDecimator::badArguments()
{
    const SeriesStore store = storeOf({1, 2, 3});
    // Zero columns, or a window that ends before it starts, give an empty result.
    QVERIFY(Decimator::decimate(store, 0, 2000, 0).buckets.isEmpty());
    QVERIFY(Decimator::decimate(store, 2000, 1000, 10).buckets.isEmpty());
    // A window of one instant is valid: the sample on it and its neighbours.
    QCOMPARE(
        describe(Decimator::segments(store, Decimator::decimate(store, 1000, 1000, 5).buckets, 1)),
        QStringLiteral("0:1 1000:2 2000:3"));
}

// No application object is created; the tests handle plain data and need no event loop or window.
QTEST_APPLESS_MAIN(TstDecimator)
#include "tst_decimator.moc"
