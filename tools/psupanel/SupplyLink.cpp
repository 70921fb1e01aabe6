#include "SupplyLink.h"

#include <DmmData.h>
#include <IDmm.h>
#include <IMyDmm.h>
#include <PsuLine.h>
#include <Reading.h>

#include <QtCore/QMetaObject>
#include <QtSerialPort/QSerialPortInfo>

#include <algorithm>
#include <cmath>

using HostKit::PluginHost;
using HostKit::PortKind;

namespace {

// A quantity the driver did not get is missing, whether it says so with NaN or with an empty
// text (older plug-ins leave the number at 0).
double valueOf(const HostKit::Quantity &q)
{
    return q.isKnown() && !q.text.isEmpty() ? q.value : PanelValues::missing;
}

PanelValues::State stateOf(const std::optional<bool> &on)
{
    if (!on)
        return PanelValues::State::Unknown;
    return *on ? PanelValues::State::On : PanelValues::State::Off;
}

// Signals of newer plug-ins: connected when the instance has them.
bool connectOptional(QObject *sender, const char *signal, QObject *receiver, const char *slot)
{
    // SIGNAL() puts a code digit before the signature. The meta-object lookup wants the signature
    // without it, hence the + 1, while connect() below needs the string as it came.
    const QByteArray normalized = QMetaObject::normalizedSignature(signal + 1);
    if (sender->metaObject()->indexOfSignal(normalized.constData()) < 0)
        return false;
    return QObject::connect(sender, signal, receiver, slot);
}

} // namespace

SupplyLink::SupplyLink(const QString &pluginPath, QObject *parent)
    : QObject(parent), m_pluginPath(pluginPath)
{
    connect(&m_reconnect, &HostKit::PortWatch::lookAgain, this, &SupplyLink::tryReopen);
    connect(&m_queue, &HostKit::CommandQueue::settled, this,
            [this](const HostKit::CommandQueue::Entry &entry, HostKit::CommandQueue::Fate fate,
                   const QString &reason, qint64) { onSettled(entry, fate, reason); });
    m_clock.start();
    m_offDeadline.setSingleShot(true);
    connect(&m_offDeadline, &QTimer::timeout, this, [this] {
        endSwitchOff(false,
                     m_offWritten ? tr("the instrument did not report its state")
                                  : tr("the command was not written in time"));
    });
}

SupplyLink::~SupplyLink()
{
    // The watch is stopped and the queue detached before the host closes, so that no tick can
    // reopen the port during destruction.
    m_reconnect.stop();
    m_queue.detach();
    // While every member is there for the signals that closing emits.
    if (m_host)
        m_host->close();
}

IMyDmm *SupplyLink::psu() const
{
    // Null while Waiting as well as when Closed, which is how submit() and switchOff() know that
    // nothing can be sent.
    return m_state == State::Open && m_host ? m_host->psu() : nullptr;
}

QString SupplyLink::prepare(PortKind kind)
{
    // One device object per instance: another kind of port needs a fresh instance.
    if (m_host && m_host->portKind() == kind)
        return QString();
    m_queue.detach();
    m_host.reset();
    auto host = std::make_unique<PluginHost>();
    QString error = host->load(m_pluginPath);
    if (error.isEmpty())
        error = host->createDevice(kind);
    if (error.isEmpty())
        error = host->connectDevice(
            this, {{SIGNAL(errorOccurred(QString)), SLOT(onDeviceError(QString))}});
    if (error.isEmpty())
        error = host->connectInstance(
            this,
            {{SIGNAL(updateData(QList<DmmData *>)), SLOT(onData(QList<DmmData *>))},
             {SIGNAL(closed()), SLOT(onClosed())},
             {SIGNAL(updateVersion(QString)), SLOT(onVersion(QString))}});
    if (error.isEmpty())
        error = m_status.connectTo(host->instance());
    if (!error.isEmpty())
        return error;
    QObject *instance = host->instance();
    m_reportsAnswering
        = connectOptional(instance, SIGNAL(answeringChanged(bool)), this, SLOT(onAnswering(bool)));
    connectOptional(instance, SIGNAL(cycleCounts(int, int, int)), this,
                    SLOT(onCycleCounts(int, int, int)));
    connectOptional(instance, SIGNAL(replyCounts(int, int)), this, SLOT(onReplyCounts(int, int)));
    connectOptional(instance, SIGNAL(resyncCounts(int)), this, SLOT(onResyncCounts(int)));
    connectOptional(instance, SIGNAL(identityRead(QString)), this, SLOT(onIdentity(QString)));
    error = m_queue.attach(instance, host->psu());
    if (error.isEmpty())
        error = host->connectInstance(this,
                                      {{SIGNAL(updateOutput(bool)), SLOT(onOutputState(bool))}});
    if (!error.isEmpty())
        return error;
    m_host = std::move(host);
    emit instanceReady(m_host->instance(), m_host->psu());
    return QString();
}

