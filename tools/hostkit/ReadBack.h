#ifndef MYDMM_READBACK_H
#define MYDMM_READBACK_H

#include "CommandLanguage.h"
#include "Reading.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace HostKit {

// Compares what the instrument reads back with a setting written to it: a supply clamps a
// value beyond its range (current 99 becomes 5.000 A) or may not take a setting at all, and
// says nothing. Each written setting of a value or a state is compared once, with the second
// reading published after it was written: the first may hold a query answered before the
// write. A newer setting of the same field replaces the older one. A value counts as held when
// it is within one unit of the last digit the instrument reads back (0.01 V, 0.001 A).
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
    void clear() { m_expected.clear(); }

private:
    struct Expected
    {
        Command command;
        int readingsLeft; // until the one compared
    };
    QList<Expected> m_expected;
};

} // namespace HostKit

#endif // MYDMM_READBACK_H
