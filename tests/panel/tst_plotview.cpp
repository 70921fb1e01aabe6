// The plot widget itself on a real X server: a missing value is drawn as a gap in the picture,
// not bridged and not drawn to zero.

#include "PlotView.h"

#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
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

// Lines of a quantity that hold points.
int linesOf(PlotView &view, PlotView::Quantity quantity)
{
    int lines = 0;
    for (const QVector<QPointF> &line : view.lines(quantity))
        lines += line.isEmpty() ? 0 : 1;
    return lines;
}

// Whether step is 1, 2 or 5 times a power of ten.
bool isRoundStep(double step)
{
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    for (double m : {1.0, 2.0, 5.0})
        if (std::abs(mantissa - m) < 1e-6)
            return true;
    return false;
}

const qint64 morning = QDateTime(QDate(2026, 12, 23), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch();

} // namespace

class TstPlotView : public QObject
{
    Q_OBJECT
private slots:
    void missingValueSplitsTheLine_data();
    void missingValueSplitsTheLine();
    void valueAxesStartAtZeroInRoundSteps_data();
    void valueAxesStartAtZeroInRoundSteps();
    void timeTicksFallOnRoundTimes_data();
    void timeTicksFallOnRoundTimes();
    void noReadingForTwoCyclesIsAGap_data();
    void noReadingForTwoCyclesIsAGap();
    void rubberBandZoomsInTimeOnly();
    void setValuesShareTheMeasuredAxis_data();
    void setValuesShareTheMeasuredAxis();
    void noAxesBeforeTheFirstReading();
    void timeMovesOnWhileNothingComes();
    void pointerReadsTheNearestReading();
    void marksStandInTimeOrder();
};

void TstPlotView::valueAxesStartAtZeroInRoundSteps_data()
{
    QTest::addColumn<double>("volts");
    QTest::addColumn<double>("amps");
    QTest::addColumn<double>("vMax");
    QTest::addColumn<double>("aMax");

    // Constant current into 5 ohm: both near the top, neither axis below 0.
    QTest::newRow("CC 2.5 V / 0.5 A") << 2.5 << 0.5 << 3.0 << 0.6;
    // Idle: a readable axis of its own span, not -0.001 to 0.001.
    QTest::newRow("idle") << 0.0 << 0.0 << 1.0 << 0.1;
    QTest::newRow("CV 12 V / 1.2 A") << 12.0 << 1.2 << 15.0 << 1.5;
    // A reading a hair below zero does not take the axis negative.
    QTest::newRow("noise below zero") << -0.01 << -0.001 << 1.0 << 0.1;
    QTest::newRow("30 V / 5 A") << 30.0 << 5.0 << 40.0 << 6.0;
}

void TstPlotView::valueAxesStartAtZeroInRoundSteps()
{
    QFETCH(double, volts);
    QFETCH(double, amps);
    QFETCH(double, vMax);
    QFETCH(double, aMax);

    PlotView view;
    view.resize(900, 500);
    view.setWindow(PlotView::Window::OneMinute);
    for (int i = 0; i < 30; ++i)
        QVERIFY(view.append(morning + i * 1000, volts, amps, volts * amps));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.refresh();

    const struct
    {
        PlotView::Quantity quantity;
        double max;
        const char *title;
    } expected[]
        = {{PlotView::Voltage, vMax, "Voltage (V)"}, {PlotView::Current, aMax, "Current (A)"}};
    for (const auto &e : expected) {
        QtCharts::QCategoryAxis *axis = view.valueAxis(e.quantity);
        QCOMPARE(axis->titleText(), QLatin1String(e.title));
        // Labels from 0 to the top at whole steps of 1, 2 or 5 times a power of ten, with the
        // decimals of the step and no more; nothing below 0.
        const QStringList labels = axis->categoriesLabels();
        QVERIFY2(labels.size() >= 3 && labels.size() <= 6,
                 qPrintable(labels.join(QLatin1Char(' '))));
        QCOMPARE(axis->endValue(labels.first()), 0.0);
        QVERIFY2(std::abs(axis->endValue(labels.last()) - e.max) < 1e-9, qPrintable(labels.last()));
        const double step = e.max / (labels.size() - 1);
        QVERIFY2(isRoundStep(step), qPrintable(QString::number(step)));
        const int decimals = std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
        for (int i = 0; i < labels.size(); ++i) {
            QVERIFY(std::abs(axis->endValue(labels.at(i)) - i * step) < 1e-9);
            QCOMPARE(labels.at(i), QString::number(i * step, 'f', decimals));
        }
    }
    // Stacked: the voltage's 0 lies above the current's top, so neither line covers the other.
    const auto y = [&](PlotView::Quantity q, double value) {
        return view.chart()
            ->mapToPosition(QPointF(double(morning), value), view.primarySeries(q))
            .y();
    };
    const QRectF area = view.chart()->plotArea();
    QVERIFY(y(PlotView::Voltage, 0) < y(PlotView::Current, aMax) - 10);
    QVERIFY(y(PlotView::Voltage, vMax) >= area.top() - 1);
    QVERIFY(y(PlotView::Current, 0) <= area.bottom() + 1);
}

