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

void ReplyTracker::setTimings(int replyWaitMs, int pause)
{
    replyWait = replyWaitMs;
    pauseMs = pause;
}

int ReplyTracker::longestLatency() const
{
    return latencies.isEmpty() ? -1 : *std::max_element(latencies.cbegin(), latencies.cend());
}

int ReplyTracker::keepMs() const
{
    const int cap = maxLatenessWaits * replyWait;
    const int longest = longestLatency();
    // An instrument not heard yet may be as late as any: it is given the longest time.
    if (longest < 0)
        return cap;
    // A multiple of the longest: an instrument that turns slower by up to that much between
    // two lines is still waited for.
    return std::clamp(latenessFactor * longest, replyWait + pauseMs / 2, cap);
}

int ReplyTracker::replyWaitMs() const
{
    if (latencies.isEmpty())
        return replyWait;
    // The median, half as long again: one slow line does not stretch every wait, and the usual
    // reply of a late instrument comes within one try instead of after the next sending.
    // Called for every sending: a copy on the stack, no allocation.
    std::array<int, latencySamples> sorted {};
    const auto end = std::copy(latencies.cbegin(), latencies.cend(), sorted.begin());
    const auto middle = sorted.begin() + (end - sorted.begin()) / 2;
    std::nth_element(sorted.begin(), middle, end);
    return std::clamp(*middle + *middle / 2, replyWait, maxLatenessWaits * replyWait);
}

int ReplyTracker::keepFor(const Sending &sending, int keep) const
{
    if (!sending.lineTaken && answering.contains(sending.command))
        return std::max(keep, unansweredTriesWaits * replyWait);
    return keep;
}

qint64 ReplyTracker::holdUntil(const QString &next) const
{
    qint64 until = 0;
    const int keep = keepMs();
    for (const Sending &sending : open) {
        if (sending.command != next)
            until = std::max(until, sending.sentAt + keepFor(sending, keep));
    }
    return until;
}

void ReplyTracker::openDeadlines(Deadlines *deadlines) const
{
    // Filled in place: called after every sending, it must not allocate once warmed up.
    deadlines->clear();
    const int keep = keepMs();
    for (const Sending &sending : open) {
        const auto same = std::find_if(deadlines->begin(), deadlines->end(),
                                       [&sending](const Deadlines::value_type &entry) {
                                           return entry.first == sending.command;
                                       });
        // Oldest first: a later sending of a command ends its hold later.
        const qint64 until = sending.sentAt + keepFor(sending, keep);
        if (same != deadlines->end())
            same->second = std::max(same->second, until);
        else
            deadlines->emplace_back(sending.command, until);
    }
}

void ReplyTracker::dropExpired(qint64 now)
{
    if (open.isEmpty())
        return; // the usual case: nothing to weigh
    const qint64 keep = keepMs();
    // Oldest first. Sendings of one command in a row (its tries) go together, with the last of
    // them: the first reply to come is taken for the first try, and so teaches the latency the
    // instrument really has instead of the time since the last try.
    while (!open.isEmpty() && now - open.constFirst().sentAt > keep) {
        int run = 1;
        while (run < open.size() && open.at(run).command == open.constFirst().command)
            ++run;
        const Sending &last = open.at(run - 1);
        // The tries of the query awaited stay open until another query goes out: a set command
        // sent between two tries does not end them.
        const bool awaited = run == open.size() && awaiting && last.command == command;
        if (awaited || now - last.sentAt <= keepFor(last, keep))
            break;
        if (!last.lineTaken)
            answering.removeAll(last.command); // not answered any more
        open.erase(open.begin(), open.begin() + run);
    }
}

void ReplyTracker::sent(const QString &text, bool expectsReply)
{
    const qint64 now = clock();
    // A set command leaves the query before it awaited: it has no reply of its own.
    // Appended first: a try sent again keeps the tries before it open (dropExpired).
    if (expectsReply) {
        command = text;
        awaiting = true;
        const bool runAnswered
            = !open.isEmpty() && open.constLast().command == text && open.constLast().lineTaken;
        open.append({text, now, runAnswered});
        while (open.size() > maxOwed)
            open.removeFirst();
    }
    dropExpired(now);
    recentCommands.append(text);
    while (recentCommands.size() > echoHistory)
        recentCommands.removeFirst();
}

void ReplyTracker::closed()
{
    awaiting = false;
    dropExpired(clock());
}

void ReplyTracker::reopened()
{
    awaiting = false;
    for (Sending &sending : open)
        sending.beforeClose = true;
    const int longest = longestLatency();
    if (longest < 0)
        return; // nothing known: what is open may still be answered
    const qint64 firstSending = clock() + pauseMs;
    // Only a reply that comes after the first sending can be taken for it; the latency is not
    // expected to double across the close.
    open.erase(std::remove_if(open.begin(), open.end(),
                              [&](const Sending &sending) {
                                  return firstSending - sending.sentAt > 2 * qint64(longest);
                              }),
               open.end());
}

ReplyTracker::Verdict ReplyTracker::lineArrived(const QString &text)
{
    // No reply of the instrument reads as one of the commands it is sent.
    if (recentCommands.contains(text))
        return Verdict::Echo;

    const qint64 now = clock();
    dropExpired(now);
    if (open.isEmpty())
        return Verdict::Unexpected;
    const Sending head = open.takeFirst();
    for (Sending &later : open) {
        if (later.command != head.command)
            break;
        later.lineTaken = true;
    }
    const int latency = int(std::min<qint64>(now - head.sentAt, maxLatenessWaits * replyWait));
    // A sending from before the close was most likely answered into the closed port: the line
    // is taken as the reply to the first try after the reopen for what it teaches.
    qint64 learnFrom = head.beforeClose ? -1 : head.sentAt;
    if (head.beforeClose) {
        for (const Sending &later : qAsConst(open)) {
            if (later.command != head.command)
                break;
            if (!later.beforeClose) {
                learnFrom = later.sentAt;
                break;
            }
        }
    }
    if (learnFrom >= 0) {
        latencies.append(int(std::min<qint64>(now - learnFrom, maxLatenessWaits * replyWait)));
        while (latencies.size() > latencySamples)
            latencies.removeFirst();
    }

    const bool ownCommand = awaiting && head.command == command;
    const bool another = std::any_of(open.cbegin(), open.cend(), [&head](const Sending &sending) {
        return sending.command != head.command;
    });
    if (!ownCommand || another)
        return Verdict::Late;
    // Taken for the current sending or an earlier one of the same command: the same field.
    awaiting = false;
    if (!answering.contains(head.command)) {
        answering.append(head.command);
        while (answering.size() > echoHistory * 2)
            answering.removeFirst();
    }
    lastLate = latency > replyWait;
    return Verdict::Reply;
}
