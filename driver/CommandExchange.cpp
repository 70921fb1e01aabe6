#include "CommandExchange.h"

#include "CmdDescription.h"
#include "ReadThread.h"

#include <QtCore/QMutex>

#include <algorithm>

CommandExchange::CommandExchange(QList<CmdDescription *> &queue, QMutex &queueMutex,
                                 QAtomicPointer<CmdDescription> &current,
                                 const QList<CmdDescription *> &pollList,
                                 platform::AutoResetEvent &replyEvent,
                                 platform::AutoResetEvent &stopEvent)
    : mutex(queueMutex)
    , m_guarded {queue, {}, {}, {}, {}, 0, nullptr, {}}
    , m_probe(Protocol::line(Protocol::typed<Protocol::Command::Identity>)
                  + QLatin1Char(Protocol::lineEnd),
              true)
    , current(current)
    , polls(pollList)
    , replyEvent(replyEvent)
    , stopEvent(stopEvent)
{
    if (CmdDescription *first = current.loadRelaxed())
        m_guarded.retired.append(first);
}

CommandExchange::~CommandExchange()
{
    qDeleteAll(m_guarded.retired);
}

void CommandExchange::enqueue(CmdDescription *cmd, bool ownRecord)
{
    const Locked locked = lock();
    Guarded &state = guarded(locked);
    state.queue.append(cmd);
    if (ownRecord)
        state.ownRecords.append(cmd);
    else
        state.hostOpen.append(cmd);
}

bool CommandExchange::isQueued(const QString &text) const
{
    const Locked locked = lock();
    const QList<CmdDescription *> &queue = guarded(locked).queue;
    return std::any_of(queue.cbegin(), queue.cend(),
                       [&text](const CmdDescription *cmd) { return cmd->text.startsWith(text); });
}

CmdDescription *CommandExchange::takeUpHead()
{
    const Locked locked = lock();
    Guarded &state = guarded(locked);
    if (state.queue.isEmpty()) {
        state.held = nullptr;
        return nullptr;
    }
    CmdDescription *head = state.queue.first();
    state.held = head;
    current.storeRelease(head);
    return head;
}

void CommandExchange::retire(CmdDescription *record)
{
    const Locked locked = lock();
    Guarded &state = guarded(locked);
    state.held = nullptr;
    // By identity: a record put back meanwhile may stand before it.
    if (state.queue.removeOne(record))
        state.retired.append(record);
}

QList<CmdDescription *> CommandExchange::pollList() const
{
    return polls;
}

void CommandExchange::takeUp(CmdDescription *record)
{
    {
        const Locked locked = lock();
        guarded(locked).held = nullptr;
    }
    current.storeRelease(record);
}

void CommandExchange::letGo()
{
    const Locked locked = lock();
    guarded(locked).held = nullptr;
}

void CommandExchange::writeEmitted(CmdDescription *oneShot, quint64 worker)
{
    const Locked locked = lock();
    guarded(locked).pendingWrites.append({oneShot, worker});
}

void CommandExchange::forgetEarlierReply()
{
    replyEvent.reset();
}

CommandExchange::Outcome CommandExchange::waitForReply(int timeoutMs)
{
    switch (platform::AutoResetEvent::waitAny(stopEvent, replyEvent, timeoutMs)) {
    case platform::AutoResetEvent::WaitResult::First:
        return Outcome::Stop;
    case platform::AutoResetEvent::WaitResult::Second:
        return Outcome::Reply;
    case platform::AutoResetEvent::WaitResult::Timeout:
    case platform::AutoResetEvent::WaitResult::Failed:
        break;
    }
    return Outcome::NoReply;
}

int CommandExchange::replyWaitMs() const
{
    return tracker.replyWaitFlag().load(std::memory_order_relaxed);
}

bool CommandExchange::maySend(const CmdDescription *query) const
{
    if (!query->needReply)
        return true;
    if (query->protocolRow && query->protocolRow->reply == Protocol::Reply::Identity)
        return true;
    if (tracker.doubtFlag().load(std::memory_order_acquire))
        return false;
    const void *owed = tracker.owedKind();
    return !owed || (query->protocolRow && owed == query->protocolRow);
}

quint64 CommandExchange::beginWorker()
{
    replyEvent.reset();
    stopEvent.reset();
    awaitingReply = nullptr;
    {
        const Locked locked = lock();
        guarded(locked).putBack = 0;
    }
    tracker.setTimings(m_timings.replyWaitMs, m_timings.pauseMs);
    tracker.reopened();
    currentWorker = ++workersBegun;
    return currentWorker;
}

void CommandExchange::endWorker()
{
    currentWorker = 0;
}

bool CommandExchange::isCurrentWorker(quint64 worker) const
{
    return currentWorker != 0 && worker == currentWorker;
}

