/*
 * Joins one DriverLink to the SCPI server and the metrics server and merges what they report into
 * a single notice signal. start() hands the link its limits before anything listens, then brings
 * up the servers the options ask for, SCPI first, and returns the first error as text. stop()
 * takes both servers down but leaves the link and its session attached.
 */
#include "Service.h"

namespace NetServe {

namespace {

QString where(const QHostAddress &address, quint16 port)
{
    // An IPv6 address gets brackets to set its own colons apart from the port's: [::1]:5025.
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString())
        : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

QString dualStack(const QHostAddress &address)
{
    return address == QHostAddress(QHostAddress::AnyIPv6) ? QStringLiteral(" (IPv6 and IPv4)")
                                                          : QString();
}

} // namespace

// m_link is declared first, so it exists before the servers take it and outlives them. The lambda
// asks for the client count when called, not now.
Service::Service(QObject *parent)
    : QObject(parent)
    , m_scpi(m_link, m_link)
    , m_metrics(m_link, [this] { return m_scpi.clientCount(); })
{
    connect(&m_scpi, &ScpiServer::notice, this, &Service::notice);
    connect(&m_metrics, &MetricsServer::notice, this, &Service::notice);
    connect(&m_link, &DriverLink::notice, this,
            [this](const QString &text) { emit notice(QStringLiteral("serve: ") + text); });
    // Clients' settings are refused by this profile's ranges: the log says which holds.
    connect(&m_link, &DriverLink::profileChanged, this, [this](const QString &text) {
        if (m_scpi.isListening())
            emit notice(QStringLiteral("scpi: settings checked against %1").arg(text));
    });
}

Service::~Service()
{
    // The servers first: no client may reach the link while it goes.
    stop();
}

QString Service::start(const ServeOptions &options, const HostKit::SafetyLimits &limits)
{
    m_link.setLimits(limits);
    const QString who = options.access.describe();
    if (options.access.everyone())
        emit notice(QStringLiteral("serve: --serve-allow lets every address in (%1): anyone who "
                                   "can reach this machine can set the supply")
                        .arg(who));
    if (options.scpi) {
        ScpiServer::Config config;
        config.address = options.scpi->address;
        config.port = options.scpi->port;
        config.access = options.access;
        config.readOnly = options.readOnly;
        // take() caps the seconds at 86400, which makes 86400000 ms and fits an int.
        config.idleTimeoutMs = options.idleTimeoutSeconds * 1000;
        if (const QString error = m_scpi.start(config); !error.isEmpty())
            return error;
        // The port is asked of the server, because a configured 0 means any free one.
        emit notice(QStringLiteral("scpi: serving on %1%2 to %3%4")
                        .arg(where(config.address, m_scpi.port()), dualStack(config.address), who,
                             options.readOnly ? QStringLiteral(", read-only") : QString()));
    }
    if (options.metrics) {
        MetricsServer::Config config;
        config.address = options.metrics->address;
        config.port = options.metrics->port;
        config.access = options.access;
        if (const QString error = m_metrics.start(config); !error.isEmpty()) {
            // SCPI may be up and already announced by now; it goes down again so that a failed
            // start leaves no half service.
            m_scpi.stop();
            return error;
        }
        emit notice(
            QStringLiteral("metrics: serving http://%1/metrics%2 to %3")
                .arg(where(config.address, m_metrics.port()), dualStack(config.address), who));
    }
    return QString();
}

void Service::stop()
{
    m_scpi.stop();
    m_metrics.stop();
}

} // namespace NetServe
