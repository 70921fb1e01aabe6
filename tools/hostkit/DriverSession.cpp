#include "DriverSession.h"

#include <DmmData.h>
#include <IDmm.h>
#include <IMyDmm.h>
#include <MyDmmSignals.h>

#include <QtCore/QMetaObject>

namespace HostKit {

namespace {

// Signals of newer drivers: connected when the instance has them, so that an older one logs no
// warning and the host goes without what they tell.
bool connectOptional(QObject *sender, const char *signal, QObject *receiver, const char *slot)
{
    if (sender->metaObject()->indexOfSignal(MyDmmSignals::signature(signal)) < 0)
        return false;
    return QObject::connect(sender, signal, receiver, slot);
}

} // namespace

DriverSession::DriverSession(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<HostKit::DriverSession::Link>();
    qRegisterMetaType<HostKit::OutputWatch::SwitchOff>();
    m_clock.start();
    connect(&m_queue, &CommandQueue::settled, this,
            [this](const CommandQueue::Entry &entry, CommandQueue::Fate fate, const QString &reason,
                   qint64) { onSettled(entry, fate, reason); });
    connect(&m_portWatch, &PortWatch::lookAgain, this, &DriverSession::tryReopen);
    m_offDeadline.setSingleShot(true);
    connect(&m_offDeadline, &QTimer::timeout, this, [this] {
        if (m_offPhase == OffPhase::Writing)
            endSwitchOff(false,
                         QStringLiteral("the command was not written within %1 s")
                             .arg(m_timings.writeWithinMs(1) / 1000.0));
        else
            endSwitchOff(false,
                         QStringLiteral("the instrument did not report its state within %1 s")
                             .arg(m_timings.statusWithinMs() / 1000.0));
    });
}

DriverSession::~DriverSession()
{
    // While every member is there for the signals that closing emits.
    m_portWatch.stop();
    m_queue.detach();
    if (m_host)
        m_host->release();
}

QString DriverSession::load(const QString &pluginPath, PortKind kind, QObject *deviceObject)
{
    auto host = std::make_unique<PluginHost>();
    QString error = host->load(pluginPath);
    if (!error.isEmpty()) {
        delete deviceObject;
        return error;
    }
    error = deviceObject ? host->adoptDevice(deviceObject) : host->createDevice(kind);
    if (!error.isEmpty())
        return error;
    return take(std::move(host));
}

QString DriverSession::take(std::unique_ptr<PluginHost> host)
{
    release();
    if (!host || !host->instance() || !host->psu())
        return QStringLiteral("no driver instance to follow");
    m_host = std::move(host);
    const QString error = follow();
    if (!error.isEmpty())
        release();
    return error;
}

QString DriverSession::follow()
{
    QObject *instance = m_host->instance();
    if (m_host->deviceObject())
        connectOptional(m_host->deviceObject(), SIGNAL(errorOccurred(QString)), this,
                        SLOT(onDeviceError(QString)));
    const struct
    {
        const char *signal;
        const char *slot;
    } wires[] = {
        {MyDmmSignals::updateData, SLOT(onData(QList<DmmData *>))},
        {MyDmmSignals::closed, SLOT(onClosed())},
        {MyDmmSignals::updateVersion, SLOT(onVersion(QString))},
        {MyDmmSignals::updateOutput, SLOT(onOutput(bool))},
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
    m_counts.queriesCounted = connectOptional(instance, MyDmmSignals::cycleCounts, this,
                                              SLOT(onCycleCounts(int, int, int)));
    m_counts.repliesCounted
        = connectOptional(instance, MyDmmSignals::replyCounts, this, SLOT(onReplyCounts(int, int)));
    m_counts.resyncsCounted
        = connectOptional(instance, MyDmmSignals::resyncCounts, this, SLOT(onResyncCounts(int)));
    connectOptional(instance, MyDmmSignals::cycleSettled, this, SLOT(onSettled(bool, uint)));
    // A cycle cut short by a close still counts its queries.
    connectOptional(instance, MyDmmSignals::unpublishedCounts, this,
                    SLOT(onUnpublishedCounts(int, int, int, int, int)));
    m_wholeIdentity
        = connectOptional(instance, MyDmmSignals::identityRead, this, SLOT(onIdentity(QString)));
    if (m_messagesShown)
        connect(instance, MyDmmSignals::message, this, SLOT(onMessage(QString)));
    return m_queue.attach(instance, m_host->psu());
}

void DriverSession::release()
{
    m_portWatch.stop();
    if (!m_host)
        return;
    m_queue.detach();
    m_host->release();
    m_host.reset();
    setLink(Link::Closed);
}

void DriverSession::setMessagesShown(bool shown)
{
    if (shown == m_messagesShown)
        return;
    m_messagesShown = shown;
    if (!instance())
        return;
    if (shown)
        connect(instance(), MyDmmSignals::message, this, SLOT(onMessage(QString)));
    else
        disconnect(instance(), MyDmmSignals::message, this, SLOT(onMessage(QString)));
}

void DriverSession::setReconnect(bool reconnect, int fallbackMs)
{
    m_reconnect = reconnect;
    if (fallbackMs >= 0)
        m_portWatch.setFallbackInterval(fallbackMs);
}

bool DriverSession::portListed(const QString &portName) const
{
    return m_host && m_host->portListed(portName);
}

void DriverSession::startConnection()
{
    // What the supply reported before may no longer hold: it may have been switched off and on
    // meanwhile, or be another one.
    m_status.reset();
    m_readBack.clear();
    m_outputWatch.reset();
    m_identity = Identity();
    m_identityReply.clear();
    m_version.clear();
    m_readingCurrent = false;
    m_reading.reset();
    m_cycleReplies.reset();
    m_cycleResyncs.reset();
    m_cycleLink.reset();
    m_lastCycle.reset();
}

bool DriverSession::open(const QString &portName)
{
    if (!m_host)
        return false;
    m_portWatch.stop();
    m_portName = portName;
    m_lastDeviceError.clear();
    startConnection();
    m_slowdown.reset();
    if (!m_host->open(portName))
        return false;
    // Open now: the first reading is a cycle away, and settings may go out before it.
    setLink(Link::Answering);
    return true;
}

void DriverSession::close()
{
    m_portWatch.stop();
    const bool wasOpen = isOpen();
    // The closed() of our own close is no vanishing.
    m_link = Link::Closed;
    if (m_host && wasOpen)
        m_host->close();
    m_readingCurrent = false;
    emit linkChanged(m_link);
}

void DriverSession::setLink(Link link)
{
    if (link == m_link)
        return;
    m_link = link;
    if (!isOpen())
        m_readingCurrent = false;
    emit linkChanged(link);
}

std::optional<Reading> DriverSession::currentReading() const
{
    if (!isOpen() || !m_readingCurrent)
        return std::nullopt;
    return m_reading;
}

QString DriverSession::identityText() const
{
    return m_wholeIdentity ? m_identityReply : m_version;
}

QString DriverSession::refusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        return QString();
    case Refusal::Ending:
        return endingReason();
    case Refusal::QueueFull:
        return QStringLiteral("the host's command queue is full");
    case Refusal::NotDeliverable:
        return QStringLiteral("the port is not open");
    default:
        break;
    }
    return QString();
}

