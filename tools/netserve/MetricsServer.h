#ifndef MYDMM_METRICSSERVER_H
#define MYDMM_METRICSSERVER_H

#include "AccessList.h"
#include "ServeTypes.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtNetwork/QHostAddress>

#include <atomic>
#include <functional>

struct MHD_Daemon;

namespace NetServe {

// The HTTP endpoint /metrics in Prometheus's text format, served by libmicrohttpd on threads of
// its own from the latest reading. A value the instrument has not sent is left out. Peers
// outside the access list are refused as they connect; a client that is slow to send its
// request or take the reply is cut off after a time-out.
class MetricsServer : public QObject
{
    Q_OBJECT

public:
    struct Config
    {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 port = 0; // 0: any free port (port() tells which)
        AccessList access;
        int timeoutSeconds = 10;
        int maxConnections = 16;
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

    const ReadingSource &m_source;
    std::function<int()> m_clientCount;
    Config m_config;
    MHD_Daemon *m_daemon = nullptr;
    quint16 m_port = 0;
};

} // namespace NetServe

#endif // MYDMM_METRICSSERVER_H
