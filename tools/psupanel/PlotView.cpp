#include "PlotView.h"

#include "Decimator.h"

#include <QtCharts/QChart>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLegend>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <QtCore/QDateTime>
#include <QtGui/QPixmap>

#include <algorithm>
#include <cmath>

using namespace QtCharts;

namespace {

const char *const seriesNames[PlotView::QuantityCount]
    = {"Voltage (V)", "Current (A)", "Power (W)"};

} // namespace

PlotView::PlotView(QWidget *parent)
    // Made with its chart: the default constructor makes one of its own, which setChart() would
    // leave to us to delete.
    : QChartView(new QChart, parent)
    , m_xAxis(new QDateTimeAxis)
    , m_vAxis(new QValueAxis)
    , m_aAxis(new QValueAxis)
    , m_wAxis(new QValueAxis)
{
    setFrameShape(QFrame::NoFrame);
    // Without antialiasing and with one-pixel lines: a wide or smoothed pen costs three times
    // as much per frame with a day of data (bench_panel).
    setRenderHint(QPainter::Antialiasing, false);
    setRubberBand(QChartView::RectangleRubberBand);

    QChart *c = chart(); // the view owns the chart, the chart its axes and series
    c->setAnimationOptions(QChart::NoAnimation);
    c->legend()->setAlignment(Qt::AlignTop);
    c->setMargins(QMargins(4, 4, 4, 4));

    m_xAxis->setFormat(QStringLiteral("hh:mm:ss"));
    m_xAxis->setTickCount(6);
    c->addAxis(m_xAxis, Qt::AlignBottom);
    const struct
    {
        QValueAxis *axis;
        Qt::Alignment side;
        Quantity quantity;
        const char *title;
    } axes[] = {{m_vAxis, Qt::AlignLeft, Voltage, "V"},
                {m_aAxis, Qt::AlignRight, Current, "A"},
                {m_wAxis, Qt::AlignRight, Power, "W"}};
    for (const auto &a : axes) {
        a.axis->setTitleText(QString::fromLatin1(a.title));
        a.axis->setLabelsColor(colour(a.quantity));
        a.axis->setTitleBrush(colour(a.quantity));
        a.axis->setRange(0, 1);
        c->addAxis(a.axis, a.side);
    }
    m_wAxis->setVisible(false);

    for (int q = 0; q < QuantityCount; ++q) {
        auto *s = new QLineSeries;
        s->setName(QString::fromLatin1(seriesNames[q]));
        s->setPen(QPen(colour(Quantity(q)), 1));
        c->addSeries(s);
        s->attachAxis(m_xAxis);
        s->attachAxis(valueAxis(Quantity(q)));
        m_pool[q].append(s);
    }
    primarySeries(Power)->setVisible(false);
    c->legend()->markers(primarySeries(Power)).first()->setVisible(false);

    connect(m_xAxis, &QDateTimeAxis::rangeChanged, this, &PlotView::onXRangeChanged);
    m_refreshTimer.setSingleShot(true);
    m_refreshTimer.setInterval(0);
    connect(&m_refreshTimer, &QTimer::timeout, this, &PlotView::refresh);
    scheduleRefresh();
}

PlotView::~PlotView() = default;

QColor PlotView::colour(Quantity quantity)
{
    switch (quantity) {
    case Voltage:
        return QColor(0x15, 0x65, 0xc0);
    case Current:
        return QColor(0xc6, 0x28, 0x28);
    case Power:
    case QuantityCount:
        break;
    }
    return QColor(0x2e, 0x7d, 0x32);
}

QLineSeries *PlotView::primarySeries(Quantity quantity) const
{
    return m_pool[quantity].first();
}

QValueAxis *PlotView::valueAxis(Quantity quantity) const
{
    return quantity == Voltage ? m_vAxis : quantity == Current ? m_aAxis : m_wAxis;
}

