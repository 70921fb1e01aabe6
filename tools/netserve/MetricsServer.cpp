/*
 * Serves the latest snapshot over HTTP as a page of metrics in the Prometheus text format, using
 * libmicrohttpd. The daemon's own polling thread runs the callbacks: accept() checks the peer
 * against the access list, notify() tells the watchdog of connections, and answer() replies with
 * page(), which renders anew only when something shown has changed. A second thread, the
 * watchdog's, shuts down connections that outlive their time. The watchdog must therefore exist
 * before the daemon starts and outlast it, which start() and stop() see to by their order.
 */
#include "MetricsServer.h"

#include <QtCore/QList>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <unistd.h>

namespace NetServe {

namespace {

// Scrapers choose their parser by this type, so it has to change together with the syntax that
// Page writes.
const char contentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A label value in the text format: backslash, quote and line feed escaped.
QByteArray labelValue(const QString &text)
{
    // One pass over the bytes, so a backslash added as an escape is not escaped again: a"b\c
    // becomes a\"b\\c. Going byte by byte is sound in UTF-8, where these three characters never
    // occur inside a longer sequence.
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

// Decides whether the cached page still holds. A field added to Counts and shown by render() must
// be compared here too, or its changes appear only when something else changes.
bool sameCounts(const Counts &a, const Counts &b)
{
    return a.queriesAnswered == b.queriesAnswered && a.queriesUnanswered == b.queriesUnanswered
        && a.queriesUnreadable == b.queriesUnreadable && a.commandsWritten == b.commandsWritten
        && a.commandsRefused == b.commandsRefused
        && a.commandsNotDelivered == b.commandsNotDelivered && a.commandsNotRun == b.commandsNotRun
        && a.queriesCounted == b.queriesCounted && a.queriesLate == b.queriesLate
        && a.linesDropped == b.linesDropped && a.repliesCounted == b.repliesCounted
        && a.resyncs == b.resyncs && a.resyncsCounted == b.resyncsCounted;
}

// Builds the page text family by family. family() writes the heading and keeps the name, by
// pointer, for the samples that follow, so it must come first and its name must outlive them;
// render() passes literals.
class Page
{
public:
    Page() { m_text.reserve(4096); }
    void family(const char *name, const char *type, const char *help)
    {
        m_current = name;
        m_text.append("# HELP ").append(name).append(' ').append(help).append('\n');
        m_text.append("# TYPE ").append(name).append(' ').append(type).append('\n');
    }
    // A sample of the current family; a value that is not known is left out.
    void sample(double value, const char *labels = nullptr)
    {
        // NaN is how render() marks an unknown value. The heading of the family stays and only the
        // sample is missing, so that no false zero is stored. The 15 digits used below keep the
        // milliseconds of an epoch time such as 1700000000.123, which needs 13.
        if (!std::isfinite(value))
            return;
        m_text.append(m_current);
        if (labels)
            m_text.append('{').append(labels).append('}');
        // Not printf: the C locale's point whatever the host's locale.
        m_text.append(' ').append(QByteArray::number(value, 'g', 15)).append('\n');
    }
    void sample(double value, const QByteArray &labels) { sample(value, labels.constData()); }
    void sample(const std::optional<bool> &state, const char *labels = nullptr)
    {
        if (state)
            sample(*state ? 1.0 : 0.0, labels);
    }
    QByteArray text() const { return m_text; }

private:
    QByteArray m_text;
    const char *m_current = "";
};

} // namespace

// Cuts off connections that take longer than the whole-request time, which libmicrohttpd's own
// time-out (of silence) does not: a peer sending a byte every few seconds would hold its place.
class MetricsServer::Watchdog
{
public:
    Watchdog(MetricsServer *server, int seconds) : m_server(server), m_limit(seconds)
    {
        m_thread = std::thread([this] { run(); });
    }
    // The flag is set under the lock, so run() cannot miss it between its test and its wait. The
    // lock is released before the join because run() needs it to wake up and end.
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // The deadline counts from the connect and is not moved by later traffic. The wake-up matters
    // when run() sleeps without a time limit because no connection was open.
    void opened(MHD_Connection *connection, int fd)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open[connection] = {fd, Clock::now() + m_limit};
        }
        m_wake.notify_all();
    }
    // Needs no wake-up: run() at worst wakes at a deadline that is gone, finds nothing due and
    // works out the next one. Taking the lock also makes the closing of the socket wait for a
    // shutdown in progress.
    void closed(MHD_Connection *connection)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open.erase(connection);
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Open
    {
        int fd;
        Clock::time_point deadline;
    };