QString SupplyLink::open(PortKind kind, const QString &portName)
{
    close();
    // Another connection: nothing said of the line before holds for it.
    m_slowdown.reset();
    m_cleanAtMs = -1;
    m_paceText.clear();
    QString error = prepare(kind);
    if (!error.isEmpty()) {
        m_lastError = error;
        emit linkChanged();
        return error;
    }
    m_kind = kind;
    m_portName = portName;
    if (!m_host->portListed(portName)) {
        error = kind == PortKind::Usb
            ? tr("no USB port with ids %1 is listed").arg(PluginHost::usbId())
            : tr("no serial port named %1 (listed: %2)")
                  .arg(portName, PluginHost::listedPortNames());
        m_lastError = error;
        emit linkChanged();
        return error;
    }
    if (!openPort()) {
        error = tr("cannot open port %1%2")
                    .arg(portLabel(),
                         m_lastError.isEmpty() ? QString() : QStringLiteral(": ") + m_lastError);
        m_lastError = error;
        emit linkChanged();
        return error;
    }
    return QString();
}

// Shared by open() and tryReopen(). On failure it leaves m_state as it was, so a first attempt
// stays Closed and a reconnect stays Waiting, but what was known from the previous connection is
// already cleared.
bool SupplyLink::openPort()
{
    resetStates();
    m_lastError.clear();
    if (!m_host->open(m_portName))
        return false;
    m_state = State::Open;
    // Answering until the driver says otherwise; the readouts go stale on their own meanwhile.
    m_answering = true;
    m_notAnsweringSince = QDateTime();
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
        // A USB link is recognised by its vendor and product ids, not by name, and the first port
        // listed with both is taken. Without a match the strings stay empty, as resetStates() left
        // them.
        const bool match = m_kind == PortKind::Usb
            ? port.hasVendorIdentifier() && port.vendorIdentifier() == PsuLine::usbVendorId
                && port.hasProductIdentifier() && port.productIdentifier() == PsuLine::usbProductId
            : port.portName() == m_portName;
        if (match) {
            m_usbStrings = QStringList {port.manufacturer(), port.description()}
                               .join(QLatin1Char(' '))
                               .simplified();
            break;
        }
    }
    emit linkChanged();
    return true;
}

void SupplyLink::close()
{
    m_reconnect.stop();
    const bool was = m_state != State::Closed;
    // Set before anything is dropped or closed: a closed() signal from the driver then finds the
    // link no longer Open and starts no reconnect, and a slot that reacts to notRun() by
    // submitting again is refused.
    m_state = State::Closed;
    // Disconnected by the user: what is queued is not for a later connection.
    m_queue.dropPending(HostKit::CommandQueue::Fate::NotRun, tr("disconnected first"));
    if (m_host)
        m_host->close();
    // A second pass, for whatever is still pending once the driver has closed.
    m_queue.dropPending(HostKit::CommandQueue::Fate::NotRun, tr("disconnected first"));
    if (was)
        emit linkChanged();
}

void SupplyLink::resetStates()
{
    m_values = PanelValues();
    m_reading = HostKit::Reading();
    // States are unknown until the driver has reported them on this connection.
    m_status.reset();
    m_output.reset();
    m_unreadable = -1;
    m_late = -1;
    m_dropped = -1;
    m_resyncs = -1;
    m_cycleResyncs = -1;
    m_identity = HostKit::Identity();
    m_version.clear();
    m_usbStrings.clear();
}

QString SupplyLink::portLabel() const
{
    return PluginHost::portLabel(m_kind, m_portName);
}

QString SupplyLink::identity() const
{
    QStringList parts;
    if (!m_usbStrings.isEmpty())
        parts << m_usbStrings;
    // The whole identity from a driver that gives it; else the version alone.
    if (!m_identity.isEmpty())
        parts << m_identity.text();
    else if (!m_version.isEmpty())
        parts << tr("version %1").arg(m_version);
    return parts.join(QLatin1Char(' '));
}

