#include "SequenceFile.h"

#include <QtCore/QStringList>

#include <optional>

namespace HostKit {

namespace {

bool holdsNothing(const QString &line)
{
    const QString text = line.trimmed();
    return text.isEmpty() || text.startsWith(QLatin1Char('#'));
}

// A cell read as the command language reads "word cell": one command of that kind, or why not.
std::optional<Command> cellCommand(const CommandLanguage &language, const QString &word,
                                   Command::Kind kind, const QString &cell, QString *error)
{
    if (cell.contains(QLatin1Char(' ')) || cell.contains(QLatin1Char('\t'))
        || cell.startsWith(QLatin1Char('#'))) {
        *error = QStringLiteral("%1 '%2' is not one value").arg(word, cell);
        return std::nullopt;
    }
    const CommandLanguage::Line line = language.parse(word + QLatin1Char(' ') + cell);
    if (!line.ok()) {
        *error = line.error;
        return std::nullopt;
    }
    if (line.commands.size() != 1 || line.commands.constFirst().kind != kind) {
        *error = QStringLiteral("%1 '%2' is not one value").arg(word, cell);
        return std::nullopt;
    }
    return line.commands.constFirst();
}

Command waitFor(double seconds)
{
    Command wait;
    wait.kind = Command::Kind::Wait;
    wait.value = seconds;
    return wait;
}

} // namespace

SequenceFile::Form SequenceFile::formOf(const QString &path)
{
    return path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive) ? Form::Csv : Form::Commands;
}

SequenceFile::Plan SequenceFile::read(const QByteArray &content, Form form,
                                      const CommandLanguage &language)
{
    if (content.size() > maxBytes)
        return {{}, {{0, QStringLiteral("the plan is larger than %1 bytes").arg(maxBytes)}}};
    QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
    if (content.endsWith('\n'))
        lines.removeLast();
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return form == Form::Csv ? readCsv(lines, language) : readCommands(lines, language);
}

SequenceFile::Plan SequenceFile::readCommands(const QStringList &lines,
                                              const CommandLanguage &language)
{
    Plan plan;
    for (int i = 0; i < lines.size(); ++i) {
        const CommandLanguage::Line line = language.parse(lines.at(i));
        if (!line.ok())
            plan.errors.append({i + 1, line.error});
        else if (!line.commands.isEmpty())
            plan.steps.append({i + 1, line.commands});
    }
    if (!plan.ok())
        plan.steps.clear();
    return plan;
}

SequenceFile::Plan SequenceFile::readCsv(const QStringList &lines, const CommandLanguage &language)
{
    enum Column { Time, Duration, Voltage, Current, Output, Unknown };
    Plan plan;
    int at = 0;
    while (at < lines.size() && holdsNothing(lines.at(at)))
        ++at;
    if (at == lines.size()) {
        plan.errors.append({0,
                            QStringLiteral("no header row (time or duration, then voltage, "
                                           "current, output)")});
        return plan;
    }

    const int headerLine = at + 1;
    QVector<Column> columns;
    for (const QString &cell : lines.at(at).split(QLatin1Char(','))) {
        const QString name = cell.trimmed().toLower();
        const Column column = name == QLatin1String("time") ? Time
            : name == QLatin1String("duration")             ? Duration
            : name == QLatin1String("voltage")              ? Voltage
            : name == QLatin1String("current")              ? Current
            : name == QLatin1String("output")               ? Output
                                                            : Unknown;
        if (column == Unknown) {
            plan.errors.append(
                {headerLine,
                 QStringLiteral("unknown column '%1' (time or duration, voltage, current, "
                                "output)")
                     .arg(cell.trimmed().left(CommandLanguage::maxLineLength))});
            return plan;
        }
        if (columns.contains(column)) {
            plan.errors.append({headerLine, QStringLiteral("column '%1' twice").arg(name)});
            return plan;
        }
        columns.append(column);
    }
    if (columns.contains(Time) == columns.contains(Duration)) {
        plan.errors.append({headerLine,
                            QStringLiteral("the header needs one column time or "
                                           "duration")});
        return plan;
    }
    if (columns.size() < 2) {
        plan.errors.append(
            {headerLine, QStringLiteral("the header needs voltage, current or output too")});
        return plan;
    }
    const bool timed = columns.contains(Time);

    double previous = 0; // the time of the step before, with a time column
    for (int i = at + 1; i < lines.size(); ++i) {
        const QString &text = lines.at(i);
        if (holdsNothing(text))
            continue;
        const int lineNumber = i + 1;
        if (text.size() > CommandLanguage::maxLineLength) {
            plan.errors.append({lineNumber,
                                QStringLiteral("the line is longer than %1 characters")
                                    .arg(CommandLanguage::maxLineLength)});
            continue;
        }
        const QStringList cells = text.split(QLatin1Char(','));
        if (cells.size() != columns.size()) {
            plan.errors.append({lineNumber,
                                QStringLiteral("%1 cells, the header has %2")
                                    .arg(cells.size())
                                    .arg(columns.size())});
            continue;
        }
        std::optional<Command> when;
        std::optional<Command> voltage;
        std::optional<Command> current;
        std::optional<Command> output;
        QString error;
        for (int c = 0; c < columns.size() && error.isEmpty(); ++c) {
            const QString cell = cells.at(c).trimmed();
            const Column column = columns.at(c);
            if (cell.isEmpty()) {
                if (column == Time || column == Duration)
                    error = QStringLiteral("the %1 is missing")
                                .arg(column == Time ? QStringLiteral("time")
                                                    : QStringLiteral("duration"));
                continue;
            }
            switch (column) {
            case Time:
            case Duration:
                when = cellCommand(language, QStringLiteral("wait"), Command::Kind::Wait, cell,
                                   &error);
                if (!error.isEmpty())
                    error.replace(QLatin1String("wait "),
                                  column == Time ? QStringLiteral("time ")
                                                 : QStringLiteral("duration "));
                break;
            case Voltage:
                voltage = cellCommand(language, QStringLiteral("voltage"), Command::Kind::Voltage,
                                      cell, &error);
                break;
            case Current:
                current = cellCommand(language, QStringLiteral("current"), Command::Kind::Current,
                                      cell, &error);
                break;
            case Output:
                output = cellCommand(language, QStringLiteral("output"), Command::Kind::Output,
                                     cell, &error);
                break;
            case Unknown:
                break;
            }
        }
        if (error.isEmpty() && timed && when->value < previous)
            error = QStringLiteral("time %1 s is before the step before it, at %2 s")
                        .arg(when->value)
                        .arg(previous);
        if (!error.isEmpty()) {
            plan.errors.append({lineNumber, error});
            continue;
        }

        QVector<Command> commands;
        if (timed && when->value > previous)
            commands.append(waitFor(when->value - previous));
        if (output && !output->on)
            commands.append(*output);
        if (voltage)
            commands.append(*voltage);
        if (current)
            commands.append(*current);
        if (output && output->on)
            commands.append(*output);
        if (timed)
            previous = when->value;
        else
            commands.append(*when);
        // A row with a later time and no settings holds the plan until then; one at the same
        // time without settings does nothing at all.
        if (!commands.isEmpty())
            plan.steps.append({lineNumber, commands});
    }
    if (plan.ok() && plan.steps.isEmpty())
        plan.errors.append({headerLine, QStringLiteral("the table has no steps")});
    if (!plan.ok())
        plan.steps.clear();
    return plan;
}

} // namespace HostKit
