#ifndef MYDMM_PLOTVIEW_H
#define MYDMM_PLOTVIEW_H

#include "SeriesStore.h"

#include <QtCharts/QChartView>
#include <QtCore/QPointF>
#include <QtCore/QTimer>
#include <QtCore/QVector>

namespace QtCharts {
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;
} // namespace QtCharts

// Voltage, current and power against time. Every sample is kept in a SeriesStore; the chart is
// handed only the decimated points of the range on show (a few per pixel column), split into
// one line per run of present values so that a missing value is drawn as a gap.
//
// The view follows the newest sample over the chosen window unless it is paused or zoomed;
// recording goes on either way. Zoom with the mouse (rubber band; right click zooms out),
// resetZoom() returns to the window.
class PlotView : public QtCharts::QChartView
{
    Q_OBJECT
public:
    enum Quantity { Voltage, Current, Power, QuantityCount };
    enum class Window { OneMinute, TenMinutes, OneHour, Everything };

    explicit PlotView(QWidget *parent = nullptr);
    ~PlotView() override;

    // One reading; a missing value is NaN. A time before the newest one is refused (false).
    bool append(qint64 timeMs, double volts, double amps, double watts);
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

    // What the chart is handed per frame. The panel draws Extremes; the others are there for the
    // benchmarks to compare against, every sample of the range being the baseline.
    enum class Drawing { EveryPoint, EdgesAndExtremes, Extremes };
    Drawing drawing() const { return m_drawing; }
    void setDrawing(Drawing drawing);

    // The time range on show, in ms since the epoch.
    qint64 rangeFrom() const { return m_shownFrom; }
    qint64 rangeTo() const { return m_shownTo; }
    // Points handed to the chart by the last refresh, over all series.
    int pointsHanded() const { return m_pointsHanded; }
    // The first line of a quantity: it carries the legend entry and maps values to positions.
    QtCharts::QLineSeries *primarySeries(Quantity quantity) const;
    static QColor colour(Quantity quantity);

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

private:
    struct Range
    {
        qint64 from, to;
    };
    Range liveRange() const;
    Range currentRange() const;
    void scheduleRefresh();
    void onXRangeChanged();
    void applySegments(Quantity quantity, const QVector<QVector<QPointF>> &segments);
    void setAxisRange(QtCharts::QValueAxis *axis, double min, double max);
    QtCharts::QValueAxis *valueAxis(Quantity quantity) const;
    static QVector<QVector<QPointF>> allSegments(const SeriesStore &store, qint64 from, qint64 to);

    SeriesStore m_stores[QuantityCount];
    QVector<QtCharts::QLineSeries *> m_pool[QuantityCount];
    QtCharts::QDateTimeAxis *m_xAxis;
    QtCharts::QValueAxis *m_vAxis;
    QtCharts::QValueAxis *m_aAxis;
    QtCharts::QValueAxis *m_wAxis;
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
};

#endif // MYDMM_PLOTVIEW_H
