#include "ReplyTracker.h"

#include "Protocol.h"

#include <QtCore/QElapsedTimer>

#include <algorithm>

ReplyTracker::ReplyTracker(Clock clock) : clock(std::move(clock)) { }

ReplyTracker::Clock ReplyTracker::steadyClock()
{
    return [] {
        // QElapsedTimer is monotonic; one reference point serves every tracker.
        static const QElapsedTimer origin = [] {
            QElapsedTimer timer;
            timer.start();
            return timer;
        }();
        return origin.elapsed();
    };
}

void ReplyTracker::setTimings(int replyWaitMs, int pauseMs)
{
    replyWait = replyWaitMs;
    pause = pauseMs;
    updateReplyWait();
}

unsigned ReplyTracker::readsAs(const QByteArray &line, double *number, unsigned *word)
{
    unsigned reads = AsNothing;
    if (const std::optional<double> value = Protocol::readNumber(line)) {
        reads |= AsNumber;
        if (number)
            *number = *value;
    }
    if (const std::optional<Protocol::StatusWord> status = Protocol::StatusWord::read(line)) {
        reads |= AsStatusWord;
        if (word)
            *word = status->value();
    }
    if (reads != AsNothing)
        return reads;
    // Text ends at a zero byte, as the parser reads it; a line of blanks is no text.
    const int size = int(qstrnlen(line.constData(), uint(line.size())));
    bool blank = true;
    int fields = 1;
    for (int i = 0; i < size; ++i) {
        const char c = line.at(i);
        blank = blank && (c == ' ' || c == '\t' || c == '\r');
        fields += c == ',';
    }
    if (blank)
        return AsNothing;
    return fields >= identityFields ? AsText | AsIdentity : AsText;
}

bool ReplyTracker::readsAsReply(unsigned reads)
{
    // Noise reads as text of few fields; a line of a shifted stream reads as some reply.
    return reads & (AsNumber | AsStatusWord | AsIdentity);
}

bool ReplyTracker::matches(Expect expect, unsigned reads)
{
    switch (expect) {
    case Expect::Number:
        return reads & AsNumber;
    case Expect::StatusWord:
        return reads & AsStatusWord;
    case Expect::Identity:
        // Noise is text too: fewer fields are never taken for the identity.
        return reads & AsIdentity;
    case Expect::Any:
        return reads != AsNothing;
    }
    return false;
}

void ReplyTracker::enterDoubt()
{
    if (sync != Sync::Doubt) {
        sync = Sync::Doubt;
        ++resyncs;
        droppedInDoubt = 0;
    }
    doubt.store(true, std::memory_order_release);
}

void ReplyTracker::publishOwed()
{
    // A query outside the vocabulary has no kind of its own: nothing else shares its replies.
    static const char unknownKind = 0;
    const void *kind = nullptr;
    if (awaiting || sync == Sync::Owed)
        kind = commandKind ? commandKind : &unknownKind;
    owed.store(kind, std::memory_order_release);
}

void ReplyTracker::addLatency(qint64 ms)
{
    latencies[size_t(latencyNext)] = int(std::min<qint64>(ms, maxLatenessWaits * replyWait));
    latencyNext = (latencyNext + 1) % latencySamples;
    latencyCount = std::min(latencyCount + 1, latencySamples);
    updateReplyWait();
}

void ReplyTracker::updateReplyWait()
{
    int wait = replyWait;
    if (latencyCount > 0) {
        // The median, half as long again: one slow line does not stretch every wait, and the
        // usual reply of a late instrument comes within one try.
        std::array<int, latencySamples> sorted = latencies;
        const auto end = sorted.begin() + latencyCount;
        const auto middle = sorted.begin() + latencyCount / 2;
        std::nth_element(sorted.begin(), middle, end);
        wait = std::clamp(*middle + *middle / 2, replyWait, maxLatenessWaits * replyWait);
    }
    m_replyWaitMs.store(wait, std::memory_order_relaxed);
}

void ReplyTracker::sent(const QString &text, bool expectsReply, Expect kind, const void *queryKind)
{
    recent[size_t(recentNext)] = text;
    recentNext = (recentNext + 1) % echoHistory;
    if (!expectsReply)
        return; // a set command has no reply: the query before it stays awaited

    const qint64 now = clock();
    const bool same = queryKind ? queryKind == commandKind : text == command;
    if (same && (awaiting || sync == Sync::Owed)) {
        // The same query again: after a time-out, or a new run of it while its tries' replies
        // may still come. Either way a reply of its kind is its own.
        if (awaiting && sync == Sync::InStep)
            sync = Sync::Owed;
        if (!awaiting)
            firstTryAt = now;
    } else {
        // Another query while one was owed: the worker gave it up, or moved on after a reply
        // that any of its tries may have had. Its further replies may still come.
        if (awaiting || sync == Sync::Owed)
            enterDoubt();
        command = text;
        commandKind = queryKind;
        firstTryAt = now;
    }
    expect = kind;
    awaiting = true;
    lastTryAt = now;
    // Only an identity query sent after every other query can prove the stream in step.
    if (kind != Expect::Identity)
        ++queriesSent;
    publishOwed();

    if (kind == Expect::Identity) {
        if (identityCount == maxOpenIdentities) {
            identityHead = (identityHead + 1) % maxOpenIdentities; // the oldest is lost
            --identityCount;
        }
        IdentitySending &slot
            = identities[size_t((identityHead + identityCount) % maxOpenIdentities)];
        slot.sentAt = now;
        slot.queriesBefore = queriesSent;
        ++identityCount;
    }
}

