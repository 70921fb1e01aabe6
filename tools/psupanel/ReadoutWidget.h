#ifndef MYDMM_READOUTWIDGET_H
#define MYDMM_READOUTWIDGET_H

#include <Reading.h>

#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

class QLabel;

// Large set and measured values, the CV/CC mode, the output and protection states, the
// protection levels and whether the last reading is fresh (its time in the tooltip). It only
// shows what it is given: a missing value reads "--"; once the values are stale (told so, or no
// reading within the stale timeout) they are greyed and the time line says since when. Nothing
// is repainted for a reading that shows what the last one did.
class ReadoutWidget : public QWidget
{
    Q_OBJECT
public:
    enum Indicator {
        CvIndicator,
        CcIndicator,
        OutputIndicator,
        OvpIndicator,
        OcpIndicator,
        IndicatorCount
    };

    explicit ReadoutWidget(QWidget *parent = nullptr);

    void setValues(const HostKit::Reading &values);
    const HostKit::Reading &values() const { return m_values; }

    // Marks the values stale (or fresh again) regardless of the timeout, e.g. when the link has
    // stopped answering.
    void setStale(bool stale);
    // Stale when the last reading is older than this; 0 turns the check off. Default 3 s.
    void setStaleTimeout(int ms);
    bool isStale() const { return m_shownStale; }

    QLabel *indicator(Indicator which) const { return m_indicators[which]; }
    static QColor litColour(Indicator which);

    // "--" for NaN, else fixed decimals and the unit.
    static QString formatValue(double value, int decimals, const QString &unit);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static QString timeText(const QDateTime &time, bool stale, int staleTimeoutMs);
    // Whether two readings look the same in the readouts (their times aside).
    static bool sameShown(const HostKit::Reading &a, const HostKit::Reading &b);
    void updateView();
    bool timedOut() const;
    void armStaleCheck();

    HostKit::Reading m_values;
    QLabel *m_setV, *m_setA, *m_setW, *m_measV, *m_measA, *m_measW;
    QLabel *m_ovpLevel, *m_ocpLevel, *m_time;
    QLabel *m_indicators[IndicatorCount];
    QTimer m_staleCheck;
    int m_staleTimeoutMs = 3000;
    bool m_toldStale = false;
    bool m_shownStale = false;
};

#endif // MYDMM_READOUTWIDGET_H
