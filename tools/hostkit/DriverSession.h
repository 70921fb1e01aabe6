#ifndef MYDMM_DRIVERSESSION_H
#define MYDMM_DRIVERSESSION_H

#include "CommandQueue.h"
#include "Identity.h"
#include "JsonLines.h"
#include "LinkTimings.h"
#include "OutputWatch.h"
#include "PluginHost.h"
#include "PortWatch.h"
#include "ReadBack.h"
#include "Reading.h"
#include "Refusal.h"
#include "SlowdownWatch.h"
#include "StatusTracker.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <memory>
#include <optional>

// Only declared: see the README on receivers of updateData.
class DmmData;

namespace HostKit {

// The poll queries of a run, every cycle counted alike: published ones and those a close cut
// short. A count is meaningful only where its flag says the driver tells it.
struct QueryCounts
{
    qint64 answered = 0;
    qint64 unanswered = 0;
    qint64 unreadable = 0;
    qint64 late = 0; // answers taken after their first reply wait
    qint64 dropped = 0; // lines that could have been another sending's reply
    qint64 resyncs = 0; // identity queries sent to bring the replies back in step
    bool queriesCounted = false;
    bool repliesCounted = false;
    bool resyncsCounted = false;
};

// The one follower of a driver instance, under every face of a host (psuctl, the panel, the
// server): it loads the plug-in or takes a loaded one, connects the instance's signals once,
// and owns what follows from them: the state of the link, the instrument's reported states,
// the one command queue, the read-back check, the identity, the query counts, the reopening
// of a vanished port and the switch-off with its confirmation.
//
// The link is open from the moment the open succeeds, not from the first reading. The latest
// reading is current only while the port is open and it was read on this connection: a value
// not read since the port came back, or since it went, is stale (currentReading()).
//
// Once ending() has begun (a switch-off, the end of a run) no setting is queued any more: each
// is refused as Refusal::Ending, and only the switch-off goes out.
//
// Owner thread of the driver instance only.
class DriverSession : public QObject
{
    Q_OBJECT

public:
    enum class Link {
        Closed, // not opened, or closed by the host
        Answering, // open, and the instrument answers (or has not been found silent yet)
        Silent, // open, and the instrument stopped answering
        Gone, // the port vanished; reopened when listed again if reconnecting
    };
    // Ending, QueueFull or NotDeliverable (the port is not open) from submit().
    using Refusal = HostKit::Refusal;
    struct Submitted
    {
        quint64 id = 0; // the queue entry; 0 when refused
        Refusal refusal = Refusal::None;
        bool ok() const { return id != 0; }
    };

    explicit DriverSession(QObject *parent = nullptr);
    ~DriverSession() override;

    // Loads the plug-in and makes the device object for this kind of port, or takes the host's
    // own device object (deviceObject, owned from then on), then follows the instance. Any
    // instance before is closed and released first. Empty on success, else why not.
    QString load(const QString &pluginPath, PortKind kind, QObject *deviceObject = nullptr);
    // Follows an instance the host has loaded already, with its device object.
    QString take(std::unique_ptr<PluginHost> host);
    // Closes and lets the instance go; nothing is followed any more.
    void release();
    bool isLoaded() const { return m_host && m_host->instance(); }

    // The driver's notices ("Dmm send cmd: ..."); built by the driver only while connected, so
    // only for a host that shows them.
    void setMessagesShown(bool shown);
    // Reopens a vanished port when it is listed again; fallbackMs as PortWatch takes it.
    void setReconnect(bool reconnect, int fallbackMs = -1);

    bool portListed(const QString &portName) const;
    // Opens the port by name (the USB kind finds its own). On success the link is Answering.
    bool open(const QString &portName);
    // Closes by the host's will: Closed, and no reopening.
    void close();

    Link link() const { return m_link; }
    bool isOpen() const { return m_link == Link::Answering || m_link == Link::Silent; }
    bool reportsAnswering() const { return m_reportsAnswering; }
    QString portName() const { return m_portName; }
    // The device's last error, as a reason for a failed open or a vanished port.
    QString lastDeviceError() const { return m_lastDeviceError; }

    // The latest reading while it is current (see the class comment); none otherwise.
    std::optional<Reading> currentReading() const;
    // The latest reading of this connection, current or not.
    const std::optional<Reading> &lastReading() const { return m_reading; }
    quint64 published() const { return m_published; }
    const StatusTracker &status() const { return m_status; }
    // Of this connection; empty until read.
    const Identity &identity() const { return m_identity; }
    // The whole reply as the instrument sent it where the driver gives it, else only the
    // version (an older driver); empty until read.
    QString identityText() const;
    // The driver tells the whole identity reply, not only the version.
    bool tellsWholeIdentity() const { return m_wholeIdentity; }
    QueryCounts counts() const { return m_counts; }
    // The counts of the last published cycle, when the driver told them.
    std::optional<JsonLines::CycleLink> lastCycle() const { return m_lastCycle; }
    const SlowdownWatch &slowdown() const { return m_slowdown; }
    const LinkTimings &timings() const { return m_timings; }
    const ReadBack &readBack() const { return m_readBack; }
    // The supply's output as every face's commands and the readings show it.
    const OutputWatch &outputWatch() const { return m_outputWatch; }