void TstPlotView::timeTicksFallOnRoundTimes_data()
{
    QTest::addColumn<int>("window");
    QTest::addColumn<qint64>("stepMs");
    QTest::addColumn<QString>("format");

    QTest::newRow("1 min") << int(PlotView::Window::OneMinute) << qint64(10000)
                           << QStringLiteral("hh:mm:ss");
    QTest::newRow("10 min") << int(PlotView::Window::TenMinutes) << qint64(120000)
                            << QStringLiteral("hh:mm");
    QTest::newRow("1 h") << int(PlotView::Window::OneHour) << qint64(600000)
                         << QStringLiteral("hh:mm");
}

void TstPlotView::timeTicksFallOnRoundTimes()
{
    QFETCH(int, window);
    QFETCH(qint64, stepMs);
    QFETCH(QString, format);

    PlotView view;
    view.resize(900, 500);
    view.setWindow(PlotView::Window(window));
    // The newest reading at an odd time, so that the window's ends are not round.
    const qint64 last = morning + 3 * 3600 * 1000 + 7777;
    const qint64 length = PlotView::windowLengthMs(PlotView::Window(window));
    for (qint64 t = last - length; t <= last; t += 1000)
        QVERIFY(view.append(t, 5, 1, 5));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.refresh();

    QtCharts::QCategoryAxis *axis = view.timeAxis();
    QCOMPARE(qint64(axis->min()), view.rangeFrom());
    QCOMPARE(qint64(axis->max()), view.rangeTo());
    QCOMPARE(view.rangeTo(), last);
    QVERIFY(!axis->titleText().isEmpty());
    const QVector<PlotView::TimeLabel> labels = view.timeLabels();
    QVERIFY2(labels.size() >= 4 && labels.size() <= 8, qPrintable(QString::number(labels.size())));
    for (const PlotView::TimeLabel &label : labels) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(label.time);
        QVERIFY2((label.time + local.offsetFromUtc() * 1000LL) % stepMs == 0,
                 qPrintable(label.text));
        QVERIFY(label.time >= view.rangeFrom() && label.time <= view.rangeTo());
        QCOMPARE(label.text, local.toString(format));
    }
    // East of UTC, the round times are those of the local clock.
    qint64 step = 0;
    const QVector<qint64> ticks
        = PlotView::timeTicks(morning + 1, morning + 3600 * 1000, 5, 5 * 3600 + 1800, &step);
    QCOMPARE(step, qint64(900000));
    QVERIFY(!ticks.isEmpty());
    for (qint64 t : ticks)
        QCOMPARE((t + (5 * 3600 + 1800) * 1000LL) % step, qint64(0));
}

void TstPlotView::noReadingForTwoCyclesIsAGap_data()
{
    QTest::addColumn<int>("silentMs"); // between two readings, the cycle being a second
    QTest::addColumn<bool>("linkBroken");
    QTest::addColumn<int>("lines");

    QTest::newRow("late by half a cycle: one line") << 1500 << false << 1;
    QTest::newRow("two cycles: still one line") << 2000 << false << 1;
    QTest::newRow("a 14 s disconnect: a gap") << 14000 << false << 2;
    // A port lost and back within a cycle: no line across the loss either.
    QTest::newRow("port lost for a moment: a gap") << 1000 << true << 2;
}

void TstPlotView::noReadingForTwoCyclesIsAGap()
{
    QFETCH(int, silentMs);
    QFETCH(bool, linkBroken);
    QFETCH(int, lines);

    PlotView view;
    view.resize(900, 500);
    view.setWindow(PlotView::Window::OneMinute);
    qint64 t = morning;
    for (int i = 0; i < 20; ++i, t += 1000)
        QVERIFY(view.append(t, 5, 1, 5));
    QCOMPARE(view.cycleMs(), qint64(1000));
    if (linkBroken)
        view.breakLine();
    t += silentMs - 1000;
    for (int i = 0; i < 20; ++i, t += 1000)
        QVERIFY(view.append(t, 5, 1, 5));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.refresh();
    QCOMPARE(linesOf(view, PlotView::Voltage), lines);
    QCOMPARE(linesOf(view, PlotView::Current), lines);
}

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
    QCOMPARE(linesOf(view, PlotView::Voltage), 2);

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

