// Benchmarks of the panel (not timed tests: they report, they do not judge):
// - redraw: a refresh and a synchronous repaint of the plot with a day at one reading a second
//   (86,400 points per series): the lowest and highest sample per pixel column as the panel
//   draws it, first/min/max/last per column, and, as the baseline, every point;
// - timerLateness: how late a 10 ms timer on the GUI thread fires while the window polls
//   psu-sim with faults and redraws a day of data on each reading (run under the simulator).

#include "PanelWindow.h"
#include "PlotView.h"
#include "SupplyLink.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

Q_DECLARE_METATYPE(PlotView::Drawing)

namespace {

constexpr int day = 86400;

// A day of readings ending now, one a second, with a spike and a gap or two on the way.
void fillDay(PlotView *plot)
{
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - qint64(day) * 1000;
    for (int i = 0; i < day; ++i) {
        const bool gap = i % 20000 >= 19990;
        const double v = gap ? std::nan("") : 12 + 0.5 * std::sin(i * 0.01) + (i == 50000 ? 5 : 0);
        const double a = gap ? std::nan("") : 0.5 + 0.1 * std::cos(i * 0.003);
        plot->append(t0 + qint64(i) * 1000, v, a, v * a);
    }
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[i];
}

} // namespace

class BenchPanel : public QObject
{
    Q_OBJECT
private slots:
    void redraw_data();
    void redraw();
    void timerLateness();
};

void BenchPanel::redraw_data()
{
    QTest::addColumn<PlotView::Drawing>("drawing");
    QTest::newRow("min/max per column") << PlotView::Drawing::Extremes;
    QTest::newRow("first/min/max/last per column") << PlotView::Drawing::EdgesAndExtremes;
    QTest::newRow("every point") << PlotView::Drawing::EveryPoint;
}

void BenchPanel::redraw()
{
    QFETCH(PlotView::Drawing, drawing);
    PlotView plot;
    plot.resize(1200, 700);
    plot.setWindow(PlotView::Window::Everything);
    plot.setPowerVisible(true);
    plot.setDrawing(drawing);
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    fillDay(&plot);
    plot.refresh();
    QCOMPARE(plot.store(PlotView::Voltage).size(), day);
    // What reaches the chart: a few points per pixel column, or all of them.
    if (drawing == PlotView::Drawing::Extremes)
        QVERIFY(plot.pointsHanded() < 3 * 2 * 1200 + 100);
    else if (drawing == PlotView::Drawing::EdgesAndExtremes)
        QVERIFY(plot.pointsHanded() < 3 * 4 * 1200 + 100);
    else
        QVERIFY(plot.pointsHanded() > 3 * (day - 100));
    qInfo("points handed to the chart per frame: %d", plot.pointsHanded());

    qint64 t = QDateTime::currentMSecsSinceEpoch();
    QBENCHMARK
    {
        // A new reading, then the frame it causes, painted now.
        t += 1000;
        plot.append(t, 12, 0.5, 6);
        plot.refresh();
        plot.viewport()->repaint();
    }
}

void BenchPanel::timerLateness()
{
    const QString port = qEnvironmentVariable("PSU_SIM_PORT");
    if (port.isEmpty())
        QSKIP("runs under psu-sim --listed (see CMakeLists.txt)");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QTemporaryDir dir;
    PanelOptions options;
    options.pluginPath = QStringLiteral(MYDMM_PLUGIN_PATH);
    options.settingsFile = dir.filePath(QStringLiteral("psupanel.ini"));
    PanelWindow window(options);
    window.resize(1280, 760);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.plot()->setWindow(PlotView::Window::Everything);
    fillDay(window.plot());
    QCOMPARE(window.connectTo(port), QString());

    std::vector<double> lateMs;
    QElapsedTimer clock;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    qint64 last = -1;
    connect(&tick, &QTimer::timeout, this, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            lateMs.push_back(std::max(0.0, (now - last) / 1e6 - 10.0));
        last = now;
    });
    const int readingsBefore = window.plot()->store(PlotView::Voltage).size();
    clock.start();
    tick.start();
    QTest::qWait(30000);
    tick.stop();
    const int readings = window.plot()->store(PlotView::Voltage).size() - readingsBefore;
    QVERIFY2(readings >= 3, "the panel polled and drew while the timer ran");
    qInfo("timer lateness over %zu ticks, %d readings drawn: p50 %.2f ms, p99 %.2f ms, "
          "max %.2f ms",
          lateMs.size(), readings, percentile(lateMs, 0.5), percentile(lateMs, 0.99),
          percentile(lateMs, 1.0));
}

QTEST_MAIN(BenchPanel)
#include "bench_panel.moc"
