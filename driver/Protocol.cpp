#include "Protocol.h"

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
    // Without %L the argument is formatted in the C locale, whatever the process locale is.
    return templateOf(command.id).arg(value, 0, 'g', -1);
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

StatusWord StatusWord::fromReply(const QString &reply)
{
    // The success flag is not needed: a failed conversion gives 0.
    return StatusWord(unsigned(reply.toInt(nullptr, 16)));
}

} // namespace Protocol
