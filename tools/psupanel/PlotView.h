#ifndef MYDMM_PLOTVIEW_H
#define MYDMM_PLOTVIEW_H

#include "SeriesStore.h"

#include <QtCharts/QChartView>
#include <QtCore/QElapsedTimer>
#include <QtCore/QPointF>
#include <QtCore/QTimer>
#include <QtCore/QVector>
#include <QtGui/QFont>
#include <QtGui/QPen>
#include <QtGui/QPolygonF>
#include <QtGui/QStaticText>

#include <cmath>

namespace QtCharts {
class QCategoryAxis;
class QLineSeries;
class QValueAxis;
} // namespace QtCharts

// Voltage, current and power against time, the set voltage and current as thin dashed lines
// beside the measured ones (where they part, the supply limits: constant voltage or current). Every
// sample is kept in a SeriesStore; only the decimated points of the range on show (a few per pixel
// column) are drawn, split into one line per run of present values so that a missing value is drawn
// as a gap. No reading for longer than two poll cycles, or a break of the link (breakLine()), is a
// gap too. The chart gives the value axes, their labels and the legend; the view draws the grid,
// the lines and the time axis's labels and title.
//
// Each unit has one axis, from 0 (a supply's output does not go negative) to a round top in
// steps of 1, 2 or 5 times a power of ten, and a band of its own, stacked: voltage on top,
// current below, power (when shown) at the bottom, so that no line covers another (across a
// resistor voltage and current would lie on each other on overlaid axes). The bands share the
// time axis, whose ticks fall on round times of day, and its zoom (in time only).
//
// The view follows the newest sample over the chosen window unless it is paused or zoomed; when
// no reading has come for two cycles, the time axis moves on with the clock, so that the missing
// span shows as it happens. Recording goes on either way. Before the first reading no axes are
// drawn, only a word that none came yet. The pointer shows the nearest reading with its time;
// marks (a protection's trip) stand as labelled lines at their time. Zoom with the mouse (rubber
// band; right click zooms out), resetZoom() returns to the window.
class PlotView : public QtCharts::QChartView
{
    Q_OBJECT
public:
    enum Quantity { Voltage, Current, Power, QuantityCount };
    enum class Window { OneMinute, TenMinutes, OneHour, Everything };

    explicit PlotView(QWidget *parent = nullptr);
    ~PlotView() override;

    // One reading; a missing value is NaN. A time before the newest one is refused (false).
    bool append(qint64 timeMs, double volts, double amps, double watts,
                double setVolts = std::nan(""), double setAmps = std::nan(""));
    bool hasReadings() const { return m_lastReadingMs >= 0 || !m_stores[Voltage].isEmpty(); }
    // The next reading starts a new line (the link was lost or closed).
    void breakLine();
    // The typical time between readings, from the last few; what "two cycles" is measured in.
    qint64 cycleMs() const;
    const SeriesStore &store(Quantity quantity) const { return m_stores[quantity]; }
    void clear();

    Window window() const { return m_window; }
    void setWindow(Window window);
    static qint64 windowLengthMs(Window window); // 0 for Everything

    bool isPaused() const { return m_paused; }
    void setPaused(bool paused);
    bool isZoomed() const { return m_zoomed; }
    bool isPowerVisible() const { return m_powerVisible; }
    void setPowerVisible(bool visible);

    // What is drawn per frame. The panel draws Extremes; the others are there for the
    // benchmarks to compare against, every sample of the range being the baseline.
    enum class Drawing { EveryPoint, EdgesAndExtremes, Extremes };
    Drawing drawing() const { return m_drawing; }
    void setDrawing(Drawing drawing);

    // The time range on show, in ms since the epoch.
    qint64 rangeFrom() const { return m_shownFrom; }
    qint64 rangeTo() const { return m_shownTo; }
    // Points drawn by the last refresh, over all lines.
    int pointsHanded() const { return m_pointsHanded; }
    // The lines of a quantity drawn by the last refresh (x: ms since the epoch, y: value), one
    // per run of present values.
    const QVector<QVector<QPointF>> &lines(Quantity quantity) const { return m_lines[quantity]; }
    // The same for the set value of voltage or current (none for power).
    const QVector<QVector<QPointF>> &setLines(Quantity quantity) const;
    const SeriesStore &setStore(Quantity quantity) const;

    // What the pointer shows: the reading nearest in time to a horizontal position of the view.
    struct ReadOut
    {
        bool valid = false;
        qint64 time = 0;
        double values[QuantityCount] {};
        double set[2] {}; // voltage, current
    };
    ReadOut readOutAt(int viewX) const;
    const ReadOut &hovered() const { return m_hovered; }
    static QString readOutText(const ReadOut &r);

