// Framing of received bytes into lines and interpretation of each reply.

#include "MyDmm.h"

#include "DriverLog.h"
#include "Protocol.h"

#include <QtCore/QDebug>
#include <QtCore/QStringList>

#include <cstring>
#include <limits>
#include <optional>

using Protocol::Reply;

namespace {

// A numeric field of the cycle record: its number, its text and the decimals of the text, and
// the type that updateSource announces it with (set values only, -1 for none).
struct NumberField
{
    Reply reply;
    void (DmmRecord::*setNumber)(double);
    void (DmmRecord::*setText)(const QString &);
    int decimals;
    int sourceType;
};

// Indexed by the number replies of the protocol, in their order.
const NumberField numberFields[] = {
    {Reply::SetVoltage, &DmmRecord::setSrcVoltage, &DmmRecord::setSrcVoltageText, 2, 0},
    {Reply::SetCurrent, &DmmRecord::setSrcCurrent, &DmmRecord::setSrcCurrentText, 3, 1},
    {Reply::MeasuredVoltage, &DmmRecord::setMeasVoltage, &DmmRecord::setMeasVoltageText, 2, -1},
    {Reply::MeasuredCurrent, &DmmRecord::setMeasCurrent, &DmmRecord::setMeasCurrentText, 3, -1},
    {Reply::MeasuredPower, &DmmRecord::setMeasPower, &DmmRecord::setMeasPowerText, 1, -1},
    {Reply::OvpLevel, &DmmRecord::setOvpValue, &DmmRecord::setOvpText, 2, -1},
    // The over-current level is shown with two decimals, like the over-voltage level.
    {Reply::OcpLevel, &DmmRecord::setOcpValue, &DmmRecord::setOcpText, 2, -1},
};
static_assert(sizeof(numberFields) / sizeof(numberFields[0]) == Protocol::numberCount,
              "one field per number reply");

const NumberField &numberField(Reply reply)
{
    const NumberField &field = numberFields[int(reply) - int(Protocol::firstNumber)];
    Q_ASSERT(field.reply == reply);
    return field;
}

// The text as printf's "%05.<decimals>f" writes it in the C locale: at least five characters,
// zeros after the sign. QString::number rounds as QString::asprintf does, at half the cost.
QString fieldText(double value, int decimals)
{
    constexpr int width = 5;
    QString text = QString::number(value, 'f', decimals);
    if (text.size() < width)
        text.insert(text.startsWith(QLatin1Char('-')) ? 1 : 0,
                    QString(width - text.size(), QLatin1Char('0')));
    return text;
}

void storeNumber(DmmRecord *record, const NumberField &field, double value)
{
    (record->*field.setNumber)(value);
    (record->*field.setText)(fieldText(value, field.decimals));
}

} // namespace

void MyDmm::slotSerialDevRead(const QByteArray &data)
{
    if (rx.skippingLongLine) {
        const int end = data.indexOf(Protocol::lineEnd);
        if (end < 0)
            return;
        rx.skippingLongLine = false;
        rxBuffer.append(data.constData() + end + 1, data.size() - end - 1);
    } else {
        rxBuffer.append(data);
    }
    // A receiver that makes the device deliver more bytes from within processLine lands here;
    // the loop below cuts those bytes in turn, so lines keep their order.
    if (rx.framing)
        return;
    rx.framing = true;

    // Cut lines by moving an offset and compact once at the end: linear in the bytes received.
    int start = 0;
    int searchFrom = rx.rxScanned;
    for (;;) {
        const int end = rxBuffer.indexOf(Protocol::lineEnd, searchFrom);
        if (end < 0)
            break;
        if (end - start > Protocol::maxLineLength) {
            // Dropped whether or not its line feed came in the same chunk as the rest of it.
            qCDebug(lcDriver, "Dmm dropped a received line of %d bytes.", end - start);
            start = searchFrom = end + 1;
            continue;
        }
        QByteArray &bytes = lineBuffer->bytes;
        bytes.resize(end - start);
        if (end > start)
            std::memcpy(bytes.data(), rxBuffer.constData() + start, size_t(end - start));
        start = end + 1;
        searchFrom = start;
        processLine(bytes);
    }
    rxBuffer.remove(0, start);
    if (rxBuffer.size() > Protocol::maxLineLength) {
        qCDebug(lcDriver, "Dmm dropped %d received bytes without a line feed.", rxBuffer.size());
        rxBuffer.clear();
        rx.skippingLongLine = true;
    }
    rx.rxScanned = rxBuffer.size();
    rx.framing = false;
}

void MyDmm::processLine(const QByteArray &line)
{
    if (!line.isEmpty())
        parseReply(line);
}

quint32 MyDmm::fieldBit(Reply reply)
{
    if (Protocol::isNumber(reply))
        return 1u << (int(reply) - int(Protocol::firstNumber));
    return reply == Reply::StatusWord ? 1u << Protocol::numberCount : 0;
}

