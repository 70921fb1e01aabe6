#ifndef MYDMM_READING_H
#define MYDMM_READING_H

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <cmath>
#include <limits>

class DmmData;
class IMyDmm;

namespace HostKit {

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
// driver keeps its records alive for a limited number of cycles only. The states of output
// and protection are the driver's last known ones at the moment of the copy.
struct Reading
{
    QDateTime time;
    Quantity srcVoltage;
    Quantity srcCurrent;
    Quantity srcPower;
    Quantity measVoltage;
    Quantity measCurrent;
    Quantity measPower;
    Quantity ovpLevel;
    Quantity ocpLevel;
    int mode = -1; // the status word's mode bit: 1 constant voltage, 0 constant current
    bool output = false;
    bool ovpArmed = false;
    bool ocpArmed = false;

    // "CV" or "CC"; empty while the mode is not known.
    QString modeText() const;

    // Copies the record and reads the last known states from the instance.
    static Reading fromRecord(const DmmData &record, IMyDmm &psu);
};

} // namespace HostKit

#endif // MYDMM_READING_H
