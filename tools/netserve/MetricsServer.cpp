#include "MetricsServer.h"

#include <QtCore/QList>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>

namespace NetServe {

namespace {

const char contentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A label value in the text format: backslash, quote and line feed escaped.
QByteArray labelValue(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

class Page
{
public:
    void family(const char *name, const char *type, const char *help)
    {
        m_current = name;
        m_text += QByteArray("# HELP ") + name + ' ' + help + '\n';
        m_text += QByteArray("# TYPE ") + name + ' ' + type + '\n';
    }
    // A sample of the current family; a value that is not known is left out.
    void sample(double value, const QByteArray &labels = QByteArray())
    {
        if (!std::isfinite(value))
            return;
        m_text += m_current;
        if (!labels.isEmpty())
            m_text += '{' + labels + '}';
        m_text += ' ' + QByteArray::number(value, 'g', 15) + '\n';
    }
    void sample(const std::optional<bool> &state, const QByteArray &labels = QByteArray())
    {
        if (state)
            sample(*state ? 1.0 : 0.0, labels);
    }
    QByteArray text() const { return m_text; }

private:
    QByteArray m_text;
    QByteArray m_current;
};

} // namespace

struct MetricsServer::Callbacks
{
    static MHD_Result accept(void *cls, const sockaddr *address, socklen_t length)
    {
        auto *self = static_cast<MetricsServer *>(cls);
        QHostAddress peer;
        if (address && length >= socklen_t(sizeof(sockaddr_in)))
            peer.setAddress(address);
        if (self->m_config.access.allows(peer))
            return MHD_YES;
        emit self->notice(
            QStringLiteral("metrics: refused %1: not in the allowed networks (%2)")
                .arg(AccessList::plain(peer).toString(), self->m_config.access.describe()));
        return MHD_NO;
    }

