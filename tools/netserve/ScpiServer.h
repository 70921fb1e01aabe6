#ifndef MYDMM_SCPISERVER_H
#define MYDMM_SCPISERVER_H

#include "AccessList.h"
#include "ServeTypes.h"

#include <QtCore/QObject>
#include <QtNetwork/QHostAddress>

#include <atomic>
#include <deque>
#include <map>
#include <memory>

namespace NetServe {

// The SCPI socket server: one command a line over TCP, as LAN instruments take it, for many
// clients at once. It runs on a thread of its own with its own poll loop, so that no client,
// however it behaves, holds up the host's event loop (and with it the polling); it reads the
// latest reading from the source and hands settings to the sink on the host's thread.
//
// Every line a client sends is read as it comes and either run or accounted for:
// - a half-close ends the input, not the replies: what came before it is run and answered,
//   then the connection is closed;
// - a client that has gone (reset, or a full close found out after its input ended) has its
//   lines not yet run dropped, counted and logged; none of its settings is handed on after;
// - lines past a client's bound of waiting lines are refused with -363.
// The clients take turns at the host's command queue: only a few settings of all clients are
// with the host at once, taken round robin from the clients that have some, so that one
// client's stream never fills the queue for another. Each client is bounded: its line, its
// waiting lines, its replies left unread (past that it is dropped with a notice), its idle time.
// Peers outside the access list are refused as they connect; past the client bound a peer is
// told so in one line before it is closed.
class ScpiServer : public QObject
{
    Q_OBJECT

public:
    struct Config
    {
        QHostAddress address = QHostAddress::LocalHost; // "::" listens dual-stack where it can
        quint16 port = 5025; // 0: any free port (port() tells which)
        AccessList access;
        bool readOnly = false; // every setting refused as protected
        int maxClients = 64;
        int idleTimeoutMs = 300 * 1000; // a client that sends nothing for so long is closed
    };

    // Reply bytes a client may leave unread before it is dropped.
    static constexpr qint64 maxUnsentBytes = 256 * 1024;
    // Settings of all clients with the host's command queue at once.
    static constexpr int handedAtOnce = 4;

    // The source and the sink outlive the server.
    ScpiServer(const ReadingSource &source, CommandSink &sink, QObject *parent = nullptr);
    ~ScpiServer() override;

    // Listens; empty on success, else why not (the address is taken, say).
    QString start(const Config &config);
    // Closes every client and stops listening; settings already with the host still end there.
    void stop();
    bool isListening() const { return m_loop != nullptr; }
    quint16 port() const { return m_port; }
    int clientCount() const { return m_clients.load(); }
    // Lines of clients that had gone before they were run, and lines refused for want of room,
    // since the server was made.
    qint64 linesDropped() const { return m_dropped.load(); }
    qint64 linesRefused() const { return m_refused.load(); }
    // Settings of clients the host refused before its queue (a range, a limit, a full queue).
    qint64 settingsRefused() const { return m_settingsRefused; }

signals:
    // One line for the host's log: a client refused or dropped, connected or gone. Emitted from
    // the server's thread.
    void notice(const QString &text);

private:
    class Loop;
    friend class Loop;

    struct Waiting
    {
        quint64 ticket;
        QString line;
    };
    struct Backlog
    {
        QString label;
        std::deque<Waiting> settings;
    };

    // On the host's thread.
    void enqueue(quint64 run, quint64 client, quint64 ticket, const QString &label,
                 const QString &line);
    void forget(quint64 run, quint64 client, const QString &label, int unrunLines);
    void pump();
    void settled(quint64 run, quint64 client, quint64 ticket, const Outcome &outcome);

    const ReadingSource &m_source;
    CommandSink &m_sink;
    std::unique_ptr<Loop> m_loop; // set and cleared on the host's thread
    quint16 m_port = 0;
    quint64 m_run = 0; // grows with every start: what comes from an earlier run is ignored
    std::atomic<int> m_clients {0};
    std::atomic<qint64> m_dropped {0};
    std::atomic<qint64> m_refused {0};
    // The clients' settings not yet handed to the sink, and the round of turns over the clients
    // that have some.
    std::map<quint64, Backlog> m_backlog;
    std::deque<quint64> m_turns;
    int m_handed = 0;
    bool m_pumping = false;
    qint64 m_settingsRefused = 0; // host's thread
};

} // namespace NetServe

#endif // MYDMM_SCPISERVER_H
