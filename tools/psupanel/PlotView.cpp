#include "PlotView.h"

#include "Decimator.h"

#include <LinkTimings.h>

#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <QtCore/QDateTime>
#include <QtGui/QFontMetrics>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>

#include <algorithm>
#include <cmath>
#include <iterator>

using namespace QtCharts;

namespace {

const struct
{
    const char *legend;
    const char *title;
    double minSpan; // the axis of an idle output still reads in sensible steps
} quantities[PlotView::QuantityCount] = {{"Voltage (V)", "Voltage (V)", 1.0},
                                         {"Current (A)", "Current (A)", 0.1},
                                         {"Power (W)", "Power (W)", 1.0}};

// Steps of the time axis: seconds, minutes, hours, days.
const qint64 timeSteps[] = {1000,     2000,     5000,     10000,    15000,     30000,    60000,
                            120000,   300000,   600000,   900000,   1800000,   3600000,  7200000,
                            10800000, 21600000, 43200000, 86400000, 172800000, 604800000};

// A label is some 60 pixels wide: one tick per this many pixels at most keeps them apart.
constexpr int pixelsPerTick = 110;

} // namespace

PlotView::PlotView(QWidget *parent)
    // Made with its chart: the default constructor makes one of its own, which setChart() would
    // leave to us to delete.
    : QChartView(new QChart, parent)
    , m_xAxis(new QCategoryAxis)
    , m_vAxis(new QCategoryAxis)
    , m_aAxis(new QCategoryAxis)
    , m_wAxis(new QCategoryAxis)
{
    setFrameShape(QFrame::NoFrame);
    // Without antialiasing and with one-pixel lines: a wide or smoothed pen costs three times
    // as much per frame with a day of data (bench_panel).
    setRenderHint(QPainter::Antialiasing, false);
    // Zoom in time only: each quantity keeps its band and scales to what is on show.
    setRubberBand(QChartView::HorizontalRubberBand);

    QChart *c = chart(); // the view owns the chart, the chart its axes and series
    c->setAnimationOptions(QChart::NoAnimation);
    c->legend()->setAlignment(Qt::AlignTop);
    c->setMargins(QMargins(4, 4, 4, 4));
    // The chart's own background is a gradient, filled pixel by pixel, and its grid and axis
    // lines are items stroked one by one: together half of a frame. The view fills a plain
    // background and draws the grid as one-pixel rectangles instead (drawBackground()).
    c->setBackgroundVisible(false);
    setBackgroundBrush(Qt::white);

    // Times are ms since the epoch. The axis holds the range on show (and the zoom) but is not
    // drawn: QtCharts set every label of it again on each change of its range, that is on
    // every frame; the view draws the labels and the title beneath the plot instead, in the
    // axes' fonts and colours, each label text laid out once.
    m_xAxis->setTitleText(tr("Time (local)"));
    c->addAxis(m_xAxis, Qt::AlignBottom);
    m_gridColour = m_xAxis->gridLineColor();
    m_frameColour = m_xAxis->linePenColor();
    m_labelFont = m_xAxis->labelsFont();
    m_labelColour = m_xAxis->labelsColor();
    m_titleColour = m_xAxis->titleBrush().color();
    m_titleFont = m_xAxis->titleFont();
    m_timeTitle.setText(m_xAxis->titleText());
    m_timeTitle.prepare(QTransform(), m_titleFont);
    m_xAxis->setVisible(false);
    const QFontMetrics labels(m_labelFont);
    m_labelBand = labels.height() + 4;
    m_labelReach = labels.horizontalAdvance(QStringLiteral("00.00. 00:00")) / 2.0;
    c->setMargins(QMargins(4, 4, 4, 4 + m_labelBand + QFontMetrics(m_titleFont).height() + 4));
    const struct
    {
        QCategoryAxis *axis;
        Qt::Alignment side;
        Quantity quantity;
    } axes[] = {{m_vAxis, Qt::AlignLeft, Voltage},
                {m_aAxis, Qt::AlignRight, Current},
                {m_wAxis, Qt::AlignRight, Power}};
    for (const auto &a : axes) {
        // The title stands on the quantity's own band (drawBackground()), not centred on the
        // whole height beside the axis.
        a.axis->setTitleText(QString::fromLatin1(quantities[a.quantity].title));
        a.axis->setTitleVisible(false);
        a.axis->setLabelsColor(colour(a.quantity));
        m_bandTitles[a.quantity].setText(a.axis->titleText());
        m_bandTitles[a.quantity].prepare(QTransform(), m_labelFont);
        // Labels and grid lines only on the steps inside the quantity's own band.
        a.axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
        c->addAxis(a.axis, a.side);
    }
    for (QCategoryAxis *axis : {m_xAxis, m_vAxis, m_aAxis, m_wAxis}) {
        axis->setGridLineVisible(false);
        axis->setLineVisible(false);
    }
    m_wAxis->setVisible(false);
    for (int q = 0; q < QuantityCount; ++q)
        applyScale(Quantity(q), 0);

    for (int q = 0; q < QuantityCount; ++q) {
        auto *s = new QLineSeries;
        s->setName(QString::fromLatin1(quantities[q].legend));
        s->setPen(pen(Quantity(q)));
        c->addSeries(s);
        s->attachAxis(m_xAxis);
        s->attachAxis(valueAxis(Quantity(q)));
        m_series[q] = s;
    }
    primarySeries(Power)->setVisible(false);
    c->legend()->markers(primarySeries(Power)).first()->setVisible(false);

    m_waiting.setText(tr("No reading yet"));
    m_waiting.prepare(QTransform(), m_titleFont);
    showAxes(false);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, &PlotView::onIdle);

    connect(m_xAxis, &QValueAxis::rangeChanged, this, &PlotView::onXRangeChanged);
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

