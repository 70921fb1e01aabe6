/*
 * Checks option values, stores those that fit and keeps the first failure as a message. Each
 * public read fetches the option's text, hands it to a static conversion and then either writes
 * the target or calls fail(). The error text doubles as the state: while it is empty ok() is true,
 * and once it is set further reads return before touching their targets. The parser must have
 * processed the command line before the first read.
 */
#include "OptionReader.h"

#include <QtCore/QCommandLineParser>

#include <cmath>

namespace HostKit {

namespace {

QString range(const QString &what, int min, int max)
{
    // The largest int stands for no upper bound, so the message leaves it out: "a slot number of 0
    // or more" against "a slot number from 1 to 4".
    if (max == std::numeric_limits<int>::max())
        return QStringLiteral("%1 of %2 or more").arg(what).arg(min);
    return QStringLiteral("%1 from %2 to %3").arg(what).arg(min).arg(max);
}

} // namespace

// Only a reference is kept, so the parser has to outlive the reader.
OptionReader::OptionReader(const QCommandLineParser &parser) : m_parser(parser) { }

std::optional<QString> OptionReader::value(const QCommandLineOption &option) const
{
    if (!ok() || !m_parser.isSet(option))
        return std::nullopt;
    return m_parser.value(option);
}

void OptionReader::fail(const QCommandLineOption &option, const QString &what, const QString &value)
{
    // The last declared name is quoted, "port" for an option declared as {"p", "port"}. The
    // three-argument arg() fills all places in one pass, so a "%1" in the user's value stays as
    // typed.
    m_error
        = QStringLiteral("--%1 needs %2, not '%3'").arg(option.names().constLast(), what, value);
}

void OptionReader::number(const QCommandLineOption &option, double min, double max, double *target)
{
    // The optional stays empty for an unset option and for a bad value alike, so the target then
    // keeps what it held.
    std::optional<double> read;
    number(option, min, max, &read);
    if (read)
        *target = *read;
}

void OptionReader::number(const QCommandLineOption &option, double min, double max,
                          std::optional<double> *target)
{
    const std::optional<QString> text = value(option);
    if (!text)
        return;
    if (const std::optional<double> number = toNumber(*text, min, max))
        *target = number;
    else
        fail(option, QStringLiteral("a number from %1 to %2").arg(min).arg(max), *text);
}

void OptionReader::whole(const QCommandLineOption &option, int min, int max, int *target,
                         const QString &what)
{
    std::optional<int> read;
    whole(option, min, max, &read, what);
    if (read)
        *target = *read;
}

void OptionReader::whole(const QCommandLineOption &option, int min, int max,
                         std::optional<int> *target, const QString &what)
{
    const std::optional<QString> text = value(option);
    if (!text)
        return;
    if (const std::optional<int> number = toWhole(*text, min, max))
        *target = number;
    else
        fail(option, range(what, min, max), *text);
}

void OptionReader::onOff(const QCommandLineOption &option, std::optional<bool> *target)
{
    const std::optional<QString> text = value(option);
    if (!text)
        return;
    if (const std::optional<bool> on = toOnOff(*text))
        *target = on;
    else
        fail(option, QStringLiteral("on or off"), *text);
}

void OptionReader::list(const QCommandLineOption &option, const QStringList &allowed,
                        QStringList *target)
{
    if (!ok() || !m_parser.isSet(option))
        return;
    // QCommandLineParser::value() would give the last occurrence only; here every occurrence
    // counts.
    const QStringList values = m_parser.values(option);
    if (const std::optional<QStringList> items = toList(values, allowed)) {
        *target = *items;
        return;
    }
    fail(option,
         allowed.isEmpty() ? QStringLiteral("a list of names separated by commas")
                           : QStringLiteral("a list of %1").arg(allowed.join(QStringLiteral(", "))),
         values.join(QLatin1Char(',')));
}

std::optional<double> OptionReader::toNumber(const QString &text, double min, double max)
{
    bool ok = false;
    // QString's conversions use the C locale, whatever the user's locale says.
    const double number = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(number) || number < min || number > max)
        return std::nullopt;
    return number;
}

std::optional<int> OptionReader::toWhole(const QString &text, int min, int max)
{
    bool ok = false;
    // Read wider than int, so that a value beyond int is out of range rather than unread.
    const qlonglong number = text.trimmed().toLongLong(&ok, 10);
    if (!ok || number < min || number > max)
        return std::nullopt;
    // The cast loses nothing, as the number lies between two ints.
    return int(number);
}

std::optional<bool> OptionReader::toOnOff(const QString &text)
{
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("on") || word == QLatin1String("1"))
        return true;
    if (word == QLatin1String("off") || word == QLatin1String("0"))
        return false;
    return std::nullopt;
}

std::optional<QStringList> OptionReader::toList(const QStringList &values,
                                                const QStringList &allowed)
{
    QStringList items;
    for (const QString &value : values) {
        for (const QString &part : value.split(QLatin1Char(','))) {
            const QString item = part.trimmed();
            // One bad item fails the whole list, and an empty one is bad, so "a,,b" and "a," are
            // refused. The values "a, b" and "b,c" together give a, b, c.
            if (item.isEmpty() || (!allowed.isEmpty() && !allowed.contains(item)))
                return std::nullopt;
            if (!items.contains(item))
                items << item;
        }
    }
    return items;
}

} // namespace HostKit
