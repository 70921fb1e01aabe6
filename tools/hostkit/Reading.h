#ifndef MYDMM_READING_H
#define MYDMM_READING_H

#include <QtCore/QDateTime>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cmath>
#include <limits>
#include <optional>

class DmmData;

namespace HostKit {

class StatusTracker;

// One quantity of a published record: the number and the fixed-width text the driver made of
// it. A quantity the driver did not get is NaN, with an empty text.
struct Quantity
{
    double value = std::numeric_limits<double>::quiet_NaN();
    QString text;

    bool isKnown() const { return !std::isnan(value); }
    // The text for a table: the driver's text, or "--" when the quantity is not known.
    QString shownText() const { return isKnown() ? text : QStringLiteral("--"); }
};

// A published record copied into a plain value that a host may keep as long as it likes: the
// driver keeps its records alive for a limited number of cycles only. The mode and the states
// of output and protection are the last ones the instrument reported at the moment of the
// copy, and unknown until it has reported them.
struct Reading
{
    // The status word's mode bit, once the instrument has reported it.
    enum class Mode { Unknown, ConstantVoltage, ConstantCurrent };

    QDateTime time;
    Quantity srcVoltage;
    Quantity srcCurrent;
    Quantity srcPower;
    Quantity measVoltage;
    Quantity measCurrent;
    Quantity measPower;
    Quantity ovpLevel;
    Quantity ocpLevel;
    Mode mode = Mode::Unknown;
    std::optional<bool> output;
    std::optional<bool> ovpArmed;
    std::optional<bool> ocpArmed;
    // Whether every field was asked after the last setting written in the cycle (the record is
    // one moment); unknown from a driver that does not tell. If not, which fields were asked
    // before that setting and may hold a value from before it, by their JSON Lines names.
    std::optional<bool> settled;
    QStringList readBeforeWrite;

    bool modeKnown() const { return mode != Mode::Unknown; }
    // "CV" or "CC"; empty while the mode is not known.
    QString modeText() const;
    // The text for a table: "on" or "off", or "--" while the state is not known.
    static QString shownState(const std::optional<bool> &state);
    // How every host tool writes a time: "yyyy-MM-ddTHH:mm:ss.zzz+HH:MM" in the time's own
    // offset from UTC; empty for an invalid time. Digits are ASCII whatever the locale. Made by
    // hand from the time's own date and clock; a local time's offset is asked of the system
    // only when it changes.
    static QString timeText(const QDateTime &time);

    // Copies the record, with the mode it carries once the host has seen the mode reported,
    // and the states as the tracker has them.
    static Reading fromRecord(const DmmData &record, const StatusTracker &status);
    // The names of the fields whose bits the driver's cycleSettled gives (bit 7: the status
    // word's mode, output and protections).
    static QStringList fieldNames(uint bits);
};

} // namespace HostKit

Q_DECLARE_METATYPE(HostKit::Reading::Mode)

#endif // MYDMM_READING_H
