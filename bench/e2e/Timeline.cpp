#include "Timeline.h"

#include <time.h>

namespace {

qint64 clockNs(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

qint64 Timeline::monotonicNs()
{
    return clockNs(CLOCK_MONOTONIC);
}

qint64 Timeline::wallUs()
{
    return clockNs(CLOCK_REALTIME) / 1000;
}

int Timeline::add(TimelineEvent::Kind kind, const QByteArray &text, int sample)
{
    TimelineEvent event;
    event.kind = kind;
    event.ns = monotonicNs();
    event.wallUs = wallUs();
    event.text = text;
    event.sample = sample;
    m_events.append(event);
    const int index = m_events.size() - 1;
    if (kind == TimelineEvent::Write && onWrite)
        onWrite(index);
    return index;
}
