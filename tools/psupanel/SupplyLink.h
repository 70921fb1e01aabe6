#ifndef MYDMM_SUPPLYLINK_H
#define MYDMM_SUPPLYLINK_H

#include "PanelValues.h"

#include <CommandQueue.h>
#include <Identity.h>
#include <LinkTimings.h>
#include <OutputWatch.h>
#include <PluginHost.h>
#include <PortWatch.h>
#include <ReadBack.h>
#include <Reading.h>
#include <SlowdownWatch.h>
#include <StatusTracker.h>

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <memory>

// Only declared: the record's meta-object stays inside the plug-in.
class DmmData;

// The panel's side of the driver: loads the plug-in through the host kit, opens the chosen
// port, turns published records into PanelValues, follows the link state and reopens a port
// that vanished once it is listed again. Every request goes through the driver's command
// operations.
class SupplyLink : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Closed, // not connected
        Open, // polling; see answering()
        Waiting, // the port vanished; reopening when it is listed again
    };

    explicit SupplyLink(const QString &pluginPath, QObject *parent = nullptr);
    ~SupplyLink() override;

    // Opens the port: by name, or the supply's USB port by its ids. Empty on success, else why
    // not.
    QString open(HostKit::PortKind kind, const QString &portName);
    void close();

    State state() const { return m_state; }
    bool isOpen() const { return m_state == State::Open; }
    HostKit::PortKind portKind() const { return m_kind; }
    QString portName() const { return m_portName; }
    QString portLabel() const;
    // What the supply says it is: the USB strings of its port and the version it reported.
    QString identity() const;
    // The identity read on this connection; empty until read (and from a driver that tells
    // only its version).
    const HostKit::Identity &supplyIdentity() const { return m_identity; }
    // Whether the driver tells when the link stops answering (a plug-in older than that does
    // not); without it the panel goes by the age of the last reading.
    bool reportsAnswering() const { return m_reportsAnswering; }
    bool answering() const { return m_answering; }
    QDateTime notAnsweringSince() const { return m_notAnsweringSince; }
    // Replies of the last cycle that could not be read (-1: not reported).
    int unreadable() const { return m_unreadable; }
    // Of the last cycle, from a driver that tells them; -1 before or from one that does not.
    int late() const { return m_late; }
    int dropped() const { return m_dropped; }
    int resyncs() const { return m_resyncs; }
    // What the status line says of the pace of the readings: while the line's trouble slows
    // them down, "readings slowed: 3 replies lost in the last minute" with the counts as they
    // are now; for a while after, that the line is clean again; else empty.
    QString paceText() const;
    bool slowed() const { return m_slowdown.isSlowed(); }
    // "identity changed: OLD -> NEW" when another instrument answered after a return.
    QString identityChange() const { return m_identityChange; }
    QString lastError() const { return m_lastError; }
    const PanelValues &values() const { return m_values; }
    // The reading behind values(): what a recording writes. A quantity or state missing from
    // the values is missing here too, and the time is the same instant.
    // The one queue every setting of the panel passes, for other faces of it (the server).
    HostKit::CommandQueue *commandQueue() { return &m_queue; }
    const HostKit::Reading &lastReading() const { return m_reading; }

    // Queues one checked command (ControlWidget checks it with the command language); empty
    // when queued, else why nothing was: not connected, or the queue is full (the panel
    // cannot wait for room).
    QString submit(const HostKit::Command &command);
    // For leaving with the output off: drops what is queued (told as not run), switches the
    // output off and waits for a status word read after the write; switchedOff() tells the
    // outcome.
    void switchOff();

    // How often a vanished port is looked for when nothing changes among the device nodes
    // (0: only after such changes).
    void setReconnectInterval(int ms) { m_reconnect.setFallbackInterval(ms); }

signals:
    // One published cycle.
    void reading(const PanelValues &values);
    // State, identity, answering or counts changed.
    void linkChanged();
    // A command the driver could not deliver.
    void notDelivered(const QString &command);
    // A new plug-in instance is in use, not yet open; the one before, if any, is gone.
    void instanceReady(QObject *instance, IMyDmm *psu);
    // The fate of a command that did not go out, for the status line.
    void notRun(const QString &command, const QString &reason);
    // The instrument reads a setting back otherwise than it was written: "instrument holds
    // 5.000 A, not 99 A".
    void readBackDiffers(const QString &text);
    // The output went off with no command of the panel while a protection was armed: "output
    // switched off by the supply: OVP armed at 3 V, set 4 V".
    void switchedOffBySupply(const QString &text);
    // The outcome of switchOff(): confirmed by the instrument, or why not.
    void switchedOff(bool confirmed, const QString &why);
    // The readings slowed down through the line's trouble (once, then see slowdown()), or the
    // line is clean again (once): the text to tell.
    void paceChanged(bool slowed, const QString &text);

public slots:
    void onData(QList<DmmData *> records);
    void onClosed();
    void onVersion(const QString &version);
    void onAnswering(bool answering);
    void onCycleCounts(int answered, int unanswered, int unreadable);
    void onReplyCounts(int late, int dropped);
    void onResyncCounts(int resyncs);
    void onIdentity(const QString &reply);
    void onOutputState(bool on);
    void onDeviceError(const QString &message);

private:
    QString prepare(HostKit::PortKind kind);
    bool openPort();
    void handleVanished();
    void tryReopen();
    void resetStates();
    IMyDmm *psu() const;
    void onSettled(const HostKit::CommandQueue::Entry &entry, HostKit::CommandQueue::Fate fate,
                   const QString &reason);
    void endSwitchOff(bool confirmed, const QString &why);

    QString m_pluginPath;
    std::unique_ptr<HostKit::PluginHost> m_host;
    HostKit::PortKind m_kind = HostKit::PortKind::Named;
    QString m_portName;
    State m_state = State::Closed;
    QString m_version;
    QString m_usbStrings;
    bool m_reportsAnswering = false;
    bool m_answering = false;
    QDateTime m_notAnsweringSince;
    int m_unreadable = -1;
    int m_late = -1;
    int m_dropped = -1;
    int m_resyncs = -1;
    int m_cycleResyncs = -1; // told for the cycle at hand
    HostKit::Identity m_identity; // of this connection, empty until read
    HostKit::Identity m_lastIdentity; // the last one read, kept across connections
    QString m_identityChange;
    QString m_lastError;
    PanelValues m_values;
    HostKit::Reading m_reading;
    HostKit::StatusTracker m_status;
    HostKit::PortWatch m_reconnect; // while waiting for a vanished port
    HostKit::CommandQueue m_queue;
    HostKit::ReadBack m_readBack;
    HostKit::OutputWatch m_output;
    HostKit::LinkTimings m_timings;
    HostKit::SlowdownWatch m_slowdown {m_timings.shortestCycleMs()};
    QElapsedTimer m_clock; // the cycles' times for m_slowdown
    qint64 m_cleanAtMs = -1; // when the line was told clean again, on m_clock
    QString m_paceText; // as last told by linkChanged
    // The switch-off of switchOff(): its entry, and whether it was written.
    quint64 m_offCommand = 0;
    bool m_offWritten = false;
    QTimer m_offDeadline;
};

#endif // MYDMM_SUPPLYLINK_H
