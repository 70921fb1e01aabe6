#ifndef BENCH_TIMELINE_H
#define BENCH_TIMELINE_H

#include <QtCore/QByteArray>
#include <QtCore/QVector>

#include <functional>

// One thing the benchmark host saw, stamped when it happened in the host's thread.
struct TimelineEvent
{
    enum Kind : quint8 {
        Write, // the driver handed bytes to the serial device (text: the bytes)
        ReplyLine, // the serial device delivered bytes that end a line
        Cycle, // the driver published a poll cycle (updateData)
        Call, // the host called a command operation (sample: its number)
    };
    Kind kind = Write;
    qint64 ns = 0; // monotonic clock
    qint64 wallUs = 0; // real-time clock, to match the simulator's transcript
    QByteArray text;
    int sample = -1;
};

// The events of one run, in the order they happened. Used from the host's thread only.
class Timeline
{
public:
    static qint64 monotonicNs();
    static qint64 wallUs();

    void reserve(int events) { m_events.reserve(events); }
    // Returns the index of the new event.
    int add(TimelineEvent::Kind kind, const QByteArray &text = QByteArray(), int sample = -1);
    const QVector<TimelineEvent> &events() const { return m_events; }

    // Called after every Write, with its index.
    std::function<void(int)> onWrite;

private:
    QVector<TimelineEvent> m_events;
};

#endif // BENCH_TIMELINE_H
