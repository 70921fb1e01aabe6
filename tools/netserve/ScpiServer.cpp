#include "ScpiServer.h"

#include "ScpiSession.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NetServe {

namespace {

// Bytes taken from one client per turn, and units run per turn: then the other clients get
// theirs before it goes on.
constexpr int bytesPerTurn = 16 * 1024;
constexpr int unitsPerTurn = 256;
// How often a client whose input ended is looked at while it is asked whether it is still there.
constexpr int probeIntervalMs = 5;

QString peerLabel(const QHostAddress &peer, quint16 port)
{
    const QHostAddress address = AccessList::plain(peer);
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString())
        : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

bool lostPeer(int error)
{
    return error == EPIPE || error == ECONNRESET || error == ETIMEDOUT || error == EHOSTUNREACH
        || error == ENETUNREACH;
}

// A listening socket; "::" takes IPv4 peers too where the system lets it.
int listenOn(const QHostAddress &address, quint16 port, QString *error)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        if (!address.scopeId().isEmpty()) {
            bool numeric = false;
            const uint index = address.scopeId().toUInt(&numeric);
            in6->sin6_scope_id
                = numeric ? index : if_nametoindex(address.scopeId().toLocal8Bit().constData());
        }
        length = sizeof(sockaddr_in6);
    } else if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else {
        *error = QStringLiteral("cannot listen on '%1': not a numeric address")
                     .arg(address.toString());
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QStringLiteral("cannot listen: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) {
        // The unspecified address takes both families; any other one only its own.
        const int only = address == QHostAddress(QHostAddress::AnyIPv6) ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(fd, 128) != 0) {
        *error = QStringLiteral("cannot listen on %1 port %2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(fd);
        return -1;
    }
    return fd;
}

quint16 boundPort(int fd)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

} // namespace

class ScpiServer::Loop
{
public:
    Loop(ScpiServer *facade, const Config &config, int listenFd, quint64 run)
        : m_facade(facade), m_config(config), m_listen(listenFd), m_run(run)
    {
        m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        m_clock.start();
    }
    ~Loop()
    {
        for (auto &entry : m_clients) {
            m_facade->m_refused += entry.second.session->refusedLines();
            ::close(entry.second.fd);
        }
        ::close(m_listen);
        if (m_wake >= 0)
            ::close(m_wake);
    }
    bool valid() const { return m_wake >= 0; }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        wake();
        m_thread.join();
    }
    // From the host's thread: the outcome of a client's setting.
    void post(quint64 client, quint64 ticket, const Outcome &outcome)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inbox.push_back({client, ticket, outcome});
        }
        wake();
    }