bool PlotView::append(qint64 timeMs, double volts, double amps, double watts)
{
    for (const SeriesStore &s : m_stores) {
        if (!s.isEmpty() && timeMs < s.lastTime())
            return false;
    }
    m_stores[Voltage].append(timeMs, volts);
    m_stores[Current].append(timeMs, amps);
    m_stores[Power].append(timeMs, watts);
    if (!m_paused && !m_zoomed)
        scheduleRefresh();
    return true;
}

void PlotView::clear()
{
    for (SeriesStore &s : m_stores)
        s.clear();
    scheduleRefresh();
}

qint64 PlotView::windowLengthMs(Window window)
{
    switch (window) {
    case Window::OneMinute:
        return 60 * 1000;
    case Window::TenMinutes:
        return 10 * 60 * 1000;
    case Window::OneHour:
        return 60 * 60 * 1000;
    case Window::Everything:
        break;
    }
    return 0;
}

void PlotView::setWindow(Window window)
{
    m_window = window;
    if (m_paused)
        m_frozen = liveRange();
    resetZoom();
}

void PlotView::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    if (paused)
        m_frozen = currentRange();
    scheduleRefresh();
    emit pausedChanged(paused);
}

void PlotView::setPowerVisible(bool visible)
{
    m_powerVisible = visible;
    m_wAxis->setVisible(visible);
    for (QLineSeries *s : qAsConst(m_pool[Power]))
        s->setVisible(visible);
    chart()->legend()->markers(primarySeries(Power)).first()->setVisible(visible);
    scheduleRefresh();
}

void PlotView::setDrawing(Drawing drawing)
{
    m_drawing = drawing;
    scheduleRefresh();
}

void PlotView::resetZoom()
{
    const bool was = m_zoomed;
    m_zoomed = false;
    scheduleRefresh();
    if (was)
        emit zoomedChanged(false);
}

bool PlotView::exportPng(const QString &path)
{
    if (m_refreshTimer.isActive())
        refresh();
    return grab().save(path, "PNG");
}

void PlotView::resizeEvent(QResizeEvent *event)
{
    QChartView::resizeEvent(event);
    scheduleRefresh(); // the number of pixel columns changed
}

void PlotView::scheduleRefresh()
{
    if (!m_refreshTimer.isActive())
        m_refreshTimer.start();
}

void PlotView::onXRangeChanged()
{
    if (m_applying)
        return;
    // The user zoomed (rubber band or right click): hold that range and show it in full detail.
    const bool was = m_zoomed;
    m_zoomed = true;
    scheduleRefresh();
    if (!was)
        emit zoomedChanged(true);
}

PlotView::Range PlotView::liveRange() const
{
    qint64 first = 0, last = 0;
    bool any = false;
    for (const SeriesStore &s : m_stores) {
        if (s.isEmpty())
            continue;
        first = any ? std::min(first, s.firstTime()) : s.firstTime();
        last = any ? std::max(last, s.lastTime()) : s.lastTime();
        any = true;
    }
    if (!any)
        last = first = QDateTime::currentMSecsSinceEpoch();
    const qint64 length = windowLengthMs(m_window);
    if (length > 0)
        return {last - length, last};
    // Everything: never an empty range, or the axis has nothing to divide.
    return {first, std::max(last, first + 1000)};
}

PlotView::Range PlotView::currentRange() const
{
    if (m_zoomed)
        return {m_xAxis->min().toMSecsSinceEpoch(), m_xAxis->max().toMSecsSinceEpoch()};
    if (m_paused)
        return m_frozen;
    return liveRange();
}

