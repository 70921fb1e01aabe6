#ifndef MYDMM_DRIVERLINK_H
#define MYDMM_DRIVERLINK_H

#include "ServeTypes.h"

#include <CommandLanguage.h>
#include <CommandQueue.h>
#include <DriverSession.h>

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

namespace NetServe {

// The reading source and the command sink over the host's driver session, for any host: a
// thread-safe copy of the session's current reading, link, identity and counts, and settings
// taken as lines of the command language, checked like every other setting (the supply's range,
// safety limits), into the session's one command queue, whose fate of each ends it. The snapshot
// may be taken from any thread; all else happens on the host's thread.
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
    // The profile of this identity bounds the settings from now on (the session's identity
    // sets it on every read).
    void useIdentity(const HostKit::Identity &identity) { useProfile(m_profiles.find(identity)); }
    // Follows this session, in place of any before. Empty on success, else why not.
    QString attach(HostKit::DriverSession *session);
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

private:
    void onSettled(const HostKit::CommandQueue::Entry &entry, HostKit::CommandQueue::Fate fate,
                   const QString &reason);
    // Copies what the session holds now into the snapshot.
    void refresh();
    void onIdentity(const HostKit::Identity &identity);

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
    QPointer<HostKit::DriverSession> m_session;
    HostKit::CommandLanguage m_language;
    HostKit::ProfileBook m_profiles;
    QMap<quint64, Completion> m_completions; // by queue entry
};

} // namespace NetServe

#endif // MYDMM_DRIVERLINK_H
