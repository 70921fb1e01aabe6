#ifndef BENCH_TIMELINE_H
#define BENCH_TIMELINE_H

#include <QtCore/QByteArray>

#include <functional>
#include <vector>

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
    bool query = false; // Write: a line that asks for a reply
    QByteArray text; // Write: the bytes, kept for commands and the first sendings only
    int sample = -1;
};

// The events of one run, in the order they happened. Used from the host's thread only.
//
// Logging must not show up as memory growth of the host: the space for the events is taken and
// touched beforehand, and the text of a poll query is kept only for the first sendings, which
// are enough to tell which queries a cycle sends.
class Timeline
{
public:
    static constexpr int keptQueryTexts = 64;

    static qint64 monotonicNs();
    static qint64 wallUs();

    // Makes room for this many events, resident from now on.
    void reserve(int events);
    // Returns the index of the new event.
    int add(TimelineEvent::Kind kind, const QByteArray &text = QByteArray(), int sample = -1);
    const std::vector<TimelineEvent> &events() const { return m_events; }

    // Called after every Write, with its index.
    std::function<void(int)> onWrite;

private:
    std::vector<TimelineEvent> m_events;
    int m_queryTexts = 0;
};

#endif // BENCH_TIMELINE_H
