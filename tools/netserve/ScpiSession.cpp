/*
 * Turns one client's byte stream into replies and supply settings. Received lines are parsed into
 * a queue of units, which a budgeted run works off strictly in order, and the reply lines gather
 * in an output buffer for the caller to take. Queries are answered from a snapshot of the source,
 * while supply settings leave through a callback under growing tickets and their outcomes come
 * back later. Units that report on earlier settings stay at the head of the queue until those
 * outcomes are in, so errors appear in the order the client caused them.
 */
#include "ScpiSession.h"

#include <CommandLanguage.h>
#include <Protocol.h>
#include <Settings.h>

#include <cmath>

namespace NetServe {

namespace {

// Bits of m_eventStatus, at the places IEEE 488.2 gives them. They add up until the register is
// read: an execution error followed by *OPC reads as 16 + 1 = 17.
constexpr quint8 operationCompleteBit = 0x01;
constexpr quint8 queryErrorBit = 0x04;
constexpr quint8 deviceErrorBit = 0x08;
constexpr quint8 executionErrorBit = 0x10;
constexpr quint8 commandErrorBit = 0x20;

// SCPI's not-a-number, for a value that the instrument has not sent.
const QByteArray notANumber = QByteArrayLiteral("9.91E37");

// A missing reading becomes NaN here, which number() writes as the same 9.91E37 as a value that is
// itself not finite.
QByteArray quantity(const std::optional<HostKit::Reading> &reading,
                    HostKit::Quantity HostKit::Reading::*field)
{
    return ScpiSession::number(reading ? ((*reading).*field).value : std::nan(""));
}

QByteArray state(const std::optional<bool> &on)
{
    // An empty optional is an unknown state, kept apart from "0" so that a client never takes
    // unknown for off.
    return on ? QByteArray(*on ? "1" : "0") : notANumber;
}

QByteArray linkWord(LinkState link)
{
    switch (link) {
    case LinkState::Answering:
        return QByteArrayLiteral("ANSWERING");
    case LinkState::Silent:
        return QByteArrayLiteral("SILENT");
    case LinkState::PortGone:
        break;
    }
    return QByteArrayLiteral("PORT_GONE");
}

// A string parameter of a reply: quoted, with quotes inside doubled.
QByteArray quoted(const QByteArray &text)
{
    QByteArray out = text;
    out.replace('"', "\"\"");
    return '"' + out + '"';
}

// Units that report on earlier settings, or queue an error of their own, which must come after
// the errors of those settings.
bool waitsForOutcomes(const ScpiUnit &unit)
{
    if (unit.kind == ScpiUnit::Kind::Error)
        return true;
    if (unit.kind == ScpiUnit::Kind::Query) {
        switch (unit.query) {
        // *OPC? and *ESR? belong here as well as the error queries: answered early, they would
        // report on settings whose outcome is still open.
        case ScpiQuery::ErrorNext:
        case ScpiQuery::ErrorCount:
        case ScpiQuery::OperationComplete:
        case ScpiQuery::EventStatus:
            return true;
        default:
            return false;
        }
    }
    if (unit.kind == ScpiUnit::Kind::Setting) {
        switch (unit.setting) {
        // *CLS must wait too, or the error of an earlier setting would arrive after the clearing
        // and outlive it. *RST queues an error of its own, which has to come after the earlier
        // ones.
        case ScpiSetting::OperationComplete:
        case ScpiSetting::Wait:
        case ScpiSetting::Clear:
        case ScpiSetting::Reset:
            return true;
        default:
            return false;
        }
    }
    return false;
}

// A safety limit is a range too, the host's: both are out of range to a client, the detail
// tells which.
int errorFor(HostKit::Refusal refusal)
{
    using HostKit::Refusal;
    // The hundred of the code chosen here also decides which event status bit pushError() raises.
    switch (refusal) {
    case Refusal::OutOfRange:
    case Refusal::AboveLimit:
        return ScpiError::dataOutOfRange;
    case Refusal::Malformed:
        return ScpiError::command;
    case Refusal::UnknownCommand:
        return ScpiError::undefinedHeader;
    case Refusal::Protected:
        return ScpiError::commandProtected;
    case Refusal::NotDeliverable:
        return ScpiError::deviceSpecific;
    case Refusal::QueueFull:
    case Refusal::Ending:
    case Refusal::None:
        return ScpiError::execution;
    }
    return ScpiError::execution;
}

// The host's own words win. Without them only a full queue and an ending run get a text; for other
// reasons the detail stays empty and the error is reported by its code's text alone.
QByteArray refusalDetail(HostKit::Refusal refusal, const QByteArray &detail)
{
    if (!detail.isEmpty())
        return detail;
    switch (refusal) {
    case HostKit::Refusal::QueueFull:
        return QByteArrayLiteral("the host's command queue is full");
    case HostKit::Refusal::Ending:
        return QByteArrayLiteral("the run is ending");
    default:
        return detail;
    }
}

// Tells settings meant for the supply from those the session carries out itself. Only the former
// are held back by the bound on pending settings.
bool isSupplySetting(const ScpiUnit &unit)
{
    if (unit.kind != ScpiUnit::Kind::Setting)
        return false;
    switch (unit.setting) {
    case ScpiSetting::OperationComplete:
    case ScpiSetting::Wait:
    case ScpiSetting::Clear:
    case ScpiSetting::Reset:
    case ScpiSetting::None:
        return false;
    default:
        return true;
    }
}

} // namespace

ScpiSession::ScpiSession(const ReadingSource &source, Submit submit, bool readOnly)
    : m_source(source), m_submit(std::move(submit)), m_readOnly(readOnly)
{ }

QByteArray ScpiSession::number(double value)
{
    // Infinities are caught as well as NaN, since "inf" is no number to a SCPI client. Twelve
    // significant digits hide binary rounding: 0.30000000000000004 is written as 0.3.
    if (!std::isfinite(value))
        return notANumber;
    return QByteArray::number(value, 'g', 12);
}

// Clients read the fields by position, so there are always 13. Without a reading the time is an
// empty quoted string, the link word is still real, and the other eleven fields are 9.91E37.
QByteArray ScpiSession::fetchReply(const Snapshot &s)
{
    const std::optional<HostKit::Reading> &r = s.reading;
    using R = HostKit::Reading;
    QByteArray time;
    // With its offset from UTC, so that the time is one instant wherever it is read.
    if (r && r->time.isValid())
        time = (r->time.timeSpec() == Qt::UTC ? r->time
                                              : r->time.toOffsetFromUtc(r->time.offsetFromUtc()))
                   .toString(Qt::ISODateWithMs)
                   .toLatin1();
    QByteArray mode = notANumber;
    if (r && r->mode == 1)
        mode = QByteArrayLiteral("CV");
    else if (r && r->mode == 0)
        mode = QByteArrayLiteral("CC");
    const QList<QByteArray> fields {
        quoted(time),
        linkWord(s.link),
        quantity(r, &R::srcVoltage),
        quantity(r, &R::srcCurrent),
        quantity(r, &R::measVoltage),
        quantity(r, &R::measCurrent),
        quantity(r, &R::measPower),
        quantity(r, &R::ovpLevel),
        quantity(r, &R::ocpLevel),
        mode,
        r ? state(r->output) : notANumber,
        r ? state(r->ovpArmed) : notANumber,
        r ? state(r->ocpArmed) : notANumber,
    };
    return fields.join(',');
}

// Only queues; nothing is executed or answered until run() is called.
void ScpiSession::feed(const char *data, qsizetype size)
{
    QVector<LineReader::Line> lines;
    m_reader.feed(data, size, &lines);
    for (const LineReader::Line &line : qAsConst(lines)) {
        // The bound of what a client may leave waiting: a line past it is not kept, and one
        // error in its place tells of it and of those refused with it.
        if (m_waitingLines >= maxWaitingLines) {
            ++m_refusedLines;
            if (m_overrunQueued)
                continue;
            m_overrunQueued = true;
            ScpiUnit overrun;
            overrun.kind = ScpiUnit::Kind::Error;
            overrun.error = ScpiError::inputOverrun;
            // The last flag marks this unit as the overrun notice, so that run() can reset
            // m_overrunQueued when it takes it off. If three lines come past the bound,
            // m_refusedLines grows by three but the client finds one error.
            m_units.enqueue({overrun, true, true});
            ++m_waitingLines;
            continue;
        }
        // A line too long is not parsed at all. Its error takes the line's place in the queue, so
        // it is reported in order with its neighbours.
        if (line.tooLong) {
            ScpiUnit overrun;
            overrun.kind = ScpiUnit::Kind::Error;
            overrun.error = ScpiError::inputOverrun;
            queueLine({overrun});
        } else {
            queueLine(ScpiParser::parse(line.text));
        }
    }
}

// Only the last unit of a line carries endsLine, which is what lets run() count the line off
// again. A line with no units must therefore not be counted: nothing would ever bring
// m_waitingLines back down.
void ScpiSession::queueLine(const QVector<ScpiUnit> &units)
{
    if (units.isEmpty())
        return;
    for (int i = 0; i < units.size(); ++i)
        m_units.enqueue({units.at(i), i + 1 == units.size(), false});
    ++m_waitingLines;
}

// There are two reasons to wait: a reporting unit waits for every pending outcome, a supply
// setting for room or for the end of a hold. On a read-only server supply settings are refused on
// the spot, so they need no room.
bool ScpiSession::mustWait(const ScpiUnit &unit) const
{
    const int pending = pendingSettings();
    if (pending > 0 && waitsForOutcomes(unit))
        return true;
    return isSupplySetting(unit) && !m_readOnly && (m_holding || pending >= maxPendingSettings);
}

// Tells a blocked queue from an empty one, as run() returns false for both.
bool ScpiSession::waiting() const
{
    return !m_units.isEmpty() && mustWait(m_units.head().unit);
}

// Returns true only when the budget ran out before a unit that could run, so calling again makes
// progress. The budget counts units, not lines: with a budget of 2, a line of three queries takes
// two calls, and its replies wait in m_lineReplies until the third is answered.
bool ScpiSession::run(int budget)
{
    // One snapshot serves a whole call, so queries run together agree with each other; the next
    // call takes a fresh one.
    m_haveSnapshot = false;
    while (!m_units.isEmpty()) {
        // Looked at before dequeuing, so a blocked unit keeps its place and nothing behind it
        // overtakes it.
        if (mustWait(m_units.head().unit))
            return false;
        if (budget-- <= 0)
            return true;
        const Queued queued = m_units.dequeue();
        if (queued.overrun)
            m_overrunQueued = false;
        execute(queued.unit);
        if (queued.endsLine) {
            --m_waitingLines;
            // A line of settings alone sends nothing back. Several queries in one line share one
            // reply line, such as "1;0".
            if (!m_lineReplies.isEmpty()) {
                m_output += m_lineReplies.join(';');
                m_output += '\n';
                m_lineReplies.clear();
            }
        }
    }
    return false;
}

// Fetched on the first need, so a run without reading queries never asks the source. fromReading()
// uses m_snapshot directly and relies on answer() having called this first.
const Snapshot &ScpiSession::snapshot()
{
    if (!m_haveSnapshot) {
        m_snapshot = m_source.snapshot();
        m_haveSnapshot = true;
    }
    return m_snapshot;
}

void ScpiSession::execute(const ScpiUnit &unit)
{
    switch (unit.kind) {
    case ScpiUnit::Kind::Error:
        // Errors are not sent unasked; they stay in the error queue until the client queries it.
        pushError(unit.error);
        return;
    case ScpiUnit::Kind::Query:
        m_lineReplies.append(answer(unit.query));
        return;
    case ScpiUnit::Kind::Setting:
        applySetting(unit);
        return;
    }
}

QByteArray ScpiSession::answer(ScpiQuery query)
{
    // Queries about the session itself are answered here, past the reply cache, because their
    // answers can change while the reading does not.
    switch (query) {
    case ScpiQuery::ErrorNext: {
        if (m_errors.isEmpty())
            return "0," + quoted(ScpiError::text(ScpiError::none));
        // Reading an error removes it. Text and detail form one quoted string, parted by a
        // semicolon, so quotes inside the detail are doubled as well.
        const Error error = m_errors.dequeue();
        QByteArray text = ScpiError::text(error.code);
        if (!error.detail.isEmpty())
            text += ';' + error.detail;
        return QByteArray::number(error.code) + ',' + quoted(text);
    }
    case ScpiQuery::ErrorCount:
        return QByteArray::number(m_errors.size());
    case ScpiQuery::OperationComplete:
        // A constant is enough: mustWait() lets this query through only when no setting is
        // pending.
        return QByteArrayLiteral("1");
    case ScpiQuery::EventStatus: {
        const quint8 bits = m_eventStatus;
        m_eventStatus = 0;
        return QByteArray::number(bits);
    }
    case ScpiQuery::SelfTest:
        return QByteArrayLiteral("0");
    case ScpiQuery::Version:
        return QByteArrayLiteral("1999.0");
    default:
        break;
    }

    const Snapshot &s = snapshot();
    // Replies are kept as finished text until the publication, the link or the identity changes,
    // so a client polling faster than readings arrive costs no new formatting.
    if (!m_haveReplies || m_repliesOf != s.published || m_repliesLink != s.link
        || m_repliesIdentity != s.identity) {
        // The query's enum value is the index, so a query answered from the cache must not lie
        // above Version in the enum.
        m_replies.fill(QByteArray(), int(ScpiQuery::Version) + 1);
        m_repliesOf = s.published;
        m_repliesLink = s.link;
        m_repliesIdentity = s.identity;
        m_haveReplies = true;
    }
    QByteArray &cached = m_replies[int(query)];
    // Null means not worked out yet for this snapshot.
    if (cached.isNull())
        cached = fromReading(query);
    return cached;
}

QByteArray ScpiSession::fromReading(ScpiQuery query)
{
    using R = HostKit::Reading;
    const Snapshot &s = m_snapshot;
    const std::optional<R> &r = s.reading;
    switch (query) {
    case ScpiQuery::Identity:
        return s.identity.isEmpty() ? notANumber : s.identity.toUtf8();
    case ScpiQuery::Status: {
        // One unknown part spoils the whole word, since its bit would otherwise read as a plain 0.
        if (!r || !r->modeKnown() || !r->output || !r->ovpArmed || !r->ocpArmed)
            return notANumber;
        using W = Protocol::StatusWord;
        const unsigned bits = (r->mode == 1 ? W::modeBit : 0u) | (*r->output ? W::outputBit : 0u)
            | (*r->ovpArmed ? W::ovpBit : 0u) | (*r->ocpArmed ? W::ocpBit : 0u);
        // Two upper-case hex digits without a prefix: 10 is sent as "0A".
        return QByteArray::number(bits, 16).toUpper().rightJustified(2, '0');
    }
    case ScpiQuery::SetVoltage:
        return quantity(r, &R::srcVoltage);
    case ScpiQuery::SetCurrent:
        return quantity(r, &R::srcCurrent);
    case ScpiQuery::MeasuredVoltage:
        return quantity(r, &R::measVoltage);
    case ScpiQuery::MeasuredCurrent:
        return quantity(r, &R::measCurrent);
    case ScpiQuery::MeasuredPower:
        return quantity(r, &R::measPower);
    case ScpiQuery::OvpLevel:
        return quantity(r, &R::ovpLevel);
    case ScpiQuery::OcpLevel:
        return quantity(r, &R::ocpLevel);
    case ScpiQuery::Output:
        return r ? state(r->output) : notANumber;
    case ScpiQuery::OvpArmed:
        return r ? state(r->ovpArmed) : notANumber;
    case ScpiQuery::OcpArmed:
        return r ? state(r->ocpArmed) : notANumber;
    case ScpiQuery::Fetch:
        return fetchReply(s);
    default:
        return notANumber;
    }
}

void ScpiSession::applySetting(const ScpiUnit &unit)
{
    using HostKit::Command;
    Command command;
    switch (unit.setting) {
    case ScpiSetting::OperationComplete:
        m_eventStatus |= operationCompleteBit;
        return;
    case ScpiSetting::Wait:
        // Nothing is left to do: the waiting itself happened in mustWait(), before this unit was
        // taken off the queue.
        return;
    case ScpiSetting::Clear:
        m_errors.clear();
        m_eventStatus = 0;
        return;
    case ScpiSetting::Reset:
        // The supply is shared: putting it back to defaults would change it under every other
        // client and the person at the panel, and the instrument's defaults are not known here.
        pushError(ScpiError::commandProtected,
                  QByteArrayLiteral("*RST would reset the supply shared by every client"));
        return;
    case ScpiSetting::Supply: {
        command.kind = unit.supply;
        const HostKit::Settings::Row *row = HostKit::Settings::rowOf(unit.supply);
        if (!row)
            return;
        // The settings table tells which member of the command carries the parameter.
        switch (row->argument) {
        case HostKit::Settings::Argument::Number:
            command.value = unit.number;
            break;
        case HostKit::Settings::Argument::Switch:
            command.on = unit.on;
            break;
        case HostKit::Settings::Argument::Slot:
            // The parser took only whole numbers of a sane size.
            command.slot = int(unit.number);
            break;
        }
        break;
    }
    case ScpiSetting::None:
        return;
    }
    // Checked after the common commands, so *CLS and *OPC still work on a read-only server. No
    // ticket is used up, so nothing becomes pending.
    if (m_readOnly) {
        pushError(ScpiError::commandProtected, QByteArrayLiteral("the server is read-only"));
        return;
    }
    // The ticket is counted before the call is made, so a submitter that reports the outcome at
    // once, from inside the call, is already recognised by complete().
    m_submit(m_nextTicket++, command.text());
}

// Outcomes may come in any order but are settled in ticket order. With m_settled at 5, an outcome
// for 6 is kept in m_early; when 5 arrives both are settled and m_settled becomes 7.
void ScpiSession::complete(quint64 ticket, const Outcome &outcome)
{
    if (ticket < m_settled || ticket >= m_nextTicket || m_early.contains(ticket))
        return; // not one of ours, or told twice
    m_early.insert(ticket, outcome);
    while (!m_early.isEmpty() && m_early.firstKey() == m_settled) {
        // settle() works on a reference into the map, so the entry may be erased only afterwards.
        settle(m_early.first());
        m_early.erase(m_early.begin());
        ++m_settled;
    }
}

// Success leaves no trace; each kind of failure becomes an entry in the error queue, worded by how
// far the setting got.
void ScpiSession::settle(const Outcome &outcome)
{
    const QByteArray detail = outcome.detail.toUtf8();
    switch (outcome.kind) {
    case Outcome::Kind::Written:
        return;
    case Outcome::Kind::Refused:
        pushError(errorFor(outcome.reason), refusalDetail(outcome.reason, detail));
        return;
    case Outcome::Kind::NotDelivered:
        pushError(ScpiError::deviceSpecific,
                  "not delivered to the instrument"
                      + (detail.isEmpty() ? QByteArray() : ": " + detail));
        return;
    case Outcome::Kind::NotRun:
        pushError(ScpiError::execution,
                  "not run: " + (detail.isEmpty() ? QByteArray("the host stopped") : detail));
        return;
    }
}

void ScpiSession::pushError(int code, const QByteArray &detail)
{
    // The event bit follows the code's hundred: -222 raises the execution bit, -363 the device
    // bit. It is set before the queue is checked, so an error that finds no room still shows in
    // the status.
    if (code <= -100 && code > -200)
        m_eventStatus |= commandErrorBit;
    else if (code <= -200 && code > -300)
        m_eventStatus |= executionErrorBit;
    else if (code <= -300 && code > -400)
        m_eventStatus |= deviceErrorBit;
    else if (code <= -400)
        m_eventStatus |= queryErrorBit;
    // SCPI keeps the oldest errors: the newest place tells that some were lost.
    if (m_errors.size() >= errorQueueLength) {
        // The newcomer is not kept and the last entry is overwritten, so the queue never grows
        // past its bound. Further errors overwrite the same place again.
        m_errors.last() = {ScpiError::queueOverflow, QByteArray()};
        return;
    }
    // Error texts are quoted in replies; keep them printable and short.
    QByteArray clean = detail.left(200);
    for (char &c : clean) {
        if (uchar(c) < 0x20 || uchar(c) > 0x7e)
            c = '?';
    }
    m_errors.enqueue({code, clean});
}

// Hands each byte over once and leaves the buffer empty. It holds whole reply lines only, as run()
// adds to it when a line ends.
QByteArray ScpiSession::takeOutput()
{
    QByteArray out;
    out.swap(m_output);
    return out;
}

} // namespace NetServe