void CommandExchange::requestStop()
{
    stopEvent.set();
}

void CommandExchange::workerGone(quint64 worker)
{
    {
        const Locked locked = lock();
        Guarded &state = guarded(locked);
        QList<PendingWrite> &pending = state.pendingWrites;
        QList<CmdDescription *> undelivered;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->worker == worker) {
                undelivered.append(it->cmd);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        // Emitted after close() had disconnected them: never sent, so kept for the next open.
        for (CmdDescription *cmd : qAsConst(undelivered))
            putBack(state, cmd);
    }
    releaseIdleCommands();
}

void CommandExchange::putBack(Guarded &state, CmdDescription *cmd)
{
    const bool writePending
        = std::any_of(state.pendingWrites.cbegin(), state.pendingWrites.cend(),
                      [cmd](const PendingWrite &write) { return write.cmd == cmd; });
    if (writePending || !state.retired.removeOne(cmd))
        return;
    state.queue.insert(std::min(state.putBack, int(state.queue.size())), cmd);
    ++state.putBack;
}

namespace {

QString withoutLineEnd(QString line)
{
    if (line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    return line;
}

} // namespace

bool CommandExchange::settle(Guarded &state, const CmdDescription *cmd)
{
    return state.hostOpen.removeOne(cmd);
}

void CommandExchange::report(const QStringList &commands, bool drainedNow)
{
    if (notDelivered) {
        for (const QString &command : commands)
            notDelivered(withoutLineEnd(command));
    }
    if (drainedNow && drained)
        drained();
}

QStringList CommandExchange::withdraw()
{
    QStringList lines;
    QList<CmdDescription *> taken;
    bool drainedNow = false;
    {
        const Locked locked = lock();
        Guarded &state = guarded(locked);
        const bool wasOpen = !state.hostOpen.isEmpty();
        // The current record is not always the one the worker holds: slotWrite makes the record
        // it writes current, after the worker may have taken up the next one.
        const CmdDescription *now = current.loadAcquire();
        for (int i = 0; i < state.queue.size();) {
            CmdDescription *cmd = state.queue.at(i);
            const bool writePending
                = std::any_of(state.pendingWrites.cbegin(), state.pendingWrites.cend(),
                              [cmd](const PendingWrite &write) { return write.cmd == cmd; });
            if (cmd == state.held || cmd == now || writePending || !settle(state, cmd)) {
                ++i;
                continue;
            }
            lines.append(withoutLineEnd(cmd->text));
            state.failedQueries.removeAll(cmd);
            taken.append(cmd);
            state.queue.removeAt(i);
            if (i < state.putBack)
                --state.putBack;
        }
        drainedNow = wasOpen && state.hostOpen.isEmpty();
    }
    qDeleteAll(taken);
    report({}, drainedNow);
    return lines;
}

void CommandExchange::abandonAll()
{
    QStringList undelivered;
    bool drainedNow = false;
    {
        const Locked locked = lock();
        Guarded &state = guarded(locked);
        QList<CmdDescription *> waiting;
        for (const PendingWrite &write : qAsConst(state.pendingWrites))
            waiting.append(write.cmd);
        state.pendingWrites.clear();
        for (CmdDescription *cmd : qAsConst(waiting))
            putBack(state, cmd);
        const bool wasOpen = !state.hostOpen.isEmpty();
        for (const CmdDescription *cmd : qAsConst(state.queue)) {
            if (settle(state, cmd))
                undelivered.append(cmd->text);
        }
        for (const CmdDescription *cmd : qAsConst(state.retired)) {
            if (state.failedQueries.contains(cmd) && settle(state, cmd))
                undelivered.append(cmd->text);
        }
        state.failedQueries.clear();
        drainedNow = wasOpen && state.hostOpen.isEmpty();
    }
    report(undelivered, drainedNow);
}

void CommandExchange::keepStray(ReadThread *worker)
{
    strays.append(worker);
}

bool CommandExchange::strayWorkerRunning() const
{
    return std::any_of(strays.cbegin(), strays.cend(),
                       [](const ReadThread *worker) { return worker->isRunning(); });
}

void CommandExchange::strayEnded(ReadThread *worker)
{
    strays.removeOne(worker);
    const quint64 number = worker->generation();
    worker->deleteLater();
    workerGone(number);
}

void CommandExchange::waitForStrayWorkers()
{
    for (ReadThread *worker : qAsConst(strays)) {
        worker->wait();
        delete worker;
    }
    strays.clear();
}

void CommandExchange::sending(CmdDescription *cmd)
{
    current.storeRelease(cmd);
    // A set command between a query and its late reply leaves that reply the query's.
    if (!cmd || cmd->needReply)
        awaitingReply = cmd;
    lastSent = cmd;
    if (cmd) {
        ReplyTracker::Expect expect = ReplyTracker::Expect::Any;
        switch (cmd->protocolRow ? cmd->protocolRow->reply : Protocol::Reply::None) {
        case Protocol::Reply::Identity:
            expect = ReplyTracker::Expect::Identity;
            break;
        case Protocol::Reply::StatusWord:
            expect = ReplyTracker::Expect::StatusWord;
            break;
        case Protocol::Reply::None:
            break;
        default:
            expect = ReplyTracker::Expect::Number;
            break;
        }
        tracker.sent(cmd->text, cmd->needReply, expect, cmd->protocolRow);
    }
}

void CommandExchange::writeDone(CmdDescription *cmd, WriteResult result)
{
    if (result == WriteResult::Failed && cmd->needReply)
        tracker.writeFailed();
    QStringList undelivered;
    QString writtenLine;
    bool drainedNow = false;
    {
        const Locked locked = lock();
        Guarded &state = guarded(locked);
        const bool wasOpen = !state.hostOpen.isEmpty();
        QList<PendingWrite> &pending = state.pendingWrites;
        // Writes arrive in the order they were emitted, so the oldest entry is this one.
        const auto it = std::find_if(pending.begin(), pending.end(),
                                     [cmd](const PendingWrite &write) { return write.cmd == cmd; });
        const bool oneShot = it != pending.end();
        if (oneShot)
            pending.erase(it);
        if (oneShot && !state.ownRecords.contains(cmd)) {
            switch (result) {
            case WriteResult::Written:
                state.failedQueries.removeAll(cmd);
                // Once: a query sent again is still the one command.
                if (settle(state, cmd))
                    writtenLine = withoutLineEnd(cmd->text);
                break;
            case WriteResult::Failed:
                // A set command is not sent again; a query is, until it is given up.
                if (cmd->needReply) {
                    if (!state.failedQueries.contains(cmd))
                        state.failedQueries.append(cmd);
                } else if (settle(state, cmd)) {
                    undelivered.append(cmd->text);
                }
                break;
            case WriteResult::Dropped:
                break;
            }
        }
        if (oneShot && result == WriteResult::Dropped)
            putBack(state, cmd);
        drainedNow = wasOpen && state.hostOpen.isEmpty();
    }
    if (!writtenLine.isEmpty() && written)
        written(writtenLine);
    report(undelivered, drainedNow);
    releaseIdleCommands();
}

void CommandExchange::clearCurrent()
{
    current.storeRelease(nullptr);
    awaitingReply = nullptr;
    lastSent = nullptr;
    tracker.closed();
}

bool CommandExchange::answeredLast(const CmdDescription *record) const
{
    return record == lastSent && !tracker.awaitingReply();
}

ReplyTracker::Result CommandExchange::takeLine(const QString &text, unsigned reads,
                                               CmdDescription **answered)
{
    const ReplyTracker::Result result = tracker.lineArrived(text, reads);
    *answered = nullptr;
    if (result.verdict == ReplyTracker::Verdict::Reply
        || result.verdict == ReplyTracker::Verdict::Unreadable) {
        *answered = awaitingReply;
        awaitingReply = nullptr;
    }
    return result;
}

void CommandExchange::replyHandled()
{
    replyEvent.set();
}

// A retired record can still be referred to by a write() waiting in the event queue, by the
// current record (a late reply is parsed against it) and by the awaited reply. The worker never
// makes a retired record current again, so once none of these refers to it, nothing will.
void CommandExchange::releaseIdleCommands()
{
    QStringList undelivered;
    bool drainedNow = false;
    {
        const Locked locked = lock();
        Guarded &state = guarded(locked);
        const bool wasOpen = !state.hostOpen.isEmpty();
        const CmdDescription *now = current.loadAcquire();
        for (auto it = state.retired.begin(); it != state.retired.end();) {
            CmdDescription *cmd = *it;
            const bool writePending
                = std::any_of(state.pendingWrites.cbegin(), state.pendingWrites.cend(),
                              [cmd](const PendingWrite &write) { return write.cmd == cmd; });
            if (cmd != now && cmd != awaitingReply && !writePending) {
                // A query given up whose every write failed never reached the instrument; and
                // a host record goes nowhere without its fate told.
                state.failedQueries.removeAll(cmd);
                if (settle(state, cmd))
                    undelivered.append(cmd->text);
                state.ownRecords.removeAll(cmd);
                delete cmd;
                it = state.retired.erase(it);
            } else {
                ++it;
            }
        }
        drainedNow = wasOpen && state.hostOpen.isEmpty();
    }
    report(undelivered, drainedNow);
}

QList<CmdDescription *> CommandExchange::queued() const
{
    const Locked locked = lock();
    return guarded(locked).queue;
}

int CommandExchange::retiredCount() const
{
    const Locked locked = lock();
    return guarded(locked).retired.size();
}
