#ifndef MYDMM_REPLYTRACKER_H
#define MYDMM_REPLYTRACKER_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

// Decides what a received line is: the reply to the sending last written, a late reply to an
// earlier sending whose wait has ended, an echo of a command, or a line nobody asked for.
//
// The instrument answers in order and its replies carry no tag. A sending that timed out may
// still be answered, and that reply must not be taken for a later command: the tracker keeps
// the sendings that timed out and still owe a reply, oldest first, and takes a line for the
// current sending only once nothing older is owed. An owed reply is waited for only a bounded
// time (the reply wait plus an allowance taken from the latency of recent replies), so an
// instrument that never answers cannot make the driver deaf. Two more rules keep a wrong debt
// from costing later queries their replies:
// - A command given up after all its tries got no reply to any of them: had its replies been
//   merely late, the first would have come during a later try. It owes nothing.
// - A line dropped as late early in a wait that then ends in silence was most likely the
//   current reply itself: the debt is given up. (An owed reply that is really late comes near
//   the end of the next wait, since the next command goes out as soon as the reply before it
//   was taken.)
//
// Owner thread only; the clock is injected so that tests can run it by hand.
class ReplyTracker
{
public:
    enum class Verdict {
        Reply, // the reply to the current sending
        Late, // owed by an earlier sending: dropped
        Echo, // one of the commands sent lately, come back: dropped
        Unexpected, // no reply is awaited or owed: dropped
    };

    using Clock = std::function<qint64()>; // milliseconds, never going back

    explicit ReplyTracker(Clock clock = steadyClock());

    static Clock steadyClock();
    void setClock(Clock value) { clock = std::move(value); }

    // The wait for each reply, the pause before each sending and the sendings of a command
    // before it is given up, from the worker's timings.
    void setTimings(int replyWaitMs, int pauseMs, int tries);

    // A command line (without line feed) has been written; expectsReply when it is a query.
    // A query still awaiting its reply is owed from now on.
    void sent(const QString &command, bool expectsReply);
    // The link is gone: the query awaiting its reply is owed, nothing is awaited.
    void closed();
    // A line has been received; text is the line as read, without line end.
    Verdict lineArrived(const QString &text);

    bool awaitingReply() const { return awaiting; }
    int owedCount() const { return int(owed.size()); }
    // How long after its reply wait an owed reply is still waited for.
    int allowanceMs() const;

    // Bounds, for the record and the tests.
    static constexpr int latencySamples = 8; // recent clean latencies kept
    static constexpr int echoHistory = 8; // recent commands recognised as echoes
    // Owed replies kept at most. Paced sendings expire long before this many pile up; the bound
    // holds where time does not advance between sendings.
    static constexpr int maxOwed = 64;

private:
    struct Owed
    {
        QString command;
        qint64 sentAt;
    };

    void dropExpired(qint64 now);
    // Owes the reply to the current sending, dropping the oldest debt beyond maxOwed.
    void oweCurrentReply();
    // The current sending has ended without its reply; givenUp when it was the last try.
    void oweCurrent(bool givenUp);

    Clock clock;
    int replyWaitMs = 2000;
    int pauseMs = 100;
    int tries = 3;

    QString command; // of the current sending
    qint64 sentAt = 0;
    bool awaiting = false; // the current sending expects a reply not yet taken
    int sendingsInRow = 0; // of the current command, this one included
    bool droppedLateEarly = false; // in the first half of the current wait

    QList<Owed> owed; // oldest first
    QList<int> latencies; // of replies taken while nothing was owed, oldest first
    QStringList recentCommands; // newest last
};

#endif // MYDMM_REPLYTRACKER_H