    // Sleeps until the earliest deadline, then cuts whatever is due. With a limit of 10 s and
    // connections opened at 0 s and 4 s, it wakes at 10 s for the first and at 14 s for the
    // second. The lock is held except while waiting, and an early wake-up does no harm because
    // each deadline is tested against the clock.
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (m_open.empty()) {
                m_wake.wait(lock);
                continue;
            }
            Clock::time_point first = Clock::time_point::max();
            for (auto &entry : m_open)
                first = std::min(first, entry.second.deadline);
            m_wake.wait_until(lock, first);
            const Clock::time_point now = Clock::now();
            int cut = 0;
            for (auto it = m_open.begin(); it != m_open.end();) {
                if (it->second.deadline <= now) {
                    // The fd stays open until libmicrohttpd closes it (after closed()): no other
                    // socket can have its number yet.
                    ::shutdown(it->second.fd, SHUT_RDWR);
                    // Taken out at once so that it is not cut again; the later closed() for it
                    // then finds nothing to erase.
                    it = m_open.erase(it);
                    ++cut;
                } else {
                    ++it;
                }
            }
            // Sent from the watchdog's thread with m_mutex held. A directly connected slot must
            // not call stop(), which would wait for this very thread; an automatic connection to
            // an object of another thread is queued.
            if (cut > 0)
                emit m_server->notice(
                    QStringLiteral("metrics: cut off %1 connections: request not done in %2 s")
                        .arg(cut)
                        .arg(m_limit.count()));
        }
    }

    MetricsServer *m_server;
    const std::chrono::seconds m_limit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<MHD_Connection *, Open> m_open;
    bool m_stopping = false;
    std::thread m_thread;
};

// The last page and the values it was made from. The reading itself is not kept, since its number
// in published stands for it.
struct MetricsServer::Cached
{
    bool valid = false;
    quint64 published = 0;
    LinkState link = LinkState::PortGone;
    QString identity;
    Counts counts;
    int clients = -1;
    QByteArray page;
};

