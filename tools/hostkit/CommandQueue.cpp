/*
 * Hands commands to a driver at most m_window at a time and reports how they ended. Accepted
 * entries wait in m_waiting until feed() moves them to m_handed and calls the driver; the driver's
 * signals, matched by wire text, take them out again. On such a signal the window is refilled
 * before settled() is emitted, so receivers see queues that are already up to date. Without an
 * attached driver, entries just wait.
 */
#include "CommandQueue.h"

#include <IMyDmm.h>
#include <MyDmmSignals.h>
#include <Timings.h>

#include <QtCore/QMetaObject>

#include <algorithm>

namespace HostKit {

// A window below 1 would keep feed() from ever handing anything over. The types are registered so
// that settled() can also cross a queued connection.
CommandQueue::CommandQueue(QObject *parent)
    : QObject(parent), m_window(std::max(1, Timings().hostRun))
{
    qRegisterMetaType<Entry>();
    qRegisterMetaType<Fate>();
}

CommandQueue::~CommandQueue() = default;

// Detaches first, so a failed attach leaves the queue with no driver at all. Both signals are
// looked up before either is connected. Entries that were already waiting start to flow at the
// end.
QString CommandQueue::attach(QObject *instance, IMyDmm *psu)
{
    detach();
    if (!instance || !psu)
        return QStringLiteral("no driver instance to queue commands on");
    // Without the written signal nothing could be told as written.
    const QMetaObject *meta = instance->metaObject();
    for (const char *signal : {MyDmmSignals::commandWritten, MyDmmSignals::commandNotDelivered}) {
        if (meta->indexOfSignal(MyDmmSignals::signature(signal)) < 0)
            return QStringLiteral("the plug-in has no signal %1: it is older than this host")
                .arg(QLatin1String(MyDmmSignals::signature(signal)));
    }
    connect(instance, MyDmmSignals::commandWritten, this, SLOT(onWritten(QString)));
    connect(instance, MyDmmSignals::commandNotDelivered, this, SLOT(onNotDelivered(QString)));
    m_instance = instance;
    m_psu = psu;
    feed();
    return QString();
}

// Leaves both queues as they are; dropPending() is what ends the entries in them.
void CommandQueue::detach()
{
    if (m_instance)
        disconnect(m_instance, nullptr, this, nullptr);
    m_instance = nullptr;
    m_psu = nullptr;
}

void CommandQueue::setCapacity(int commands)
{
    m_capacity = std::max(1, commands);
}

// Returns 0 when nothing was queued. A closed queue also reports the command as NotRun through
// settled(), while a full one emits nothing, so the caller still has the command and can try again
// after roomAgain().
quint64 CommandQueue::submit(const Command &command, const Origin &origin, const QDateTime &planned)
{
    if (!command.isForSupply())
        return 0;
    if (isClosed()) {
        endUnqueued(command, origin, Fate::NotRun, m_closedReason);
        return 0;
    }
    if (isFull())
        return 0;
    Entry entry = accept(command, origin);
    entry.planned = planned;
    const quint64 id = entry.id;
    m_waiting.enqueue(entry);
    feed();
    return id;
}

void CommandQueue::close(const QString &reason)
{
    m_closedReason = reason.isEmpty() ? QStringLiteral("the queue is closed") : reason;
}

// Skips the closed check of submit(), so a final command can still follow close(). The capacity
// applies all the same.
quint64 CommandQueue::submitLast(const Command &command, const Origin &origin)
{
    if (!command.isForSupply() || isFull())
        return 0;
    Entry entry = accept(command, origin);
    const quint64 id = entry.id;
    m_waiting.enqueue(entry);
    feed();
    return id;
}

CommandQueue::Entry CommandQueue::accept(const Command &command, const Origin &origin)
{
    Entry entry;
    entry.id = m_nextId++;
    entry.command = command;
    entry.wire = command.wireText();
    entry.origin = origin;
    entry.acceptedAt = QDateTime::currentDateTime();
    // The clock starts on acceptance, so the time reported by settled() includes the wait in the
    // queue.
    entry.since.start();
    return entry;
}

void CommandQueue::feed()
{
    while (m_psu && m_handed.size() < m_window && !m_waiting.isEmpty()) {
        // The entry is in m_handed before the driver is called, so a signal emitted from within
        // that call already finds it.
        m_handed.enqueue(m_waiting.dequeue());
        m_handed.last().command.sendTo(*m_psu);
    }
}

// Ends the waiting entries and, with takeBack, those the driver returns. Handed entries it does
// not return stay in m_handed for its signals to settle.
int CommandQueue::dropPending(Fate fate, const QString &reason, bool takeBack)
{
    const bool wasFull = isFull();
    QList<Entry> ended;
    while (!m_waiting.isEmpty())
        ended.append(m_waiting.dequeue());
    QStringList givenBack;
    if (takeBack && m_instance && !m_handed.isEmpty())
        QMetaObject::invokeMethod(m_instance, "withdrawCommands", Qt::DirectConnection,
                                  Q_RETURN_ARG(QStringList, givenBack));
    // The driver gives back in its order, which is the order handed.
    int from = 0;
    for (const QString &line : qAsConst(givenBack)) {
        // takeAt() moves the next entry to index i, so the search goes on from there. With A, B, C
        // handed and B, C given back, B is taken at 1 and C is then found at 1 too.
        for (int i = from; i < m_handed.size(); ++i) {
            if (m_handed.at(i).wire == line) {
                ended.append(m_handed.takeAt(i));
                from = i;
                break;
            }
        }
    }
    // The withdrawn entries were appended after the waiting ones although they were accepted
    // earlier; sorting by id restores the order of acceptance.
    std::sort(ended.begin(), ended.end(),
              [](const Entry &a, const Entry &b) { return a.id < b.id; });
    for (const Entry &entry : qAsConst(ended))
        tell(entry, fate, reason);
    if (!ended.isEmpty())
        afterSettling(wasFull);
    return int(ended.size());
}

void CommandQueue::endUnqueued(const Command &command, const Origin &origin, Fate fate,
                               const QString &reason)
{
    if (command.isForSupply())
        tell(accept(command, origin), fate, reason);
}

void CommandQueue::onWritten(const QString &line)
{
    // Of several entries with the same text the oldest matches first.
    for (int i = 0; i < m_handed.size(); ++i) {
        if (m_handed.at(i).wire == line) {
            settleHanded(i, Fate::Written, QString());
            return;
        }
    }
    // Not one of ours: another host of the same instance.
}

// Takes out only the reported entry; those handed before it may still be written, so they stay.
void CommandQueue::onNotDelivered(const QString &line)
{
    for (int i = 0; i < m_handed.size(); ++i) {
        if (m_handed.at(i).wire == line) {
            const bool wasFull = isFull();
            const Entry entry = m_handed.takeAt(i);
            feed();
            tell(entry, Fate::NotDelivered, QStringLiteral("reported by the driver"));
            afterSettling(wasFull);
            return;
        }
    }
}

void CommandQueue::settleHanded(int index, Fate fate, const QString &reason)
{
    const bool wasFull = isFull();
    QList<Entry> skipped;
    // After index entries have left the front, the written one is itself at the head.
    for (int i = 0; i < index; ++i)
        skipped.append(m_handed.dequeue());
    const Entry entry = m_handed.dequeue();
    feed();
    // The driver writes in order: what was handed before this one will not go out any more.
    for (const Entry &before : qAsConst(skipped))
        tell(before, Fate::NotDelivered, QStringLiteral("the driver wrote a later command first"));
    tell(entry, fate, reason);
    afterSettling(wasFull);
}

void CommandQueue::tell(const Entry &entry, Fate fate, const QString &reason)
{
    ++m_counts[int(fate)];
    emit settled(entry, fate, reason, entry.since.elapsed());
}

// wasFull has to be read before entries are removed, so that roomAgain() marks only the change
// from full to not full.
void CommandQueue::afterSettling(bool wasFull)
{
    if (wasFull && !isFull())
        emit roomAgain();
    if (pending() == 0)
        emit drained();
}

QString fateName(CommandQueue::Fate fate)
{
    switch (fate) {
    case CommandQueue::Fate::Written:
        return QStringLiteral("written");
    case CommandQueue::Fate::NotDelivered:
        return QStringLiteral("not delivered");
    case CommandQueue::Fate::NotRun:
        return QStringLiteral("not run");
    }
    return QString();
}

} // namespace HostKit
