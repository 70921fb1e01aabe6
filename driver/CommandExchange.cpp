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
    , m_guarded {queue, {}, 0, 0, 0, nullptr}
    , m_probe(Protocol::line(Protocol::typed<Protocol::Command::Identity>)
                  + QLatin1Char(Protocol::lineEnd),
              true)
    , current(current)
    , polls(pollList)
    , replyEvent(replyEvent)
    , stopEvent(stopEvent)
{
    if (CmdDescription *first = current.loadRelaxed()) {
        Entry entry;
        entry.cmd = first;
        entry.retired = true;
        m_guarded.entries.push_back(entry);
    }
}

CommandExchange::~CommandExchange()
{
    for (const Entry &entry : m_guarded.entries) {
        if (entry.retired)
            delete entry.cmd;
    }
}

CommandExchange::Entry *CommandExchange::Guarded::find(const CmdDescription *cmd)
{
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [cmd](const Entry &entry) { return entry.cmd == cmd; });
    return it == entries.end() ? nullptr : &*it;
}

void CommandExchange::enqueue(CmdDescription *cmd, bool ownRecord)
{
    const Locked locked = lock();
    Guarded &state = guarded(locked);
    state.queue.append(cmd);
    Entry entry;
    entry.cmd = cmd;
    entry.own = ownRecord;
    entry.open = !ownRecord;
    state.entries.push_back(entry);
    if (entry.open)
        ++state.hostOpen;
}

bool CommandExchange::isQueued(const QString &text) const
{
    const Locked locked = lock();
    const QList<CmdDescription *> &queue = guarded(locked).queue;
    // A prefix match: asking for "VOLT" also finds "VOLT 5". Records already retired are not seen,
    // even if their write is still pending.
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
    if (state.queue.removeOne(record)) {
        if (Entry *entry = state.find(record))
            entry->retired = true;
    }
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
    Guarded &state = guarded(locked);
    if (Entry *entry = state.find(oneShot))
        entry->writes.append({++state.writesEmitted, worker});
}

void CommandExchange::forgetEarlierReply()
{
    // Without this, an event left set by an earlier reply would end the next wait at once.
    replyEvent.reset();
}

CommandExchange::Outcome CommandExchange::waitForReply(int timeoutMs)
{
    switch (platform::AutoResetEvent::waitAny(stopEvent, replyEvent, timeoutMs)) {
    case platform::AutoResetEvent::WaitResult::First:
        return Outcome::Stop;
    case platform::AutoResetEvent::WaitResult::Second:
        return Outcome::Reply;
    // A failed wait counts as a time-out, so the caller has one case for both.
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
    // Zero means that no worker is current, so after endWorker() no number matches, not even zero.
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
        // Emitted after close() had disconnected them: never sent, so kept for the next open.
        putBackUnsent(guarded(locked), worker);
    }
    releaseIdleCommands();
}

