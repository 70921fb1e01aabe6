#ifndef MYDMM_COMMANDQUEUE_H
#define MYDMM_COMMANDQUEUE_H

#include "CommandLanguage.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QQueue>
#include <QtCore/QString>

class IMyDmm;

namespace HostKit {

// Where an accepted command came from, for what is told of it: "option", "commands" or
// "sequence" with its line, "exercise", "panel", a server client.
struct Origin
{
    QString source;
    int line = 0; // 0 when not from a line
};

// The host's one queue of settings for the supply. Every setting a face accepted (checked
// first by the command language) enters here and ends in exactly one fate, told once:
// - written: the driver wrote its line to the device (its commandWritten signal);
// - not delivered: the driver reported that its bytes will never reach the instrument;
// - not run: dropped before it went out, because the run stopped or the output is being
//   switched off; the driver gives back what it holds and has not begun (withdrawCommands).
// Nothing told as not delivered or not run is written later.
//
// The queue is bounded; a source that can wait (a pipe, a plan) holds back while it is full
// and goes on at roomAgain(); a source that cannot is refused. Only a few commands are handed
// to the driver at a time, as many as its worker sends in one run, so that dropping the rest
// is immediate.
//
// Owner thread of the driver instance only.
class CommandQueue : public QObject
{
    Q_OBJECT

public:
    enum class Fate { Written, NotDelivered, NotRun };

    struct Entry
    {
        quint64 id = 0; // from 1, in the order accepted
        Command command;
        QString wire; // the line the driver writes for it
        Origin origin;
        QDateTime acceptedAt;
        QElapsedTimer since; // from acceptance
        QDateTime planned; // of a plan step: when it was due; invalid otherwise
    };

    static constexpr int defaultCapacity = 1000;

    explicit CommandQueue(QObject *parent = nullptr);
    ~CommandQueue() override;

    // The driver instance to queue on and to hear from: connects its commandWritten and
    // commandNotDelivered signals. Empty on success, else why not.
    QString attach(QObject *instance, IMyDmm *psu);
    void detach();

    void setCapacity(int commands);
    int capacity() const { return m_capacity; }
    // Accepted, without a fate yet.
    int pending() const { return int(m_waiting.size() + m_handed.size()); }
    bool isFull() const { return pending() >= m_capacity; }

    // Accepts a setting for the supply; 0 (nothing accepted) when the queue is full or the
    // command is a wait or quit. Gives the entry's id.
    quint64 submit(const Command &command, const Origin &origin,
                   const QDateTime &planned = QDateTime());

    // From now on every submit() is refused (0) and the command ended at once as not run for
    // this reason, so that its fate is told; only submitLast() still queues. A run that is
    // switching off must not let a setting follow the switch-off on the wire.
    void close(const QString &reason);
    bool isClosed() const { return !m_closedReason.isEmpty(); }
    QString closedReason() const { return m_closedReason; }
    // Queues the one command allowed after close(): the switch-off. 0 when the queue is full.
    quint64 submitLast(const Command &command, const Origin &origin);
    // Ends every accepted command that has not gone out yet, with this fate and reason: those
    // not handed to the driver, and (takeBack) those the driver gives back. The one the driver
    // is sending already still goes and is told as it ends. Gives how many were ended.
    int dropPending(Fate fate, const QString &reason, bool takeBack = true);
    // Handed to the driver and without a fate yet: a few at most.
    int handed() const { return int(m_handed.size()); }
    // A setting accepted by a face that never reached this queue (a later step of a script
    // that stopped): counted as accepted and told at once with this fate.
    void endUnqueued(const Command &command, const Origin &origin, Fate fate,
                     const QString &reason);

    // Counts of the fates told so far.
    int count(Fate fate) const { return m_counts[int(fate)]; }
    int accepted() const { return int(m_nextId - 1); }

signals:
    // Once per accepted entry. lagMs is from acceptance to the fate.
    void settled(const HostKit::CommandQueue::Entry &entry, HostKit::CommandQueue::Fate fate,
                 const QString &reason, qint64 lagMs);
    // It was full and has room again.
    void roomAgain();
    // Every accepted entry has its fate.
    void drained();

private slots:
    void onWritten(const QString &line);
    void onNotDelivered(const QString &line);

private:
    // A new entry with the next id, accepted now.
    Entry accept(const Command &command, const Origin &origin);
    void feed();
    // Ends the handed entry at index with this fate; entries before it first (the driver
    // writes in order, so they will not go out any more).
    void settleHanded(int index, Fate fate, const QString &reason);
    void tell(const Entry &entry, Fate fate, const QString &reason);
    void afterSettling(bool wasFull);

    QObject *m_instance = nullptr;
    IMyDmm *m_psu = nullptr;
    int m_capacity = defaultCapacity;
    int m_window; // handed to the driver at most at once
    QQueue<Entry> m_waiting; // accepted, not handed yet
    QQueue<Entry> m_handed; // handed to the driver, in its order
    quint64 m_nextId = 1;
    int m_counts[3] = {0, 0, 0};
    QString m_closedReason; // empty while open
};

// "written", "not delivered", "not run".
QString fateName(CommandQueue::Fate fate);

} // namespace HostKit

Q_DECLARE_METATYPE(HostKit::CommandQueue::Entry)
Q_DECLARE_METATYPE(HostKit::CommandQueue::Fate)

#endif // MYDMM_COMMANDQUEUE_H
