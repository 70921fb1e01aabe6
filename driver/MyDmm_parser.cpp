// Framing of received bytes into lines and interpretation of each reply.

#include "MyDmm.h"

#include "Protocol.h"

#include <QtCore/QDebug>
#include <QtCore/QStringList>

#include <cstring>

using Protocol::Reply;

namespace {

// A numeric field of the cycle record: its number, its text and the text's format, and the
// type that updateSource announces it with (set values only, -1 for none).
struct NumberField
{
    Reply reply;
    void (DmmData::*setNumber)(double);
    void (DmmData::*setText)(const QString &);
    const char *format;
    int sourceType;
};

// Indexed by the number replies of the protocol, in their order.
const NumberField numberFields[] = {
    {Reply::SetVoltage, &DmmData::setSrcVoltage, &DmmData::setSrcVoltageText, "%05.2f", 0},
    {Reply::SetCurrent, &DmmData::setSrcCurrent, &DmmData::setSrcCurrentText, "%05.3f", 1},
    {Reply::MeasuredVoltage, &DmmData::setMeasVoltage, &DmmData::setMeasVoltageText, "%05.2f", -1},
    {Reply::MeasuredCurrent, &DmmData::setMeasCurrent, &DmmData::setMeasCurrentText, "%05.3f", -1},
    {Reply::MeasuredPower, &DmmData::setMeasPower, &DmmData::setMeasPowerText, "%05.1f", -1},
    {Reply::OvpLevel, &DmmData::setOvpValue, &DmmData::setOvpText, "%05.2f", -1},
    // The over-current level is shown with two decimals, like the over-voltage level.
    {Reply::OcpLevel, &DmmData::setOcpValue, &DmmData::setOcpText, "%05.2f", -1},
};
static_assert(sizeof(numberFields) / sizeof(numberFields[0]) == Protocol::numberCount,
              "one field per number reply");

const NumberField &numberField(Reply reply)
{
    const NumberField &field = numberFields[int(reply) - int(Protocol::firstNumber)];
    Q_ASSERT(field.reply == reply);
    return field;
}

void storeNumber(DmmData *record, const NumberField &field, const QString &reply)
{
    // QString's conversions and asprintf use the C locale whatever the process locale is.
    const double value = reply.toDouble();
    (record->*field.setNumber)(value);
    (record->*field.setText)(QString::asprintf(field.format, value));
}

} // namespace

void MyDmm::slotSerialDevRead(const QByteArray &data)
{
    if (skippingLongLine) {
        const int end = data.indexOf(Protocol::lineEnd);
        if (end < 0)
            return;
        skippingLongLine = false;
        rxBuffer.append(data.constData() + end + 1, data.size() - end - 1);
    } else {
        rxBuffer.append(data);
    }
    // A receiver that makes the device deliver more bytes from within processLine lands here;
    // the loop below cuts those bytes in turn, so lines keep their order.
    if (framing)
        return;
    framing = true;

    // Cut lines by moving an offset and compact once at the end: linear in the bytes received.
    int start = 0;
    int searchFrom = rxScanned;
    for (;;) {
        const int end = rxBuffer.indexOf(Protocol::lineEnd, searchFrom);
        if (end < 0)
            break;
        if (end - start > Protocol::maxLineLength) {
            // Dropped whether or not its line feed came in the same chunk as the rest of it.
            qDebug("Dmm dropped a received line of %d bytes.", end - start);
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
        qDebug("Dmm dropped %d received bytes without a line feed.", rxBuffer.size());
        rxBuffer.clear();
        skippingLongLine = true;
    }
    rxScanned = rxBuffer.size();
    framing = false;
}

void MyDmm::processLine(const QByteArray &line)
{
    if (!line.isEmpty())
        parseReply(line);
}

void MyDmm::parseReply(const QByteArray &line)
{
    // The text ends at the first zero byte.
    QString reply
        = QString::fromUtf8(line.constData(), int(qstrnlen(line.constData(), uint(line.size()))));
    if (reply.isEmpty())
        return;
    if (reply.endsWith(QLatin1Char(Protocol::lineEnd)))
        reply.chop(1);
    qDebug() << reply;

    CmdDescription *current = currentCmd.loadAcquire();
    if (!current || !current->needReply)
        return;
    // Only the first line after a command was sent answers it; anything else would push every
    // later reply into the wrong field.
    if (!exchange.takeAwaitedReply(current)) {
        qDebug("Dmm ignored a line: no reply expected.");
        return;
    }

    QString cmd = current->text;
    if (cmd.endsWith(QLatin1Char(Protocol::lineEnd)))
        cmd.chop(1);
    const Protocol::CommandInfo *row = Protocol::answeredBy(cmd);
    switch (row ? row->reply : Reply::None) {
    case Reply::None:
        break;
    case Reply::Identity: {
        const QStringList parts = reply.split(QLatin1Char(','), Qt::KeepEmptyParts);
        idn = reply;
        if (parts.size() == Protocol::identityFieldCount) {
            version = parts.at(Protocol::identityVersionField);
            emit updateVersion(version);
        }
        break;
    }
    case Reply::StatusWord: {
        const Protocol::StatusWord word = Protocol::StatusWord::fromReply(reply);
        // Each member is stored right before its signal, in this order.
        cxMode = word.mode();
        emit updateCx(1, cxMode);
        ovpOn = word.ovp();
        emit updateOvp(ovpOn);
        ocpOn = word.ocp();
        emit updateOcp(ocpOn);
        outputOn = word.output();
        emit updateOutput(outputOn);
        // With no slot named (also every unreadable status reply) the index becomes 0 and
        // receivers, which expect 1 to 5, are not told.
        storeIndex = word.storeSlot();
        if (storeIndex > 0)
            emit updateStroeIndex(storeIndex);
        break;
    }
    default: {
        const NumberField &field = numberField(row->reply);
        storeNumber(dataList.first(), field, reply);
        if (field.sourceType >= 0)
            emit updateSource(0, uchar(field.sourceType), reply);
        break;
    }
    }
    exchange.replyHandled();
}
