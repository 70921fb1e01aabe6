// The plot widget itself on a real X server: a missing value is drawn as a gap in the picture,
// not bridged and not drawn to zero.

#include "PlotView.h"

#include <QtCharts/QChart>
#include <QtCharts/QLineSeries>
#include <QtCore/QDir>
#include <QtTest/QtTest>

#include <cmath>
#include <limits>

namespace {

constexpr double missing = std::numeric_limits<double>::quiet_NaN();

// Pixels of `colour` (within a few steps) in the columns [x0, x1] between top and bottom.
int pixelsOf(const QImage &image, int x0, int x1, int top, int bottom, const QColor &colour)
{
    int n = 0;
    for (int x = std::max(0, x0); x <= std::min(image.width() - 1, x1); ++x) {
        for (int y = std::max(0, top); y <= std::min(image.height() - 1, bottom); ++y) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) < 24 && std::abs(c.green() - colour.green()) < 24
                && std::abs(c.blue() - colour.blue()) < 24)
                ++n;
        }
    }
    return n;
}

} // namespace

class TstPlotView : public QObject
{
    Q_OBJECT
private slots:
    void missingValueSplitsTheLine_data();
    void missingValueSplitsTheLine();
};

void TstPlotView::missingValueSplitsTheLine_data()
{
    QTest::addColumn<int>("samples"); // one a second
    QTest::addColumn<int>("gapFrom"); // first missing sample
    QTest::addColumn<int>("gapTo"); // last missing sample
    QTest::addColumn<int>("window");

    QTest::newRow("a minute, every sample drawn")
        << 60 << 30 << 33 << int(PlotView::Window::OneMinute);
    // Many samples per pixel column: the min/max buckets must not bridge the gap either.
    QTest::newRow("a day, decimated")
        << 86400 << 40000 << 42000 << int(PlotView::Window::Everything);
}

void TstPlotView::missingValueSplitsTheLine()
{
    QFETCH(int, samples);
    QFETCH(int, gapFrom);
    QFETCH(int, gapTo);
    QFETCH(int, window);

    PlotView view;
    view.resize(900, 500);
    view.setWindow(PlotView::Window(window));
    const qint64 t0 = QDateTime(QDate(2026, 12, 23), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch();
    for (int i = 0; i < samples; ++i) {
        const bool gap = i >= gapFrom && i <= gapTo;
        // A slow ripple, so that the line is not flat on one row; the current is never there.
        const double volts = gap ? missing : 5 + 0.5 * std::sin(i / 500.0);
        QVERIFY(view.append(t0 + i * 1000, volts, missing, missing));
    }
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.refresh();
    const QImage image = view.grab().toImage();
    QDir().mkpath(QStringLiteral(PANEL_SCREENSHOT_DIR));
    image.save(QStringLiteral(PANEL_SCREENSHOT_DIR "/plot-gap-%1.png").arg(samples));

    // The line is split in two where the value is missing.
    int lines = 0;
    for (QtCharts::QAbstractSeries *s : view.chart()->series()) {
        auto *line = static_cast<QtCharts::QLineSeries *>(s);
        if (line->pen().color() == PlotView::colour(PlotView::Voltage) && line->count() > 0)
            ++lines;
    }
    QCOMPARE(lines, 2);

    // In the picture: drawn on both sides, nothing in the columns of the gap (a line bridging
    // it or dropping to zero would cross them), across the whole height of the plot.
    QtCharts::QLineSeries *series = view.primarySeries(PlotView::Voltage);
    const auto column = [&](int sample) {
        return int(std::lround(
            view.chart()->mapToPosition(QPointF(double(t0 + sample * 1000.0), 5), series).x()));
    };
    const QRectF area = view.chart()->plotArea();
    const int top = int(area.top()), bottom = int(area.bottom());
    const QColor colour = PlotView::colour(PlotView::Voltage);
    const int gapLeft = column(gapFrom - 1) + 2, gapRight = column(gapTo + 1) - 2;
    QVERIFY2(gapRight - gapLeft >= 4, "the gap is too narrow to be seen");
    QCOMPARE(pixelsOf(image, gapLeft, gapRight, top, bottom, colour), 0);
    QVERIFY(pixelsOf(image, column(0) + 2, column(gapFrom - 1) - 2, top, bottom, colour) > 20);
    QVERIFY(pixelsOf(image, column(gapTo + 1) + 2, column(samples - 1) - 2, top, bottom, colour)
            > 20);
}

QTEST_MAIN(TstPlotView)
#include "tst_plotview.moc"
