#include "Reading.h"

#include <iterator>

#include "StatusTracker.h"

#include <DmmData.h>

#include <QtCore/QLocale>

#include <cstdlib>
#include <ctime>

namespace HostKit {

QString Reading::modeText() const
{
    switch (mode) {
    case Mode::ConstantCurrent:
        return QStringLiteral("CC");
    case Mode::ConstantVoltage:
        return QStringLiteral("CV");
    case Mode::Unknown:
        break;
    }
    return QString();
}

QString Reading::shownState(const std::optional<bool> &state)
{
    if (!state)
        return QStringLiteral("--");
    return *state ? QStringLiteral("on") : QStringLiteral("off");
}

Reading Reading::fromRecord(const DmmData &record, const StatusTracker &status)
{
    Reading r;
    r.time = record.time();
    r.srcVoltage = {record.srcVoltage(), record.srcVoltageText()};
    r.srcCurrent = {record.srcCurrent(), record.srcCurrentText()};
    r.srcPower = {record.srcPower(), record.srcPowerText()};
    r.measVoltage = {record.measVoltage(), record.measVoltageText()};
    r.measCurrent = {record.measCurrent(), record.measCurrentText()};
    r.measPower = {record.measPower(), record.measPowerText()};
    r.ovpLevel = {record.ovpValue(), record.ovpText()};
    r.ocpLevel = {record.ocpValue(), record.ocpText()};
    // The record carries a mode whether or not a status word was ever read: before that it is
    // the driver's initial 0, which would read as constant current.
    if (status.mode())
        r.mode = psuMode(record.mode()) == PsuMode::ConstantVoltage ? Mode::ConstantVoltage
                                                                    : Mode::ConstantCurrent;
    r.output = status.output();
    r.ovpArmed = status.ovpArmed();
    r.ocpArmed = status.ocpArmed();
    return r;
}

namespace {

// The offset from UTC of a local time, as QDateTime gives it. Asking QDateTime costs a mktime()
// call (a check of the zone file and a search), a cycle a second asks for it again and again,
// and a time zone's offset changes twice a year at most: the last offset is checked with one
// localtime_r() of the instant it implies (the zone itself is kept up to date by Qt, which sets
// it again whenever it makes a local time), and only asked for anew when it does not hold.
int localOffset(const QDateTime &time, const QDate &date, const QTime &clock)
{
    struct Cache
    {
        bool valid = false;
        int offset = 0;
    };
    thread_local Cache cache;
    if (cache.valid) {
        constexpr qint64 unixEpochDay = 2440588; // the Julian day of 1970-01-01
        const qint64 localSeconds
            = (date.toJulianDay() - unixEpochDay) * 86400 + clock.msecsSinceStartOfDay() / 1000;
        const time_t utc = time_t(localSeconds - cache.offset);
        std::tm fields {};
        // The same wall clock, the same offset and the same daylight saving time: in the hour
        // that a change back to standard time repeats, the flag the time carries tells which
        // of the two it is.
        if (localtime_r(&utc, &fields) != nullptr && fields.tm_gmtoff == cache.offset
            && (fields.tm_isdst > 0) == time.isDaylightTime())
            return cache.offset;
    }
    cache.offset = time.offsetFromUtc();
    cache.valid = true;
    return cache.offset;
}

void putDigits(QChar *&out, int value, int digits)
{
    for (int i = digits - 1; i >= 0; --i, value /= 10)
        out[i] = QLatin1Char(char('0' + value % 10));
    out += digits;
}

} // namespace

QString Reading::timeText(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    // The date and the clock of the time's own kind, kept by QDateTime: no conversion.
    const QDate date = time.date();
    const QTime clock = time.time();
    const int year = date.year();
    if (year < 0 || year > 9999) {
        // Not written by hand: what QLocale makes of a year of other than four digits.
        const int offset = time.offsetFromUtc();
        const int minutes = std::abs(offset) / 60;
        return QLocale::c().toString(time, QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
            + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
            + QStringLiteral("%1:%2")
                  .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                  .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    }
    const int offset
        = time.timeSpec() == Qt::LocalTime ? localOffset(time, date, clock) : time.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    // "yyyy-MM-ddTHH:mm:ss.zzz+HH:MM", ASCII digits whatever the locale.
    QString text(29, Qt::Uninitialized);
    QChar *out = text.data();
    putDigits(out, year, 4);
    *out++ = QLatin1Char('-');
    putDigits(out, date.month(), 2);
    *out++ = QLatin1Char('-');
    putDigits(out, date.day(), 2);
    *out++ = QLatin1Char('T');
    putDigits(out, clock.hour(), 2);
    *out++ = QLatin1Char(':');
    putDigits(out, clock.minute(), 2);
    *out++ = QLatin1Char(':');
    putDigits(out, clock.second(), 2);
    *out++ = QLatin1Char('.');
    putDigits(out, clock.msec(), 3);
    *out++ = offset < 0 ? QLatin1Char('-') : QLatin1Char('+');
    putDigits(out, minutes / 60 % 100, 2);
    *out++ = QLatin1Char(':');
    putDigits(out, minutes % 60, 2);
    return text;
}

QStringList Reading::fieldNames(uint bits)
{
    static const char *const names[]
        = {"set_voltage", "set_current", "meas_voltage", "meas_current",
           "meas_power",  "ovp_level",   "ocp_level"};
    QStringList out;
    for (int i = 0; i < int(std::size(names)); ++i) {
        if (bits & (1u << i))
            out << QLatin1String(names[i]);
    }
    if (bits & (1u << std::size(names)))
        out << QStringLiteral("mode") << QStringLiteral("output") << QStringLiteral("ovp")
            << QStringLiteral("ocp");
    return out;
}

} // namespace HostKit
