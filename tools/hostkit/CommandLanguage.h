#ifndef MYDMM_COMMANDLANGUAGE_H
#define MYDMM_COMMANDLANGUAGE_H

#include "Refusal.h"
#include "SafetyLimits.h"
#include "SupplyProfile.h"

#include <QtCore/QString>
#include <QtCore/QVector>

class IMyDmm;

namespace HostKit {

// One step of a command script: a setting for the supply, a pause, or the end.
struct Command
{
    enum class Kind {
        Voltage,
        Current,
        Output,
        Ovp,
        OvpLevel,
        Ocp,
        OcpLevel,
        Save,
        Recall,
        Wait,
        Quit
    };

    Kind kind = Kind::Quit;
    double value = 0; // volts or amps of a setting, seconds of a wait
    bool on = false; // of output, ovp and ocp
    int slot = 0; // of save and recall

    // Whether it goes to the supply: all but wait and quit.
    bool isForSupply() const { return kind != Kind::Wait && kind != Kind::Quit; }
    // The line of the command language it stands for, such as "voltage 12" or "wait 0.5".
    QString text() const;
    // The line the driver writes for it, such as "VOLTage 12": numbers as the driver formats
    // them (six significant digits), so that its send notice can be matched. Empty for wait and
    // quit.
    QString wireText() const;
    // Queues it on the driver; wait and quit do nothing.
    void sendTo(IMyDmm &psu) const;
};

// The command language of psuctl's --commands and --sequence, one command a line:
//
//     voltage 12         current 0.5        output on|off
//     ovp on|off         ovp-level 13       ocp on|off         ocp-level 1.1
//     save N             recall N           (store slots, 0 to 255 at most)
//     wait 2.5           (seconds; "2.5s" and "250ms" too)
//     ramp voltage|current FROM TO STEP DWELL
//     quit
//
// Words are taken in any case, separated by blanks; numbers are read in the C locale. An empty
// line and one that begins with '#' hold no command. A ramp sets FROM, then every STEP towards
// TO, and TO itself last, each followed by a wait of DWELL. Every value is checked against the
// range any setting may take (0 to 1000, slots 0 to 255), then against the range of the
// supply's profile and the safety limits, also as the driver will write it: a line that fails
// any check gives no command at all, and says why in a Refusal. The words, ranges and limits of
// the settings come from Settings.h.
class CommandLanguage
{
public:
    // The range of a voltage or current, the same as psuctl's options take.
    static constexpr double maxSetting = 1000;
    // The store slots any supply may have.
    static constexpr int maxSlot = 255;
    // A wait fits a timer.
    static constexpr double maxWaitSeconds = 2147483;
    // The most settings one ramp may make.
    static constexpr int maxRampSteps = 10000;
    // Longer lines are refused whole.
    static constexpr int maxLineLength = 1024;

    struct Line
    {
        QVector<Command> commands; // in order; empty for a blank line, a comment or an error
        QString error; // empty when the line is good
        Refusal refusal = Refusal::None; // of an error

        bool ok() const { return error.isEmpty(); }
    };

    CommandLanguage() = default;
    explicit CommandLanguage(const SafetyLimits &limits,
                             const SupplyProfile &profile = SupplyProfile::generic())
        : m_limits(limits), m_profile(profile)
    { }

    // The supply whose ranges bound the settings from now on.
    void setProfile(const SupplyProfile &profile) { m_profile = profile; }
    const SupplyProfile &profile() const { return m_profile; }
    const SafetyLimits &limits() const { return m_limits; }

    Line parse(const QString &line) const;

    // The safety limit that bounds a setting of this kind (voltage for what has none).
    static SafetyLimits::Setting limitFor(Command::Kind kind);

private:
    // Empty when the value may be sent, else why not.
    QString checkSetting(const QString &word, Command::Kind kind, double value,
                         Refusal *refusal) const;
    Line parseRamp(const QStringList &words) const;

    SafetyLimits m_limits;
    SupplyProfile m_profile;
};

} // namespace HostKit

#endif // MYDMM_COMMANDLANGUAGE_H