void SupplyLink::onData(QList<DmmData *> records)
{
    if (records.isEmpty() || m_state != State::Open)
        return;
    HostKit::Reading r = HostKit::Reading::fromRecord(*records.constFirst(), m_status);
    // The recording and the plot must agree: what the readouts take as missing is an empty
    // cell, not the placeholder number an older plug-in leaves.
    for (HostKit::Quantity *q : {&r.srcVoltage, &r.srcCurrent, &r.srcPower, &r.measVoltage,
                                 &r.measCurrent, &r.measPower, &r.ovpLevel, &r.ocpLevel})
        q->value = valueOf(*q);
    if (!r.time.isValid())
        r.time = QDateTime::currentDateTime();
    PanelValues v;
    v.setVoltage = r.srcVoltage.value;
    v.setCurrent = r.srcCurrent.value;
    // No command reads a set power: the record's field is a placeholder, so it stays missing.
    v.measVoltage = r.measVoltage.value;
    v.measCurrent = r.measCurrent.value;
    v.measPower = r.measPower.value;
    v.ovpLevel = r.ovpLevel.value;
    v.ocpLevel = r.ocpLevel.value;
    if (r.modeKnown())
        v.mode = r.mode == 1 ? PanelValues::Mode::CV : PanelValues::Mode::CC;
    v.output = stateOf(r.output);
    v.ovp = stateOf(r.ovpArmed);
    v.ocp = stateOf(r.ocpArmed);
    v.time = r.time.toUTC();
    m_reading = r;
    m_values = v;
    emit reading(v);
    for (const HostKit::ReadBack::Difference &d : m_readBack.check(r))
        emit readBackDiffers(d.text());
    if (const std::optional<HostKit::OutputWatch::SwitchOff> off = m_output.reading(r))
        emit switchedOffBySupply(off->text());
}

void SupplyLink::onClosed()
{
    if (m_state != State::Open)
        return;
    // Leave the device's signal before closing the driver.
    QTimer::singleShot(0, this, &SupplyLink::handleVanished);
}

void SupplyLink::handleVanished()
{
    if (m_state != State::Open)
        return;
    m_host->close();
    // No cycle interval spans the time without the port.
    m_slowdown.gap();
    m_state = State::Waiting;
    m_answering = false;
    m_notAnsweringSince = QDateTime::currentDateTimeUtc();
    m_reconnect.start();
    emit linkChanged();
}

void SupplyLink::tryReopen()
{
    if (m_state != State::Waiting || !m_host || !m_host->portListed(m_portName))
        return;
    // On failure the state is still Waiting and the watch is still running, so the next lookAgain
    // tries once more.
    if (!openPort())
        return; // listed but not ready yet; the watch looks again
    m_reconnect.stop();
}

void SupplyLink::onVersion(const QString &version)
{
    // An instrument that ends its lines with CR LF leaves the CR in the text.
    m_version = version.trimmed();
    emit linkChanged();
}

void SupplyLink::onAnswering(bool answering)
{
    // Repeats are dropped so that m_notAnsweringSince keeps the start of the silence. After a
    // vanished port m_answering is already false, and a late false does not move that time.
    if (answering == m_answering)
        return;
    m_answering = answering;
    m_notAnsweringSince = answering ? QDateTime() : QDateTime::currentDateTimeUtc();
    emit linkChanged();
}

void SupplyLink::onIdentity(const QString &reply)
{
    m_identity = HostKit::Identity::fromReply(reply);
    // Compared with the last identity read, possibly on an earlier connection, so another
    // instrument on the same port can be noticed. An empty result does not erase a change found
    // before.
    const QString change = m_identity.changeFrom(m_lastIdentity);
    if (!change.isEmpty())
        m_identityChange = change;
    m_lastIdentity = m_identity;
    emit linkChanged();
}

void SupplyLink::onReplyCounts(int late, int dropped)
{
    if (late == m_late && dropped == m_dropped)
        return;
    m_late = late;
    m_dropped = dropped;
    emit linkChanged();
}

void SupplyLink::onResyncCounts(int resyncs)
{
    // Shown with the counts of its cycle, which follow. Nothing is told from here: at a close
    // (also the one of this link's destruction) it comes for the cycle cut short, and no cycle
    // follows.
    m_cycleResyncs = resyncs;
}

