#ifndef MYDMM_PANELVALUES_H
#define MYDMM_PANELVALUES_H

#include <QtCore/QDateTime>

#include <limits>

// What the readouts show: the panel's own copy of the supply's last known state. A number that
// is NaN and a state that is Unknown are missing and show as "--", never as 0 or off.
struct PanelValues
{
    enum class Mode { Unknown, CV, CC };
    enum class State { Unknown, Off, On };

    static constexpr double missing = std::numeric_limits<double>::quiet_NaN();

    double setVoltage = missing;
    double setCurrent = missing;
    double setPower = missing;
    double measVoltage = missing;
    double measCurrent = missing;
    double measPower = missing;
    double ovpLevel = missing;
    double ocpLevel = missing;
    Mode mode = Mode::Unknown;
    State output = State::Unknown;
    State ovp = State::Unknown;
    State ocp = State::Unknown;
    QDateTime time; // of the last reading; invalid if none yet
};

#endif // MYDMM_PANELVALUES_H