private:
    enum class Probe {
        None, // not asked (the input has not ended)
        Sent, // asked whether the peer is still there
        Confirmed, // the peer took the question: it has closed only its sending side
    };
    struct Client
    {
        quint64 id = 0;
        int fd = -1;
        std::unique_ptr<ScpiSession> session;
        QString label;
        QByteArray out; // replies the kernel has not taken yet
        qint64 lastInput = 0; // on m_clock
        bool inputEnded = false;
        Probe probe = Probe::None;
        bool more = false; // units left that could run now
        bool dirty = false; // an outcome came: to be served on this wake-up
    };
    struct Message
    {
        quint64 client;
        quint64 ticket;
        Outcome outcome;
    };

    void wake()
    {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }

    void tell(const QString &text) { emit m_facade->notice(QStringLiteral("scpi: ") + text); }

    void run()
    {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({m_wake, POLLIN, 0});
            fds.push_back({m_listen, POLLIN, 0});
            const qint64 now = m_clock.elapsed();
            int timeout = -1;
            const auto atMost = [&timeout](qint64 ms) {
                const int bounded = int(qBound<qint64>(0, ms, 60 * 1000));
                timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
            };
            if (m_orderStale) {
                m_order.clear();
                for (auto &entry : m_clients)
                    m_order.push_back(&entry.second);
                m_orderStale = false;
            }
            for (const Client *client : m_order) {
                const Client &c = *client;
                short events = 0;
                if (!c.inputEnded)
                    events |= POLLIN;
                if (!c.out.isEmpty())
                    events |= POLLOUT;
                fds.push_back({c.fd, events, 0});
                if (c.more)
                    atMost(0);
                if (c.probe == Probe::Sent)
                    atMost(probeIntervalMs);
            }
            // Idle clients are looked for a few times per idle time.
            if (!m_clients.empty())
                atMost(m_nextIdleCheck - now);
            if (::poll(fds.data(), nfds_t(fds.size()), timeout) < 0 && errno != EINTR)
                return;
            if (fds[0].revents && !takeMessages())
                return;
            // Only the client being served can be removed in this loop: the others' places stay.
            const size_t polled = fds.size() - 2;
            for (size_t i = 0; i < polled; ++i) {
                const short revents = fds[i + 2].revents;
                // Only clients with something new: the others cost nothing per wake-up.
                Client &c = *m_order[i];
                if (revents == 0 && !c.dirty && !c.more && c.probe != Probe::Sent)
                    continue;
                c.dirty = false;
                if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    // A reset, or both directions closed: whatever is left cannot be answered.
                    gone(c.id, QStringLiteral("the connection was reset"));
                    continue;
                }
                if ((revents & POLLIN) && !readFrom(c.id, c))
                    continue;
                serve(c.id, c);
            }
            if (fds[1].revents & POLLIN)
                acceptAll();
            if (m_clock.elapsed() >= m_nextIdleCheck) {
                closeIdle();
                m_nextIdleCheck = m_clock.elapsed() + std::min(m_config.idleTimeoutMs / 4, 1000);
            }
        }
    }

    // False when the loop is to end.
    bool takeMessages()
    {
        quint64 count = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
        std::vector<Message> messages;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return false;
            messages.swap(m_inbox);
        }
        for (const Message &m : messages) {
            const auto it = m_clients.find(m.client);
            if (it != m_clients.end()) {
                it->second.session->complete(m.ticket, m.outcome);
                it->second.dirty = true;
            }
        }
        return true;
    }

    void acceptAll()
    {
        for (;;) {
            sockaddr_storage storage {};
            socklen_t length = sizeof storage;
            const int fd = ::accept4(m_listen, reinterpret_cast<sockaddr *>(&storage), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const QHostAddress peer(reinterpret_cast<sockaddr *>(&storage));
            const quint16 port = storage.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
            const QString label = peerLabel(peer, port);
            if (!m_config.access.allows(peer)) {
                tell(QStringLiteral("refused %1: not in the allowed networks (%2)")
                         .arg(label, m_config.access.describe()));
                ::close(fd);
                continue;
            }
            if (int(m_clients.size()) >= m_config.maxClients) {
                tell(QStringLiteral("refused %1: already %2 clients")
                         .arg(label)
                         .arg(m_config.maxClients));
                refuseFull(fd);
                continue;
            }
            const quint64 id = m_nextId++;
            Client client;
            client.id = id;
            client.fd = fd;
            client.label = label;
            client.lastInput = m_clock.elapsed();
            client.session = std::make_unique<ScpiSession>(
                m_facade->m_source,
                [facade = m_facade, run = m_run, id, label](quint64 ticket, const QString &line) {
                    // The sink is called on the host's thread.
                    QMetaObject::invokeMethod(
                        facade,
                        [facade, run, id, ticket, label, line] {
                            facade->enqueue(run, id, ticket, label, line);
                        },
                        Qt::QueuedConnection);
                },
                m_config.readOnly);
            m_clients.emplace(id, std::move(client));
            m_orderStale = true;
            m_facade->m_clients.store(int(m_clients.size()));
            tell(QStringLiteral("%1 connected (%2 clients)").arg(label).arg(m_clients.size()));
        }
    }

    // Tells a peer past the bound why it is closed, rather than resetting it bare. What it sent
    // already is read first, as closing with unread input would reset before the line went.
    void refuseFull(int fd)
    {
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) { }
        const QByteArray line
            = QStringLiteral("-310,\"System error;the server has %1 clients already\"\n")
                  .arg(m_config.maxClients)
                  .toLatin1();
        [[maybe_unused]] const ssize_t n
            = ::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    // One turn of reading; false when the client was removed.
    bool readFrom(quint64 id, Client &c)
    {
        char buffer[bytesPerTurn];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.lastInput = m_clock.elapsed();
            c.session->feed(buffer, n);
            return true;
        }
        if (n == 0) {
            c.inputEnded = true;
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        gone(id, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }

    void serve(quint64 id, Client &c)
    {
        if (c.probe == Probe::Sent && !checkProbe(id, c))
            return;
        // After the input ended, a setting is handed on only once the peer is known to be there.
        c.session->holdSettings(c.inputEnded && c.probe != Probe::Confirmed);
        c.more = c.session->run(unitsPerTurn);
        c.out += c.session->takeOutput();
        if (!flush(id, c))
            return;
        if (!c.inputEnded)
            return;
        if (!c.session->hasUnits() && c.out.isEmpty()) {
            finish(id);
            return;
        }
        if (c.probe == Probe::None && c.session->hasUnits())
            sendProbe(id, c);
    }

    // Whether a peer whose input ended has closed only its sending side (and still reads) or
    // gone altogether: one byte of urgent data, which a reader of the stream never sees, is
    // taken by the first and answered with a reset by the second.
    void sendProbe(quint64 id, Client &c)
    {
        const char byte = 0;
        if (::send(c.fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
            c.probe = Probe::Sent;
            return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            gone(id, QString::fromLocal8Bit(strerror(errno)));
    }

    // False when the client was removed.
    bool checkProbe(quint64 id, Client &c)
    {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            gone(id, QString::fromLocal8Bit(strerror(error)));
            return false;
        }
        int unacknowledged = 0;
        if (::ioctl(c.fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0)
            c.probe = Probe::Confirmed;
        return true;
    }

    // Sends what the kernel takes; false when the client was removed.
    bool flush(quint64 id, Client &c)
    {
        while (!c.out.isEmpty()) {
            const ssize_t n = ::send(c.fd, c.out.constData(), size_t(c.out.size()),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.out.remove(0, int(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            gone(id,
                 n < 0 && lostPeer(errno) ? QString::fromLocal8Bit(strerror(errno))
                                          : QStringLiteral("the replies could not be sent"));
            return false;
        }
        if (c.out.size() > maxUnsentBytes) {
            tell(QStringLiteral("dropped %1: more than %2 bytes of replies left unread")
                     .arg(c.label)
                     .arg(maxUnsentBytes));
            remove(id, true);
            return false;
        }
        return true;
    }

    void closeIdle()
    {
        const qint64 now = m_clock.elapsed();
        std::vector<quint64> idle;
        for (const auto &entry : m_clients) {
            const Client &c = entry.second;
            if (now - c.lastInput < m_config.idleTimeoutMs)
                continue;
            // Still busy with what it sent (waiting for the host): not idle, unless it leaves
            // its replies unread or has nothing more to send.
            const bool busy = c.session->hasUnits() || c.session->pendingSettings() > 0;
            if (!busy || !c.out.isEmpty() || c.inputEnded)
                idle.push_back(entry.first);
        }
        for (const quint64 id : idle) {
            const Client &c = m_clients.at(id);
            tell(QStringLiteral("closed %1: nothing received for %2 s")
                     .arg(c.label)
                     .arg(QString::number(m_config.idleTimeoutMs / 1000.0)));
            remove(id, true);
        }
    }

    // The peer has gone: what it left is dropped, counted and logged.
    void gone(quint64 id, const QString &why)
    {
        const auto it = m_clients.find(id);
        if (it == m_clients.end())
            return;
        tell(QStringLiteral("%1 disconnected (%2)").arg(it->second.label, why));
        remove(id, true);
    }

    // Everything it sent is run and answered: closed in order.
    void finish(quint64 id)
    {
        const auto it = m_clients.find(id);
        if (it == m_clients.end())
            return;
        tell(QStringLiteral("%1 disconnected").arg(it->second.label));
        remove(id, false);
    }

    // dropping: the client's lines not run, and its settings not yet handed to the host, go.
    void remove(quint64 id, bool dropping)
    {
        const auto it = m_clients.find(id);
        if (it == m_clients.end())
            return;
        Client &c = it->second;
        m_facade->m_refused += c.session->refusedLines();
        if (dropping) {
            const int unrun = c.session->waitingLines();
            QMetaObject::invokeMethod(
                m_facade,
                [facade = m_facade, run = m_run, id, label = c.label, unrun] {
                    facade->forget(run, id, label, unrun);
                },
                Qt::QueuedConnection);
        }
        ::close(c.fd);
        m_clients.erase(it);
        m_orderStale = true;
        m_facade->m_clients.store(int(m_clients.size()));
    }

    ScpiServer *m_facade;
    const Config m_config;
    const int m_listen;
    const quint64 m_run;
    int m_wake = -1;
    std::thread m_thread;
    QElapsedTimer m_clock;
    std::map<quint64, Client> m_clients;
    std::vector<Client *> m_order; // of m_clients, for each wake-up's poll
    bool m_orderStale = true;
    quint64 m_nextId = 1;
    qint64 m_nextIdleCheck = 0; // on m_clock

    std::mutex m_mutex; // guards the two below
    std::vector<Message> m_inbox;
    bool m_stopping = false;
};

ScpiServer::ScpiServer(const ReadingSource &source, CommandSink &sink, QObject *parent)
    : QObject(parent), m_source(source), m_sink(sink)
{ }

// The thread is a member, and a QThread must not be destroyed while it runs.
ScpiServer::~ScpiServer()
{
    stop();
}

QString ScpiServer::start(const Config &config)
{
    if (m_loop)
        return QStringLiteral("the SCPI server is already running");
    QString error;
    const int fd = listenOn(config.address, config.port, &error);
    if (fd < 0)
        return error;
    auto loop = std::make_unique<Loop>(this, config, fd, ++m_run);
    if (!loop->valid())
        return QStringLiteral("cannot make the SCPI server's wake-up: %1")
            .arg(QString::fromLocal8Bit(strerror(errno)));
    m_port = boundPort(fd);
    m_handed = 0;
    m_loop = std::move(loop);
    m_loop->start();
    return QString();
}

void ScpiServer::stop()
{
    if (!m_loop)
        return;
    m_loop->stop();
    m_loop.reset();
    m_backlog.clear();
    m_turns.clear();
    m_clients.store(0);
}

void ScpiServer::enqueue(quint64 run, quint64 client, quint64 ticket, const QString &label,
                         const QString &line)
{
    if (run != m_run || !m_loop)
        return;
    Backlog &backlog = m_backlog[client];
    if (backlog.settings.empty()) {
        backlog.label = label;
        m_turns.push_back(client);
    }
    backlog.settings.push_back({ticket, line});
    pump();
}

void ScpiServer::forget(quint64 run, quint64 client, const QString &label, int unrunLines)
{
    if (run != m_run)
        return;
    const auto it = m_backlog.find(client);
    const int unsent = it == m_backlog.end() ? 0 : int(it->second.settings.size());
    if (it != m_backlog.end())
        m_backlog.erase(it); // its turn is skipped when it comes
    if (unrunLines == 0 && unsent == 0)
        return;
    m_dropped += unrunLines + unsent;
    emit notice(QStringLiteral("scpi: %1 had gone: dropped %2 lines not yet run and %3 settings "
                               "not yet handed to the host")
                    .arg(label)
                    .arg(unrunLines)
                    .arg(unsent));
}

void ScpiServer::pump()
{
    if (m_pumping)
        return; // a completion told during submit: the loop below goes on
    m_pumping = true;
    while (m_handed < handedAtOnce && !m_turns.empty()) {
        const quint64 client = m_turns.front();
        m_turns.pop_front();
        const auto it = m_backlog.find(client);
        if (it == m_backlog.end())
            continue;
        const Waiting next = it->second.settings.front();
        const QString label = it->second.label;
        it->second.settings.pop_front();
        if (it->second.settings.empty())
            m_backlog.erase(it);
        else
            m_turns.push_back(client);
        ++m_handed;
        m_sink.submit(next.line, label,
                      [self = QPointer<ScpiServer>(this), run = m_run, client,
                       ticket = next.ticket](const Outcome &outcome) {
                          if (self)
                              self->settled(run, client, ticket, outcome);
                      });
    }
    m_pumping = false;
}

void ScpiServer::settled(quint64 run, quint64 client, quint64 ticket, const Outcome &outcome)
{
    if (run != m_run || !m_loop)
        return;
    --m_handed;
    if (outcome.kind == Outcome::Kind::Refused)
        ++m_settingsRefused;
    m_loop->post(client, ticket, outcome);
    pump();
}

} // namespace NetServe
