/*
 * Accepts TCP clients on a thread of its own, passes their bytes to one session each and writes
 * the replies back. Core lives on that thread and owns the sockets and sessions, while ScpiServer
 * stays on the host's thread; between them go calls posted to the other's event loop. A setting
 * travels from the session through submit() to the sink, and its outcome comes back through
 * deliver() and completed(), matched by client id and ticket. start() and stop() belong on the
 * host's thread, since they block until the server's thread has done its part. The reading source
 * is asked from the server's thread.
 */
#include "ScpiServer.h"

#include "ScpiSession.h"

#include <QtCore/QPointer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <map>
#include <memory>

namespace NetServe {

namespace {

// Bytes taken from one client per turn, and units run per turn: then the other clients get
// theirs before it goes on.
constexpr qint64 readChunk = 4096;
// Four full reads of readChunk.
constexpr qint64 bytesPerTurn = 16 * 1024;
constexpr int unitsPerTurn = 256;
// What Qt buffers of a client's input before it stops reading the socket; the kernel's window
// holds back the rest.
constexpr qint64 socketReadBuffer = 16 * 1024;

// Brackets keep the colons of an IPv6 address apart from the one before the port. The label is
// made while the peer is connected and then stored, because a closed socket no longer knows its
// peer.
QString peerLabel(const QTcpSocket *socket)
{
    const QHostAddress address = AccessList::plain(socket->peerAddress());
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString())
        : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(socket->peerPort());
}

} // namespace

// Created without a parent, as an object with one cannot be moved to another thread. After the
// move, the host's thread reaches it only through calls posted to it.
class ScpiServer::Core : public QObject
{
public:
    Core(ScpiServer *facade, const Config &config) : m_facade(facade), m_config(config) { }

    QString listen()
    {
        // Created here and not in the constructor, because listen() already runs on the server's
        // thread and the socket must belong to the thread that uses it.
        m_server = new QTcpServer(this);
        if (!m_server->listen(m_config.address, m_config.port))
            return QStringLiteral("cannot listen on %1 port %2: %3")
                .arg(m_config.address.toString())
                .arg(m_config.port)
                .arg(m_server->errorString());
        connect(m_server, &QTcpServer::newConnection, this, &Core::accept);
        return QString();
    }
    quint16 port() const { return m_server->serverPort(); }

    // An outcome whose client has left in the meantime is dropped. Otherwise the session may have
    // been held up by this very ticket, so it is served again at once.
    void completed(quint64 id, quint64 ticket, const Outcome &outcome)
    {
        const auto it = m_clients.find(id);
        if (it == m_clients.end())
            return;
        it->second.session->complete(ticket, outcome);
        serve(id);
    }

private:
    struct Client
    {
        QTcpSocket *socket = nullptr;
        std::unique_ptr<ScpiSession> session;
        QString label;
        // Set when a further turn has been posted, cleared when serve() begins.
        bool turnQueued = false;
    };

    void tell(const QString &text) { emit m_facade->notice(QStringLiteral("scpi: ") + text); }

    void accept()
    {
        // One signal may stand for several connections, so the loop takes them until none is
        // pending.
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            const QString label = peerLabel(socket);
            if (!m_config.access.allows(socket->peerAddress())) {
                tell(QStringLiteral("refused %1: not in the allowed networks (%2)")
                         .arg(label, m_config.access.describe()));
                socket->abort();
                socket->deleteLater();
                continue;
            }
            if (int(m_clients.size()) >= m_config.maxClients) {
                tell(QStringLiteral("refused %1: already %2 clients")
                         .arg(label)
                         .arg(m_config.maxClients));
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // Signals and outcomes carry this id and not a pointer. It is not given twice while
            // this Core lives, so a late call for a client that has left finds no entry.
            const quint64 id = m_nextId++;
            socket->setReadBufferSize(socketReadBuffer);
            Client client;
            client.socket = socket;
            client.label = label;
            client.session = std::make_unique<ScpiSession>(
                m_facade->m_source,
                [this, id, label](quint64 ticket, const QString &line) {
                    m_facade->submit(id, ticket, label, line);
                },
                m_config.readOnly);
            m_clients.emplace(id, std::move(client));
            // A copy of the count for clientCount(), which the host's thread may call while the
            // map belongs to this one.
            m_facade->m_clients.store(int(m_clients.size()));
            connect(socket, &QTcpSocket::readyRead, this, [this, id] { serve(id); });
            connect(socket, &QTcpSocket::disconnected, this, [this, id] { gone(id); });
            tell(QStringLiteral("%1 connected (%2 clients)").arg(label).arg(m_clients.size()));
        }
    }

    // Runs what the client has sent, within one turn's share.
    void serve(quint64 id)
    {
        auto it = m_clients.find(id);
        if (it == m_clients.end())
            return;
        // The reference is good until flush() drops the client, which is why serve() returns at
        // once when that happens.
        Client &c = it->second;
        c.turnQueued = false;
        qint64 taken = 0;
        // Queued units are run and their replies sent before more is read. Input that cannot be
        // used yet thus stays in the socket, and TCP slows the sender down.
        for (;;) {
            const bool more = c.session->run(unitsPerTurn);
            if (!flush(id, c))
                return;
            // After 16384 bytes the turn ends only if more are waiting; with none left, the read
            // below comes back empty and ends it anyway.
            if (more || (taken >= bytesPerTurn && c.socket->bytesAvailable() > 0)) {
                queueTurn(id, c);
                return;
            }
            // Nothing is read meanwhile; completed() calls serve() again.
            if (c.session->waiting())
                return; // on again when the outcomes come
            const QByteArray chunk = c.socket->read(readChunk);
            if (chunk.isEmpty())
                return;
            taken += chunk.size();
            c.session->feed(chunk.constData(), chunk.size());
        }
    }

