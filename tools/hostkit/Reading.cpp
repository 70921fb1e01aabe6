#include "Reading.h"

#include "StatusTracker.h"

#include <DmmData.h>

#include <QtCore/QLocale>

#include <cstdlib>
#include <limits>

namespace HostKit {

QString Reading::modeText() const
{
    if (!modeKnown())
        return QString();
    switch (psuMode(uchar(mode))) {
    case PsuMode::ConstantCurrent:
        return QStringLiteral("CC");
    case PsuMode::ConstantVoltage:
        return QStringLiteral("CV");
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
        r.mode = record.mode();
    r.output = status.output();
    r.ovpArmed = status.ovpArmed();
    r.ocpArmed = status.ocpArmed();
    return r;
}

QString Reading::timeText(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    // A cycle a second asks for the same second again and again: the date, the clock and the
    // offset are the costly part (the local time and QLocale), so they are kept per thread.
    struct Cache
    {
        qint64 second = std::numeric_limits<qint64>::min();
        Qt::TimeSpec spec = Qt::LocalTime;
        int fixedOffset = 0; // of a time with a fixed offset from UTC
        QString head; // "yyyy-MM-ddTHH:mm:ss."
        QString tail; // "+HH:MM"
    };
    thread_local Cache cache;
    const qint64 msecs = time.toMSecsSinceEpoch();
    const qint64 second = msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
    const int ms = int(msecs - second * 1000);
    // Only a fixed offset is cheap to ask for; a local time's comes with the second.
    const int fixedOffset = time.timeSpec() == Qt::OffsetFromUTC ? time.offsetFromUtc() : 0;
    if (second != cache.second || time.timeSpec() != cache.spec
        || fixedOffset != cache.fixedOffset) {
        const QDateTime whole = time.addMSecs(-ms);
        const int offset = whole.offsetFromUtc();
        const int minutes = std::abs(offset) / 60;
        // QDateTime::toString() follows the system locale in Qt 5; the C locale's digits are
        // ASCII.
        cache.head = QLocale::c().toString(whole, QStringLiteral("yyyy-MM-ddTHH:mm:ss."));
        cache.tail = (offset < 0 ? QStringLiteral("-") : QStringLiteral("+"))
            + QStringLiteral("%1:%2")
                  .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                  .arg(minutes % 60, 2, 10, QLatin1Char('0'));
        cache.second = second;
        cache.spec = time.timeSpec();
        cache.fixedOffset = fixedOffset;
    }
    QString text;
    text.reserve(cache.head.size() + 3 + cache.tail.size());
    text += cache.head;
    text += QLatin1Char(char('0' + ms / 100));
    text += QLatin1Char(char('0' + ms / 10 % 10));
    text += QLatin1Char(char('0' + ms % 10));
    text += cache.tail;
    return text;
}

} // namespace HostKit
