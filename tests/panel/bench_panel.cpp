// Benchmarks of the panel (not timed tests: they report, they do not judge):
// - redraw: a refresh and a synchronous repaint of the plot with a day at one reading a second
//   (86,400 points per series): the lowest and highest sample per pixel column as the panel
//   draws it, first/min/max/last per column, and, as the baseline, every point;
// - timerLateness: how late a 10 ms timer on the GUI thread fires while the window polls
//   psu-sim with faults and redraws a day of data on each reading (run under the simulator);
// - cpuPerPolledHour: the CPU time of this process (the window, the driver and its worker) per
//   hour of polling, the 1 h plot on show and full, beside a peer process (psuctl) measured over
//   the same interval (run by bench/panel/cpu.sh).

#include "PanelWindow.h"
#include "PlotView.h"
#include "SupplyLink.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

Q_DECLARE_METATYPE(PlotView::Drawing)

namespace {

constexpr int day = 86400;

// Readings ending now, one a second (a day unless told), with a spike and a gap or two on the
// way.
void fillDay(PlotView *plot, int seconds = day)
{
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - qint64(seconds) * 1000;
    for (int i = 0; i < seconds; ++i) {
        const bool gap = i % 20000 >= 19990;
        const double v = gap ? std::nan("") : 12 + 0.5 * std::sin(i * 0.01) + (i == 50000 ? 5 : 0);
        const double a = gap ? std::nan("") : 0.5 + 0.1 * std::cos(i * 0.003);
        plot->append(t0 + qint64(i) * 1000, v, a, v * a);
    }
}

// CPU seconds (user and system) of a process's threads so far, to the nanosecond, from each
// thread's /proc/PID/task/TID/schedstat; NaN when it cannot be read. /proc/PID/stat counts in
// clock ticks, which over a minute's run made the ratio move by a tenth between runs. Both
// processes are measured this way; a thread that ends in between is not counted, and neither
// process ends a thread while it polls.
double processCpuSeconds(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (ids.isEmpty())
        return std::nan("");
    double ns = 0;
    for (const QString &id : ids) {
        QFile f(tasks.filePath(id + QStringLiteral("/schedstat")));
        if (!f.open(QIODevice::ReadOnly))
            continue; // ended since the listing
        ns += f.readAll().split(' ').value(0).toDouble();
    }
    return ns / 1e9;
}

// Runs the event loop for ms as the panel's own does (QApplication::exec()): asleep until an
// event comes. QTest::qWait() wakes every 10 ms to look, which would be measured too.
void runEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[i];
}

// The panel as a user sees it, with settings of its own in dir.
std::unique_ptr<PanelWindow> shownWindow(const QTemporaryDir &dir)
{
    PanelOptions options;
    options.pluginPath = QStringLiteral(MYDMM_PLUGIN_PATH);
    options.settingsFile = dir.filePath(QStringLiteral("psupanel.ini"));
    auto window = std::make_unique<PanelWindow>(options);
    window->resize(1280, 760);
    window->show();
    return window;
}

} // namespace

class BenchPanel : public QObject
{
    Q_OBJECT
private slots:
    void redraw_data();
    void redraw();
    void timerLateness();
    void cpuPerPolledHour();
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
    const std::unique_ptr<PanelWindow> shown = shownWindow(dir);
    PanelWindow &window = *shown;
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

void BenchPanel::cpuPerPolledHour()
{
    const QString port = qEnvironmentVariable("PSU_SIM_PORT");
    if (port.isEmpty())
        QSKIP("runs under psu-sim --listed (bench/panel/cpu.sh)");
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("BENCH_SECONDS", &ok);
    const int warmup = ok ? std::max(5, seconds / 10) : 15;
    const int measured = ok && seconds > 0 ? seconds : 120;
    const qint64 peer = qEnvironmentVariable("BENCH_PEER_PID").toLongLong();
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QTemporaryDir dir;
    const std::unique_ptr<PanelWindow> shown = shownWindow(dir);
    PanelWindow &window = *shown;
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.plot()->setWindow(PlotView::Window::OneHour);
    // The hour on show is full from the start, as after an hour of polling: with the readings
    // that polling this simulator gives (level: output off, 0 V and 0 A), or by default with a
    // sine, a spike and gaps, where every pixel column differs (the costliest picture).
    const bool level = qEnvironmentVariable("BENCH_FILL") == QLatin1String("level");
    if (level) {
        const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
        for (int i = 0; i < 3600; ++i)
            window.plot()->append(t0 + i * 1000, 0, 0, 0);
    } else {
        fillDay(window.plot(), 3600);
    }
    QCOMPARE(window.connectTo(port), QString());
    runEventLoop(warmup * 1000);

    const int readingsBefore = window.plot()->store(PlotView::Voltage).size();
    QElapsedTimer clock;
    clock.start();
    const double ownBefore = processCpuSeconds(QCoreApplication::applicationPid());
    const double peerBefore = peer > 0 ? processCpuSeconds(peer) : std::nan("");
    runEventLoop(measured * 1000);
    const double ownAfter = processCpuSeconds(QCoreApplication::applicationPid());
    const double peerAfter = peer > 0 ? processCpuSeconds(peer) : std::nan("");
    const double hours = clock.elapsed() / 3.6e6;
    const int readings = window.plot()->store(PlotView::Voltage).size() - readingsBefore;
    QVERIFY2(readings >= measured / 2, "the panel polled while it was measured");
    const double own = (ownAfter - ownBefore) / hours;
    const double other = (peerAfter - peerBefore) / hours;
    // One line for the script that runs it.
    std::printf("CPU per polled hour: panel %.2f s/h, peer %.2f s/h, ratio %.2f, over %.0f s, "
                "%d readings, plot filled %s\n",
                own, other, own / other, hours * 3600, readings, level ? "level" : "sine");
    std::fflush(stdout);
}

QTEST_MAIN(BenchPanel)
#include "bench_panel.moc"
