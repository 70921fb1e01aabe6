#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QList>
#include <QPair>

namespace PsuSim {

// Misbehaviour of the line, for testing the driver's framing, time-outs and retries, and how
// it reads replies that are late, garbled or missing.
struct Faults
{
    int dropEvery = 0; // no reply to every Nth query; 0: none dropped
    // Times of replies in milliseconds, fractions too: an accelerated soak divides them with
    // the host's timings, and a whole millisecond would change their ratio to those.
    double delayMs = 0; // each reply goes out this long after its query arrived
    int splitBytes = 0; // write replies in chunks of this size; 0: whole
    double splitGapMs = 10; // pause between two chunks
    bool crlf = false; // end replies with CR LF instead of LF
    int garbageEvery = 0; // a garbage line before every Nth reply; 0: never
    bool silent = false; // never reply
    double lateMs = 0; // a late reply goes out this much later than it otherwise would
    int lateEvery = 0; // every Nth reply is late; 0: none
    bool echo = false; // send every received line back before its reply
    bool echoOnly = false; // send the line back instead of answering a query
    int badNumberEvery = 0; // every Nth reply to a numeric query is not a number; 0: none
    QByteArrayList badNumberForms; // names of the forms to cycle through; empty: all
    int badStatusEvery = 0; // every Nth status word is not one; 0: none
    QByteArrayList badStatusForms; // as badNumberForms
    QByteArrayList mutedQueries; // command table patterns of queries never answered
    // Settings taken without effect, as by a unit that lost them: the command table pattern
    // of the header, a space and the argument when only that argument is ignored.
    QByteArrayList ignoredCommands;
    // Steps of latency, the simulator's own: from the first time (ms after the start) each
    // reply goes out the second many ms after its query, in place of delayMs. Ascending times.
    QList<QPair<int, int>> latencyPlan;
    int duplicateEvery = 0; // every Nth reply goes out twice, the copy right after it; 0: none
    // Every line sent waits, once it has left the instrument, for the next received line, as
    // behind a bridge that forwards what it buffered only when the host sends something.
    bool holdReplies = false;
};

// A reply that an instrument may send where a number or a status word belongs.
struct BadForm
{
    const char *name;
    QByteArray text;
    const char *lure; // what a careless reader makes of it
};

// Decides what goes back on the line for each received line, given the model's replies:
// which lines are written (with their transcript tag and delay, whether each answers the query
// and whether it waits for the next received line) and which events are logged at once.
// Counters run over the whole session, across unplugs. No I/O.
class FaultInjector
{
public:
    struct Action
    {
        enum Kind { Record, Send };
        Kind kind;
        const char *tag;
        QByteArray bytes; // Send: the line without its end
        double delayMs = 0; // Send: after the arrival of the received line
        bool answer = false; // Send: a reply to the received query (a copy too), not an extra
        bool held = false; // Send: waits for the next received line (Faults::holdReplies)
    };

    static const QByteArray garbageLine;

    explicit FaultInjector(const Faults &faults);

    // From now on no query is answered, as with Faults::silent (--mute-after).
    void setSilent(bool silent) { m_faults.silent = silent; }

    // `line` is the received line without its line end, `replies` what the model answered.
    QList<Action> handle(const QByteArray &line, const QList<QByteArray> &replies);

    static const QList<BadForm> &badNumbers();
    static const QList<BadForm> &badStatusWords();
    // The names in `names` that are not in `forms`.
    static QByteArrayList unknownForms(const QList<BadForm> &forms, const QByteArrayList &names);

private:
    static QList<QByteArray> pick(const QList<BadForm> &forms, const QByteArrayList &names);

    // The delay of a reply now: delayMs, or the step of the latency plan in force.
    double replyDelay(QList<Action> &actions);

    Faults m_faults;
    QElapsedTimer m_clock; // since the start, for the latency plan
    int m_latencyStep = -1; // the step last logged
    QList<QByteArray> m_badNumbers;
    QList<QByteArray> m_badStatusWords;
    quint64 m_queries = 0; // queries the instrument knows
    quint64 m_replies = 0; // replies it sends, a duplicate's copy not counted
    quint64 m_numberReplies = 0;
    quint64 m_statusReplies = 0;
    quint64 m_badNumbersSent = 0;
    quint64 m_badStatusSent = 0;
};

} // namespace PsuSim
