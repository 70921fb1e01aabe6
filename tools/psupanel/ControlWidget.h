#ifndef MYDMM_CONTROLWIDGET_H
#define MYDMM_CONTROLWIDGET_H

#include <CommandLanguage.h>
#include <SafetyLimits.h>

#include <QtWidgets/QWidget>

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

// The supply's controls. It only asks: each button, and Enter in a spin box, emits a request;
// the host carries it out. A value above the host kit's safety limits (the voltage limit bounds
// the set voltage and the OVP level, the current limit the set current and the OCP level) is
// refused with a message and nothing is emitted.
class ControlWidget : public QWidget
{
    Q_OBJECT
public:
    explicit ControlWidget(QWidget *parent = nullptr);

    // No limits until set. False, and the limit unchanged, for one that is negative or not a
    // finite number.
    bool setVoltageLimit(double volts);
    bool setCurrentLimit(double amps);
    const HostKit::SafetyLimits &limits() const { return m_limits; }

    // The last refusal, or empty.
    QString message() const;

    static constexpr int slotCount = 5;

signals:
    // A setting, checked by the command language against the limits.
    void requested(const HostKit::Command &command);
    // A request that was not emitted, and why.
    void refused(const QString &reason);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The value of the entry field of that kind.
    void applyValue(HostKit::Command::Kind kind);
    void apply(const HostKit::Command &command);

    QDoubleSpinBox *m_voltage, *m_current, *m_ovpLevel, *m_ocpLevel;
    QSpinBox *m_slot;
    QLabel *m_message;
    HostKit::SafetyLimits m_limits;
};

#endif // MYDMM_CONTROLWIDGET_H