QString DriverSession::endingReason()
{
    return QStringLiteral("the run is ending");
}

DriverSession::Submitted DriverSession::submit(const Command &command, const Origin &origin,
                                               const QDateTime &planned, bool requireOpen)
{
    if (isEnding())
        return {0, Refusal::Ending};
    if (requireOpen && !isOpen())
        return {0, Refusal::NotDeliverable};
    const quint64 id = m_queue.submit(command, origin, planned);
    return {id, id == 0 ? Refusal::QueueFull : Refusal::None};
}

void DriverSession::beginEnding()
{
    if (isEnding())
        return;
    m_queue.close(endingReason());
}

void DriverSession::switchOff(const Origin &origin)
{
    if (m_offPhase != OffPhase::None)
        return;
    beginEnding();
    m_queue.dropPending(CommandQueue::Fate::NotRun, endingReason());
    if (!isOpen() || !psu()) {
        emit switchedOff(false, QStringLiteral("the port is not open"));
        return;
    }
    Command off;
    off.kind = Command::Kind::Output;
    off.on = false;
    // Nothing else is queued now: it goes out after the record on the line.
    m_offCommand = m_queue.submitLast(off, origin);
    if (m_offCommand == 0) {
        emit switchedOff(false, QStringLiteral("the command queue took no switch-off"));
        return;
    }
    m_offPhase = OffPhase::Writing;
    m_offDeadline.start(m_timings.writeWithinMs(1));
}