QPen PlotView::pen(Quantity quantity)
{
    QPen pen(colour(quantity), 1);
    pen.setCosmetic(true); // the raster engine's quick path for thin lines
    return pen;
}

QLineSeries *PlotView::primarySeries(Quantity quantity) const
{
    return m_series[quantity];
}

QCategoryAxis *PlotView::valueAxis(Quantity quantity) const
{
    return quantity == Voltage ? m_vAxis : quantity == Current ? m_aAxis : m_wAxis;
}

bool PlotView::append(qint64 timeMs, double volts, double amps, double watts, double setVolts,
                      double setAmps)
{
    for (const SeriesStore &s : m_stores) {
        if (!s.isEmpty() && timeMs < s.lastTime())
            return false;
    }
    if (m_lastReadingMs >= 0) {
        const qint64 interval = timeMs - m_lastReadingMs;
        if (m_breakNext || interval > 2 * cycleMs()) {
            // A missing sample right after the last reading ends its line there.
            const qint64 at = std::min(m_lastReadingMs + 1, timeMs);
            for (SeriesStore &s : m_stores)
                s.append(at, std::nan(""));
            for (SeriesStore &s : m_setStores)
                s.append(at, std::nan(""));
        } else {
            m_intervals[m_intervalCount++ % std::size(m_intervals)] = interval;
        }
    }
    m_breakNext = false;
    m_lastReadingMs = timeMs;
    m_stores[Voltage].append(timeMs, volts);
    m_stores[Current].append(timeMs, amps);
    m_stores[Power].append(timeMs, watts);
    m_setStores[Voltage].append(timeMs, setVolts);
    m_setStores[Current].append(timeMs, setAmps);
    m_sinceReading.start();
    // Two cycles without a reading and the axis moves on by itself (onIdle()).
    m_idleTimer.start(int(std::min<qint64>(2 * cycleMs() + 50, 60000)));
    if (!m_axesShown)
        scheduleRefresh();
    if (m_paused || m_zoomed)
        return true;
    // A frame costs as much as the points on show: draw again once the newest reading moves the
    // view by a pixel column (in the 1 h window every few readings), or sooner when a value
    // leaves its axis.
    const double values[QuantityCount] = {volts, amps, watts};
    bool due = m_shownTo == 0 || double(timeMs - m_shownTo) >= m_columnMs;
    for (int q = 0; q < QuantityCount && !due; ++q)
        due = values[q] > m_scales[q].max;
    due = due || setVolts > m_scales[Voltage].max || setAmps > m_scales[Current].max;
    if (due)
        scheduleRefresh();
    return true;
}

void PlotView::breakLine()
{
    m_breakNext = true;
}

