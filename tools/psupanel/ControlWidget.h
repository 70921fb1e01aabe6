#ifndef MYDMM_CONTROLWIDGET_H
#define MYDMM_CONTROLWIDGET_H

#include <QtWidgets/QWidget>

#include <limits>

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

// The supply's controls. It only asks: each button, and Enter in a spin box, emits a request;
// the host carries it out. A voltage or current above its limit is refused with a message and
// nothing is emitted.
class ControlWidget : public QWidget
{
    Q_OBJECT
public:
    explicit ControlWidget(QWidget *parent = nullptr);

    // Safety limits for the set values; infinity (the default) is no limit.
    void setVoltageLimit(double volts);
    void setCurrentLimit(double amps);
    double voltageLimit() const { return m_voltageLimit; }
    double currentLimit() const { return m_currentLimit; }

    // The last refusal, or empty.
    QString message() const;

    static constexpr int slotCount = 5;

signals:
    void voltageRequested(double volts);
    void currentRequested(double amps);
    void outputRequested(bool on);
    void ovpLevelRequested(double volts);
    void ocpLevelRequested(double amps);
    void ovpArmRequested(bool armed);
    void ocpArmRequested(bool armed);
    void saveRequested(int slot);
    void recallRequested(int slot);
    // A request that was not emitted, and why.
    void refused(const QString &reason);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyVoltage();
    void applyCurrent();
    void applyOvpLevel();
    void applyOcpLevel();
    bool withinLimit(double value, double limit, const QString &what, int decimals,
                     const QString &unit);

    QDoubleSpinBox *m_voltage, *m_current, *m_ovpLevel, *m_ocpLevel;
    QSpinBox *m_slot;
    QLabel *m_message;
    double m_voltageLimit = std::numeric_limits<double>::infinity();
    double m_currentLimit = std::numeric_limits<double>::infinity();
};

#endif // MYDMM_CONTROLWIDGET_H
