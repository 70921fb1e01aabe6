#ifndef MYDMM_SCPISERVER_H
#define MYDMM_SCPISERVER_H

#include "AccessList.h"
#include "ServeTypes.h"

#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>

#include <atomic>

namespace NetServe {

// The SCPI socket server: one command a line over TCP, as LAN instruments take it, for many
// clients at once. It runs on a thread of its own, so that no client, however it behaves, holds
// up the host's event loop (and with it the polling); it reads the latest reading from the
// source and hands settings to the sink on the host's thread. Each client is bounded: its
// line, its queued units, its replies waiting to be sent (past that it is dropped with a
// notice). Peers outside the access list are refused as they connect.
class ScpiServer : public QObject
{
    Q_OBJECT

public:
    struct Config
    {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 port = 5025; // 0: any free port (port() tells which)
        AccessList access;
        bool readOnly = false; // every setting refused as protected
        int maxClients = 64;
    };

    // Reply bytes a client may leave unread before it is dropped.
    static constexpr qint64 maxUnsentBytes = 256 * 1024;

    // The source and the sink outlive the server.
    ScpiServer(const ReadingSource &source, CommandSink &sink, QObject *parent = nullptr);
    ~ScpiServer() override;

    // Listens; empty on success, else why not (the address is taken, say).
    QString start(const Config &config);
    // Closes every client and stops listening; what clients handed on still ends in the sink.
    void stop();
    bool isListening() const { return m_core != nullptr; }
    quint16 port() const { return m_port; }
    int clientCount() const { return m_clients.load(); }

signals:
    // One line for the host's log: a client refused or dropped, connected or gone.
    void notice(const QString &text);

private:
    class Core;
    friend class Core;

    void submit(quint64 client, quint64 ticket, const QString &label, const QString &line);
    void deliver(quint64 client, quint64 ticket, const Outcome &outcome);

    const ReadingSource &m_source;
    CommandSink &m_sink;
    QThread m_thread;
    Core *m_core = nullptr; // lives on m_thread; set and cleared on the host's thread
    quint16 m_port = 0;
    std::atomic<int> m_clients {0};
};

} // namespace NetServe

#endif // MYDMM_SCPISERVER_H