qint64 PlotView::cycleMs() const
{
    // Until a few readings tell the cycle of this link: the driver's, a pause before each of its
    // records (the replies add a little).
    const qint64 nominal
        = qint64(HostKit::LinkTimings::cycleRecords) * HostKit::LinkTimings().driver.pauseMs;
    const int n = std::min<int>(m_intervalCount, int(std::size(m_intervals)));
    if (n < 3)
        return nominal;
    qint64 sorted[std::size(m_intervals)];
    std::copy(m_intervals, m_intervals + n, sorted);
    std::nth_element(sorted, sorted + n / 2, sorted + n);
    return std::max<qint64>(sorted[n / 2], 1);
}

void PlotView::clear()
{
    for (SeriesStore &s : m_stores)
        s.clear();
    for (SeriesStore &s : m_setStores)
        s.clear();
    m_marks.clear();
    m_hovered = ReadOut();
    m_idleTimer.stop();
    m_breakNext = false;
    m_lastReadingMs = -1;
    m_intervalCount = 0;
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
    m_wAxis->setVisible(visible && m_axesShown);
    // Two bands or three.
    for (Scale &shown : m_scales)
        shown = Scale {};
    m_series[Power]->setVisible(visible);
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
    // While readings stop, the time since the last one goes on (in the readings' own time,
    // whatever clock stamped them).
    if (any && m_sinceReading.isValid() && m_sinceReading.elapsed() > 2 * cycleMs())
        last += m_sinceReading.elapsed();
    const qint64 length = windowLengthMs(m_window);
    if (length > 0)
        return {last - length, last};
    // Everything: never an empty range, or the axis has nothing to divide.
    return {first, std::max(last, first + 1000)};
}

PlotView::Range PlotView::currentRange() const
{
    if (m_zoomed)
        return {qint64(std::llround(m_xAxis->min())), qint64(std::llround(m_xAxis->max()))};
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
    m_columnMs = columnMs;

    m_applying = true;
    m_pointsHanded = 0;
    showAxes(hasReadings());
    QVector<QVector<QPointF>> segments[QuantityCount];
    QVector<QVector<QPointF>> setSegments[2];
    double lo[QuantityCount], hi[QuantityCount];
    for (int i = 0; i < QuantityCount; ++i) {
        const Quantity q = Quantity(i);
        lo[i] = hi[i] = std::nan("");
        if (q == Power && !m_powerVisible)
            continue;
        segments[i] = segmentsOf(m_stores[q], r, columns, columnMs, &lo[i], &hi[i]);
        if (q == Power)
            continue;
        // The set value shares the measured one's axis: both fit on it.
        double setLo = std::nan(""), setHi = std::nan("");
        setSegments[i] = segmentsOf(m_setStores[q], r, columns, columnMs, &setLo, &setHi);
        if (!std::isnan(setHi))
            hi[i] = std::isnan(hi[i]) ? setHi : std::max(hi[i], setHi);
    }
    for (int i = 0; i < QuantityCount; ++i)
        applyScale(Quantity(i), std::isnan(hi[i]) ? 0 : hi[i]);
    if (!m_zoomed)
        m_xAxis->setRange(double(r.from), double(r.to));
    applyTimeTicks(r.from, r.to);
    for (int i = 0; i < QuantityCount; ++i) {
        for (const QVector<QPointF> &line : qAsConst(segments[i]))
            m_pointsHanded += line.size();
        m_lines[i] = std::move(segments[i]);
    }
    for (int i = 0; i < 2; ++i) {
        for (const QVector<QPointF> &line : qAsConst(setSegments[i]))
            m_pointsHanded += line.size();
        m_setLines[i] = std::move(setSegments[i]);
    }
    m_shownFrom = r.from;
    m_shownTo = r.to;
    m_applying = false;
    // The grid, the lines and the time labels are no items of the scene: the plot area and the
    // band of labels beneath it are drawn again, the band a little wider (a label may reach past
    // the area's ends) but not up beside the area, where the value axes' labels are: rich text,
    // each costlier to paint than all the lines.
    const QRectF area = chart()->mapRectToScene(chart()->plotArea());
    QRegion dirty = mapFromScene(area.adjusted(0, -1, 0, 1)).boundingRect();
    dirty += mapFromScene(QRectF(area.left() - m_labelReach, area.bottom() + 1,
                                 area.width() + 2 * m_labelReach, m_labelBand))
                 .boundingRect();
    viewport()->update(dirty);
}