void SupplyLink::onCycleCounts(int, int unanswered, int unreadable)
{
    bool changed = unreadable != m_unreadable || m_cycleResyncs != m_resyncs;
    m_unreadable = unreadable;
    m_resyncs = m_cycleResyncs;
    // The reply and resynchronisation counts of this cycle came just before.
    const HostKit::SlowdownWatch::Trouble trouble {unanswered, unreadable, std::max(m_late, 0),
                                                   std::max(m_dropped, 0), std::max(m_resyncs, 0)};
    const HostKit::SlowdownWatch::Notice notice = m_slowdown.cycle(m_clock.elapsed(), trouble);
    if (notice == HostKit::SlowdownWatch::Notice::Clean)
        m_cleanAtMs = m_clock.elapsed();
    // The minute's counts change with every cycle that comes into it or leaves it.
    const QString text = paceText();
    changed = changed || text != m_paceText;
    m_paceText = text;
    if (changed)
        emit linkChanged();
    if (notice == HostKit::SlowdownWatch::Notice::Slowed)
        emit paceChanged(true, text);
    else if (notice == HostKit::SlowdownWatch::Notice::Clean)
        emit paceChanged(false, text);
}

QString SupplyLink::paceText() const
{
    // Clean again is told in the line long enough to be read, then the line is as before.
    constexpr qint64 cleanShownMs = 15000;
    if (m_slowdown.isSlowed())
        return m_slowdown.slowedText();
    if (m_cleanAtMs >= 0 && m_clock.elapsed() - m_cleanAtMs < cleanShownMs)
        return HostKit::SlowdownWatch::cleanText();
    return QString();
}

void SupplyLink::onDeviceError(const QString &message)
{
    m_lastError = message;
}

// An empty result means queued, not written: the outcome comes later through onSettled(). The
// queue returns 0 for a command it did not take.
QString SupplyLink::submit(const HostKit::Command &command)
{
    if (!psu())
        return tr("Not connected: nothing sent");
    if (!m_queue.submit(command, {QStringLiteral("panel"), 0}))
        return tr("Too many commands waiting: %1 not sent").arg(command.text());
    return QString();
}

// Success or failure is told by switchedOff(), not by a return value. Pending commands are dropped
// first, so the off command does not wait behind them and none of them runs after it. m_offCommand
// holds the id being followed, with 0 meaning that no switch-off is under way.
void SupplyLink::switchOff()
{
    m_queue.dropPending(HostKit::CommandQueue::Fate::NotRun, tr("the panel is switching off"));
    HostKit::Command off;
    off.kind = HostKit::Command::Kind::Output;
    off.on = false;
    m_offWritten = false;
    m_offCommand = psu() ? m_queue.submit(off, {QStringLiteral("panel exit"), 0}) : 0;
    if (m_offCommand == 0) {
        emit switchedOff(false, tr("not connected"));
        return;
    }
    m_offDeadline.start(m_timings.writeWithinMs(1));
}

void SupplyLink::onSettled(const HostKit::CommandQueue::Entry &entry,
                           HostKit::CommandQueue::Fate fate, const QString &reason)
{
    using Fate = HostKit::CommandQueue::Fate;
    if (fate == Fate::Written) {
        m_readBack.written(entry.command);
        m_output.written(entry.command);
    }
    if (fate == Fate::NotDelivered)
        emit notDelivered(entry.wire);
    else if (fate == Fate::NotRun)
        emit notRun(entry.wire, reason);
    if (m_offCommand == 0 || entry.id != m_offCommand)
        return;
    if (fate != Fate::Written) {
        endSwitchOff(false, tr("the command was %1").arg(HostKit::fateName(fate)));
        return;
    }
    // Written is not off: only a status word read after it can say so.
    if (m_reportsAnswering && !m_answering) {
        endSwitchOff(false, tr("written, but the instrument does not answer"));
        return;
    }
    m_offWritten = true;
    m_offDeadline.start(m_timings.statusWithinMs());
}

void SupplyLink::onOutputState(bool on)
{
    // A report from before the write says nothing about the command. For example, an off report
    // while the command is still queued is ignored; after the write, the first report decides, off
    // confirming and on failing the switch-off.
    if (m_offCommand == 0 || !m_offWritten)
        return;
    if (on)
        endSwitchOff(false, tr("the instrument still reports the output on"));
    else
        endSwitchOff(true, QString());
}

// The common end of a followed switch-off. The state is cleared before the signal, so a slot may
// start another switch-off at once, and a later output report finds m_offCommand 0 and is ignored.
void SupplyLink::endSwitchOff(bool confirmed, const QString &why)
{
    m_offDeadline.stop();
    m_offCommand = 0;
    m_offWritten = false;
    emit switchedOff(confirmed, why);
}
