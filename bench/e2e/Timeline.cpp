#include "Timeline.h"

#include <time.h>

namespace {

qint64 clockNs(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether the line asks for a reply, without the allocation of trimmed().
bool endsWithQuestionMark(const QByteArray &line)
{
    int end = line.size();
    while (end > 0
           && (line.at(end - 1) == '\n' || line.at(end - 1) == '\r' || line.at(end - 1) == ' '))
        --end;
    return end > 0 && line.at(end - 1) == '?';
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

void Timeline::reserve(int events)
{
    const size_t kept = m_events.size();
    // Constructing the new elements writes every page; shrinking back keeps the capacity.
    m_events.resize(kept + size_t(events));
    m_events.resize(kept);
}

int Timeline::add(TimelineEvent::Kind kind, const QByteArray &text, int sample)
{
    TimelineEvent event;
    event.kind = kind;
    event.ns = monotonicNs();
    event.wallUs = wallUs();
    event.sample = sample;
    if (kind == TimelineEvent::Write) {
        event.query = endsWithQuestionMark(text);
        // A copy would share the driver's buffer and keep it alive.
        if (!event.query || m_queryTexts++ < keptQueryTexts)
            event.text = QByteArray(text.constData(), text.size());
    }
    m_events.push_back(event);
    const int index = int(m_events.size()) - 1;
    if (kind == TimelineEvent::Write && onWrite)
        onWrite(index);
    return index;
}
