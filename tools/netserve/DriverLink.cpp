#include "DriverLink.h"

#include <DmmData.h>
#include <IMyDmm.h>
#include <MyDmmSignals.h>

#include <QtCore/QMetaObject>

namespace NetServe {

namespace {

// Signals of newer plug-ins: connected when the instance has them, so that an older one logs
// no warning.
bool connectOptional(QObject *sender, const char *signal, QObject *receiver, const char *slot)
{
    if (sender->metaObject()->indexOfSignal(MyDmmSignals::signature(signal)) < 0)
        return false;
    return QObject::connect(sender, signal, receiver, slot);
}

// The driver's notice for each line it writes.
const QString sendNotice = QStringLiteral("Dmm send cmd: ");

} // namespace

DriverLink::DriverLink(QObject *parent) : QObject(parent) { }

DriverLink::~DriverLink()
{
    detach();
}

QString DriverLink::attach(QObject *instance, IMyDmm *psu)
{
    detach();
    if (!instance || !psu)
        return QStringLiteral("no driver instance to serve");
    const struct
    {
        const char *signal;
        const char *slot;
    } wires[] = {
        {MyDmmSignals::updateData, SLOT(onData(QList<DmmData *>))},
        {MyDmmSignals::message, SLOT(onMessage(QString))},
        {MyDmmSignals::updateVersion, SLOT(onVersion(QString))},
        {MyDmmSignals::opened, SLOT(onOpened())},
        {MyDmmSignals::closed, SLOT(onClosed())},
    };
    for (const auto &wire : wires) {
        if (!connect(instance, wire.signal, this, wire.slot))
            return QStringLiteral("the driver lacks the signal %1")
                .arg(QLatin1String(MyDmmSignals::signature(wire.signal)));
    }
    if (const QString error = m_status.connectTo(instance); !error.isEmpty())
        return error;
    m_reportsAnswering
        = connectOptional(instance, MyDmmSignals::answeringChanged, this, SLOT(onAnswering(bool)));
    const bool counted = connectOptional(instance, MyDmmSignals::cycleCounts, this,
                                         SLOT(onCycleCounts(int, int, int)));
    connectOptional(instance, MyDmmSignals::commandNotDelivered, this,
                    SLOT(onNotDelivered(QString)));
    connectOptional(instance, MyDmmSignals::updateIdn, this, SLOT(onIdentity(QString)));
    // Older drivers tell a written command only in their debug notice.
    m_tellsWritten
        = connectOptional(instance, MyDmmSignals::commandWritten, this, SLOT(onWritten(QString)));
    connect(instance, &QObject::destroyed, this, [this] {
        endAll({Outcome::Kind::NotRun, Outcome::Reason::None, QStringLiteral("the driver ended")});
        update([](Snapshot &s) { s.link = LinkState::PortGone; });
    });
    m_instance = instance;
    m_psu = psu;
    m_status.reset();
    update([counted](Snapshot &s) {
        s.link = LinkState::PortGone;
        s.counts.queriesCounted = counted;
    });
    return QString();
}

void DriverLink::detach()
{
    if (m_instance) {
        m_instance->disconnect(this);
        QObject::disconnect(m_instance, nullptr, &m_status, nullptr);
    }
    m_instance = nullptr;
    m_psu = nullptr;
    endAll({Outcome::Kind::NotRun, Outcome::Reason::None, QStringLiteral("the host stopped")});
    update([](Snapshot &s) { s.link = LinkState::PortGone; });
}

Snapshot DriverLink::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

void DriverLink::endAll(const Outcome &outcome)
{
    const QList<Queued> queued = std::exchange(m_queued, {});
    for (const Queued &q : queued)
        q.done(outcome);
}

void DriverLink::submit(const QString &line, const QString &source, Completion done)
{
    Q_UNUSED(source)
    const HostKit::CommandLanguage::Line parsed = m_language.parse(line);
    const auto refuse = [&](Outcome::Reason reason, const QString &why) {
        update([](Snapshot &s) { ++s.counts.commandsRefused; });
        done(Outcome::refused(reason, why));
    };
    if (!parsed.ok()) {
        const QString &why = parsed.error;
        if (why.startsWith(QLatin1String("unknown command")))
            refuse(Outcome::Reason::UndefinedHeader, why);
        else if (why.startsWith(QLatin1String("recall refused")))
            refuse(Outcome::Reason::Protected, why);
        else
            refuse(Outcome::Reason::OutOfRange, why);
        return;
    }
    // One setting a line: what a client sends is never a script.
    if (parsed.commands.size() != 1 || !parsed.commands.constFirst().isForSupply()) {
        refuse(Outcome::Reason::UndefinedHeader, QStringLiteral("not one setting"));
        return;
    }
    if (!m_instance || !m_psu || snapshot().link == LinkState::PortGone) {
        update([](Snapshot &s) { ++s.counts.commandsNotDelivered; });
        done({Outcome::Kind::NotDelivered, Outcome::Reason::None,
              QStringLiteral("the port is not open")});
        return;
    }
    if (m_queued.size() >= maxQueued) {
        refuse(Outcome::Reason::QueueFull, QString());
        return;
    }
    const HostKit::Command &command = parsed.commands.constFirst();
    m_queued.append({command.wireText(), std::move(done)});
    command.sendTo(*m_psu);
}

void DriverLink::onMessage(const QString &message)
{
    if (m_tellsWritten || !message.startsWith(sendNotice))
        return;
    const QString text = message.mid(sendNotice.size()).trimmed();
    // Queries of the poll cycle are notices too; a setting asks nothing.
    if (!text.contains(QLatin1Char('?')))
        onWritten(text);
}

void DriverLink::onWritten(const QString &command)
{
    const QString text = command.trimmed();
    update([](Snapshot &s) { ++s.counts.commandsWritten; });
    int at = -1;
    for (int i = 0; i < m_queued.size() && at < 0; ++i) {
        if (m_queued.at(i).wire == text)
            at = i;
    }
    if (at < 0)
        return; // another part of the host sent it
    // The driver writes in order: what was queued before this one will not go out any more.
    for (int i = 0; i < at; ++i)
        m_queued.takeFirst().done({Outcome::Kind::NotDelivered, Outcome::Reason::None,
                                   QStringLiteral("the driver wrote a later command first")});
    m_queued.takeFirst().done(Outcome::written());
}

void DriverLink::onNotDelivered(const QString &command)
{
    const QString text = command.trimmed();
    update([](Snapshot &s) { ++s.counts.commandsNotDelivered; });
    for (int i = 0; i < m_queued.size(); ++i) {
        if (m_queued.at(i).wire == text) {
            m_queued.takeAt(i).done({Outcome::Kind::NotDelivered, Outcome::Reason::None,
                                     QStringLiteral("reported by the driver")});
            return;
        }
    }
}

void DriverLink::onData(QList<DmmData *> records)
{
    if (records.isEmpty())
        return;
    const HostKit::Reading reading = HostKit::Reading::fromRecord(*records.constFirst(), m_status);
    update([&reading](Snapshot &s) {
        s.reading = reading;
        ++s.published;
        // A published cycle means an open port, whether or not its open was seen.
        if (s.link == LinkState::PortGone)
            s.link = LinkState::Answering;
    });
}

void DriverLink::onVersion(const QString &version)
{
    // Until the driver gives the whole identity reply, the version is what the host has.
    if (m_wholeIdentity)
        return;
    const QString text = version.trimmed();
    update([&text](Snapshot &s) { s.identity = text; });
}

void DriverLink::onIdentity(const QString &identity)
{
    m_wholeIdentity = true;
    const QString text = identity.trimmed();
    update([&text](Snapshot &s) { s.identity = text; });
}

void DriverLink::onOpened()
{
    // Each open starts answering; what the supply reported before may no longer hold.
    m_status.reset();
    update([](Snapshot &s) { s.link = LinkState::Answering; });
}

void DriverLink::onClosed()
{
    update([](Snapshot &s) { s.link = LinkState::PortGone; });
}

void DriverLink::onAnswering(bool answering)
{
    update([answering](Snapshot &s) {
        if (s.link != LinkState::PortGone)
            s.link = answering ? LinkState::Answering : LinkState::Silent;
    });
}

void DriverLink::onCycleCounts(int answered, int unanswered, int unreadable)
{
    update([=](Snapshot &s) {
        s.counts.queriesAnswered += answered;
        s.counts.queriesUnanswered += unanswered;
        s.counts.queriesUnreadable += unreadable;
    });
}

} // namespace NetServe
