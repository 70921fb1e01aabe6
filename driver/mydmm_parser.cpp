// Framing of received bytes into lines and interpretation of each reply.

#include "MyDmm.h"

#include <QtCore/QDebug>
#include <QtCore/QStringList>

#include <cstring>

namespace {

// A line longer than this is dropped, so a device that never ends its line cannot grow the
// receive buffer without bound.
constexpr int maxLineLength = 64 * 1024;

enum class Match { StartsWith, StartsWithQuery, Equals };
enum class Reply { Identity, Measured, SetVoltage, SetCurrent, OvpLevel, OcpLevel, Status };

// How a reply is read is decided by the current command, first match wins.
struct ReplyRule
{
    Match match;
    const char *command;
    Reply reply;
};

const ReplyRule replyRules[] = {
    {Match::StartsWith, "*IDN?", Reply::Identity},
    {Match::StartsWithQuery, "MEASure", Reply::Measured},
    {Match::Equals, "CURRent?", Reply::SetCurrent},
    {Match::Equals, "VOLTage?", Reply::SetVoltage},
    {Match::Equals, "OVP:VALUE?", Reply::OvpLevel},
    {Match::Equals, "OCP:VALUE?", Reply::OcpLevel},
    {Match::StartsWith, "SYSTem:STATus?", Reply::Status},
};

bool matches(const ReplyRule &rule, const QString &cmd)
{
    const QLatin1String text(rule.command);
    switch (rule.match) {
    case Match::StartsWith:
        return cmd.startsWith(text);
    case Match::StartsWithQuery:
        return cmd.startsWith(text) && cmd.contains(QLatin1Char('?'));
    case Match::Equals:
        return cmd == text;
    }
    return false;
}

// A numeric field of the cycle record: its number, its text and the text's format.
struct NumberField
{
    void (DmmData::*setNumber)(double);
    void (DmmData::*setText)(const QString &);
    const char *format;
};

const NumberField measVoltageField {&DmmData::setMeasVoltage, &DmmData::setMeasVoltageText,
                                    "%05.2f"};
const NumberField measCurrentField {&DmmData::setMeasCurrent, &DmmData::setMeasCurrentText,
                                    "%05.3f"};
const NumberField measPowerField {&DmmData::setMeasPower, &DmmData::setMeasPowerText, "%05.1f"};
const NumberField srcVoltageField {&DmmData::setSrcVoltage, &DmmData::setSrcVoltageText, "%05.2f"};
const NumberField srcCurrentField {&DmmData::setSrcCurrent, &DmmData::setSrcCurrentText, "%05.3f"};
const NumberField ovpField {&DmmData::setOvpValue, &DmmData::setOvpText, "%05.2f"};
// The over-current level is shown with two decimals, like the over-voltage level.
const NumberField ocpField {&DmmData::setOcpValue, &DmmData::setOcpText, "%05.2f"};

void storeNumber(DmmData *record, const NumberField &field, const QString &reply)
{
    // QString's conversions and asprintf use the C locale whatever the process locale is.
    const double value = reply.toDouble();
    (record->*field.setNumber)(value);
    (record->*field.setText)(QString::asprintf(field.format, value));
}

const NumberField &measuredField(const QString &cmd)
{
    if (cmd.contains(QLatin1String("VOLTage")))
        return measVoltageField;
    if (cmd.contains(QLatin1String("CURRent")))
        return measCurrentField;
    if (cmd.contains(QLatin1String("POWEr")))
        return measPowerField;
    return measVoltageField;
}

// The bit length of v: the position of its highest set bit, 0 for 0.
int bitLength(unsigned v)
{
    int length = 0;
    for (; v; v >>= 1)
        ++length;
    return length;
}

} // namespace

void MyDmm::slotSerialDevRead(const QByteArray &data)
{
    if (skippingLongLine) {
        const int end = data.indexOf('\n');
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
        const int end = rxBuffer.indexOf('\n', searchFrom);
        if (end < 0)
            break;
        if (end - start > maxLineLength) {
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
    if (rxBuffer.size() > maxLineLength) {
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
    if (reply.endsWith(QLatin1Char('\n')))
        reply.chop(1);
    qDebug() << reply;

    CmdDescription *current = currentCmd.loadAcquire();
    if (!current || !current->needReply)
        return;
    // Only the first line after a command was sent answers it; anything else would push every
    // later reply into the wrong field.
    if (current != awaitingReply) {
        qDebug("Dmm ignored a line: no reply expected.");
        return;
    }
    awaitingReply = nullptr;

    QString cmd = current->text;
    if (cmd.endsWith(QLatin1Char('\n')))
        cmd.chop(1);
    DmmData *record = dataList.first();

    const ReplyRule *rule = nullptr;
    for (const ReplyRule &candidate : replyRules) {
        if (matches(candidate, cmd)) {
            rule = &candidate;
            break;
        }
    }

    if (rule) {
        switch (rule->reply) {
        case Reply::Identity: {
            const QStringList parts = reply.split(QLatin1Char(','), Qt::KeepEmptyParts);
            idn = reply;
            if (parts.size() == 4) {
                version = parts.at(3);
                emit updateVersion(version);
            }
            break;
        }
        case Reply::Measured:
            storeNumber(record, measuredField(cmd), reply);
            break;
        case Reply::SetVoltage:
            storeNumber(record, srcVoltageField, reply);
            emit updateSource(0, 0, reply);
            break;
        case Reply::SetCurrent:
            storeNumber(record, srcCurrentField, reply);
            emit updateSource(0, 1, reply);
            break;
        case Reply::OvpLevel:
            storeNumber(record, ovpField, reply);
            break;
        case Reply::OcpLevel:
            storeNumber(record, ocpField, reply);
            break;
        case Reply::Status: {
            const unsigned word = unsigned(reply.toInt(nullptr, 16));
            cxMode = uchar(word & 0x1);
            emit updateCx(1, cxMode);
            ovpOn = word & 0x4;
            emit updateOvp(ovpOn);
            ocpOn = word & 0x8;
            emit updateOcp(ocpOn);
            outputOn = word & 0x2;
            emit updateOutput(outputOn);
            // Bits 4 to 8 name the store slot 1 to 5 by their highest set bit. With none set
            // (also every unreadable status reply) no slot is known: the index becomes 0 and
            // receivers, which expect 1 to 5, are not told.
            storeIndex = bitLength((word >> 4) & 0x1f);
            if (storeIndex > 0)
                emit updateStroeIndex(storeIndex);
            break;
        }
        }
    }
    replyEvent.set();
}