void DriverSession::onSettled(const CommandQueue::Entry &entry, CommandQueue::Fate fate,
                              const QString &reason)
{
    if (fate == CommandQueue::Fate::Written) {
        m_readBack.written(entry.command);
        m_outputWatch.written(entry.command);
    }
    if (m_offPhase != OffPhase::Writing || entry.id != m_offCommand)
        return;
    if (fate != CommandQueue::Fate::Written) {
        endSwitchOff(false, QStringLiteral("the command was %1 (%2)").arg(fateName(fate), reason));
        return;
    }
    // Written is not off: only a status word read after it can say so.
    if (m_link == Link::Silent) {
        endSwitchOff(false, QStringLiteral("written, but the instrument does not answer"));
        return;
    }
    m_offPhase = OffPhase::Confirming;
    m_offDeadline.start(m_timings.statusWithinMs());
}

void DriverSession::endSwitchOff(bool confirmed, const QString &why)
{
    if (m_offPhase == OffPhase::None)
        return;
    m_offDeadline.stop();
    m_offPhase = OffPhase::None;
    m_offCommand = 0;
    emit switchedOff(confirmed, why);
}

void DriverSession::onOutput(bool on)
{
    emit outputReported(on);
    if (m_offPhase != OffPhase::Confirming)
        return;
    if (on)
        endSwitchOff(false, QStringLiteral("the instrument still reports the output on"));
    else
        endSwitchOff(true, QString());
}

void DriverSession::onData(QList<DmmData *> records)
{
    if (records.isEmpty() || !isOpen())
        return;
    Reading r = Reading::fromRecord(*records.constFirst(), m_status);
    // An older driver leaves a number it did not get at 0 with an empty text: missing.
    for (Quantity *q : {&r.srcVoltage, &r.srcCurrent, &r.srcPower, &r.measVoltage, &r.measCurrent,
                        &r.measPower, &r.ovpLevel, &r.ocpLevel}) {
        if (q->text.isEmpty())
            q->value = Quantity().value;
    }
    if (const std::optional<std::pair<bool, uint>> s = std::exchange(m_settled, std::nullopt)) {
        r.settled = s->first;
        r.readBeforeWrite = Reading::fieldNames(s->second);
    }
    m_reading = r;
    m_readingCurrent = true;
    ++m_published;
    const std::optional<JsonLines::CycleLink> link = std::exchange(m_cycleLink, std::nullopt);
    m_lastCycle = link;
    // Checked before the reading is told, so that a receiver of it sees what is still to be
    // read back; the differences are told after it.
    const QList<ReadBack::Difference> differences = m_readBack.check(r);
    const std::optional<OutputWatch::SwitchOff> off = m_outputWatch.reading(r);
    emit reading(r, link);
    for (const ReadBack::Difference &d : differences)
        emit readBackDiffers(d);
    if (off)
        emit switchedOffBySupply(*off);
}

void DriverSession::onClosed()
{
    if (!isOpen())
        return;
    // Leave the device's signal before closing the driver.
    QTimer::singleShot(0, this, &DriverSession::handleVanished);
}

