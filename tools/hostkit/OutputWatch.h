#ifndef MYDMM_OUTPUTWATCH_H
#define MYDMM_OUTPUTWATCH_H

#include "CommandLanguage.h"
#include "Reading.h"

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace HostKit {

// Follows the supply's output as a host sees it, from the readings the driver publishes and the
// commands the host wrote: tells a switch-off by the supply itself (the output went off with no
// command of this host, a protection armed in the status word), and how a run leaves the
// output. Every face feeds one with the same readings, so each tells the same.
//
// A written command shows at the latest in the second reading after it: the first may hold a
// status word read before the write.
class OutputWatch
{
public:
    // An armed protection that can explain a switch-off.
    struct Protection
    {
        QString name; // "OVP", "OCP"
        QString unit; // "V", "A"
        double level; // NaN when not reported
        double set; // the set voltage or current; NaN when not reported
    };
    struct SwitchOff
    {
        // The armed protections whose level the set or measured value reached; all armed ones
        // when none did.
        QList<Protection> protections;
        // "output switched off by the supply: OVP armed at 3 V, set 4 V"
        QString text() const;
        // {"protections": [{"name": "OVP", "level": 3, "set": 4}]}
        QJsonObject fields() const;
    };

    // A command of this host went out on the wire.
    void written(const Command &command);
    // A published reading: the switch-off by the supply it shows, once.
    std::optional<SwitchOff> reading(const Reading &reading);
    // The port went: what follows may be another supply.
    void reset();

    // "output left on at 12.00 V" when the output is on as far as this host knows (reported
    // on: the latest report, which may be newer than the last reading; or switched on since),
    // else empty.
    QString leftOnText(const std::optional<bool> &reported) const;

private:
    // Readings published since a write; a write this many readings old has shown.
    static constexpr int shownAfter = 2;
    static constexpr int longAgo = shownAfter + 1;
    static bool pending(int age) { return age < shownAfter; }
    SwitchOff explain(const Reading &reading) const;

    std::optional<bool> m_lastOutput; // of the last reading
    Quantity m_setVoltage; // of the last reading
    Quantity m_measVoltage;
    Quantity m_measCurrent;
    // The last command of this host that set the output, and the readings since; the same of
    // the last voltage and the last recall.
    std::optional<bool> m_written;
    int m_writtenAge = longAgo;
    double m_voltageWritten = 0;
    int m_voltageAge = longAgo;
    int m_recallAge = longAgo;
};

} // namespace HostKit

#endif // MYDMM_OUTPUTWATCH_H
