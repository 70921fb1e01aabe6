/*
 * Looks up rows of the constant settings table by kind or by word, and derives SCPI headers and
 * range tops. The returned pointers refer to the table itself, so they stay valid and are not to
 * be freed.
 */
#include "Settings.h"

namespace HostKit::Settings {

QByteArray Row::scpiHeader() const
{
    QByteArray header(Protocol::info(command).line);
    // A line without a blank takes no argument and is kept whole.
    const int blank = header.indexOf(' ');
    if (blank >= 0)
        header.truncate(blank);
    return header;
}

const Row *rowOf(Command::Kind kind)
{
    for (const Row &row : rows) {
        if (row.kind == kind)
            return &row;
    }
    return nullptr;
}

const Row *rowOf(const QString &word)
{
    for (const Row &row : rows) {
        if (word == QLatin1String(row.word))
            return &row;
    }
    return nullptr;
}

double topOf(const SupplyRanges &ranges, Range range)
{
    switch (range) {
    case Range::Voltage:
        return ranges.voltage;
    case Range::Current:
        return ranges.current;
    case Range::OvpLevel:
        return ranges.ovpLevel;
    case Range::OcpLevel:
        return ranges.ocpLevel;
    case Range::Slots:
        return ranges.lastSlot;
    }
    return 0;
}

} // namespace HostKit::Settings
