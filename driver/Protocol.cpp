#include "Protocol.h"

#include <QtCore/QtNumeric>

#include <climits>

namespace Protocol {

namespace {

QString templateOf(Command command)
{
    return QString::fromLatin1(info(command).line);
}

bool isMeasurement(const CommandInfo &row)
{
    return row.match == Match::Measurement;
}

// "MEASure" of "MEASure:VOLTage?".
QLatin1String familyOf(const CommandInfo &row)
{
    const QLatin1String text(row.line);
    return text.left(text.indexOf(QLatin1Char(':')));
}

// "VOLTage" of "MEASure:VOLTage?".
QLatin1String quantityOf(const CommandInfo &row)
{
    const QLatin1String text(row.line);
    const int from = text.indexOf(QLatin1Char(':')) + 1;
    return text.mid(from, text.indexOf(QLatin1Char('?')) - from);
}

const CommandInfo *measurementAnsweredBy(const QString &command)
{
    const CommandInfo *first = nullptr;
    for (const CommandInfo &row : commands) {
        if (!isMeasurement(row))
            continue;
        if (!first) {
            if (!command.startsWith(familyOf(row)) || !command.contains(QLatin1Char('?')))
                return nullptr;
            first = &row;
        }
        if (command.contains(quantityOf(row)))
            return &row;
    }
    return first;
}

} // namespace

QString line(TypedCommand<Argument::None> command)
{
    return templateOf(command.id);
}

QString line(TypedCommand<Argument::Bool> command, bool on)
{
    return templateOf(command.id).arg(on ? QStringLiteral("ON") : QStringLiteral("OFF"));
}

QString line(TypedCommand<Argument::Int> command, int value)
{
    return templateOf(command.id).arg(value, 0, 10);
}

QString line(TypedCommand<Argument::Double> command, double value)
{
    return templateOf(command.id).arg(number(value));
}

QString number(double value)
{
    // Without %L the argument is formatted in the C locale, whatever the process locale is.
    return QStringLiteral("%1").arg(value, 0, 'g', -1);
}

const CommandInfo *answeredBy(const QString &command)
{
    // The three kinds of match select disjoint texts, so their order does not matter.
    if (const CommandInfo *row = measurementAnsweredBy(command))
        return row;
    for (const CommandInfo &row : commands) {
        if (!row.needReply())
            continue;
        const QLatin1String text(row.line);
        if ((row.match == Match::Whole && command == text)
            || (row.match == Match::Prefix && command.startsWith(text)))
            return &row;
    }
    return nullptr;
}

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit, or -1.
int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Blanks around a reply are no part of it; a zero byte is, and makes it unreadable.
QByteArray withoutBlanks(const QByteArray &line)
{
    int from = 0;
    int to = line.size();
    while (from < to && (line.at(from) == ' ' || line.at(from) == '\t'))
        ++from;
    while (to > from && (line.at(to - 1) == ' ' || line.at(to - 1) == '\t'))
        --to;
    return line.mid(from, to - from);
}

// Advances over digits; how many there were.
int skipDigits(const QByteArray &text, int *at)
{
    const int from = *at;
    while (*at < text.size() && isDigit(text.at(*at)))
        ++*at;
    return *at - from;
}

bool isDecimal(const QByteArray &text)
{
    int at = 0;
    if (at < text.size() && (text.at(at) == '+' || text.at(at) == '-'))
        ++at;
    int mantissaDigits = skipDigits(text, &at);
    if (at < text.size() && text.at(at) == '.') {
        ++at;
        mantissaDigits += skipDigits(text, &at);
    }
    if (mantissaDigits == 0)
        return false;
    if (at < text.size() && (text.at(at) == 'e' || text.at(at) == 'E')) {
        ++at;
        if (at < text.size() && (text.at(at) == '+' || text.at(at) == '-'))
            ++at;
        if (skipDigits(text, &at) == 0)
            return false;
    }
    return at == text.size();
}

} // namespace

std::optional<double> readNumber(const QByteArray &line)
{
    const QByteArray text = withoutBlanks(line);
    if (!isDecimal(text))
        return std::nullopt;
    bool ok = false;
    // QByteArray's conversion uses the C locale whatever the process locale is. It fails on a
    // number beyond the range of a double, also one so small that it would read as 0.
    const double value = text.toDouble(&ok);
    if (!ok || !qIsFinite(value))
        return std::nullopt;
    return value;
}

std::optional<StatusWord> StatusWord::read(const QByteArray &line)
{
    const QByteArray text = withoutBlanks(line);
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        const int digit = hexValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + digit;
        if (value > INT_MAX)
            return std::nullopt;
    }
    return StatusWord(unsigned(value));
}

} // namespace Protocol