void TstPlotView::rubberBandZoomsInTimeOnly()
{
    PlotView view;
    view.resize(900, 500);
    view.setWindow(PlotView::Window::TenMinutes);
    for (int i = 0; i <= 600; ++i)
        QVERIFY(view.append(morning + i * 1000, 5, 1, 5));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.refresh();
    const qint64 from = view.rangeFrom(), to = view.rangeTo();
    const double vMin = view.valueAxis(PlotView::Voltage)->min();
    const double vMax = view.valueAxis(PlotView::Voltage)->max();
    QSignalSpy zoomed(&view, &PlotView::zoomedChanged);

    // A drag over the middle half of the plot, as the rubber band ends it.
    const QRect area = view.chart()->plotArea().toRect();
    const QPoint start
        = view.mapFromScene(QPointF(area.left() + area.width() / 4, area.center().y()));
    const QPoint end
        = view.mapFromScene(QPointF(area.left() + 3 * area.width() / 4, area.center().y() + 5));
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, start);
    QTest::mouseMove(view.viewport(), end);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, end);
    QTRY_VERIFY(view.isZoomed());
    QCOMPARE(zoomed.count(), 1);
    view.refresh();
    // About the middle five minutes, held while readings come; the value axes stay as they were.
    const qint64 quarter = (to - from) / 4;
    QVERIFY2(std::abs(view.rangeFrom() - (from + quarter)) < quarter / 10,
             qPrintable(QString::number(view.rangeFrom() - from)));
    QVERIFY2(std::abs(view.rangeTo() - (to - quarter)) < quarter / 10,
             qPrintable(QString::number(to - view.rangeTo())));
    QCOMPARE(view.valueAxis(PlotView::Voltage)->min(), vMin);
    QCOMPARE(view.valueAxis(PlotView::Voltage)->max(), vMax);
    const qint64 held = view.rangeTo();
    QVERIFY(view.append(morning + 601 * 1000, 5, 1, 5));
    view.refresh();
    QCOMPARE(view.rangeTo(), held);

    view.resetZoom();
    view.refresh();
    QVERIFY(!view.isZoomed());
    QCOMPARE(view.rangeTo(), morning + 601 * 1000);
}

void TstPlotView::setValuesShareTheMeasuredAxis_data()
{
    QTest::addColumn<double>("measured");
    QTest::addColumn<double>("set");
    QTest::addColumn<double>("vMax");
    // Into a short: the set voltage far above the measured one still fits on the axis.
    QTest::newRow("CC, set above measured") << 2.5 << 12.0 << 15.0;
    QTest::newRow("CV, set at measured") << 12.0 << 12.0 << 15.0;
    QTest::newRow("set unknown") << 2.5 << missing << 3.0;
}

void TstPlotView::setValuesShareTheMeasuredAxis()
{
    QFETCH(double, measured);
    QFETCH(double, set);
    QFETCH(double, vMax);

    PlotView view;
    view.resize(900, 500);
    view.setWindow(PlotView::Window::OneMinute);
    for (int i = 0; i < 30; ++i)
        QVERIFY(view.append(morning + i * 1000, measured, 0.5, measured * 0.5, set, 1.0));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.refresh();
    const QStringList labels = view.valueAxis(PlotView::Voltage)->categoriesLabels();
    QCOMPARE(view.valueAxis(PlotView::Voltage)->endValue(labels.last()), vMax);
    const QVector<QVector<QPointF>> &lines = view.setLines(PlotView::Voltage);
    QCOMPARE(lines.isEmpty(), std::isnan(set));
    for (const QVector<QPointF> &line : lines) {
        for (const QPointF &p : line)
            QCOMPARE(p.y(), set);
    }
    // The set current, 1 A over a measured 0.5 A, drawn dashed in the current's lighter colour.
    QVERIFY(!view.setLines(PlotView::Current).isEmpty());
    const QImage image = view.grab().toImage();
    const QRectF area = view.chart()->plotArea();
    const double y = view.chart()
                         ->mapToPosition(QPointF(double(morning + 15000), 1.0),
                                         view.primarySeries(PlotView::Current))
                         .y();
    QVERIFY(pixelsOf(image, int(area.left()), int(area.right()), int(y) - 1, int(y) + 1,
                     PlotView::colour(PlotView::Current).lighter(140))
            > 20);
}