void PlotView::refresh()
{
    m_refreshTimer.stop();
    const Range r = currentRange();
    const int columns = std::max(1, int(chart()->plotArea().width()));
    const double columnMs = double(r.to - r.from + 1) / columns;

    m_applying = true;
    m_pointsHanded = 0;
    QVector<QVector<QPointF>> segments[QuantityCount];
    double lo[QuantityCount], hi[QuantityCount];
    for (int i = 0; i < QuantityCount; ++i) {
        const Quantity q = Quantity(i);
        lo[i] = hi[i] = std::nan("");
        if (q == Power && !m_powerVisible)
            continue;
        if (m_drawing != Drawing::EveryPoint) {
            const Decimator::Result d = Decimator::decimate(m_stores[q], r.from, r.to, columns);
            segments[i] = Decimator::segments(m_stores[q], d.buckets, columnMs,
                                              m_drawing == Drawing::Extremes
                                                  ? Decimator::Points::Extremes
                                                  : Decimator::Points::EdgesAndExtremes);
            lo[i] = d.min;
            hi[i] = d.max;
        } else {
            segments[i] = allSegments(m_stores[q], r.from, r.to);
            for (const QVector<QPointF> &seg : qAsConst(segments[i])) {
                for (const QPointF &p : seg) {
                    if (p.x() < r.from || p.x() > r.to)
                        continue;
                    lo[i] = std::isnan(lo[i]) ? p.y() : std::min(lo[i], p.y());
                    hi[i] = std::isnan(hi[i]) ? p.y() : std::max(hi[i], p.y());
                }
            }
        }
    }
    // Every change of an axis range recomputes the geometry of each line on it, the costliest
    // step of a frame: the lines are emptied first, so that the new ranges find nothing to
    // recompute and each line is laid out once, when its new points arrive.
    for (const QVector<QLineSeries *> &pool : m_pool) {
        for (QLineSeries *s : pool) {
            if (s->count() > 0)
                s->clear();
        }
    }
    for (int i = 0; i < QuantityCount; ++i) {
        if (!m_zoomed && !std::isnan(lo[i]))
            setAxisRange(valueAxis(Quantity(i)), lo[i], hi[i]);
    }
    if (!m_zoomed) {
        m_xAxis->setFormat(r.to - r.from > windowLengthMs(Window::OneHour)
                               ? QStringLiteral("dd.MM. hh:mm")
                               : QStringLiteral("hh:mm:ss"));
        m_xAxis->setRange(QDateTime::fromMSecsSinceEpoch(r.from),
                          QDateTime::fromMSecsSinceEpoch(r.to));
    }
    for (int i = 0; i < QuantityCount; ++i)
        applySegments(Quantity(i), segments[i]);
    m_shownFrom = r.from;
    m_shownTo = r.to;
    m_applying = false;
}

void PlotView::setAxisRange(QValueAxis *axis, double min, double max)
{
    // A margin so that a flat line is not drawn on the frame.
    double pad = (max - min) * 0.05;
    if (pad <= 0)
        pad = std::max(std::abs(max) * 0.05, 0.001);
    axis->setRange(min - pad, max + pad);
}

void PlotView::applySegments(Quantity quantity, const QVector<QVector<QPointF>> &segments)
{
    QVector<QLineSeries *> &pool = m_pool[quantity];
    while (pool.size() < segments.size()) {
        // One more line of the same look; its legend entry stays hidden.
        auto *s = new QLineSeries;
        s->setPen(primarySeries(quantity)->pen());
        s->setVisible(quantity != Power || m_powerVisible);
        chart()->addSeries(s);
        s->attachAxis(m_xAxis);
        s->attachAxis(valueAxis(quantity));
        chart()->legend()->markers(s).first()->setVisible(false);
        pool.append(s);
    }
    for (int i = 0; i < pool.size(); ++i) {
        if (i < segments.size()) {
            pool[i]->replace(segments[i]);
            m_pointsHanded += segments[i].size();
        } else if (pool[i]->count() > 0) {
            pool[i]->clear();
        }
    }
}

QVector<QVector<QPointF>> PlotView::allSegments(const SeriesStore &store, qint64 from, qint64 to)
{
    QVector<QVector<QPointF>> out;
    if (store.isEmpty())
        return out;
    const int lo = std::max(0, store.lowerBound(from) - 1);
    const int hi = std::min(store.size(), store.upperBound(to) + 1);
    bool inRun = false;
    for (int i = lo; i < hi; ++i) {
        const double v = store.valueAt(i);
        if (std::isnan(v)) {
            inRun = false;
            continue;
        }
        if (!inRun)
            out.append(QVector<QPointF>());
        out.last().append(QPointF(double(store.timeAt(i)), v));
        inRun = true;
    }
    return out;
}
