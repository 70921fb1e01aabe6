#ifndef MYDMM_REPLYTRACKER_H
#define MYDMM_REPLYTRACKER_H

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <functional>
#include <utility>
#include <vector>

// Decides what a received line is: the reply to the query last sent, a reply that could belong
// to another sending (dropped), an echo of a command, or a line nobody asked for.
//
// What is known of the instrument: it answers in order, each sending at most once, after any
// delay, or not at all, and its replies carry no tag. So a line answers one of the sendings
// still open (sent, not known to be answered), and every open sending before that one will
// never be answered. The tracker takes each line for the oldest open sending, the most probable
// one and the only choice that can never shift a later reply into an earlier field. The line
// is published only when every open sending is of the command last sent; where it could belong
// to a sending of another command it is dropped and counted.
//
// A sending stays open until a line is taken for it or until the instrument, by what it has
// lately been seen to do, can no longer answer it: latenessFactor times the longest latency of
// recent lines (late ones included), at least the reply wait and half a pause, at most
// maxLatenessWaits reply waits (all of them while no line has been heard; at least
// unansweredTriesWaits after the last of tries none of which got a line, of a command whose
// tries before were answered, as an instrument that has just turned slow may have lost the
// tries before). A prompt
// instrument's tries are thus given up when the next query goes out, and an instrument that
// turns slower, by up to that factor from one line to the next, is still waited for; one that
// jumps from prompt to later than its three tries at once is beyond what can be told from a
// query it never answers. Before a query of another command goes out the worker holds while a
// sending is open (holdUntil), so open sendings of two commands meet only across a close; and it
// waits for each reply as long as the instrument lately takes (replyWaitMs). A sending that is
// never answered therefore costs at most missingFieldsPerLostSending missing field, never a wrong
// one, and keeps the driver deaf for at most maxLatenessWaits reply waits.
//
// Owner thread only; the clock is injected so that tests can run it by hand.
class ReplyTracker
{
public:
    enum class Verdict {
        Reply, // the reply to the current sending
        Late, // taken for an earlier sending, or could belong to another command's: dropped
        Echo, // one of the commands sent lately, come back: dropped
        Unexpected, // no sending is open: dropped
    };

    using Clock = std::function<qint64()>; // milliseconds, never going back

    explicit ReplyTracker(Clock clock = steadyClock());

    static Clock steadyClock();
    void setClock(Clock value) { clock = std::move(value); }
    qint64 now() const { return clock(); }

    // The wait for each reply and the pause before each sending, from the worker's timings.
    void setTimings(int replyWaitMs, int pauseMs);

    // A command line (without line feed) has been written; expectsReply when it is a query. A
    // set command leaves the query awaited before it awaited.
    void sent(const QString &command, bool expectsReply);
    // The link is gone: nothing is awaited; what is open stays open until the next open.
    void closed();
    // The link is open again. A sending from before the close is kept only while the latency
    // the instrument lately showed makes a reply still possible when the first sending goes
    // out (a pause from now).
    void reopened();
    // A line has been received; text is the line as read, without line end.
    Verdict lineArrived(const QString &text);

    bool awaitingReply() const { return awaiting; }
    // Whether the last Reply came after the reply wait of the sending it was taken for.
    bool lastReplyLate() const { return lastLate; }
    // Open sendings before the current one.
    int owedCount() const { return int(open.size()) - (awaiting ? 1 : 0); }
    // How long the worker waits for each reply: the reply wait, longer for an instrument seen
    // late lately.
    int replyWaitMs() const;
    // How long after it went out an unanswered sending is still open.
    int keepMs() const;
    // Until when (clock time) a sending of another command than this one may still be
    // answered; at most now when none.
    qint64 holdUntil(const QString &command) const;
    // Each command with sendings open, with the time its last one may no longer be answered.
    using Deadlines = std::vector<std::pair<QString, qint64>>;
    void openDeadlines(Deadlines *deadlines) const;

    // Bounds, for the record and the tests.
    static constexpr int latencySamples = 8; // recent latencies kept
    static constexpr int echoHistory = 8; // recent commands recognised as echoes
    // An open sending is given up at most this many reply waits after it went out (12 s with
    // the driver's timings): the longest an instrument that stops answering keeps the driver
    // deaf, and the latest a reply can come and still find its own field.
    static constexpr int maxLatenessWaits = 6;
    // How many times its longest recent latency a sending is kept open.
    static constexpr int latenessFactor = 3;
    // Reply waits after its last try that a run of tries all unanswered stays open, for a
    // command whose previous run was answered.
    static constexpr int unansweredTriesWaits = 3;
    // What a sending that is never answered costs: the field of its own query, no other.
    static constexpr int missingFieldsPerLostSending = 1;
    // Open sendings kept at most. Paced sendings expire long before this many pile up; the
    // bound holds where time does not advance between sendings.
    static constexpr int maxOwed = 64;

private:
    struct Sending
    {
        QString command;
        qint64 sentAt;
        bool lineTaken = false; // for an earlier try of the same run
        // Sent before the last close: its latency, the close included, teaches nothing.
        bool beforeClose = false;
    };

    void dropExpired(qint64 now);
    // How long this sending stays open.
    int keepFor(const Sending &sending, int keep) const;
    int longestLatency() const;

    Clock clock;
    int replyWait = 2000;
    int pauseMs = 100;

    QString command; // of the current sending
    bool awaiting = false; // the current sending expects a reply not yet taken
    bool lastLate = false;

    QVector<Sending> open; // oldest first, the current sending last; no node per sending
    QList<int> latencies; // of recent lines, each from the sending it was taken for
    QStringList recentCommands; // newest last
    // Commands whose last run of tries got a line. A run of one of them that gets none is kept
    // open unansweredTriesWaits reply waits after its last try: the instrument may have turned
    // slow at once, and lost the tries before the last. A query it never answered costs no
    // such wait.
    QStringList answering;
};

#endif // MYDMM_REPLYTRACKER_H
