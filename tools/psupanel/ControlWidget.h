#ifndef MYDMM_CONTROLWIDGET_H
#define MYDMM_CONTROLWIDGET_H

#include "PanelValues.h"

#include <CommandLanguage.h>
#include <SafetyLimits.h>
#include <SupplyProfile.h>

#include <QtWidgets/QWidget>

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

// The supply's controls. It only asks: each button, and Enter in a spin box, emits a request;
// the host carries it out. A value outside the range of the supply's profile, or above the
// host kit's safety limits (the voltage limit bounds the set voltage and the OVP level, the
// current limit the set current and the OCP level), is refused with a message and nothing is
// emitted. The entry fields (name, decimals, unit, width) come from the host kit's setting
// table.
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

    // The supply whose ranges bound the settings; the generic one until set. Shown under the
    // controls, and the slots offered are the supply's.
    void setProfile(const HostKit::SupplyProfile &profile);
    const HostKit::SupplyProfile &profile() const { return m_profile; }

    // The last refusal, or empty.
    QString message() const;

    // The entry fields follow what the supply reports, except one the user is editing or has
    // just applied (until the supply reports that value, or a few readings later). A field with
    // no reported or typed value shows empty and its Set button is disabled: nothing made up
    // (such as 0 V for the OVP level) can be sent.
    void setReported(const PanelValues &values);
    // A new supply: every field is empty again until it reports.
    void forgetReported();

signals:
    // A setting, checked by the command language against the limits.
    void requested(const HostKit::Command &command);
    // A request that was not emitted, and why.
    void refused(const QString &reason);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum Field { VoltageField, CurrentField, OvpField, OcpField, FieldCount };
    // The value of the entry field of that kind.
    void applyValue(HostKit::Command::Kind kind);
    // False when refused.
    bool apply(const HostKit::Command &command);
    void edited(Field field);

    QDoubleSpinBox *m_voltage, *m_current, *m_ovpLevel, *m_ocpLevel;
    QDoubleSpinBox *m_boxes[FieldCount];
    QPushButton *m_set[FieldCount];
    bool m_known[FieldCount] {}; // the box holds a reported or a typed value
    bool m_edited[FieldCount] {}; // by the user since it was last applied
    int m_pending[FieldCount] {}; // readings to wait for the applied value to be reported
    bool m_filling = false; // the box is set from a report, not by the user
    HostKit::Command::Kind m_kinds[FieldCount];
    QSpinBox *m_slot;
    QLabel *m_message;
    QLabel *m_profileLabel;
    HostKit::SafetyLimits m_limits;
    HostKit::SupplyProfile m_profile = HostKit::SupplyProfile::generic();
};

#endif // MYDMM_CONTROLWIDGET_H
