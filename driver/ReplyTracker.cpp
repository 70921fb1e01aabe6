#include "ReplyTracker.h"

#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <array>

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

void ReplyTracker::setTimings(int replyWait, int pause, int sendings)
{
    replyWaitMs = replyWait;
    pauseMs = pause;
    tries = sendings;
}

int ReplyTracker::allowanceMs() const
{
    // Without a latency known yet, an owed reply may be as late again as the wait itself.
    if (latencies.isEmpty())
        return replyWaitMs;
    // The median of recent latencies: one slow reply does not stretch it. Taking it once (not
    // a multiple) keeps an entry owed by a query that is never answered from outliving the
    // pause and the prompt reply to the query after it.
    // Called on every sending and owed line: a copy on the stack, no allocation.
    std::array<int, latencySamples> sorted {};
    const auto end = std::copy(latencies.cbegin(), latencies.cend(), sorted.begin());
    const auto middle = sorted.begin() + (end - sorted.begin()) / 2;
    std::nth_element(sorted.begin(), middle, end);
    const int typical = *middle;
    return std::min(replyWaitMs, std::max(pauseMs / 2, typical));
}

void ReplyTracker::dropExpired(qint64 now)
{
    if (owed.isEmpty())
        return; // the usual case: nothing to weigh against the allowance
    const qint64 keptFor = qint64(replyWaitMs) + allowanceMs();
    // Oldest first and all kept for the same time: the expired ones lead.
    while (!owed.isEmpty() && now - owed.constFirst().sentAt > keptFor)
        owed.removeFirst();
}

void ReplyTracker::oweCurrentReply()
{
    owed.append({command, sentAt});
    while (owed.size() > maxOwed)
        owed.removeFirst();
}

void ReplyTracker::oweCurrent(bool givenUp)
{
    if (!awaiting)
        return;
    awaiting = false;
    if (givenUp) {
        const QString done = command;
        owed.erase(std::remove_if(owed.begin(), owed.end(),
                                  [&done](const Owed &entry) { return entry.command == done; }),
                   owed.end());
    }
    if (droppedLateEarly) {
        // The wait ended in silence after a line was dropped as late: that line was most
        // likely this reply, and what was owed was not coming any more.
        owed.clear();
    } else if (!givenUp) {
        oweCurrentReply();
    }
    droppedLateEarly = false;
}

void ReplyTracker::sent(const QString &text, bool expectsReply)
{
    const qint64 now = clock();
    const bool same = text == command;
    oweCurrent(!same && sendingsInRow >= tries);
    dropExpired(now);
    sendingsInRow = same ? sendingsInRow + 1 : 1;
    command = text;
    sentAt = now;
    awaiting = expectsReply;
    droppedLateEarly = false;
    recentCommands.append(text);
    while (recentCommands.size() > echoHistory)
        recentCommands.removeFirst();
}

void ReplyTracker::closed()
{
    oweCurrent(false);
    dropExpired(clock());
}

ReplyTracker::Verdict ReplyTracker::lineArrived(const QString &text)
{
    // No reply of the instrument reads as one of the commands it is sent.
    if (recentCommands.contains(text))
        return Verdict::Echo;

    const qint64 now = clock();
    dropExpired(now);
    if (!owed.isEmpty()) {
        const Owed head = owed.takeFirst();
        if (awaiting && head.command == command) {
            // The reply to an earlier sending of the same command is as good as its own; its
            // own reply is owed instead.
            oweCurrentReply();
            awaiting = false;
            droppedLateEarly = false;
            return Verdict::Reply;
        }
        if (awaiting && now - sentAt < replyWaitMs / 2)
            droppedLateEarly = true;
        return Verdict::Late;
    }
    if (!awaiting)
        return Verdict::Unexpected;
    awaiting = false;
    latencies.append(int(std::min<qint64>(now - sentAt, replyWaitMs)));
    while (latencies.size() > latencySamples)
        latencies.removeFirst();
    return Verdict::Reply;
}
