#ifndef MYDMM_REPLYTRACKER_H
#define MYDMM_REPLYTRACKER_H

#include <QtCore/QString>

#include <array>
#include <atomic>
#include <functional>
#include <utility>

// Decides whose reply a received line is, so that no value is ever published in another
// field than its own, whatever the line does.
//
// What is known of the instrument: it answers each query at most once, in order, untagged.
// Between it and the driver a line can lose a reply, add one (noise, an echo, a banner, a
// duplicate), split or delay one beyond its wait, or hold each until the next line comes. So
// "each line answers the query awaited" holds only while the stream of lines is in step.
//
// The rule:
// - In step, a line that reads as the reply the awaited query asks for (a number, a status
//   word, an identity) is its reply. A line that reads as no such reply is taken as that
//   query's reply, unreadable (its field stays missing), and puts the stream in doubt; so does
//   a line while no query is awaited. When such a line reads as some query's reply, the
//   fields taken in the cycle since the stream was last proven in step are suspect as well
//   (Result::retract): it may have been out of step for a while without showing it.
// - A query that goes unanswered within its wait is sent again as always; its reply may still
//   come, so until the next query of another command the stream is owed that reply: a line
//   that reads as that query's reply belongs to its field, whichever try it answers.
// - In doubt, and before a query of another command than the one owed, the worker sends the
//   identity query first (a set command is never held). Its reply is text of four or more
//   comma-separated fields, which no poll reply (a number or a status word) can be taken for.
//   Every line up to it is dropped and counted. Since the instrument answers in order, every
//   query sent before that identity query has then been answered or never will be: the stream
//   is in step again, polling goes on where it was.
// - Identity queries are matched to identity lines oldest first. Only an identity query sent
//   after every other query proves the stream in step: the answer to an earlier one, still
//   owed, is dropped when it comes. Once another query's reply has come, every identity query
//   sent before it has been answered or never will be; one unanswered for identityForgetWaits
//   reply waits is taken as lost. A line the same as the reply just taken, within half a pause,
//   is its duplicate: dropped, no doubt. An identity line within half a pause of the one before is
//   taken for its duplicate: counted as an answer, a duplicate would let a later identity
//   query pass for answered.
// - After a close, what was still owed may be answered into the new open: the stream starts in
//   doubt, and the identity query queued first after every open settles it.
//
// Limits: a lost reply and an extra line that reads as that reply's kind, in the same wait,
// cannot be told from a clean reply. A reply to the identity query with fewer than four fields
// is taken for noise, so an instrument with such an identity is never proven in step after a
// doubt: it is polled until the first doubt, then only its identity is asked. A duplicate of an
// identity line that comes later than half a pause after it, or noise that reads as an
// identity, can be taken for the answer to an identity query. Lines later than
// identityForgetWaits reply waits after their query can be taken for a later identity query's
// answer.
//
// Owner thread only, but for the doubt flag the worker reads; the clock is injected so that
// tests can run it by hand.
class ReplyTracker
{
public:
    // What a line reads as by its content alone; a mask.
    enum ReadsAs : unsigned {
        AsNothing = 0,
        AsNumber = 1u << 0,
        AsStatusWord = 1u << 1,
        AsText = 1u << 2, // neither of those, and not empty
        AsIdentity = 1u << 3, // text of identityFields or more comma-separated fields
    };
    // The kind of reply a query asks for.
    enum class Expect { Number, StatusWord, Identity, Any };

    enum class Verdict {
        Reply, // the reply to the query awaited
        Unreadable, // taken as the reply to the query awaited, but it is none: no value
        Dropped, // may be the reply to another sending: dropped and counted
        Stray, // a line while no query is awaited: dropped and counted
        Echo, // one of the commands sent lately, come back: dropped
    };
    struct Result
    {
        Verdict verdict = Verdict::Dropped;
        bool proof = false; // the stream is proven in step by this line
        bool retract = false; // the fields taken since the last proof are suspect
        bool late = false; // a reply that came after the reply wait of its first try
    };

    using Clock = std::function<qint64()>; // milliseconds, never going back

    explicit ReplyTracker(Clock clock = steadyClock());

    static Clock steadyClock();
    void setClock(Clock value) { clock = std::move(value); }
    qint64 now() const { return clock(); }

    // The wait for each reply and the pause before each sending, from the worker's timings.
    void setTimings(int replyWaitMs, int pauseMs);