QVector<QVector<QPointF>> PlotView::segmentsOf(const SeriesStore &store, const Range &r,
                                               int columns, double columnMs, double *lo,
                                               double *hi) const
{
    QVector<QVector<QPointF>> out;
    if (m_drawing != Drawing::EveryPoint) {
        const Decimator::Result d = Decimator::decimate(store, r.from, r.to, columns);
        out = Decimator::segments(store, d.buckets, columnMs,
                                  m_drawing == Drawing::Extremes
                                      ? Decimator::Points::Extremes
                                      : Decimator::Points::EdgesAndExtremes);
        *lo = d.min;
        *hi = d.max;
        for (QVector<QPointF> &seg : out)
            dropLevelPoints(seg);
        return out;
    }
    out = allSegments(store, r.from, r.to);
    for (const QVector<QPointF> &seg : qAsConst(out)) {
        for (const QPointF &p : seg) {
            if (p.x() < r.from || p.x() > r.to)
                continue;
            *lo = std::isnan(*lo) ? p.y() : std::min(*lo, p.y());
            *hi = std::isnan(*hi) ? p.y() : std::max(*hi, p.y());
        }
    }
    return out;
}

void PlotView::showAxes(bool shown)
{
    if (shown == m_axesShown)
        return;
    // Before the first reading the axes would read as ranges of data that never came.
    m_axesShown = shown;
    m_vAxis->setVisible(shown);
    m_aAxis->setVisible(shown);
    m_wAxis->setVisible(shown && m_powerVisible);
    chart()->legend()->setVisible(shown);
}

void PlotView::onIdle()
{
    if (!hasReadings())
        return;
    if (!m_paused && !m_zoomed)
        refresh();
    // On while nothing comes, a pixel column at a time (at most a few frames a second).
    m_idleTimer.start(int(std::clamp(m_columnMs, 250.0, 5000.0)));
}

const QVector<QVector<QPointF>> &PlotView::setLines(Quantity quantity) const
{
    Q_ASSERT(quantity == Voltage || quantity == Current);
    return m_setLines[quantity == Current ? 1 : 0];
}

const SeriesStore &PlotView::setStore(Quantity quantity) const
{
    Q_ASSERT(quantity == Voltage || quantity == Current);
    return m_setStores[quantity == Current ? 1 : 0];
}

void PlotView::addMark(qint64 timeMs, const QString &text)
{
    // A run of trips is bounded like the readings are.
    if (m_marks.size() >= 10000)
        m_marks.removeFirst();
    const auto at = std::upper_bound(m_marks.begin(), m_marks.end(), timeMs,
                                     [](qint64 t, const Mark &m) { return t < m.time; });
    m_marks.insert(at, {timeMs, text});
    scheduleRefresh();
    viewport()->update();
}

PlotView::ReadOut PlotView::readOutAt(int viewX) const
{
    ReadOut out;
    const SeriesStore &times = m_stores[Voltage];
    const QRectF area = chart()->plotArea();
    const double xSpan = m_xAxis->max() - m_xAxis->min();
    if (times.isEmpty() || area.width() < 1 || xSpan <= 0)
        return out;
    const double sceneX = mapToScene(QPoint(viewX, 0)).x();
    const double t = m_xAxis->min() + (sceneX - area.left()) / area.width() * xSpan;
    if (t < m_xAxis->min() || t > m_xAxis->max())
        return out;
    // The nearest sample that is a reading, not the mark of a gap (every value missing).
    const auto isReading = [&](int i) {
        for (const SeriesStore &s : m_stores) {
            if (!std::isnan(s.valueAt(i)))
                return true;
        }
        return !std::isnan(m_setStores[0].valueAt(i)) || !std::isnan(m_setStores[1].valueAt(i));
    };
    const int at = times.lowerBound(qint64(std::llround(t)));
    int best = -1;
    for (int i : {at - 2, at - 1, at, at + 1}) {
        if (i < 0 || i >= times.size() || !isReading(i))
            continue;
        if (best < 0
            || std::abs(double(times.timeAt(i)) - t) < std::abs(double(times.timeAt(best)) - t))
            best = i;
    }
    if (best < 0)
        return out;
    out.valid = true;
    out.time = times.timeAt(best);
    for (int q = 0; q < QuantityCount; ++q)
        out.values[q] = m_stores[q].valueAt(best);
    out.set[0] = m_setStores[0].valueAt(best);
    out.set[1] = m_setStores[1].valueAt(best);
    return out;
}