    // A labelled line at a time, such as "OVP tripped"; kept with the readings until clear().
    struct Mark
    {
        qint64 time;
        QString text;
    };
    void addMark(qint64 timeMs, const QString &text);
    const QVector<Mark> &marks() const { return m_marks; }
    // A series without points, attached to the quantity's axes: it carries the legend entry and
    // maps values to positions (QChart::mapToPosition()). The view draws the lines itself.
    QtCharts::QLineSeries *primarySeries(Quantity quantity) const;
    static QColor colour(Quantity quantity);
    static QPen pen(Quantity quantity);
    QtCharts::QCategoryAxis *valueAxis(Quantity quantity) const;
    // The time axis holds the range on show and its title; it is not drawn itself: the view
    // draws its labels, timeLabels(), and its title beneath the plot.
    QtCharts::QCategoryAxis *timeAxis() const { return m_xAxis; }
    struct TimeLabel
    {
        qint64 time; // ms since the epoch, a tick of the time axis
        QString text;
    };
    const QVector<TimeLabel> &timeLabels() const { return m_timeLabels; }

    // A value axis from 0: the top at or above `highest` with a little headroom (at least
    // minSpan), divided into at most maxIntervals steps of 1, 2 or 5 times a power of ten.
    struct Scale
    {
        double max;
        double step;
        int intervals;
        int decimals; // for labels of the step
    };
    static Scale niceScale(double highest, double minSpan, int maxIntervals = 5);
    // Tick times in [from, to] on round times of day (local time, utcOffsetS east of UTC): the
    // shortest step of 1, 2, 5, 10, 15, 30 s, 1, 2, 5, 10, 15, 30 min, 1, 2, 3, 6, 12 h,
    // 1, 2, 7 days that gives at most maxTicks of them.
    static QVector<qint64> timeTicks(qint64 from, qint64 to, int maxTicks, int utcOffsetS,
                                     qint64 *stepMs = nullptr);

    bool exportPng(const QString &path);

public slots:
    // Re-decimates and hands the points to the chart now (normally done on the next event
    // loop turn after new data, a resize or a change of window).
    void refresh();
    void resetZoom();

signals:
    void pausedChanged(bool paused);
    void zoomedChanged(bool zoomed);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void drawBackground(QPainter *painter, const QRectF &rect) override;
    void drawForeground(QPainter *painter, const QRectF &rect) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    struct Range
    {
        qint64 from, to;
    };
    Range liveRange() const;
    Range currentRange() const;
    void scheduleRefresh();
    void onXRangeChanged();
    struct Band
    {
        double bottom, top; // fractions of the plot's height, 0 at its bottom
    };
    Band band(Quantity quantity) const;
    void applyScale(Quantity quantity, double highest);
    void applyTimeTicks(qint64 from, qint64 to);
    static void dropLevelPoints(QVector<QPointF> &line);
    static QVector<QVector<QPointF>> allSegments(const SeriesStore &store, qint64 from, qint64 to);
    QVector<QVector<QPointF>> segmentsOf(const SeriesStore &store, const Range &r, int columns,
                                         double columnMs, double *lo, double *hi) const;
    void showAxes(bool shown);
    void onIdle();

    SeriesStore m_stores[QuantityCount];
    SeriesStore m_setStores[2]; // voltage, current
    QVector<QVector<QPointF>> m_setLines[2];
    QVector<Mark> m_marks;
    ReadOut m_hovered;
    QStaticText m_bandTitles[QuantityCount];
    QStaticText m_waiting;
    bool m_axesShown = true;
    // Since the newest reading came; the range moves on with it after two cycles of silence.
    QElapsedTimer m_sinceReading;
    QTimer m_idleTimer;
    QtCharts::QLineSeries *m_series[QuantityCount]; // without points: legend and mapping
    QVector<QVector<QPointF>> m_lines[QuantityCount];
    QPolygonF m_polyline; // of the line being drawn, in the view's coordinates
    QtCharts::QCategoryAxis *m_xAxis;
    QtCharts::QCategoryAxis *m_vAxis;
    QtCharts::QCategoryAxis *m_aAxis;
    QtCharts::QCategoryAxis *m_wAxis;
    QTimer m_refreshTimer;
    Window m_window = Window::TenMinutes;
    bool m_paused = false;
    bool m_zoomed = false;
    bool m_powerVisible = false;
    Drawing m_drawing = Drawing::Extremes;
    bool m_applying = false; // our own axis changes, not the user's zoom
    Range m_frozen {0, 0}; // the range held while paused
    qint64 m_shownFrom = 0;
    qint64 m_shownTo = 0;
    int m_pointsHanded = 0;
    double m_columnMs = 0; // the time of one pixel column at the last refresh
    Scale m_scales[QuantityCount] {};
    QVector<TimeLabel> m_timeLabels; // one per tick of the time axis now
    QVector<QStaticText> m_timeTexts; // of the labels, laid out
    QStaticText m_timeTitle;
    QFont m_labelFont, m_titleFont;
    QColor m_labelColour, m_titleColour;
    int m_labelBand = 0; // the labels' height beneath the plot, in pixels
    double m_labelReach = 0; // how far a label may reach past the plot's ends
    QColor m_gridColour;
    QColor m_frameColour; // the plot area's edges and each band's 0
    bool m_breakNext = false;
    qint64 m_lastReadingMs = -1; // -1: none since the last break
    qint64 m_intervals[9] {}; // between the last readings, a ring
    int m_intervalCount = 0;
};

#endif // MYDMM_PLOTVIEW_H
