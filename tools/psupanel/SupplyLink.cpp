#include "SupplyLink.h"

#include <PsuLine.h>
#include <Reading.h>

#include <QtSerialPort/QSerialPortInfo>

#include <algorithm>
#include <cmath>

using HostKit::PluginHost;
using HostKit::PortKind;

SupplyLink::SupplyLink(const QString &pluginPath, QObject *parent)
    : QObject(parent), m_pluginPath(pluginPath)
{
    using HostKit::DriverSession;
    m_session.setReconnect(true);
    connect(&m_session.queue(), &HostKit::CommandQueue::settled, this,
            [this](const HostKit::CommandQueue::Entry &entry, HostKit::CommandQueue::Fate fate,
                   const QString &reason, qint64) { onSettled(entry, fate, reason); });
    connect(&m_session, &DriverSession::reading, this,
            [this](const HostKit::Reading &r) { onReading(r); });
    connect(&m_session, &DriverSession::readBackDiffers, this,
            [this](const HostKit::ReadBack::Difference &d) { emit readBackDiffers(d.text()); });
    connect(&m_session, &DriverSession::switchedOffBySupply, this,
            [this](const HostKit::OutputWatch::SwitchOff &off) {
                emit switchedOffBySupply(off.text());
            });
    connect(&m_session, &DriverSession::linkChanged, this, &SupplyLink::onLink);
    connect(&m_session, &DriverSession::paceChanged, this, &SupplyLink::onPace);
    connect(&m_session, &DriverSession::identityRead, this,
            [this](const HostKit::Identity &identity) { onIdentity(identity); });
    connect(&m_session, &DriverSession::switchedOff, this,
            [this](bool confirmed, const QString &why) {
                m_switchingOff = false;
                emit switchedOff(confirmed, why);
            });
    m_clock.start();
}

SupplyLink::~SupplyLink()
{
    // While every member is there for the signals that closing emits.
    m_session.disconnect(this);
    m_session.queue().disconnect(this);
    m_session.release();
}

QString SupplyLink::prepare(PortKind kind)
{
    // One device object per instance: another kind of port needs a fresh instance.
    if (m_loaded && m_kind == kind)
        return QString();
    m_loaded = false;
    const QString error = m_session.load(m_pluginPath, kind);
    if (!error.isEmpty())
        return error;
    m_loaded = true;
    m_kind = kind;
    return QString();
}

QString SupplyLink::open(PortKind kind, const QString &portName)
{
    close();
    // Another connection: nothing said of the line before holds for it.
    m_cleanAtMs = -1;
    m_paceText.clear();
    QString error = prepare(kind);
    if (!error.isEmpty()) {
        m_lastError = error;
        emit linkChanged();
        return error;
    }
    m_portName = portName;
    if (!m_session.portListed(portName)) {
        error = kind == PortKind::Usb
            ? tr("no USB port with ids %1 is listed").arg(PluginHost::usbId())
            : tr("no serial port named %1 (listed: %2)")
                  .arg(portName, PluginHost::listedPortNames());
        m_lastError = error;
        emit linkChanged();
        return error;
    }
    resetStates();
    m_lastError.clear();
    if (!m_session.open(portName)) {
        const QString why = m_session.lastDeviceError();
        error = tr("cannot open port %1%2")
                    .arg(portLabel(), why.isEmpty() ? QString() : QStringLiteral(": ") + why);
        m_lastError = error;
        emit linkChanged();
        return error;
    }
    return QString();
}

void SupplyLink::close()
{
    const bool was = m_state != State::Closed;
    m_state = State::Closed;
    // Disconnected by the user: what is queued is not for a later connection.
    m_session.queue().dropPending(HostKit::CommandQueue::Fate::NotRun, tr("disconnected first"));
    m_session.close();
    m_session.queue().dropPending(HostKit::CommandQueue::Fate::NotRun, tr("disconnected first"));
    if (was)
        emit linkChanged();
}

void SupplyLink::resetStates()
{
    m_reading = HostKit::Reading();
    m_unreadable = -1;
    m_late = -1;
    m_dropped = -1;
    m_resyncs = -1;
    m_usbStrings.clear();
}