struct MetricsServer::Callbacks
{
    // Everything but the start of a connection is taken as its end. A connection without info is
    // not watched.
    static void notify(void *cls, MHD_Connection *connection, void **,
                       MHD_ConnectionNotificationCode code)
    {
        auto *self = static_cast<MetricsServer *>(cls);
        if (!self->m_watchdog)
            return;
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *info
                = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (info)
                self->m_watchdog->opened(connection, info->connect_fd);
        } else {
            self->m_watchdog->closed(connection);
        }
    }

    static MHD_Result accept(void *cls, const sockaddr *address, socklen_t length)
    {
        auto *self = static_cast<MetricsServer *>(cls);
        // Without a usable address the peer stays null, which is neither loopback nor inside a
        // network, and so is refused.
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

    // libmicrohttpd calls this several times for one request: first with the headers, then with
    // any body data, and last with a size of 0, when the response is queued. The context only
    // marks that the first call has been made.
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
        // HEAD takes the same path as GET: the library sends the headers with the right length and
        // leaves out the body itself.
        const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0
            || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        unsigned status = MHD_HTTP_OK;
        QByteArray body;
        const char *type = contentType;
        if (!get) {
            status = MHD_HTTP_METHOD_NOT_ALLOWED;
            body = "only GET\n";
        } else if (std::strcmp(url, "/metrics") == 0) {
            body = self->page();
        } else {
            status = MHD_HTTP_NOT_FOUND;
            body = "see /metrics\n";
            type = "text/plain; charset=utf-8";
        }
        // The bytes are copied because body ends with this call, while the response is sent after
        // it.
        MHD_Response *response = MHD_create_response_from_buffer(
            size_t(body.size()), const_cast<char *>(body.constData()), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        // One request a connection: the time a connection may take is then a request's.
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        const MHD_Result result = MHD_queue_response(connection, status, response);
        // Gives up only this function's reference; a queued response holds its own until it is
        // sent.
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

// Runs on the daemon's single polling thread, so the cache needs no lock of its own. The source's
// snapshot() and the client count are also called from that thread and have to allow it. Without a
// count function the number is -1, and render() leaves the family out.
QByteArray MetricsServer::page()
{
    const Snapshot s = m_source.snapshot();
    const int clients = m_clientCount ? m_clientCount() : -1;
    Cached &c = *m_cached;
    if (!c.valid || c.published != s.published || c.link != s.link || c.clients != clients
        || c.identity != s.identity || !sameCounts(c.counts, s.counts)) {
        c.page = render(s, clients);
        c.valid = true;
        c.published = s.published;
        c.link = s.link;
        c.identity = s.identity;
        c.counts = s.counts;
        c.clients = clients;
    }
    return c.page;
}

// Returns an empty string on success, else the reason. The callbacks may run as soon as the daemon
// starts, so the configuration, the cache and the watchdog are all in place before that.
QString MetricsServer::start(const Config &config)
{
    if (m_daemon)
        return QStringLiteral("the metrics endpoint is already running");
    m_config = config;
    sockaddr_in v4 {};
    sockaddr_in6 v6 {};
    const sockaddr *bind = nullptr;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    // By its protocol: "::" would read as the IPv4 any-address.
    const bool isV4 = config.address.protocol() == QAbstractSocket::IPv4Protocol;
    const quint32 ip4 = isV4 ? config.address.toIPv4Address() : 0;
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
        // The unspecified address takes IPv4 peers too where the system lets it.
        flags |= config.address == QHostAddress(QHostAddress::AnyIPv6) ? MHD_USE_DUAL_STACK
                                                                       : MHD_USE_IPv6;
    } else {
        // Reached by a null address and also by QHostAddress::Any, whose protocol is neither of
        // the two.
        return QStringLiteral("metrics: cannot listen on '%1'").arg(config.address.toString());
    }
    m_cached = std::make_unique<Cached>();
    // At least 1 s: with 0 each connection would be due the moment it opened.
    m_watchdog = std::make_unique<Watchdog>(this, std::max(1, config.requestSeconds));
    // The options are variadic and get no conversion, so the casts must give exactly the types the
    // library reads. The address in MHD_OPTION_SOCK_ADDR decides the port, not the second
    // argument. The limit per peer equals the whole limit, so one peer may hold every place. The
    // time-out here is for silence; the watchdog bounds the whole time.
    m_daemon = MHD_start_daemon(
        flags, config.port, &Callbacks::accept, this, &Callbacks::answer, this,
        MHD_OPTION_SOCK_ADDR, bind, MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::notify, this,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(config.timeoutSeconds),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(config.maxConnections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned int>(config.maxConnections),
        // Zeroed for every connection: what a GET of /metrics needs (a longer header is
        // refused), and no more.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(8 * 1024), MHD_OPTION_END);
    if (!m_daemon) {
        // Saved first, because ending the watchdog's thread may change errno.
        const int error = errno;
        m_watchdog.reset();
        return QStringLiteral("cannot listen on %1 port %2 for metrics: %3")
            .arg(config.address.toString())
            .arg(config.port)
            .arg(QString::fromLocal8Bit(std::strerror(error)));
    }
    // Asks for the port really bound: with port 0 in the configuration the system picks one.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : config.port;
    return QString();
}

void MetricsServer::stop()
{
    if (!m_daemon)
        return;
    // Stopping ends the polling thread and closes the open connections, which still calls
    // notify(); only after that may the watchdog go. Once both are gone start() may be called
    // again.
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    m_watchdog.reset();
}

// Writes the families in a fixed order. Before the first reading its values are NaN or empty and
// give no samples. Afterwards the snapshot's last reading is shown even with the port closed, so
// its age has to be judged by the timestamp and the link gauges.
QByteArray MetricsServer::render(const Snapshot &s, int scpiClients)
{
    const double nan = std::nan("");
    const std::optional<HostKit::Reading> &r = s.reading;
    const auto value
        = [&](HostKit::Quantity HostKit::Reading::*field) { return r ? ((*r).*field).value : nan; };
    using R = HostKit::Reading;
    Page page;
    // Setpoints and measurements are separate families: summing or averaging over one family
    // must mean something.
    page.family("psu_voltage_setpoint_volts", "gauge", "Output voltage as set.");
    page.sample(value(&R::srcVoltage));
    page.family("psu_voltage_volts", "gauge", "Output voltage, measured.");
    page.sample(value(&R::measVoltage));
    page.family("psu_current_limit_amperes", "gauge", "Output current limit as set.");
    page.sample(value(&R::srcCurrent));
    page.family("psu_current_amperes", "gauge", "Output current, measured.");
    page.sample(value(&R::measCurrent));
    page.family("psu_power_watts", "gauge", "Output power, measured.");
    page.sample(value(&R::measPower));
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
    // The mode's own number is the sample, so its values have to agree with the help text.
    page.sample(r && r->modeKnown() ? double(r->mode) : nan);
    page.family("psu_link_answering", "gauge", "1 while the instrument answers its queries.");
    // With the next gauge this tells the three link states apart: answering gives 1 and 1, silent
    // 0 and 1, port gone 0 and 0.
    page.sample(s.link == LinkState::Answering ? 1.0 : 0.0);
    page.family("psu_port_open", "gauge", "1 while the serial port is open.");
    page.sample(s.link == LinkState::PortGone ? 0.0 : 1.0);
    page.family("psu_reading_timestamp_seconds", "gauge",
                "Time of the latest reading, in seconds since the epoch.");
    // Divided as a double to keep the fraction: 1700000000123 ms becomes 1700000000.123.
    page.sample(r && r->time.isValid() ? r->time.toMSecsSinceEpoch() / 1000.0 : nan);
    page.family("psu_readings_total", "counter", "Readings published.");
    page.sample(double(s.published));
    // A driver that does not report these counts gets no family at all, since a constant 0 would
    // read as a measured result. Late replies need both kinds of counts.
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
    // The usual form for a text in metrics: the value is a constant 1 and the label carries the
    // identity, escaped because it is whatever the supply replied.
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
