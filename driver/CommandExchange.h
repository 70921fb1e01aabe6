#ifndef MYDMM_COMMANDEXCHANGE_H
#define MYDMM_COMMANDEXCHANGE_H

#include "AutoResetEvent.h"
#include "CmdDescription.h"
#include "ReplyTracker.h"
#include "Timings.h"

#include <QtCore/QAtomicPointer>
#include <QtCore/QList>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <functional>
#include <vector>

class QMutex;
class ReadThread;

// The boundary between the owner thread and its worker, and everything that crosses it: the
// one-shot queue, the current record, the two events, and the bookkeeping that keeps the
// driver sound over long runs (one-shot records the worker is done with, writes of them on
// their way to slotWrite, the number of each worker, workers that did not stop in time).
//
// The queue, its mutex, the current record, the poll list and the events are members of MyDmm;
// the exchange works on them by reference and is the only code that touches the queue.
// Functions are grouped by the thread that may call them.
class CommandExchange
{
public:
    enum class Outcome { Stop, Reply, NoReply };

    // The record current at construction counts as retired: it is released once another one
    // has taken its place.
    CommandExchange(QList<CmdDescription *> &queue, QMutex &queueMutex,
                    QAtomicPointer<CmdDescription> &current,
                    const QList<CmdDescription *> &pollList, platform::AutoResetEvent &replyEvent,
                    platform::AutoResetEvent &stopEvent);
    // Releases the retired records. Every worker must have ended.
    ~CommandExchange();

    CommandExchange(const CommandExchange &) = delete;
    CommandExchange &operator=(const CommandExchange &) = delete;

    // A worker copies them when it is created.
    const Timings &timings() const { return m_timings; }

    // Any thread: appends a one-shot record, which the exchange owns from now on. A record of
    // the driver's own (the identity query) is never reported as not delivered.
    void enqueue(CmdDescription *cmd, bool ownRecord = false);
    // Whether a query with this text is queued.
    bool isQueued(const QString &text) const;

    // Worker thread.
    // The head of the queue becomes current and stays in the queue; null when the queue is
    // empty. One step, so that withdraw() never takes the record the worker holds.
    CmdDescription *takeUpHead();
    void retire(CmdDescription *record); // done with this queued record
    QList<CmdDescription *> pollList() const; // a copy; it never changes
    void takeUp(CmdDescription *record); // the record becomes current
    void letGo(); // the worker holds no queued record any more: it ends
    // A write of a one-shot record is about to be emitted by the given worker.
    void writeEmitted(CmdDescription *oneShot, quint64 worker);
    // A reply parsed before the record is handed over must not end the wait for it.
    void forgetEarlierReply();
    // Waits for the stop request or a parsed reply; the stop wins when both are there.
    Outcome waitForReply(int timeoutMs);
    // How long to wait for each reply now: the reply wait, longer for an instrument lately late.
    int replyWaitMs() const;
    // Whether a query may go out as it is: false while the stream of replies is in doubt, or
    // owed the reply to another command's query, until the identity query has proven it in
    // step (ReplyTracker). An identity query is its own proof; a set command is never held.
    bool maySend(const CmdDescription *query) const;
    // The identity query sent in place of a query that may not go out yet. It lives as long as
    // the exchange and is never queued.
    CmdDescription *probe() { return &m_probe; }

    // Owner thread, worker lifetime.
    // Makes ready for a new worker and gives its number: events left over from the previous
    // worker must neither stop nor feed it, and no reply is awaited yet.
    quint64 beginWorker();
    void endWorker(); // the current worker is stopped or was never started
    bool isCurrentWorker(quint64 worker) const;
    void requestStop();
    // Once an ended worker's signals have all been delivered: its writes still noted were
    // emitted after close() had disconnected them and will never arrive.
    void workerGone(quint64 worker);
    // A worker that did not end in time; it is deleted when it ends (strayEnded) or when the
    // instance goes (waitForStrayWorkers).
    void keepStray(ReadThread *worker);
    bool strayWorkerRunning() const;
    void strayEnded(ReadThread *worker);
    void waitForStrayWorkers();