void SupplyLink::onLink(HostKit::DriverSession::Link link)
{
    using Link = HostKit::DriverSession::Link;
    switch (link) {
    case Link::Closed:
        return; // told by close()
    case Link::Gone:
        m_state = State::Waiting;
        m_answering = false;
        m_notAnsweringSince = QDateTime::currentDateTimeUtc();
        // A value not read since the port went is not shown as current.
        m_reading = HostKit::Reading();
        break;
    case Link::Answering:
    case Link::Silent:
        if (m_state != State::Open) {
            // A new connection: answering until the driver says otherwise.
            resetStates();
            m_state = State::Open;
            m_answering = true;
            m_notAnsweringSince = QDateTime();
            findUsbStrings();
            break;
        }
        if ((link == Link::Answering) == m_answering)
            return;
        m_answering = link == Link::Answering;
        m_notAnsweringSince = m_answering ? QDateTime() : QDateTime::currentDateTimeUtc();
        break;
    }
    emit linkChanged();
}

void SupplyLink::findUsbStrings()
{
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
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
    if (m_session.tellsWholeIdentity() && !m_session.identity().isEmpty())
        parts << m_session.identity().text();
    else if (!m_session.identityText().isEmpty())
        parts << tr("version %1").arg(m_session.identityText());
    return parts.join(QLatin1Char(' '));
}

void SupplyLink::onReading(const HostKit::Reading &published)
{
    if (m_state != State::Open)
        return;
    HostKit::Reading r = published;
    // No command reads a set power: the record's field is a placeholder, so it stays missing.
    r.srcPower = HostKit::Quantity();
    if (!r.time.isValid())
        r.time = QDateTime::currentDateTime();
    m_reading = r;
    // The counts of this cycle, for the status line.
    if (const std::optional<HostKit::JsonLines::CycleLink> cycle = m_session.lastCycle()) {
        const int late = cycle->repliesKnown ? cycle->late : -1;
        const int dropped = cycle->repliesKnown ? cycle->dropped : -1;
        const int resyncs = cycle->resyncsKnown ? cycle->resyncs : -1;
        const bool changed = cycle->unreadable != m_unreadable || late != m_late
            || dropped != m_dropped || resyncs != m_resyncs;
        m_unreadable = cycle->unreadable;
        m_late = late;
        m_dropped = dropped;
        m_resyncs = resyncs;
        // The minute's counts change with every cycle that comes into it or leaves it.
        const QString text = paceText();
        if (changed || text != m_paceText) {
            m_paceText = text;
            emit linkChanged();
        }
    }
    emit reading(r);
}

void SupplyLink::onIdentity(const HostKit::Identity &identity)
{
    const QString change = identity.changeFrom(m_lastIdentity);
    if (!change.isEmpty())
        m_identityChange = change;
    m_lastIdentity = identity;
    emit linkChanged();
}

void SupplyLink::onPace(HostKit::SlowdownWatch::Notice notice)
{
    if (notice == HostKit::SlowdownWatch::Notice::Clean)
        m_cleanAtMs = m_clock.elapsed();
    const QString text = paceText();
    m_paceText = text;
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
    const HostKit::SlowdownWatch &slowdown = m_session.slowdown();
    if (slowdown.isSlowed())
        return slowdown.slowedText();
    if (m_cleanAtMs >= 0 && m_clock.elapsed() - m_cleanAtMs < cleanShownMs)
        return HostKit::SlowdownWatch::cleanText();
    return QString();
}

QString SupplyLink::submit(const HostKit::Command &command)
{
    const HostKit::DriverSession::Submitted submitted
        = m_session.submit(command, {QStringLiteral("panel"), 0}, QDateTime(), true);
    switch (submitted.refusal) {
    case HostKit::DriverSession::Refusal::None:
        return QString();
    case HostKit::DriverSession::Refusal::NotDeliverable:
        return tr("Not connected: nothing sent");
    case HostKit::DriverSession::Refusal::QueueFull:
        return tr("Too many commands waiting: %1 not sent").arg(command.text());
    default:
        break;
    }
    return tr("The panel is switching off: %1 not sent").arg(command.text());
}

void SupplyLink::switchOff()
{
    m_switchingOff = true;
    m_session.switchOff({QStringLiteral("panel exit"), 0});
}

void SupplyLink::onSettled(const HostKit::CommandQueue::Entry &entry,
                           HostKit::CommandQueue::Fate fate, const QString &reason)
{
    using Fate = HostKit::CommandQueue::Fate;
    if (fate == Fate::NotDelivered)
        emit notDelivered(entry.wire);
    else if (fate == Fate::NotRun)
        emit notRun(entry.wire, reason);
}