    CommandQueue &queue() { return m_queue; }
    PluginHost *host() const { return m_host.get(); }
    QObject *instance() const { return m_host ? m_host->instance() : nullptr; }
    IMyDmm *psu() const { return m_host ? m_host->psu() : nullptr; }

    // Queues one setting, unless the run is ending or the queue is full. requireOpen refuses
    // it while the port is not open (a face that cannot keep it for a later open).
    Submitted submit(const Command &command, const Origin &origin,
                     const QDateTime &planned = QDateTime(), bool requireOpen = false);
    // From now on settings are refused as Refusal::Ending; those queued and not gone out end as
    // not run for that reason.
    void beginEnding();
    bool isEnding() const { return m_queue.isClosed(); }
    // Ends what is queued (beginEnding()), then switches the output off and waits for a status
    // word read after the write; switchedOff() tells the outcome, once.
    void switchOff(const Origin &origin);
    bool isSwitchingOff() const { return m_offPhase != OffPhase::None; }

    static QString refusalText(Refusal refusal);
    // The reason a setting is refused or ended with once the run is ending.
    static QString endingReason();

signals:
    // A cycle was published, with its counts when the driver told them.
    void reading(const HostKit::Reading &reading,
                 const std::optional<HostKit::JsonLines::CycleLink> &link);
    // The instrument reads a written setting back otherwise.
    void readBackDiffers(const HostKit::ReadBack::Difference &difference);
    // The output went off with no command of this host while a protection was armed.
    void switchedOffBySupply(const HostKit::OutputWatch::SwitchOff &off);
    void linkChanged(HostKit::DriverSession::Link link);
    // The port vanished (reason: the device's last error, may be empty).
    void portVanished(const QString &reason);
    // A vanished port was opened again after afterMs.
    void portBack(qint64 afterMs);
    // An identity was read on this connection; previous is the one read before (across
    // connections), empty for the first.
    void identityRead(const HostKit::Identity &identity, const HostKit::Identity &previous);
    // The readings slowed down through the line's trouble, or the line is clean again.
    void paceChanged(HostKit::SlowdownWatch::Notice notice);
    void outputReported(bool on);
    void message(const QString &text);
    void switchedOff(bool confirmed, const QString &why);

private slots:
    void onData(QList<DmmData *> records);
    void onClosed();
    void onVersion(const QString &version);
    void onIdentity(const QString &reply);
    void onOutput(bool on);
    void onAnswering(bool answering);
    void onCycleCounts(int answered, int unanswered, int unreadable);
    void onReplyCounts(int late, int dropped);
    void onResyncCounts(int resyncs);
    void onSettled(bool settled, uint fieldsBefore);
    void onUnpublishedCounts(int answered, int unanswered, int unreadable, int late, int dropped);
    void onMessage(const QString &text);
    void onDeviceError(const QString &message);

private:
    enum class OffPhase { None, Writing, Confirming };

    QString follow();
    void setLink(Link link);
    void startConnection();
    void handleVanished();
    void tryReopen();
    void onSettled(const CommandQueue::Entry &entry, CommandQueue::Fate fate,
                   const QString &reason);
    void endSwitchOff(bool confirmed, const QString &why);

    std::unique_ptr<PluginHost> m_host;
    QString m_portName;
    Link m_link = Link::Closed;
    bool m_reportsAnswering = false;
    bool m_wholeIdentity = false;
    bool m_messagesShown = false;
    bool m_reconnect = false;
    QString m_lastDeviceError;
    StatusTracker m_status;
    CommandQueue m_queue;
    ReadBack m_readBack;
    OutputWatch m_outputWatch;
    LinkTimings m_timings;
    SlowdownWatch m_slowdown {m_timings.shortestCycleMs()};
    QElapsedTimer m_clock; // the cycles' times for the slowdown watch
    PortWatch m_portWatch; // while waiting for a vanished port
    QElapsedTimer m_gone; // since the port vanished
    Identity m_identity; // of this connection
    Identity m_lastIdentity; // the last one read, kept across connections
    QString m_identityReply; // as the instrument sent it, trimmed
    QString m_version; // from a driver that gives only that
    std::optional<Reading> m_reading; // the latest of this connection
    bool m_readingCurrent = false;
    quint64 m_published = 0;
    QueryCounts m_counts;
    std::optional<QPair<int, int>> m_cycleReplies; // late and dropped of the cycle at hand
    std::optional<int> m_cycleResyncs; // of the cycle at hand
    std::optional<JsonLines::CycleLink> m_cycleLink; // of the cycle about to be published
    // What cycleSettled told of the cycle about to be published.
    std::optional<std::pair<bool, uint>> m_settled;
    std::optional<JsonLines::CycleLink> m_lastCycle;
    OffPhase m_offPhase = OffPhase::None;
    quint64 m_offCommand = 0;
    QTimer m_offDeadline;
};

} // namespace HostKit

Q_DECLARE_METATYPE(HostKit::DriverSession::Link)
Q_DECLARE_METATYPE(HostKit::OutputWatch::SwitchOff)

#endif // MYDMM_DRIVERSESSION_H