QString PlotView::readOutText(const ReadOut &r)
{
    if (!r.valid)
        return QString();
    const auto number = [](double v, int decimals) {
        return std::isnan(v) ? QStringLiteral("-") : QString::number(v, 'f', decimals);
    };
    const QString time
        = QDateTime::fromMSecsSinceEpoch(r.time).toString(QStringLiteral("hh:mm:ss.zzz"));
    return tr("%1\n%2 V (set %3)\n%4 A (set %5)\n%6 W")
        .arg(time, number(r.values[Voltage], 3), number(r.set[0], 2), number(r.values[Current], 3),
             number(r.set[1], 3), number(r.values[Power], 2));
}

void PlotView::mouseMoveEvent(QMouseEvent *event)
{
    QChartView::mouseMoveEvent(event);
    const ReadOut r = readOutAt(event->pos().x());
    if (r.valid != m_hovered.valid || r.time != m_hovered.time) {
        m_hovered = r;
        viewport()->update();
    }
}

void PlotView::leaveEvent(QEvent *event)
{
    QChartView::leaveEvent(event);
    if (m_hovered.valid) {
        m_hovered = ReadOut();
        viewport()->update();
    }
}

void PlotView::drawForeground(QPainter *painter, const QRectF &rect)
{
    QChartView::drawForeground(painter, rect);
    const QRectF area = chart()->mapRectToScene(chart()->plotArea());
    const double xSpan = m_xAxis->max() - m_xAxis->min();
    if (!m_hovered.valid || xSpan <= 0 || area.width() < 1)
        return;
    const double x = area.left() + (double(m_hovered.time) - m_xAxis->min()) / xSpan * area.width();
    painter->save();
    painter->fillRect(QRectF(std::floor(x), area.top(), 1, area.height()), m_frameColour);
    const QString text = readOutText(m_hovered);
    painter->setFont(m_labelFont);
    const QFontMetrics metrics(m_labelFont);
    const QRect box = metrics.boundingRect(QRect(0, 0, 400, 400), Qt::AlignLeft, text);
    // Beside the cursor, inside the plot, below where marks have their text.
    QRectF where(x + 8, area.top() + metrics.height() + 8, box.width() + 12, box.height() + 8);
    if (where.right() > area.right())
        where.moveRight(x - 8);
    painter->fillRect(where, QColor(255, 255, 255, 230));
    painter->setPen(m_frameColour);
    painter->drawRect(where);
    painter->setPen(m_labelColour);
    painter->drawText(where.adjusted(6, 4, -6, -4), Qt::AlignLeft, text);
    painter->restore();
}

PlotView::Scale PlotView::niceScale(double highest, double minSpan, int maxIntervals)
{
    maxIntervals = std::max(1, maxIntervals);
    // Headroom, so that a line at the top is not drawn on the frame.
    double top = std::isfinite(highest) ? highest * 1.05 : 0;
    if (!(top >= minSpan))
        top = minSpan > 0 ? minSpan : 1;
    const double magnitude = std::pow(10.0, std::floor(std::log10(top / maxIntervals)));
    Scale s {};
    for (double m : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0}) {
        s.step = m * magnitude;
        // A hair below a whole step is that step: 1.0000000001 steps are one, not two.
        s.intervals = std::max(1, int(std::ceil(top / s.step - 1e-9)));
        if (s.intervals <= maxIntervals)
            break;
    }
    s.max = s.intervals * s.step;
    s.decimals = std::max(0, int(-std::floor(std::log10(s.step) + 1e-9)));
    return s;
}

PlotView::Band PlotView::band(Quantity quantity) const
{
    // Voltage on top, current below it, power (when shown) at the bottom, a little apart.
    constexpr double gap = 0.08;
    const int bands = m_powerVisible ? 3 : 2;
    const int index = std::min(int(quantity), bands - 1);
    const double height = (1.0 - (bands - 1) * gap) / bands;
    const double top = 1.0 - index * (height + gap);
    return {top - height, top};
}

void PlotView::applyScale(Quantity quantity, double highest)
{
    const Scale s = niceScale(highest, quantities[quantity].minSpan);
    // The axis spans the whole plot; 0 to the top of the scale fill the quantity's band.
    const Band b = band(quantity);
    const double perPlot = s.max / (b.top - b.bottom);
    const double low = -b.bottom * perPlot;
    QCategoryAxis *axis = valueAxis(quantity);
    Scale &shown = m_scales[quantity];
    if (s.max != shown.max || s.intervals != shown.intervals) {
        // New labels lay the axis out again: only when the scale changes.
        shown = s;
        const QStringList old = axis->categoriesLabels();
        for (const QString &label : old)
            axis->remove(label);
        axis->setStartValue(low);
        for (int i = 0; i <= s.intervals; ++i)
            axis->append(QString::number(i * s.step, 'f', s.decimals), i * s.step);
    }
    axis->setRange(low, low + perPlot); // also undoes a zoom out, which scales every axis
}

