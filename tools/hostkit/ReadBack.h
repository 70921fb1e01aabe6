#ifndef MYDMM_READBACK_H
#define MYDMM_READBACK_H

#include "CommandLanguage.h"
#include "Reading.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

namespace HostKit {

// Compares what the instrument reads back with a setting written to it: a supply clamps a
// value beyond its range (current 99 becomes 5.000 A) or may not take a setting at all, and
// says nothing. Each written setting of a value or a state is compared once, with the second
// reading published after it was written: the first may hold a query answered before the
// write. A newer setting of the same field replaces the older one. A value counts as held when
// it is within one unit of the last digit the instrument reads back (0.01 V, 0.001 A).
//
// A store slot holds the set values and protection states: "save" keeps what is expected or
// read back at that moment, "recall" then expects the slot's values (from a slot this run has
// not saved, nothing is expected of those fields: the instrument's memory is not known here).
class ReadBack
{
public:
    struct Difference
    {
        Command command; // as written
        QString field; // the reading's key: "set_voltage", "output", ...
        QString held; // as the instrument reads it back: "5.000 A", "off"
        // "instrument holds 5.000 A, not 99 A"
        QString text() const;
    };

    // A setting has been written; commands without a field read back are ignored.
    void written(const Command &command);
    // A reading has been published: the settings it shows differently, each told once.
    QList<Difference> check(const Reading &reading);
    // The port went: what is read after it may be another instrument.
    void clear()
    {
        m_expected.clear();
        m_known.clear();
        m_slots.clear();
    }
    // A written setting waits for the reading it is compared with.
    bool isWaiting() const { return !m_expected.isEmpty(); }

private:
    struct Expected
    {
        Command command;
        int readingsLeft; // until the one compared
    };
    void expect(const Command &command);
    // The last value of each field (by Command::Kind) written or read back, and what each slot
    // was saved with.
    using Setup = QMap<Command::Kind, Command>;
    QList<Expected> m_expected;
    Setup m_known;
    QMap<int, Setup> m_slots;
};

} // namespace HostKit

#endif // MYDMM_READBACK_H