    static MHD_Result answer(void *cls, MHD_Connection *connection, const char *url,
                             const char *method, const char *, const char *, size_t *uploadSize,
                             void **context)
    {
        auto *self = static_cast<MetricsServer *>(cls);
        // The first call is for the headers; a request body, which no GET has, is not taken.
        if (!*context) {
            *context = self;
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            *uploadSize = 0;
            return MHD_YES;
        }
        const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0
            || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        unsigned status = MHD_HTTP_OK;
        QByteArray body;
        const char *type = contentType;
        if (!get) {
            status = MHD_HTTP_METHOD_NOT_ALLOWED;
            body = "only GET\n";
        } else if (std::strcmp(url, "/metrics") == 0) {
            body = render(self->m_source.snapshot(),
                          self->m_clientCount ? self->m_clientCount() : -1);
        } else {
            status = MHD_HTTP_NOT_FOUND;
            body = "see /metrics\n";
            type = "text/plain; charset=utf-8";
        }
        MHD_Response *response = MHD_create_response_from_buffer(
            size_t(body.size()), const_cast<char *>(body.constData()), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        const MHD_Result result = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        return result;
    }
};

MetricsServer::MetricsServer(const ReadingSource &source, std::function<int()> clients,
                             QObject *parent)
    : QObject(parent), m_source(source), m_clientCount(std::move(clients))
{ }

MetricsServer::~MetricsServer()
{
    stop();
}

QString MetricsServer::start(const Config &config)
{
    if (m_daemon)
        return QStringLiteral("the metrics endpoint is already running");
    m_config = config;
    sockaddr_in v4 {};
    sockaddr_in6 v6 {};
    const sockaddr *bind = nullptr;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    bool isV4 = false;
    const quint32 ip4 = config.address.toIPv4Address(&isV4);
    if (isV4) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(config.port);
        v4.sin_addr.s_addr = htonl(ip4);
        bind = reinterpret_cast<const sockaddr *>(&v4);
    } else if (config.address.protocol() == QAbstractSocket::IPv6Protocol) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(config.port);
        const Q_IPV6ADDR ip6 = config.address.toIPv6Address();
        std::memcpy(&v6.sin6_addr, &ip6, sizeof(ip6));
        bind = reinterpret_cast<const sockaddr *>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        return QStringLiteral("metrics: cannot listen on '%1'").arg(config.address.toString());
    }
    m_daemon = MHD_start_daemon(
        flags, config.port, &Callbacks::accept, this, &Callbacks::answer, this,
        MHD_OPTION_SOCK_ADDR, bind, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned int>(config.timeoutSeconds), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int>(config.maxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned int>(config.maxConnections), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<size_t>(64 * 1024), MHD_OPTION_END);
    if (!m_daemon)
        return QStringLiteral("cannot listen on %1 port %2 for metrics: %3")
            .arg(config.address.toString())
            .arg(config.port)
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    const MHD_DaemonInfo *info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : config.port;
    return QString();
}

void MetricsServer::stop()
{
    if (!m_daemon)
        return;
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
}

QByteArray MetricsServer::render(const Snapshot &s, int scpiClients)
{
    const double nan = std::nan("");
    const std::optional<HostKit::Reading> &r = s.reading;
    const auto value
        = [&](HostKit::Quantity HostKit::Reading::*field) { return r ? ((*r).*field).value : nan; };
    using R = HostKit::Reading;
    Page page;
    page.family("psu_voltage_volts", "gauge", "Output voltage: set, and measured at the output.");
    page.sample(value(&R::srcVoltage), "quantity=\"set\"");
    page.sample(value(&R::measVoltage), "quantity=\"measured\"");
    page.family("psu_current_amperes", "gauge", "Output current: set limit, and measured.");
    page.sample(value(&R::srcCurrent), "quantity=\"set\"");
    page.sample(value(&R::measCurrent), "quantity=\"measured\"");
    page.family("psu_power_watts", "gauge", "Output power, measured.");
    page.sample(value(&R::measPower), "quantity=\"measured\"");
    page.family("psu_ovp_level_volts", "gauge", "Trip level of the over-voltage protection.");
    page.sample(value(&R::ovpLevel));
    page.family("psu_ocp_level_amperes", "gauge", "Trip level of the over-current protection.");
    page.sample(value(&R::ocpLevel));
    page.family("psu_output_on", "gauge", "1 when the output is on.");
    page.sample(r ? r->output : std::nullopt);
    page.family("psu_protection_armed", "gauge", "1 when a protection is armed.");
    page.sample(r ? r->ovpArmed : std::nullopt, "kind=\"ovp\"");
    page.sample(r ? r->ocpArmed : std::nullopt, "kind=\"ocp\"");
    page.family("psu_constant_voltage", "gauge",
                "1 in constant voltage, 0 in constant current regulation.");
    page.sample(!r || !r->modeKnown()                                    ? nan
                    : r->mode == HostKit::Reading::Mode::ConstantVoltage ? 1.0
                                                                         : 0.0);
    page.family("psu_link_answering", "gauge", "1 while the instrument answers its queries.");
    page.sample(s.link == LinkState::Answering ? 1.0 : 0.0);
    page.family("psu_port_open", "gauge", "1 while the serial port is open.");
    page.sample(s.link == LinkState::PortGone ? 0.0 : 1.0);
    page.family("psu_reading_timestamp_seconds", "gauge",
                "Time of the latest reading, in seconds since the epoch.");
    page.sample(r && r->time.isValid() ? r->time.toMSecsSinceEpoch() / 1000.0 : nan);
    page.family("psu_readings_total", "counter", "Readings published.");
    page.sample(double(s.published));
    if (s.counts.queriesCounted) {
        page.family("psu_queries_total", "counter", "Poll queries by their result.");
        page.sample(double(s.counts.queriesAnswered), "result=\"answered\"");
        page.sample(double(s.counts.queriesUnanswered), "result=\"unanswered\"");
        page.sample(double(s.counts.queriesUnreadable), "result=\"unreadable\"");
        if (s.counts.repliesCounted)
            page.sample(double(s.counts.queriesLate), "result=\"late\"");
    }
    if (s.counts.repliesCounted) {
        page.family("psu_lines_dropped_total", "counter",
                    "Received lines dropped: they could have been the reply to another query "
                    "than the one awaited.");
        page.sample(double(s.counts.linesDropped));
    }
    if (s.counts.resyncsCounted) {
        page.family("psu_resyncs_total", "counter",
                    "Times the replies were brought back in step with the queries, by the "
                    "identity query.");
        page.sample(double(s.counts.resyncs));
    }
    page.family("psu_commands_total", "counter", "Settings by how they ended.");
    page.sample(double(s.counts.commandsWritten), "result=\"written\"");
    page.sample(double(s.counts.commandsRefused), "result=\"refused\"");
    page.sample(double(s.counts.commandsNotDelivered), "result=\"not_delivered\"");
    page.sample(double(s.counts.commandsNotRun), "result=\"not_run\"");
    if (!s.identity.isEmpty()) {
        page.family("psu_info", "gauge", "The instrument's identity.");
        page.sample(1.0, "identity=\"" + labelValue(s.identity) + '"');
    }
    if (scpiClients >= 0) {
        page.family("psu_scpi_clients", "gauge", "SCPI clients connected.");
        page.sample(double(scpiClients));
    }
    return page.text();
}

} // namespace NetServe
