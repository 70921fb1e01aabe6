#include "DriverLink.h"

namespace NetServe {

namespace {

LinkState linkStateOf(HostKit::DriverSession::Link link)
{
    switch (link) {
    case HostKit::DriverSession::Link::Answering:
        return LinkState::Answering;
    case HostKit::DriverSession::Link::Silent:
        return LinkState::Silent;
    case HostKit::DriverSession::Link::Closed:
    case HostKit::DriverSession::Link::Gone:
        break;
    }
    return LinkState::PortGone;
}

} // namespace

DriverLink::DriverLink(QObject *parent) : QObject(parent) { }

DriverLink::~DriverLink()
{
    detach();
}

QString DriverLink::attach(HostKit::DriverSession *session)
{
    detach();
    if (!session)
        return QStringLiteral("no driver session to serve");
    m_session = session;
    using HostKit::DriverSession;
    connect(session, &DriverSession::reading, this, &DriverLink::refresh);
    connect(session, &DriverSession::linkChanged, this, &DriverLink::refresh);
    connect(session, &DriverSession::identityRead, this,
            [this](const HostKit::Identity &identity) { onIdentity(identity); });
    connect(&session->queue(), &HostKit::CommandQueue::settled, this, &DriverLink::onSettled);
    connect(session, &DriverSession::switchedOffBySupply, this,
            [this](const HostKit::OutputWatch::SwitchOff &off) { emit notice(off.text()); });
    connect(session, &QObject::destroyed, this, [this] {
        endAll({Outcome::Kind::NotRun, Outcome::Reason::None, QStringLiteral("the driver ended")});
        update([](Snapshot &s) {
            s.link = LinkState::PortGone;
            s.reading.reset();
        });
    });
    refresh();
    return QString();
}

void DriverLink::detach()
{
    if (m_session) {
        m_session->disconnect(this);
        m_session->queue().disconnect(this);
    }
    m_session = nullptr;
    endAll({Outcome::Kind::NotRun, Outcome::Reason::None, QStringLiteral("the host stopped")});
    update([](Snapshot &s) {
        s.link = LinkState::PortGone;
        s.reading.reset();
    });
}

void DriverLink::refresh()
{
    if (!m_session)
        return;
    // One rule for every face: a value not read on this connection is not served.
    const std::optional<HostKit::Reading> reading = m_session->currentReading();
    const LinkState link = linkStateOf(m_session->link());
    const QString identity = m_session->isOpen() ? m_session->identityText() : QString();
    const HostKit::QueryCounts q = m_session->counts();
    const quint64 published = m_session->published();
    update([&](Snapshot &s) {
        s.reading = reading;
        s.link = link;
        s.identity = identity;
        s.published = published;
        s.counts.queriesAnswered = q.answered;
        s.counts.queriesUnanswered = q.unanswered;
        s.counts.queriesUnreadable = q.unreadable;
        s.counts.queriesLate = q.late;
        s.counts.linesDropped = q.dropped;
        s.counts.resyncs = q.resyncs;
        s.counts.queriesCounted = q.queriesCounted;
        s.counts.repliesCounted = q.repliesCounted;
        s.counts.resyncsCounted = q.resyncsCounted;
    });
}

Snapshot DriverLink::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

void DriverLink::endAll(const Outcome &outcome)
{
    // What the queue still holds of the clients' settings now ends here; a fate told for them
    // later finds nothing.
    const QMap<quint64, Completion> waiting = std::exchange(m_completions, {});
    for (const Completion &done : waiting)
        done(outcome);
}

void DriverLink::submit(const QString &line, const QString &source, Completion done)
{
    const HostKit::CommandLanguage::Line parsed = m_language.parse(line);
    const auto refuse = [&](Outcome::Reason reason, const QString &why) {
        update([](Snapshot &s) { ++s.counts.commandsRefused; });
        done(Outcome::refused(reason, why));
    };
    if (!parsed.ok()) {
        refuse(parsed.refusal, parsed.error);
        return;
    }
    // One setting a line: what a client sends is never a script.
    if (parsed.commands.size() != 1 || !parsed.commands.constFirst().isForSupply()) {
        refuse(Outcome::Reason::UnknownCommand, QStringLiteral("not one setting"));
        return;
    }
    if (!m_session || !m_session->psu()) {
        update([](Snapshot &s) { ++s.counts.commandsNotDelivered; });
        done({Outcome::Kind::NotDelivered, Outcome::Reason::None,
              QStringLiteral("the port is not open")});
        return;
    }
    using Refusal = HostKit::DriverSession::Refusal;
    if (m_session->isEnding()) {
        refuse(Outcome::Reason::Ending, HostKit::DriverSession::refusalText(Refusal::Ending));
        return;
    }
    if (!m_session->isOpen()) {
        update([](Snapshot &s) { ++s.counts.commandsNotDelivered; });
        done({Outcome::Kind::NotDelivered, Outcome::Reason::None,
              HostKit::DriverSession::refusalText(Refusal::NotDeliverable)});
        return;
    }
    if (m_completions.size() >= maxQueued) {
        refuse(Outcome::Reason::QueueFull, QString());
        return;
    }
    const HostKit::DriverSession::Submitted submitted
        = m_session->submit(parsed.commands.constFirst(), {source, 0});
    if (!submitted.ok()) {
        refuse(submitted.refusal == Refusal::Ending ? Outcome::Reason::Ending
                                                    : Outcome::Reason::QueueFull,
               submitted.refusal == Refusal::Ending
                   ? HostKit::DriverSession::refusalText(submitted.refusal)
                   : QString());
        return;
    }
    m_completions.insert(submitted.id, std::move(done));
}

void DriverLink::onSettled(const HostKit::CommandQueue::Entry &entry,
                           HostKit::CommandQueue::Fate fate, const QString &reason)
{
    using Fate = HostKit::CommandQueue::Fate;
    // Every setting of the host counts, whichever face it came from.
    update([fate](Snapshot &s) {
        if (fate == Fate::Written)
            ++s.counts.commandsWritten;
        else if (fate == Fate::NotDelivered)
            ++s.counts.commandsNotDelivered;
        else
            ++s.counts.commandsNotRun;
    });
    const auto it = m_completions.find(entry.id);
    if (it == m_completions.end())
        return;
    const Completion done = it.value();
    m_completions.erase(it);
    switch (fate) {
    case Fate::Written:
        done(Outcome::written());
        break;
    case Fate::NotDelivered:
        done({Outcome::Kind::NotDelivered, Outcome::Reason::None, reason});
        break;
    case Fate::NotRun:
        // A setting ended by a switch-off is refused as the run ending, like one sent after it.
        if (reason == HostKit::DriverSession::endingReason())
            done(Outcome::refused(Outcome::Reason::Ending, reason));
        else
            done({Outcome::Kind::NotRun, Outcome::Reason::None, reason});
        break;
    }
}

void DriverLink::onIdentity(const HostKit::Identity &identity)
{
    refresh();
    // A version alone (from an older driver) names no model.
    if (m_session && m_session->tellsWholeIdentity())
        useIdentity(identity);
    else
        useProfile(HostKit::SupplyProfile::generic());
}

void DriverLink::useProfile(const HostKit::SupplyProfile &profile)
{
    const bool changed = profile.text() != m_language.profile().text();
    m_language.setProfile(profile);
    if (changed)
        emit profileChanged(profile.text());
}

} // namespace NetServe
