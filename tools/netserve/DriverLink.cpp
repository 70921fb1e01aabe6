/*
 * Keeps a mutex-guarded snapshot of a driver instance up to date from its signals, and passes
 * clients' lines as settings to a command queue. attach() wires the signals by name, and the slots
 * change the snapshot through update(). submit() parses a line and files its completion under the
 * id the queue gives; onSettled() later finds it by that id and tells the client the outcome. The
 * identity read from the supply selects the profile whose ranges bound later settings. Completions
 * still waiting when the link detaches or the driver is destroyed are ended by endAll().
 */
#include "DriverLink.h"

#include <DmmData.h>
#include <IMyDmm.h>
#include <MyDmmSignals.h>

#include <QtCore/QMetaObject>

namespace NetServe {

namespace {

// Signals of newer plug-ins: connected when the instance has them, so that an older one logs
// no warning.
bool connectOptional(QObject *sender, const char *signal, QObject *receiver, const char *slot)
{
    // The string-based connect() takes names with a leading code, while indexOfSignal() wants the
    // bare signature and gives -1 when the instance lacks it.
    if (sender->metaObject()->indexOfSignal(MyDmmSignals::signature(signal)) < 0)
        return false;
    return QObject::connect(sender, signal, receiver, slot);
}

} // namespace

DriverLink::DriverLink(QObject *parent) : QObject(parent)
{
    connect(&m_ownQueue, &HostKit::CommandQueue::settled, this, &DriverLink::onSettled);
}

// Moves the settled connection from the former queue to the new one, so that onSettled() hears
// each fate once; null goes back to the link's own queue.
void DriverLink::useQueue(HostKit::CommandQueue *queue)
{
    disconnect(m_queue, &HostKit::CommandQueue::settled, this, &DriverLink::onSettled);
    m_queue = queue ? queue : &m_ownQueue;
    connect(m_queue, &HostKit::CommandQueue::settled, this, &DriverLink::onSettled);
}

DriverLink::~DriverLink()
{
    detach();
}

// The old instance is let go first, even when the new one is then refused. m_instance is set only
// near the end, so after an error submit() still answers that the port is not open.
QString DriverLink::attach(QObject *instance, IMyDmm *psu)
{
    detach();
    if (!instance || !psu)
        return QStringLiteral("no driver instance to serve");
    const struct
    {
        const char *signal;
        const char *slot;
    } wires[] = {
        {MyDmmSignals::updateData, SLOT(onData(QList<DmmData *>))},
        {MyDmmSignals::updateVersion, SLOT(onVersion(QString))},
        {MyDmmSignals::opened, SLOT(onOpened())},
        {MyDmmSignals::closed, SLOT(onClosed())},
    };
    for (const auto &wire : wires) {
        if (!connect(instance, wire.signal, this, wire.slot))
            return QStringLiteral("the driver lacks the signal %1")
                .arg(QLatin1String(MyDmmSignals::signature(wire.signal)));
    }
    if (const QString error = m_status.connectTo(instance); !error.isEmpty())
        return error;
    m_reportsAnswering
        = connectOptional(instance, MyDmmSignals::answeringChanged, this, SLOT(onAnswering(bool)));
    const bool counted = connectOptional(instance, MyDmmSignals::cycleCounts, this,
                                         SLOT(onCycleCounts(int, int, int)));
    const bool replies
        = connectOptional(instance, MyDmmSignals::replyCounts, this, SLOT(onReplyCounts(int, int)));
    const bool resyncs
        = connectOptional(instance, MyDmmSignals::resyncCounts, this, SLOT(onResyncCounts(int)));
    // A cycle cut short by a close still counts its queries.
    connectOptional(instance, MyDmmSignals::unpublishedCounts, this,
                    SLOT(onUnpublishedCounts(int, int, int, int, int)));
    connectOptional(instance, MyDmmSignals::identityRead, this, SLOT(onIdentity(QString)));
    if (m_queue == &m_ownQueue) {
        if (const QString error = m_ownQueue.attach(instance, psu); !error.isEmpty())
            return error;
    }
    // When destroyed is emitted the QPointer m_instance is already null, so submit() turns
    // settings away although m_psu still holds the old address.
    connect(instance, &QObject::destroyed, this, [this] {
        if (m_queue == &m_ownQueue)
            m_ownQueue.detach();
        endAll({Outcome::Kind::NotRun, Outcome::Reason::None, QStringLiteral("the driver ended")});
        update([](Snapshot &s) { s.link = LinkState::PortGone; });
    });
    m_instance = instance;
    m_psu = psu;
    m_status.reset();
    // The totals are left as they are and run on across instances, so counters taken from the
    // snapshot do not fall back.
    update([=](Snapshot &s) {
        s.link = LinkState::PortGone;
        s.counts.queriesCounted = counted;
        s.counts.repliesCounted = replies;
        s.counts.resyncsCounted = resyncs;
    });
    return QString();
}

void DriverLink::detach()
{
    if (m_instance) {
        // This also drops the destroyed handler made in attach(), whose context object is this
        // link: an instance deleted later no longer touches it.
        m_instance->disconnect(this);
        QObject::disconnect(m_instance, nullptr, &m_status, nullptr);
    }
    m_instance = nullptr;
    m_psu = nullptr;
    if (m_queue == &m_ownQueue) {
        m_ownQueue.dropPending(HostKit::CommandQueue::Fate::NotRun,
                               QStringLiteral("the host stopped"));
        m_ownQueue.detach();
    }
    endAll({Outcome::Kind::NotRun, Outcome::Reason::None, QStringLiteral("the host stopped")});
    update([](Snapshot &s) { s.link = LinkState::PortGone; });
}

Snapshot DriverLink::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

// The map is emptied before the first callback runs, so a callback that submits or detaches does
// not change the map being walked.
void DriverLink::endAll(const Outcome &outcome)
{
    // What the queue still holds of the clients' settings now ends here; a fate told for them
    // later finds nothing.
    const QMap<quint64, Completion> waiting = std::exchange(m_completions, {});
    for (const Completion &done : waiting)
        done(outcome);
}

// When a setting is turned away, done runs before submit() returns; otherwise it waits in
// m_completions for onSettled() or endAll().
void DriverLink::submit(const QString &line, const QString &source, Completion done)
{
    const HostKit::CommandLanguage::Line parsed = m_language.parse(line);
    const auto refuse = [&](Outcome::Reason reason, const QString &why) {
        update([](Snapshot &s) { ++s.counts.commandsRefused; });
        done(Outcome::refused(reason, why));
    };
    if (!parsed.ok()) {
        refuse(parsed.refusal, parsed.error);
        return;
    }
    // One setting a line: what a client sends is never a script.
    if (parsed.commands.size() != 1 || !parsed.commands.constFirst().isForSupply()) {
        refuse(Outcome::Reason::UnknownCommand, QStringLiteral("not one setting"));
        return;
    }
    if (!m_instance || !m_psu || snapshot().link == LinkState::PortGone) {
        update([](Snapshot &s) { ++s.counts.commandsNotDelivered; });
        done({Outcome::Kind::NotDelivered, Outcome::Reason::None,
              QStringLiteral("the port is not open")});
        return;
    }
    // Only settings that came through submit() count here: with 64 waiting, the 65th is refused
    // until one of them ends.
    if (m_completions.size() >= maxQueued) {
        refuse(Outcome::Reason::QueueFull, QString());
        return;
    }
    const quint64 id = m_queue->submit(parsed.commands.constFirst(), {source, 0});
    if (id == 0) {
        refuse(Outcome::Reason::QueueFull, QString());
        return;
    }
    m_completions.insert(id, std::move(done));
}

void DriverLink::onSettled(const HostKit::CommandQueue::Entry &entry,
                           HostKit::CommandQueue::Fate fate, const QString &reason)
{
    using Fate = HostKit::CommandQueue::Fate;
    // Every setting of the host counts, whichever face it came from.
    if (fate == Fate::Written)
        m_output.written(entry.command);
    // Counted before the completion runs, so a client that takes a snapshot in its callback finds
    // its own setting included.
    update([fate](Snapshot &s) {
        if (fate == Fate::Written)
            ++s.counts.commandsWritten;
        else if (fate == Fate::NotDelivered)
            ++s.counts.commandsNotDelivered;
        else
            ++s.counts.commandsNotRun;
    });
    const auto it = m_completions.find(entry.id);
    if (it == m_completions.end())
        return;
    // Copied out and erased first, since the callback may submit or detach and so change the map
    // under the iterator.
    const Completion done = it.value();
    m_completions.erase(it);
    switch (fate) {
    case Fate::Written:
        done(Outcome::written());
        break;
    case Fate::NotDelivered:
        done({Outcome::Kind::NotDelivered, Outcome::Reason::None, reason});
        break;
    case Fate::NotRun:
        done({Outcome::Kind::NotRun, Outcome::Reason::None, reason});
        break;
    }
}

void DriverLink::onData(QList<DmmData *> records)
{
    if (records.isEmpty())
        return;
    const HostKit::Reading reading = HostKit::Reading::fromRecord(*records.constFirst(), m_status);
    // The reading and its number change under one lock, so a change of published can stand for a
    // new reading.
    update([&reading](Snapshot &s) {
        s.reading = reading;
        ++s.published;
        // A published cycle means an open port, whether or not its open was seen.
        if (s.link == LinkState::PortGone)
            s.link = LinkState::Answering;
    });
    // Emitted with the lock released: the mutex is not recursive, and a directly connected slot
    // may call snapshot().
    if (const std::optional<HostKit::OutputWatch::SwitchOff> off = m_output.reading(reading))
        emit notice(off->text());
}

void DriverLink::onVersion(const QString &version)
{
    // From a driver that tells no more than the version, the version is what the host has.
    if (m_wholeIdentity)
        return;
    const QString text = version.trimmed();
    update([&text](Snapshot &s) { s.identity = text; });
    // A version alone names no model.
    useProfile(HostKit::SupplyProfile::generic());
}

void DriverLink::onIdentity(const QString &identity)
{
    // From here on onVersion() does nothing, so a bare version cannot put the generic ranges back
    // over those of a known model.
    m_wholeIdentity = true;
    const QString text = identity.trimmed();
    update([&text](Snapshot &s) { s.identity = text; });
    useProfile(m_profiles.find(HostKit::Identity::fromReply(text)));
}

// The text stands for the whole profile in the comparison, so the same supply read again sends no
// signal. The profile is set before the signal, so a slot that calls profile() gets the new one.
void DriverLink::useProfile(const HostKit::SupplyProfile &profile)
{
    const bool changed = profile.text() != m_language.profile().text();
    m_language.setProfile(profile);
    if (changed)
        emit profileChanged(profile.text());
}

void DriverLink::onOpened()
{
    // Each open starts answering; what the supply reported before may no longer hold.
    m_status.reset();
    update([](Snapshot &s) { s.link = LinkState::Answering; });
}

// The last reading and identity stay in the snapshot; only the link tells that they are no longer
// current.
void DriverLink::onClosed()
{
    // What follows a return may be another supply, in another state.
    m_output.reset();
    update([](Snapshot &s) { s.link = LinkState::PortGone; });
}

void DriverLink::onAnswering(bool answering)
{
    // A report that comes with the port closed is ignored: only onOpened() or a reading in
    // onData() takes the link out of PortGone.
    update([answering](Snapshot &s) {
        if (s.link != LinkState::PortGone)
            s.link = answering ? LinkState::Answering : LinkState::Silent;
    });
}

// The arguments are increments, not totals: (5, 1, 0) and then (6, 0, 0) add 11 answered, 1
// unanswered and 0 unreadable.
void DriverLink::onCycleCounts(int answered, int unanswered, int unreadable)
{
    update([=](Snapshot &s) {
        s.counts.queriesAnswered += answered;
        s.counts.queriesUnanswered += unanswered;
        s.counts.queriesUnreadable += unreadable;
    });
}

void DriverLink::onReplyCounts(int late, int dropped)
{
    update([=](Snapshot &s) {
        s.counts.queriesLate += late;
        s.counts.linesDropped += dropped;
    });
}

void DriverLink::onResyncCounts(int resyncs)
{
    update([=](Snapshot &s) { s.counts.resyncs += resyncs; });
}

void DriverLink::onUnpublishedCounts(int answered, int unanswered, int unreadable, int late,
                                     int dropped)
{
    update([=](Snapshot &s) {
        s.counts.queriesAnswered += answered;
        s.counts.queriesUnanswered += unanswered;
        s.counts.queriesUnreadable += unreadable;
        s.counts.queriesLate += late;
        s.counts.linesDropped += dropped;
    });
}

} // namespace NetServe