    // What a line reads as; identityFields of its comma-separated fields make an identity. The
    // number and the status word it reads as, if asked for, so that nothing reads it twice.
    static unsigned readsAs(const QByteArray &line, double *number = nullptr,
                            unsigned *word = nullptr);

    // A command line (with or without its line feed) has been written; expect is what its
    // reply must read as when it is a query, kind what tells its command from others (its
    // protocol row; null for a query outside the vocabulary, which is then told by its text).
    // A set command leaves the query awaited before it awaited.
    void sent(const QString &command, bool expectsReply, Expect expect = Expect::Any,
              const void *kind = nullptr);
    // The query last sent never reached the instrument (its write failed): it owes nothing.
    void writeFailed();
    // The link is gone: nothing is awaited.
    void closed();
    // The link is open again: whatever was owed at the close may still be answered.
    void reopened();
    // A line has been received; text is the line as read, without line end, reads its
    // readsAs() mask.
    Result lineArrived(const QString &text, unsigned reads);

    bool awaitingReply() const { return awaiting; }
    // Whether the stream is in doubt: the next query must be the identity query.
    bool inDoubt() const { return sync == Sync::Doubt; }
    // The flag the worker reads before each query; true while in doubt.
    const std::atomic<bool> &doubtFlag() const { return doubt; }
    // The kind of the query whose reply may still come (awaited, or owed to its tries); null
    // when none. Only a query of the same kind may go out before the identity query.
    const void *owedKind() const { return owed.load(std::memory_order_acquire); }
    // How long the worker waits for each reply: the reply wait, longer for an instrument seen
    // late lately (half as long again as the median of recent latencies, at most
    // maxLatenessWaits reply waits).
    int replyWaitMs() const { return m_replyWaitMs.load(std::memory_order_relaxed); }
    const std::atomic<int> &replyWaitFlag() const { return m_replyWaitMs; }
    // How many times the stream has gone into doubt since construction.
    quint64 resyncCount() const { return resyncs; }

    // Bounds, for the record and the tests.
    static constexpr int latencySamples = 8; // recent latencies kept
    static constexpr int echoHistory = 8; // recent commands recognised as echoes
    static constexpr int maxLatenessWaits = 6; // the longest reply wait, in reply waits
    static constexpr int identityFields = 4;
    static constexpr int identityForgetWaits = 8; // 16 s with the driver's timings
    static constexpr int maxOpenIdentities = 16;

private:
    enum class Sync { InStep, Owed, Doubt };
    struct IdentitySending
    {
        qint64 sentAt = 0;
        quint64 queriesBefore = 0; // other queries sent before it
    };

    Result take(const QString &text, unsigned reads);
    void enterDoubt();
    void publishOwed();
    void addLatency(qint64 ms);
    void updateReplyWait();
    static bool matches(Expect expect, unsigned reads);
    static bool readsAsReply(unsigned reads);

    Clock clock;
    int replyWait = 2000;
    int pause = 100;
    qint64 lastIdentityAt = -1; // when the last identity line came
    QString lastReply; // the last line taken as a reply, other than an identity
    qint64 lastReplyAt = 0;

    Sync sync = Sync::InStep;
    std::atomic<bool> doubt {false};
    std::atomic<const void *> owed {nullptr};
    std::atomic<int> m_replyWaitMs {2000};
    quint64 queriesSent = 0; // other than the identity query
    quint64 resyncs = 0;

    QString command; // of the query awaited or last awaited
    const void *commandKind = nullptr;
    Expect expect = Expect::Any;
    bool awaiting = false;
    qint64 firstTryAt = 0; // of the query awaited
    qint64 lastTryAt = 0;
    // A reply taken for one of several tries: which try it answered shows only later, by
    // whether another line of the same kind came before the stream was proven in step.
    bool sampleOwed = false;
    qint64 sampleFromFirst = 0;
    qint64 sampleFromLast = 0;
    int droppedInDoubt = 0;

    std::array<IdentitySending, maxOpenIdentities> identities {}; // a ring, oldest at head
    int identityHead = 0;
    int identityCount = 0;

    std::array<int, latencySamples> latencies {};
    int latencyCount = 0;
    int latencyNext = 0;

    std::array<QString, echoHistory> recent; // a ring of the commands sent lately, as written
    int recentNext = 0;
};

#endif // MYDMM_REPLYTRACKER_H
