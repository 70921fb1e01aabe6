#ifndef MYDMM_METRICSSERVER_H
#define MYDMM_METRICSSERVER_H

#include "AccessList.h"
#include "ServeTypes.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtNetwork/QHostAddress>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

struct MHD_Daemon;

namespace NetServe {

// The HTTP endpoint /metrics in Prometheus's text format, served by libmicrohttpd on threads of
// its own from the latest reading. A value the instrument has not sent is left out. Peers
// outside the access list are refused as they connect; a connection is cut off when it is silent
// for timeoutSeconds, and when its request and reply are not done within requestSeconds however
// it trickles. Each connection carries one request.
class MetricsServer : public QObject
{
    Q_OBJECT

public:
    struct Config
    {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 port = 0; // 0: any free port (port() tells which)
        AccessList access;
        int timeoutSeconds = 10; // silent
        int requestSeconds = 10; // from connecting to the end of the reply
        int maxConnections = 64;
    };

    // The source outlives the server. clients, when given, tells how many SCPI clients are
    // connected; it is called from the server's threads.
    explicit MetricsServer(const ReadingSource &source, std::function<int()> clients = {},
                           QObject *parent = nullptr);
    ~MetricsServer() override;

    // Empty on success, else why not.
    QString start(const Config &config);
    void stop();
    quint16 port() const { return m_port; }

    // The page for a snapshot; scpiClients below 0 leaves that gauge out.
    static QByteArray render(const Snapshot &snapshot, int scpiClients = -1);

signals:
    // One line for the host's log (a refused peer); emitted from the server's threads.
    void notice(const QString &text);

private:
    struct Callbacks;
    friend struct Callbacks;
    class Watchdog;

    // The page, built again only when what it shows changed (MHD's thread only).
    QByteArray page();

    const ReadingSource &m_source;
    std::function<int()> m_clientCount;
    Config m_config;
    MHD_Daemon *m_daemon = nullptr;
    std::unique_ptr<Watchdog> m_watchdog;
    quint16 m_port = 0;
    struct Cached;
    std::unique_ptr<Cached> m_cached;
};

} // namespace NetServe

#endif // MYDMM_METRICSSERVER_H