void ReplyTracker::writeFailed()
{
    if (!awaiting)
        return;
    awaiting = false;
    // Nothing reached the instrument: no line can answer it.
    if (expect == Expect::Identity) {
        if (identityCount > 0)
            --identityCount; // the newest
    } else if (queriesSent > 0) {
        --queriesSent;
    }
    publishOwed();
}

void ReplyTracker::closed()
{
    // What is owed stays owed; reopened() decides what that means.
    if (awaiting)
        sync = sync == Sync::InStep ? Sync::Owed : sync;
    awaiting = false;
    publishOwed();
}

void ReplyTracker::reopened()
{
    awaiting = false;
    // Nothing owed at the close: every query sent was answered, and none is answered twice.
    if (sync != Sync::InStep)
        enterDoubt();
    publishOwed();
}

ReplyTracker::Result ReplyTracker::lineArrived(const QString &text, unsigned reads)
{
    const Result result = take(text, reads);
    publishOwed();
    return result;
}

ReplyTracker::Result ReplyTracker::take(const QString &text, unsigned reads)
{
    Result result;
    // No reply of the instrument reads as one of the commands it is sent; no command reads as a
    // number or a status word.
    if ((reads & (AsNumber | AsStatusWord)) == 0) {
        for (const QString &sent : recent) {
            const int size = sent.endsWith(QLatin1Char('\n')) ? sent.size() - 1 : sent.size();
            if (size == text.size() && QStringRef(&sent, 0, size) == text) {
                result.verdict = Verdict::Echo;
                return result;
            }
        }
    }
    const qint64 now = clock();

    if (reads & AsIdentity) {
        // Two answers to identity queries come at least a pause apart, but for an instrument
        // that held them back; a duplicate comes at once. Taken for a duplicate when it may be
        // one: a second answer taken for none leaves an identity query owed, which only delays
        // the next proof, while a duplicate taken for an answer could prove too early.
        const bool duplicate = lastIdentityAt >= 0 && now - lastIdentityAt < pause / 2 + 1;
        lastIdentityAt = now;
        if (duplicate) {
            ++droppedInDoubt;
            result.verdict = awaiting ? Verdict::Dropped : Verdict::Stray;
            return result;
        }
        // Identity queries not answered for this long are taken as lost.
        const qint64 forget = qint64(identityForgetWaits) * replyWait;
        while (identityCount > 0 && now - identities[size_t(identityHead)].sentAt > forget) {
            identityHead = (identityHead + 1) % maxOpenIdentities;
            --identityCount;
        }
        if (identityCount > 0) {
            const IdentitySending answered = identities[size_t(identityHead)];
            identityHead = (identityHead + 1) % maxOpenIdentities;
            --identityCount;
            const bool ownQuery = awaiting && expect == Expect::Identity;
            if (ownQuery && (sync != Sync::Doubt || answered.queriesBefore == queriesSent)) {
                if (sync != Sync::InStep) {
                    // Which try a reply taken while owed answered: if another line came since,
                    // the first; if none, the last.
                    if (sampleOwed)
                        addLatency(droppedInDoubt > 0 ? sampleFromFirst : sampleFromLast);
                    sampleOwed = false;
                    sync = Sync::InStep;
                    doubt.store(false, std::memory_order_release);
                    result.proof = true;
                }
                awaiting = false;
                addLatency(now - answered.sentAt);
                result.late = now - answered.sentAt > replyWait;
                result.verdict = Verdict::Reply;
                return result;
            }
            // The answer to an earlier identity query, still owed: expected, and dropped.
            ++droppedInDoubt;
            return result;
        }
    }

    switch (sync) {
    case Sync::Doubt:
        ++droppedInDoubt;
        if (!awaiting)
            result.verdict = Verdict::Stray;
        return result;
    case Sync::InStep:
    case Sync::Owed:
        break;
    }

    if (!awaiting) {
        // The reply just taken, once more at once: a duplicate. Whichever of the two was the
        // reply, the value is the same, and the stream is as much in step as before.
        if (text == lastReply && now - lastReplyAt <= pause / 2) {
            result.verdict = Verdict::Stray;
            return result;
        }
        // A line while nothing is awaited. Owed, one of its kind is another try's reply.
        const bool owedReply = sync == Sync::Owed && matches(expect, reads);
        result.retract = !owedReply && readsAsReply(reads);
        result.verdict = Verdict::Stray;
        enterDoubt();
        ++droppedInDoubt;
        return result;
    }

    awaiting = false;
    if (!matches(expect, reads)) {
        // Noise in place of the reply, or before it, or the reply of another query: the field
        // stays missing, and the stream must be proven in step before the next query.
        result.retract = readsAsReply(reads);
        enterDoubt();
        result.verdict = Verdict::Unreadable;
        return result;
    }
    // The instrument answers in order: an identity query sent before this one has had its
    // answer by now, or never will. Otherwise answers lost on the line would stay owed and let
    // every later doubt take that many more identity queries.
    while (identityCount > 0 && identities[size_t(identityHead)].sentAt < firstTryAt) {
        identityHead = (identityHead + 1) % maxOpenIdentities;
        --identityCount;
    }
    if (sync == Sync::Owed) {
        sampleOwed = true;
        sampleFromFirst = now - firstTryAt;
        sampleFromLast = now - lastTryAt;
    } else {
        addLatency(now - lastTryAt);
    }
    result.late = now - firstTryAt > replyWait;
    result.verdict = Verdict::Reply;
    lastReply = text;
    lastReplyAt = now;
    return result;
}