void DriverSession::handleVanished()
{
    if (!isOpen())
        return;
    m_host->close();
    // No cycle interval spans the time without the port.
    m_slowdown.gap();
    m_readBack.clear();
    m_cycleResyncs.reset();
    m_gone.start();
    setLink(Link::Gone);
    emit portVanished(m_lastDeviceError);
    if (m_offPhase != OffPhase::None)
        endSwitchOff(false, QStringLiteral("the port vanished"));
    if (m_reconnect && !isEnding())
        m_portWatch.start();
}

void DriverSession::tryReopen()
{
    if (m_link != Link::Gone || !portListed(m_portName))
        return;
    m_lastDeviceError.clear();
    startConnection();
    if (!m_host->open(m_portName))
        return; // listed but not ready yet; the watch looks again
    m_portWatch.stop();
    setLink(Link::Answering);
    emit portBack(m_gone.elapsed());
}

void DriverSession::onVersion(const QString &version)
{
    // An instrument that ends its lines with CR LF leaves the CR in the text.
    m_version = version.trimmed();
    if (!m_wholeIdentity)
        onIdentity(m_version);
}

void DriverSession::onIdentity(const QString &reply)
{
    // Each open asks again: after a return, another instrument may answer on the same port.
    m_identityReply = reply.trimmed();
    m_identity = Identity::fromReply(m_identityReply);
    const Identity previous = std::exchange(m_lastIdentity, m_identity);
    emit identityRead(m_identity, previous);
}

void DriverSession::onAnswering(bool answering)
{
    if (!isOpen())
        return;
    setLink(answering ? Link::Answering : Link::Silent);
    if (!answering && m_offPhase == OffPhase::Confirming)
        endSwitchOff(false,
                     QStringLiteral("the instrument stopped answering before it reported "
                                    "the output state"));
}

void DriverSession::onCycleCounts(int answered, int unanswered, int unreadable)
{
    m_counts.answered += answered;
    m_counts.unanswered += unanswered;
    m_counts.unreadable += unreadable;
    JsonLines::CycleLink link {answered, unanswered, unreadable};
    // The late and dropped of the same cycle came just before.
    if (m_cycleReplies) {
        link.repliesKnown = true;
        link.late = m_cycleReplies->first;
        link.dropped = m_cycleReplies->second;
    }
    if (m_cycleResyncs) {
        link.resyncsKnown = true;
        link.resyncs = *m_cycleResyncs;
    }
    m_cycleReplies.reset();
    m_cycleResyncs.reset();
    m_cycleLink = link;
    const SlowdownWatch::Notice notice = m_slowdown.cycle(
        m_clock.elapsed(), {unanswered, unreadable, link.late, link.dropped, link.resyncs});
    if (notice != SlowdownWatch::Notice::None)
        emit paceChanged(notice);
}

void DriverSession::onReplyCounts(int late, int dropped)
{
    m_counts.late += late;
    m_counts.dropped += dropped;
    m_cycleReplies = qMakePair(late, dropped);
}

void DriverSession::onSettled(bool settled, uint fieldsBefore)
{
    m_settled = std::make_pair(settled, fieldsBefore);
}

void DriverSession::onResyncCounts(int resyncs)
{
    // Right before the replyCounts of the same cycle, or before the counts of a cycle cut
    // short.
    m_counts.resyncs += resyncs;
    m_cycleResyncs = resyncs;
}

void DriverSession::onUnpublishedCounts(int answered, int unanswered, int unreadable, int late,
                                        int dropped)
{
    // A cycle the port or the end of the run cut short: its queries count for the run.
    m_counts.answered += answered;
    m_counts.unanswered += unanswered;
    m_counts.unreadable += unreadable;
    m_counts.late += late;
    m_counts.dropped += dropped;
    // Its resynchronisations, told just before, are in the run's count already.
    m_cycleResyncs.reset();
}

void DriverSession::onMessage(const QString &text)
{
    emit message(text);
}

void DriverSession::onDeviceError(const QString &message)
{
    m_lastDeviceError = message;
}

} // namespace HostKit
