#ifndef MYDMM_SUPPLYLINK_H
#define MYDMM_SUPPLYLINK_H

#include <DriverSession.h>
#include <Identity.h>
#include <PluginHost.h>
#include <Reading.h>

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QObject>

#include <memory>

// The panel's view of the driver session: opens the chosen port, turns the session's current
// readings to the readouts, and tells the link state, the pace and every command's fate for the
// status line. The session follows the driver and reopens a port that vanished once it is
// listed again.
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
    HostKit::Identity supplyIdentity() const
    {
        return m_session.tellsWholeIdentity() ? m_session.identity() : HostKit::Identity();
    }
    // Whether the driver tells when the link stops answering (a plug-in older than that does
    // not); without it the panel goes by the age of the last reading.
    bool reportsAnswering() const { return m_session.reportsAnswering(); }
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
    bool slowed() const { return m_session.slowdown().isSlowed(); }
    // "identity changed: OLD -> NEW" when another instrument answered after a return.
    QString identityChange() const { return m_identityChange; }
    QString lastError() const { return m_lastError; }
    // The last reading of this connection, as the readouts show it and a recording writes it;
    // empty (nothing known, an invalid time) before the first and once the port has gone.
    const HostKit::Reading &lastReading() const { return m_reading; }
    // The session every face of the panel follows (the server too).
    HostKit::DriverSession *session() { return &m_session; }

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
    void setReconnectInterval(int ms) { m_session.setReconnect(true, ms); }

signals:
    // One published cycle: the session's current reading (a missing value is NaN, a state
    // not reported is none).
    void reading(const HostKit::Reading &reading);
    // State, identity, answering or counts changed.
    void linkChanged();
    // A command the driver could not deliver.
    void notDelivered(const QString &command);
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

private:
    QString prepare(HostKit::PortKind kind);
    void resetStates();
    void findUsbStrings();
    void onReading(const HostKit::Reading &reading);
    void onLink(HostKit::DriverSession::Link link);
    void onPace(HostKit::SlowdownWatch::Notice notice);
    void onIdentity(const HostKit::Identity &identity);
    void onSettled(const HostKit::CommandQueue::Entry &entry, HostKit::CommandQueue::Fate fate,
                   const QString &reason);

    QString m_pluginPath;
    HostKit::DriverSession m_session;
    HostKit::PortKind m_kind = HostKit::PortKind::Named;
    bool m_loaded = false;
    QString m_portName;
    State m_state = State::Closed;
    QString m_usbStrings;
    bool m_answering = false;
    QDateTime m_notAnsweringSince;
    int m_unreadable = -1;
    int m_late = -1;
    int m_dropped = -1;
    int m_resyncs = -1;
    HostKit::Identity m_lastIdentity; // the last one read, kept across connections
    QString m_identityChange;
    QString m_lastError;
    HostKit::Reading m_reading;
    QElapsedTimer m_clock; // when the line was told clean again
    qint64 m_cleanAtMs = -1; // when the line was told clean again, on m_clock
    QString m_paceText; // as last told by linkChanged
    bool m_switchingOff = false;
};

#endif // MYDMM_SUPPLYLINK_H