void TstPlotView::noAxesBeforeTheFirstReading()
{
    PlotView view;
    view.resize(900, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.refresh();
    QVERIFY(!view.hasReadings());
    QVERIFY(!view.valueAxis(PlotView::Voltage)->isVisible());
    QVERIFY(!view.valueAxis(PlotView::Current)->isVisible());
    QVERIFY(!view.chart()->legend()->isVisible());
    // Nothing of a line's colour anywhere: no axis labels, no legend.
    const QImage empty = view.grab().toImage();
    QCOMPARE(
        pixelsOf(empty, 0, empty.width(), 0, empty.height(), PlotView::colour(PlotView::Voltage)),
        0);

    QVERIFY(view.append(QDateTime::currentMSecsSinceEpoch(), 5, 1, 5));
    view.refresh();
    QVERIFY(view.valueAxis(PlotView::Voltage)->isVisible());
    QVERIFY(view.chart()->legend()->isVisible());
    view.clear();
    view.refresh();
    QVERIFY(!view.valueAxis(PlotView::Voltage)->isVisible());
}

void TstPlotView::timeMovesOnWhileNothingComes()
{
    PlotView view;
    view.resize(900, 500);
    view.setWindow(PlotView::Window::OneMinute);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Readings 100 ms apart in their own time; then none.
    qint64 t = morning;
    for (int i = 0; i < 10; ++i, t += 100)
        QVERIFY(view.append(t, 5, 1, 5));
    const qint64 last = t - 100;
    view.refresh();
    QCOMPARE(view.rangeTo(), last);
    // Without a reading, the range's end moves on past two cycles, by itself.
    QTRY_VERIFY_WITH_TIMEOUT(view.rangeTo() > last + 500, 5000);
    QCOMPARE(view.store(PlotView::Voltage).lastTime(), last);
    // A reading brings the end back to it.
    QVERIFY(view.append(last + 1000, 5, 1, 5));
    view.refresh();
    QCOMPARE(view.rangeTo(), last + 1000);
}

void TstPlotView::pointerReadsTheNearestReading()
{
    PlotView view;
    view.resize(900, 500);
    view.setWindow(PlotView::Window::OneMinute);
    for (int i = 0; i <= 60; ++i)
        QVERIFY(view.append(morning + i * 1000, 5 + i * 0.001, 1.25, 1.25 * (5 + i * 0.001), 5,
                            i < 30 ? missing : 1.3));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.refresh();
    const QRectF area = view.chart()->plotArea();
    const auto xOf = [&](qint64 time) {
        const QPointF scene = view.chart()->mapToScene(view.chart()->mapToPosition(
            QPointF(double(time), 0), view.primarySeries(PlotView::Voltage)));
        return view.mapFromScene(scene).x();
    };
    // A little right of the reading at 20 s: that one, not the next.
    const PlotView::ReadOut r = view.readOutAt(xOf(morning + 20300));
    QVERIFY(r.valid);
    QCOMPARE(r.time, morning + 20000);
    QCOMPARE(r.values[PlotView::Voltage], 5.02);
    const QString text = PlotView::readOutText(r);
    QVERIFY2(text.contains(QStringLiteral("5.020 V (set 5.00)")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("1.250 A (set -)")), qPrintable(text));
    // Power with two decimals.
    QVERIFY2(text.contains(QString::number(1.25 * 5.02, 'f', 2) + QStringLiteral(" W")),
             qPrintable(text));
    QVERIFY(PlotView::readOutText(view.readOutAt(xOf(morning + 45000)))
                .contains(QStringLiteral("(set 1.300)")));
    // Outside the plot: nothing.
    QVERIFY(!view.readOutAt(int(area.left()) - 20).valid);

    // Hovering shows it; leaving takes it away.
    QTest::mouseMove(view.viewport(), QPoint(xOf(morning + 20300), int(area.center().y())));
    QTRY_VERIFY(view.hovered().valid);
    QCOMPARE(view.hovered().time, morning + 20000);
}

void TstPlotView::marksStandInTimeOrder()
{
    PlotView view;
    view.addMark(morning + 5000, QStringLiteral("OVP tripped"));
    view.addMark(morning + 1000, QStringLiteral("OCP tripped"));
    QCOMPARE(view.marks().size(), 2);
    QCOMPARE(view.marks().first().time, morning + 1000);
    QCOMPARE(view.marks().last().text, QStringLiteral("OVP tripped"));
    view.clear();
    QVERIFY(view.marks().isEmpty());
}

QTEST_MAIN(TstPlotView)
#include "tst_plotview.moc"