QVector<qint64> PlotView::timeTicks(qint64 from, qint64 to, int maxTicks, int utcOffsetS,
                                    qint64 *stepMs)
{
    QVector<qint64> ticks;
    if (to < from)
        return ticks;
    maxTicks = std::max(1, maxTicks);
    const qint64 offset = qint64(utcOffsetS) * 1000;
    qint64 step = timeSteps[std::size(timeSteps) - 1];
    for (qint64 candidate : timeSteps) {
        if ((to - from) / candidate + 1 <= maxTicks) {
            step = candidate;
            break;
        }
    }
    // The first multiple of the step at or after `from`, in local time.
    const qint64 local = from + offset;
    qint64 first = local / step * step;
    if (first < local)
        first += step;
    for (qint64 t = first - offset; t <= to; t += step)
        ticks.append(t);
    if (stepMs)
        *stepMs = step;
    return ticks;
}

void PlotView::applyTimeTicks(qint64 from, qint64 to)
{
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(from);
    const int maxTicks = std::max(2, int(chart()->plotArea().width()) / pixelsPerTick);
    qint64 step = 0;
    const QVector<qint64> ticks = timeTicks(from, to, maxTicks, start.offsetFromUtc(), &step);
    if (std::equal(ticks.begin(), ticks.end(), m_timeLabels.begin(), m_timeLabels.end(),
                   [](qint64 t, const TimeLabel &label) { return t == label.time; }))
        return; // the range moved, the ticks did not
    const QString format = to - from > 86400000 ? QStringLiteral("dd.MM. hh:mm")
        : step < 60000                          ? QStringLiteral("hh:mm:ss")
                                                : QStringLiteral("hh:mm");
    m_timeLabels.clear();
    m_timeTexts.clear();
    for (qint64 t : ticks) {
        m_timeLabels.append({t, QDateTime::fromMSecsSinceEpoch(t).toString(format)});
        QStaticText text(m_timeLabels.last().text);
        text.prepare(QTransform(), m_labelFont);
        m_timeTexts.append(text);
    }
}