    void queueTurn(quint64 id, Client &c)
    {
        if (c.turnQueued)
            return;
        c.turnQueued = true;
        // Posted and not called directly, so that events of other clients get in between. The
        // client may be gone by then, and serve() looks it up afresh.
        QMetaObject::invokeMethod(
            this, [this, id] { serve(id); }, Qt::QueuedConnection);
    }

    // Sends the replies; false when the client was dropped for leaving too many unread.
    bool flush(quint64 id, Client &c)
    {
        const QByteArray out = c.session->takeOutput();
        if (out.isEmpty())
            return true;
        // The new reply counts before it is written. The limit is 262144 bytes: with 262000 still
        // unsent, a reply of 200 bytes makes 262200 and drops the client, while one of 144 just
        // fits.
        if (c.socket->bytesToWrite() + out.size() > maxUnsentBytes) {
            tell(QStringLiteral("dropped %1: more than %2 bytes of replies left unread")
                     .arg(c.label)
                     .arg(maxUnsentBytes));
            // Destroys the client that c refers to, so neither this method nor its caller may
            // touch c afterwards.
            remove(id);
            return false;
        }
        c.socket->write(out);
        return true;
    }

    void gone(quint64 id)
    {
        const auto it = m_clients.find(id);
        if (it == m_clients.end())
            return;
        tell(QStringLiteral("%1 disconnected").arg(it->second.label));
        remove(id);
    }

    void remove(quint64 id)
    {
        const auto it = m_clients.find(id);
        if (it == m_clients.end())
            return;
        QTcpSocket *socket = it->second.socket;
        // The entry goes first, and the signals are cut before abort(), which would otherwise emit
        // disconnected and lead into gone(). The socket is freed later because this may run inside
        // one of its own signals.
        m_clients.erase(it);
        m_facade->m_clients.store(int(m_clients.size()));
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }

    ScpiServer *m_facade;
    Config m_config;
    QTcpServer *m_server = nullptr;
    std::map<quint64, Client> m_clients;
    quint64 m_nextId = 1;
};

ScpiServer::ScpiServer(const ReadingSource &source, CommandSink &sink, QObject *parent)
    : QObject(parent), m_source(source), m_sink(sink)
{
    m_thread.setObjectName(QStringLiteral("scpi server"));
}

// The thread is a member, and a QThread must not be destroyed while it runs.
ScpiServer::~ScpiServer()
{
    stop();
}

QString ScpiServer::start(const Config &config)
{
    if (m_core)
        return QStringLiteral("the SCPI server is already running");
    auto *core = new Core(this, config);
    core->moveToThread(&m_thread);
    m_thread.start();
    QString error;
    // Blocks until listen() has finished, which is what allows the other thread to write to the
    // local error and to m_port. Called from the server's own thread it would deadlock.
    QMetaObject::invokeMethod(
        core,
        [core, &error, this] {
            error = core->listen();
            m_port = error.isEmpty() ? core->port() : 0;
        },
        Qt::BlockingQueuedConnection);
    // Set even after a failure, so that stop() has a core to delete and a thread to end, and
    // start() can be tried again.
    m_core = core;
    if (!error.isEmpty())
        stop();
    return error;
}

void ScpiServer::stop()
{
    if (!m_core)
        return;
    // Deleted on its own thread, with its sockets; what it posted to itself goes with it.
    QMetaObject::invokeMethod(
        m_core, [core = m_core] { delete core; }, Qt::BlockingQueuedConnection);
    // The order matters: the deletion above needs the thread's event loop, so quit() comes after
    // it. With the pointer cleared, deliver() drops outcomes that arrive later.
    m_core = nullptr;
    m_thread.quit();
    m_thread.wait();
    m_clients.store(0);
}

void ScpiServer::submit(quint64 client, quint64 ticket, const QString &label, const QString &line)
{
    // From the server's thread: the sink is called on the host's.
    QMetaObject::invokeMethod(
        this,
        [this, client, ticket, label, line] {
            // The sink may answer long after this call, even when the server has been destroyed,
            // so the callback holds a guarded pointer. It has to be called on the host's thread,
            // as deliver() expects.
            m_sink.submit(
                line, label,
                [self = QPointer<ScpiServer>(this), client, ticket](const Outcome &outcome) {
                    if (self)
                        self->deliver(client, ticket, outcome);
                });
        },
        Qt::QueuedConnection);
}

void ScpiServer::deliver(quint64 client, quint64 ticket, const Outcome &outcome)
{
    // On the host's thread, as m_core is only changed there.
    if (!m_core)
        return;
    // Posted with the core as its context, so the call is discarded if the core is deleted before
    // it runs.
    QMetaObject::invokeMethod(
        m_core,
        [core = m_core, client, ticket, outcome] { core->completed(client, ticket, outcome); },
        Qt::QueuedConnection);
}

} // namespace NetServe