void MyDmm::parseReply(const QByteArray &line)
{
    // Instruments that end their lines with CR LF: the carriage return is no part of the reply.
    int size = line.size();
    if (size > 0 && line.at(size - 1) == '\r')
        --size;
    // The text ends at the first zero byte; the readers of numbers and status words see every
    // byte, so that a zero byte inside a number makes it unreadable instead of cutting it short.
    QString reply
        = QString::fromUtf8(line.constData(), int(qstrnlen(line.constData(), uint(size))));
    if (reply.isEmpty())
        return;
    if (reply.endsWith(QLatin1Char(Protocol::lineEnd)))
        reply.chop(1);
    qCDebug(lcDriver) << reply;
    const QByteArray bytes = QByteArray::fromRawData(line.constData(), size);

    // Whose reply the line is decides the tracker, by what the line reads as: a line taken for
    // the wrong query would push its value into another field.
    double number = 0;
    unsigned word = 0;
    const unsigned reads = ReplyTracker::readsAs(bytes, &number, &word);
    CmdDescription *current = nullptr;
    const ReplyTracker::Result taken = exchange.takeLine(reply, reads, &current);
    if (taken.retract)
        retractUnprovenFields();
    if (taken.proof)
        rx.unprovenFields = 0;
    switch (taken.verdict) {
    case ReplyTracker::Verdict::Reply:
    case ReplyTracker::Verdict::Unreadable:
        break;
    case ReplyTracker::Verdict::Dropped:
        ++rx.lateLines;
        ++rx.cycleDropped;
        noteDropped(Dropped::Late, "Dmm dropped a line that may answer another sending:", reply);
        return;
    case ReplyTracker::Verdict::Stray:
        ++rx.cycleDropped;
        qCDebug(lcDriver, "Dmm ignored a line: no reply expected.");
        return;
    case ReplyTracker::Verdict::Echo:
        noteDropped(Dropped::Echo, "Dmm dropped an echo of a command:", reply);
        return;
    }
    if (!current)
        return;
    setAnswering(true);
    if (taken.verdict == ReplyTracker::Verdict::Unreadable) {
        takeUnreadable(current, reply);
        return;
    }
    // A reply taken after its wait is a late answer, told apart from one in time.
    PollOutcome outcome = taken.late ? PollOutcome::Late : PollOutcome::Answered;

    const Protocol::CommandInfo *row = current->protocolRow;
    switch (row ? row->reply : Reply::None) {
    case Reply::None:
        break;
    case Reply::Identity: {
        // The identity query that brings the replies back in step tells nothing new unless
        // the identity changed.
        if (current == exchange.probe() && reply == idn)
            break;
        const QStringList parts = reply.split(QLatin1Char(','), Qt::KeepEmptyParts);
        idn = reply;
        if (parts.size() == Protocol::identityFieldCount) {
            version = parts.at(Protocol::identityVersionField);
            emit updateVersion(version);
        }
        emit identityRead(idn);
        break;
    }
    case Reply::StatusWord: {
        // The tracker took it as a status word: it reads as one.
        const Protocol::StatusWord status(word);
        // Each member is stored right before its signal, in this order.
        cxMode = status.mode();
        emit updateCx(1, cxMode);
        ovpOn = status.ovp();
        emit updateOvp(ovpOn);
        ocpOn = status.ocp();
        emit updateOcp(ocpOn);
        outputOn = status.output();
        emit updateOutput(outputOn);
        // With no slot named the index becomes 0 and receivers, which expect 1 to 5, are not
        // told.
        storeIndex = status.storeSlot();
        if (storeIndex > 0)
            emit updateStroeIndex(storeIndex);
        break;
    }
    default: {
        const NumberField &field = numberField(row->reply);
        // The tracker took it as a number: it reads as one.
        storeNumber(DmmRecord::of(dataList.first()), field, number);
        rx.cycleFilled |= fieldBit(field.reply);
        rx.unprovenFields |= fieldBit(field.reply);
        if (field.sourceType >= 0)
            emit updateSource(0, uchar(field.sourceType), reply);
        break;
    }
    }
    notePollOutcome(current, outcome);
    exchange.replyHandled();
}

void MyDmm::takeUnreadable(CmdDescription *current, const QString &reply)
{
    const Protocol::CommandInfo *row = current->protocolRow;
    const Reply kind = row ? row->reply : Reply::None;
    // Stored as 0 it would be a value the instrument never sent; the field stays as it was and
    // is published as missing unless another reply fills it. A status word taken as 0 would
    // say "constant current, output off, protection off".
    if (kind == Reply::StatusWord)
        noteUnreadable(Unreadable::StatusWord, reply);
    else if (Protocol::isNumber(kind))
        noteUnreadable(Unreadable::Number, reply);
    // The set value's text goes to the host as it came.
    if (Protocol::isNumber(kind)) {
        const NumberField &field = numberField(kind);
        if (field.sourceType >= 0)
            emit updateSource(0, uchar(field.sourceType), reply);
    }
    notePollOutcome(current, PollOutcome::Unreadable);
    exchange.replyHandled();
}

void MyDmm::retractUnprovenFields()
{
    if (rx.unprovenFields == 0)
        return;
    qCDebug(lcDriver, "Dmm: the replies may be out of step; fields of this cycle withdrawn.");
    rx.cycleFilled &= ~rx.unprovenFields;
    rx.unprovenFields = 0;
}

void MyDmm::noteDropped(Dropped kind, const char *what, const QString &line)
{
    const quint32 bit = 1u << (int(kind) + 8);
    if (rx.unreadableLogged & bit)
        return;
    rx.unreadableLogged |= bit;
    qCDebug(lcDriver).noquote() << what << line << "(further ones are not logged)";
}

void MyDmm::noteUnreadable(Unreadable kind, const QString &reply)
{
    const quint32 bit = 1u << int(kind);
    if (rx.unreadableLogged & bit)
        return;
    rx.unreadableLogged |= bit;
    qCDebug(lcDriver).noquote() << (kind == Unreadable::Number
                                        ? "Dmm got a reply that is not a number:"
                                        : "Dmm got a reply that is no status word:")
                                << reply << "(further ones are not logged)";
}

void MyDmm::markMissingFields(DmmData *record) const
{
    static const QString missing;
    DmmRecord *writable = DmmRecord::of(record);
    for (const NumberField &field : numberFields) {
        if (rx.cycleFilled & fieldBit(field.reply))
            continue;
        (writable->*field.setNumber)(std::numeric_limits<double>::quiet_NaN());
        (writable->*field.setText)(missing);
    }
}