void PlotView::drawBackground(QPainter *painter, const QRectF &rect)
{
    QChartView::drawBackground(painter, rect);
    const QRectF area = chart()->mapRectToScene(chart()->plotArea());
    if (area.width() < 1 || area.height() < 1)
        return;
    // One-pixel rectangles on whole pixels: the raster engine fills them as spans.
    const auto across = [&](double y, const QColor &colour) {
        painter->fillRect(QRectF(area.left(), std::floor(y), area.width(), 1), colour);
    };
    const auto down = [&](double x, const QColor &colour) {
        painter->fillRect(QRectF(std::floor(x), area.top(), 1, area.height()), colour);
    };
    // Values to the view's coordinates, as the chart maps them.
    const double xMin = m_xAxis->min();
    const double xSpan = m_xAxis->max() - xMin;
    const auto xOf = [&](double t) { return area.left() + (t - xMin) / xSpan * area.width(); };
    const auto yOf = [&](const QCategoryAxis *axis, double v) {
        return area.bottom() - (v - axis->min()) / (axis->max() - axis->min()) * area.height();
    };

    if (!m_axesShown) {
        painter->setPen(m_titleColour);
        painter->setFont(m_titleFont);
        painter->drawStaticText(
            area.center() - QPointF(m_waiting.size().width() / 2, m_waiting.size().height() / 2),
            m_waiting);
        return;
    }
    if (xSpan > 0) {
        for (const TimeLabel &label : qAsConst(m_timeLabels)) {
            const double x = xOf(double(label.time));
            if (x >= area.left() && x <= area.right())
                down(x, m_gridColour);
        }
    }
    for (int q = 0; q < QuantityCount; ++q) {
        const QCategoryAxis *axis = valueAxis(Quantity(q));
        if (!axis->isVisible() || axis->max() <= axis->min())
            continue;
        const Scale &s = m_scales[q];
        for (int i = 0; i <= s.intervals; ++i) {
            const double y = yOf(axis, i * s.step);
            if (y >= area.top() && y <= area.bottom())
                across(y, i == 0 ? m_frameColour : m_gridColour);
        }
    }
    down(area.left(), m_frameColour);
    down(area.right() - 1, m_frameColour);
    across(area.bottom() - 1, m_frameColour);
    // Each value axis's title on its own band, at the band's top left.
    painter->setFont(m_labelFont);
    for (int q = 0; q < QuantityCount; ++q) {
        const QCategoryAxis *axis = valueAxis(Quantity(q));
        if ((q == Power && !m_powerVisible) || axis->max() <= axis->min())
            continue;
        painter->setPen(colour(Quantity(q)));
        painter->drawStaticText(QPointF(area.left() + 6, yOf(axis, m_scales[q].max) + 2),
                                m_bandTitles[q]);
    }

    // The time axis beneath: its title, and a label under each tick.
    painter->setPen(m_titleColour);
    painter->setFont(m_titleFont);
    painter->drawStaticText(QPointF(area.center().x() - m_timeTitle.size().width() / 2,
                                    area.bottom() + m_labelBand + 4),
                            m_timeTitle);
    if (xSpan <= 0)
        return;
    painter->setPen(m_labelColour);
    painter->setFont(m_labelFont);
    for (int i = 0; i < m_timeLabels.size(); ++i) {
        const double x = xOf(double(m_timeLabels[i].time)) - m_timeTexts[i].size().width() / 2;
        painter->drawStaticText(QPointF(x, area.bottom() + 4), m_timeTexts[i]);
    }

    // The lines, as polylines of a cosmetic pen: QtCharts laid each line out again and stroked
    // its whole path for a hit-test shape on every frame, the costliest part of it.
    painter->save();
    painter->setClipRect(area);
    for (int q = 0; q < QuantityCount; ++q) {
        const QCategoryAxis *axis = valueAxis(Quantity(q));
        if ((q == Power && !m_powerVisible) || axis->max() <= axis->min())
            continue;
        const auto draw = [&](const QVector<QVector<QPointF>> &lines) {
            for (const QVector<QPointF> &line : lines) {
                m_polyline.resize(line.size());
                for (int i = 0; i < line.size(); ++i)
                    m_polyline[i] = QPointF(xOf(line[i].x()), yOf(axis, line[i].y()));
                painter->drawPolyline(m_polyline.constData(), m_polyline.size());
            }
        };
        if (q != Power) {
            // The set value: thin and dashed, the measured line drawn over it.
            QPen dashed = pen(Quantity(q));
            dashed.setStyle(Qt::DashLine);
            dashed.setColor(colour(Quantity(q)).lighter(140));
            painter->setPen(dashed);
            draw(m_setLines[q]);
        }
        painter->setPen(pen(Quantity(q)));
        draw(m_lines[q]);
    }
    // Marks: a line across every band at their time, the text at its top.
    if (xSpan > 0 && !m_marks.isEmpty()) {
        QPen markPen(QColor(0xe6, 0x51, 0x00), 1, Qt::DashDotLine);
        markPen.setCosmetic(true);
        painter->setFont(m_labelFont);
        const auto first = std::lower_bound(m_marks.cbegin(), m_marks.cend(), qint64(xMin),
                                            [](const Mark &m, qint64 t) { return m.time < t; });
        for (auto it = first; it != m_marks.cend() && double(it->time) <= xMin + xSpan; ++it) {
            const double x = xOf(double(it->time));
            painter->setPen(markPen);
            painter->drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
            // Beside the line, on its left where the plot ends to its right.
            const QFontMetrics metrics(m_labelFont);
            const int width = metrics.horizontalAdvance(it->text);
            const double textX = x + 3 + width > area.right() ? x - 3 - width : x + 3;
            painter->drawText(QPointF(textX, area.top() + metrics.ascent() + 2), it->text);
        }
    }
    painter->restore();
}

void PlotView::dropLevelPoints(QVector<QPointF> &line)
{
    // A point between two at its own height adds nothing to the picture but the cost of laying
    // out and stroking it; a supply's readings are mostly level.
    if (line.size() < 3)
        return;
    int kept = 1;
    for (int i = 1; i + 1 < line.size(); ++i) {
        if (line[i].y() == line[kept - 1].y() && line[i].y() == line[i + 1].y())
            continue;
        line[kept++] = line[i];
    }
    line[kept++] = line.last();
    line.resize(kept);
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
