#ifndef MYDMM_DRIVERLINK_H
#define MYDMM_DRIVERLINK_H

#include "ServeTypes.h"

#include <CommandLanguage.h>
#include <CommandQueue.h>
#include <OutputWatch.h>
#include <StatusTracker.h>

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

class IMyDmm;
// Only declared: see the README on receivers of updateData.
class DmmData;

namespace NetServe {

// The reading source and the command sink over a plug-in instance, for any host: follows the
// instance's readings, link, identity and counts, and takes settings as lines of the command
// language, checked like every other setting (the supply's range, safety limits), into the host's
// one command queue (HostKit::CommandQueue), whose fate of each ends it. The snapshot may be taken
// from any thread; all else happens on the host's thread.
class DriverLink : public QObject, public ReadingSource, public CommandSink
{
    Q_OBJECT

public:
    // Settings of clients in the queue without a fate yet; more are refused as a full queue.
    static constexpr int maxQueued = 64;

    explicit DriverLink(QObject *parent = nullptr);
    ~DriverLink() override;

    void setLimits(const HostKit::SafetyLimits &limits)
    {
        m_language = HostKit::CommandLanguage(limits, m_language.profile());
    }
    // The profiles whose ranges bound the settings, found by the identity the supply reads
    // out; the built-in ones until set. Until an identity is read, the generic range holds.
    void setProfiles(const HostKit::ProfileBook &profiles) { m_profiles = profiles; }
    const HostKit::SupplyProfile &profile() const { return m_language.profile(); }
    // The host's command queue, already attached to the instance, for a host that has one; else
    // the link keeps a queue of its own. Set before attach().
    void useQueue(HostKit::CommandQueue *queue);
    // Follows this instance (PluginHost::instance() and psu()), in place of any before; call it
    // before the port is opened. Empty on success, else why not.
    QString attach(QObject *instance, IMyDmm *psu);
    // Follows none: settings of clients without a fate yet end as not run.
    void detach();
    // A setting of the host's own that its checks refused, for the counts.
    void countRefused()
    {
        update([](Snapshot &s) { ++s.counts.commandsRefused; });
    }

    Snapshot snapshot() const override;
    void submit(const QString &line, const QString &source, Completion done) override;

signals:
    // One line for the host's log: a switch-off by the supply ("output switched off by the
    // supply: OVP armed at 3 V, set 4 V").
    void notice(const QString &text);
    // Another profile bounds the settings from now on (SupplyProfile::text()).
    void profileChanged(const QString &text);

public slots:
    void onData(QList<DmmData *> records);
    void onVersion(const QString &version);
    void onIdentity(const QString &identity);
    void onOpened();
    void onClosed();
    void onAnswering(bool answering);
    void onCycleCounts(int answered, int unanswered, int unreadable);
    void onReplyCounts(int late, int dropped);
    void onResyncCounts(int resyncs);
    void onUnpublishedCounts(int answered, int unanswered, int unreadable, int late, int dropped);

private:
    void onSettled(const HostKit::CommandQueue::Entry &entry, HostKit::CommandQueue::Fate fate,
                   const QString &reason);

    template<typename F>
    void update(F change)
    {
        QMutexLocker lock(&m_mutex);
        change(m_state);
    }
    void endAll(const Outcome &outcome);
    void useProfile(const HostKit::SupplyProfile &profile);

    mutable QMutex m_mutex;
    Snapshot m_state; // under m_mutex
    QPointer<QObject> m_instance;
    IMyDmm *m_psu = nullptr;
    bool m_reportsAnswering = false;
    bool m_wholeIdentity = false; // the driver gives the whole identity reply
    HostKit::StatusTracker m_status;
    HostKit::OutputWatch m_output; // of every face's commands, through the one queue
    HostKit::CommandLanguage m_language;
    HostKit::ProfileBook m_profiles;
    HostKit::CommandQueue m_ownQueue;
    HostKit::CommandQueue *m_queue = &m_ownQueue;
    QMap<quint64, Completion> m_completions; // by queue entry
};

} // namespace NetServe

#endif // MYDMM_DRIVERLINK_H