    // Owner thread, the write path and the parser.
    // The record is being written to the device: it is current and its reply, if it expects
    // one, is awaited from now on.
    void sending(CmdDescription *cmd);
    // A write of cmd has been handled by slotWrite: written, failed (the device reported -1),
    // or dropped because no device is attached or its worker was stopped. A dropped one-shot
    // record the worker was done with goes back to the head of the queue, for the next open.
    enum class WriteResult { Written, Failed, Dropped };
    void writeDone(CmdDescription *cmd, WriteResult result);
    // Told of each host command whose bytes will never reach the instrument; owner thread.
    std::function<void(const QString &command)> notDelivered;
    // Told once of each host command when it has been written to the device, with its line as
    // written (without line feed); owner thread.
    std::function<void(const QString &command)> written;
    // Told when the last host command that was queued has been written or reported; owner
    // thread.
    std::function<void()> drained;
    // Takes the host commands back that are queued and not yet taken up by the worker, in
    // their order, and gives their lines (without line feed): none of them will be written.
    QStringList withdraw();
    // The instance goes: writes still on their way will never arrive, and every host command
    // still queued is reported as not delivered.
    void abandonAll();
    void clearCurrent(); // no record is current, no reply awaited
    // Whether record was the last one sent and its reply has been taken.
    bool answeredLast(const CmdDescription *record) const;
    // What a received line (its text without line end, reads its ReplyTracker::readsAs mask)
    // is. For a reply, also an unreadable one, *answered is the record whose reply it is; else
    // null.
    ReplyTracker::Result takeLine(const QString &text, unsigned reads, CmdDescription **answered);
    // How many times the stream of replies went into doubt since construction.
    quint64 resyncCount() const { return tracker.resyncCount(); }
    void replyHandled(); // wakes the worker's reply wait
    // Deletes retired one-shot records that nothing refers to any more.
    void releaseIdleCommands();

private:
    friend struct MyDmmTestAccess;

    // One entry per one-shot record, from enqueue until it is released: where the record is and
    // what is still owed on it. The queue keeps the order of those queued.
    struct Entry
    {
        struct Write
        {
            quint64 order; // among the writes of every record, for putting records back in turn
            quint64 worker;
        };
        CmdDescription *cmd = nullptr;
        bool retired = false; // the worker is done with it; released once nothing refers to it
        bool own = false; // the driver's own (the identity query): never reported undelivered
        bool open = false; // a host record neither written nor reported yet
        bool lastWriteFailed = false; // a host query: reported when released unless written since
        QVector<Write> writes; // on their way to slotWrite, oldest first
    };

    // Proof that queueMutex is held, for as long as it lives; only lock() makes one.
    class Locked
    {
    public:
        Locked(const Locked &) = delete;
        Locked &operator=(const Locked &) = delete;

    private:
        friend class CommandExchange;
        explicit Locked(QMutex &mutex) : locker(&mutex) { }
        QMutexLocker locker;
    };

    // What queueMutex guards, reachable only with the proof that it is held.
    struct Guarded
    {
        QList<CmdDescription *> &queue; // MyDmm::cmdQueue
        std::vector<Entry> entries; // in the order queued
        int hostOpen = 0; // entries still open
        quint64 writesEmitted = 0;
        int putBack = 0; // records put back at the head since the last worker began
        // The queued record the worker has taken up and not yet let go of: it may still read it,
        // so withdraw() must leave it. Set and cleared by the worker alone.
        const CmdDescription *held = nullptr;

        Entry *find(const CmdDescription *cmd);
    };

    Locked lock() const { return Locked(mutex); }
    // Puts a retired record back at the head of the queue, after those put back before it,
    // unless another write of it is still on its way.
    void putBack(Guarded &state, CmdDescription *cmd);
    // A host record has met its fate: true the first time, when it was still open.
    static bool settle(Guarded &state, Entry &entry);
    // Puts back, in the order they were emitted, the records whose writes on their way are
    // taken as never sent: those of one worker, or of every worker (worker 0).
    void putBackUnsent(Guarded &state, quint64 worker);
    // Tells the host of undelivered commands, then of the drained queue when it is.
    void report(const QStringList &commands, bool drainedNow = false);
    Guarded &guarded(const Locked &) { return m_guarded; }
    const Guarded &guarded(const Locked &) const { return m_guarded; }

    // For tests.
    QList<CmdDescription *> queued() const;
    ReplyTracker &replyTracker() { return tracker; }
    int retiredCount() const;

    QMutex &mutex;
    Guarded m_guarded;
    CmdDescription m_probe;
    QAtomicPointer<CmdDescription> &current;
    const QList<CmdDescription *> &polls;
    platform::AutoResetEvent &replyEvent;
    platform::AutoResetEvent &stopEvent;

    // Owner thread only.
    Timings m_timings;
    // The record whose reply is awaited: set when it is sent, cleared by its reply. Which line
    // is its reply the tracker decides, so that late and stray lines never shift later replies
    // into the wrong fields.
    CmdDescription *awaitingReply = nullptr;
    ReplyTracker tracker;
    const CmdDescription *lastSent = nullptr; // compared only, never read
    quint64 workersBegun = 0;
    quint64 currentWorker = 0; // 0 while none runs
    QList<ReadThread *> strays;
};

#endif // MYDMM_COMMANDEXCHANGE_H