void CommandExchange::putBackUnsent(Guarded &state, quint64 worker)
{
    QVector<QPair<quint64, CmdDescription *>> unsent;
    for (Entry &entry : state.entries) {
        for (auto it = entry.writes.begin(); it != entry.writes.end();) {
            if (worker == 0 || it->worker == worker) {
                unsent.append({it->order, entry.cmd});
                it = entry.writes.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::sort(unsent.begin(), unsent.end());
    for (const auto &write : qAsConst(unsent))
        putBack(state, write.second);
}

void CommandExchange::putBack(Guarded &state, CmdDescription *cmd)
{
    Entry *entry = state.find(cmd);
    if (!entry || !entry->writes.isEmpty() || !entry->retired)
        return;
    entry->retired = false;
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

bool CommandExchange::settle(Guarded &state, Entry &entry)
{
    if (!entry.open)
        return false;
    entry.open = false;
    --state.hostOpen;
    return true;
}

// Callers run this after releasing the lock, so that a callback may call a method that takes the
// lock itself.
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
        const bool wasOpen = state.hostOpen > 0;
        // The current record is not always the one the worker holds: slotWrite makes the record
        // it writes current, after the worker may have taken up the next one.
        const CmdDescription *now = current.loadAcquire();
        for (int i = 0; i < state.queue.size();) {
            CmdDescription *cmd = state.queue.at(i);
            Entry *entry = state.find(cmd);
            if (!entry || cmd == state.held || cmd == now || !entry->writes.isEmpty()
                || !settle(state, *entry)) {
                ++i;
                continue;
            }
            lines.append(withoutLineEnd(cmd->text));
            taken.append(cmd);
            state.entries.erase(state.entries.begin() + (entry - state.entries.data()));
            state.queue.removeAt(i);
            if (i < state.putBack)
                --state.putBack;
        }
        drainedNow = wasOpen && state.hostOpen == 0;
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
        putBackUnsent(state, 0);
        const bool wasOpen = state.hostOpen > 0;
        for (const CmdDescription *cmd : qAsConst(state.queue)) {
            Entry *entry = state.find(cmd);
            if (entry && settle(state, *entry))
                undelivered.append(cmd->text);
        }
        for (Entry &entry : state.entries) {
            if (entry.retired && entry.lastWriteFailed && settle(state, entry))
                undelivered.append(entry.cmd->text);
            entry.lastWriteFailed = false;
        }
        drainedNow = wasOpen && state.hostOpen == 0;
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
    // Deletion is left to the event loop, so the worker object outlives this call and any signal
    // of its own that led here.
    worker->deleteLater();
    workerGone(number);
}

void CommandExchange::waitForStrayWorkers()
{
    for (ReadThread *worker : qAsConst(strays)) {
        // Blocks without a time limit, because a QThread must not be destroyed while it runs.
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
        const bool wasOpen = state.hostOpen > 0;
        Entry *entry = state.find(cmd);
        // Writes arrive in the order they were emitted, so the oldest one noted is this one.
        const bool oneShot = entry && !entry->writes.isEmpty();
        if (oneShot)
            entry->writes.removeFirst();
        if (oneShot && !entry->own) {
            switch (result) {
            case WriteResult::Written:
                entry->lastWriteFailed = false;
                // Once: a query sent again is still the one command.
                if (settle(state, *entry))
                    writtenLine = withoutLineEnd(cmd->text);
                break;
            case WriteResult::Failed:
                // A set command is not sent again; a query is, until it is given up.
                if (cmd->needReply)
                    entry->lastWriteFailed = true;
                else if (settle(state, *entry))
                    undelivered.append(cmd->text);
                break;
            case WriteResult::Dropped:
                break;
            }
        }
        if (oneShot && result == WriteResult::Dropped)
            putBack(state, cmd);
        drainedNow = wasOpen && state.hostOpen == 0;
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
        const bool wasOpen = state.hostOpen > 0;
        const CmdDescription *now = current.loadAcquire();
        for (auto it = state.entries.begin(); it != state.entries.end();) {
            if (it->retired && it->cmd != now && it->cmd != awaitingReply && it->writes.isEmpty()) {
                // A query given up whose every write failed never reached the instrument; and
                // a host record goes nowhere without its fate told.
                if (settle(state, *it))
                    undelivered.append(it->cmd->text);
                delete it->cmd;
                it = state.entries.erase(it);
            } else {
                ++it;
            }
        }
        drainedNow = wasOpen && state.hostOpen == 0;
    }
    report(undelivered, drainedNow);
}

QList<CmdDescription *> CommandExchange::queued() const
{
    const Locked locked = lock();
    // The list is a copy but the records are not: a pointer in it may be deleted once the lock is
    // released.
    return guarded(locked).queue;
}

int CommandExchange::retiredCount() const
{
    const Locked locked = lock();
    const std::vector<Entry> &entries = guarded(locked).entries;
    return int(std::count_if(entries.cbegin(), entries.cend(),
                             [](const Entry &entry) { return entry.retired; }));
}
