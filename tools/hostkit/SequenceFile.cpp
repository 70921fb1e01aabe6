/*
 * Turns the bytes of a plan into steps, each a list of commands with the number of the line it
 * came from. The bytes are first decoded, split and cleaned into lines, then go to one of two
 * readers: one parses each line in the command language, the other reads a table whose header says
 * what its columns mean. Table cells go through the same command language, so both forms take
 * values by the same rules. Errors are gathered with their line numbers, and a plan with an error
 * comes back without steps, so that no part of it can be run.
 */
#include "SequenceFile.h"

#include <QtCore/QStringList>

#include <algorithm>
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
    // A quoted cell may hold spaces and line breaks. They are refused before the cell is joined to
    // the word, so that the text parsed is one word and one argument.
    const bool blank = std::any_of(cell.cbegin(), cell.cend(), [](QChar c) {
        return c.isSpace() || c.category() == QChar::Other_Control;
    });
    if (blank || cell.startsWith(QLatin1Char('#'))) {
        *error = QStringLiteral("%1 '%2' is not one value").arg(word, cell);
        return std::nullopt;
    }
    const CommandLanguage::Line line = language.parse(word + QLatin1Char(' ') + cell);
    if (!line.ok()) {
        *error = line.error;
        return std::nullopt;
    }
    // Parsing without an error is not enough: the callers take the result as a single value of the
    // kind they asked for.
    if (line.commands.size() != 1 || line.commands.constFirst().kind != kind) {
        *error = QStringLiteral("%1 '%2' is not one value").arg(word, cell);
        return std::nullopt;
    }
    return line.commands.constFirst();
}

// One row of the table as RFC 4180 reads it: cells split at commas, a cell in double quotes may
// hold commas, line breaks and doubled quotes for a quote. Spaces around a cell, quoted or not,
// are not part of it.
struct Record
{
    int line = 0; // where the row begins, from 1
    int length = 0; // its characters in the file, line breaks within included
    QStringList cells;
    QString error; // empty when the row reads as CSV
};

// Reads the row that begins at lines[*at] and moves *at past its last line.
Record readRecord(const QStringList &lines, int *at)
{
    // The caller makes sure that *at is a valid index. For the row "a""b", 5 the doubled quote
    // adds one quote to the cell and the next one closes it, which gives the cells a"b and 5.
    Record record;
    record.line = *at + 1;
    QString cell;
    bool inQuotes = false;
    bool quoted = false; // the cell had quotes, and they are closed
    const auto endCell = [&] {
        // Spaces inside quotes belong to the cell, so only an unquoted one is trimmed.
        record.cells.append(quoted ? cell : cell.trimmed());
        cell.clear();
        quoted = false;
    };
    for (;;) {
        const QString &text = lines.at(*at);
        record.length += text.size();
        for (int i = 0; i < text.size() && record.error.isEmpty(); ++i) {
            const QChar c = text.at(i);
            if (inQuotes) {
                if (c != QLatin1Char('"')) {
                    cell += c;
                } else if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                    cell += c;
                    ++i;
                } else {
                    inQuotes = false;
                    quoted = true;
                }
            } else if (c == QLatin1Char(',')) {
                // Reached only outside quotes, so a comma within them stays text.
                endCell();
            } else if (quoted) {
                if (c != QLatin1Char(' ') && c != QLatin1Char('\t'))
                    record.error = QStringLiteral("cell %1: text after its closing quote")
                                       .arg(record.cells.size() + 1);
            } else if (c == QLatin1Char('"')) {
                if (!cell.trimmed().isEmpty())
                    record.error = QStringLiteral("cell %1: a quote inside a cell without "
                                                  "quotes (write it doubled, in a quoted cell)")
                                       .arg(record.cells.size() + 1);
                inQuotes = true;
                cell.clear(); // spaces before the quote
            } else {
                cell += c;
            }
        }
        // Moved on before any return, also after an error, so the caller's loop always gets
        // further and goes on with the next line.
        ++*at;
        if (!record.error.isEmpty())
            return record;
        if (!inQuotes)
            break;
        // Still within quotes at the end of the file: no further line can close the cell.
        if (*at == lines.size()) {
            record.error
                = QStringLiteral("cell %1: its quote is not closed").arg(record.cells.size() + 1);
            return record;
        }
        // The split took the line break out; it is part of the quoted cell and counts in the row's
        // length.
        cell += QLatin1Char('\n');
        ++record.length;
    }
    endCell();
    return record;
}

// A header cell: the column's name and the unit it may carry, "Voltage (V)" or "Voltage [V]".
struct Heading
{
    QString name;
    QString unit; // empty when none is given
    bool ok = true;
};

Heading headingOf(const QString &cell)
{
    Heading heading;
    QString text = cell.trimmed();
    // "Voltage (V)" ends in ")" and has its "(" at 8: the unit is the one character from 9, "V",
    // and the name is what stands before the bracket, "voltage". Empty brackets, or a closing one
    // without its opening one, make the heading not ok.
    for (const auto &[open, close] : {std::pair {'(', ')'}, std::pair {'[', ']'}}) {
        if (!text.endsWith(QLatin1Char(close)))
            continue;
        const int from = text.lastIndexOf(QLatin1Char(open));
        if (from < 0) {
            heading.ok = false;
            return heading;
        }
        heading.unit = text.mid(from + 1, text.size() - from - 2).trimmed();
        text = text.left(from).trimmed();
        heading.ok = !heading.unit.isEmpty();
        break;
    }
    heading.name = text.toLower();
    return heading;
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
    // Any other ending, or none, means the command language.
    return path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive) ? Form::Csv : Form::Commands;
}

SequenceFile::Plan SequenceFile::read(const QByteArray &content, Form form,
                                      const CommandLanguage &language)
{
    if (content.size() > maxBytes)
        return {{}, {{0, QStringLiteral("the plan is larger than %1 bytes").arg(maxBytes)}}};
    // With its size: QString::fromUtf8(QByteArray) would end the plan at a NUL byte, unseen.
    QStringList lines
        = QString::fromUtf8(content.constData(), content.size()).split(QLatin1Char('\n'));
    // A final line break ends the last line; the split makes an empty line after it that the file
    // does not have.
    if (content.endsWith('\n'))
        lines.removeLast();
    Plan binary;
    for (int i = 0; i < lines.size(); ++i) {
        QString &line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.contains(QChar(0)))
            binary.errors.append({i + 1, QStringLiteral("a NUL character: a plan is text")});
    }
    // Returned before either reader sees the text, with one error for each line that holds a NUL.
    if (!binary.ok())
        return binary;
    // Spreadsheets and editors on other systems begin UTF-8 files with a byte order mark.
    if (!lines.isEmpty() && lines.first().startsWith(QChar(0xFEFF)))
        lines.first().remove(0, 1);
    return form == Form::Csv ? readCsv(lines, language) : readCommands(lines, language);
}

SequenceFile::Plan SequenceFile::readCommands(const QStringList &lines,
                                              const CommandLanguage &language)
{
    Plan plan;
    // Goes on after an error, so that one run reports every bad line. Lines without commands make
    // no step but still count in the numbering.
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
    // Comments and blank lines may stand above the header.
    while (at < lines.size() && holdsNothing(lines.at(at)))
        ++at;
    if (at == lines.size()) {
        plan.errors.append({0,
                            QStringLiteral("no header row (time or duration, then voltage, "
                                           "current, output)")});
        return plan;
    }

    const Record header = readRecord(lines, &at);
    const int headerLine = header.line;
    // An error in the header ends the reading at once: without known columns no row could be
    // judged. Errors in rows are gathered instead.
    if (!header.error.isEmpty()) {
        plan.errors.append({headerLine, header.error});
        return plan;
    }
    QVector<Column> columns;
    bool milliseconds = false; // the time or duration column counts in ms
    for (const QString &cell : header.cells) {
        const Heading heading = headingOf(cell);
        const QString &name = heading.name;
        const Column column = !heading.ok       ? Unknown
            : name == QLatin1String("time")     ? Time
            : name == QLatin1String("duration") ? Duration
            : name == QLatin1String("voltage")  ? Voltage
            : name == QLatin1String("current")  ? Current
            : name == QLatin1String("output")   ? Output
                                                : Unknown;
        if (column == Unknown) {
            // The header row has no length check of its own, so what is quoted from it is cut.
            plan.errors.append(
                {headerLine,
                 QStringLiteral("unknown column '%1' (time or duration, voltage, current, "
                                "output)")
                     .arg(cell.left(CommandLanguage::maxLineLength))});
            return plan;
        }
        // A unit other than the one the language takes would scale every value unseen.
        const QString unit = heading.unit.toLower();
        const bool time = column == Time || column == Duration;
        // Compared in lower case, so "v" and "V" are the same, while "Voltage (mV)" is refused.
        // The output column takes no unit at all.
        const bool unitOk = unit.isEmpty() || (time && unit == QLatin1String("s"))
            || (time && unit == QLatin1String("ms"))
            || (column == Voltage && unit == QLatin1String("v"))
            || (column == Current && unit == QLatin1String("a"));
        if (!unitOk) {
            const QString takes = time ? QStringLiteral("s or ms")
                : column == Voltage    ? QStringLiteral("V")
                : column == Current    ? QStringLiteral("A")
                                       : QStringLiteral("no unit");
            plan.errors.append(
                {headerLine,
                 QStringLiteral("column '%1': unit '%2' (%3 takes %4)")
                     .arg(cell.left(CommandLanguage::maxLineLength),
                          heading.unit.left(CommandLanguage::maxLineLength), name, takes)});
            return plan;
        }
        // With two columns of one kind the later cell would silently replace the earlier one.
        if (columns.contains(column)) {
            plan.errors.append({headerLine, QStringLiteral("column '%1' twice").arg(name)});
            return plan;
        }
        if (time)
            milliseconds = unit == QLatin1String("ms");
        columns.append(column);
    }
    // Equal means both or neither: exactly one of the two has to be there. The rows below rely on
    // it, and so does the single milliseconds flag.
    if (columns.contains(Time) == columns.contains(Duration)) {
        plan.errors.append({headerLine,
                            QStringLiteral("the header needs one column time or "
                                           "duration")});
        return plan;
    }
    // One column is the time or duration and none is there twice, so a second one must be a
    // setting.
    if (columns.size() < 2) {
        plan.errors.append(
            {headerLine, QStringLiteral("the header needs voltage, current or output too")});
        return plan;
    }
    const bool timed = columns.contains(Time);

    // Starts at 0, so a first row at time 2 waits 2 s and one at time 0 does not wait.
    double previous = 0; // the time of the step before, with a time column
    while (at < lines.size()) {
        // Asked only where a row begins: a line starting with "#" inside a quoted cell is part of
        // that cell.
        if (holdsNothing(lines.at(at))) {
            ++at;
            continue;
        }
        const Record record = readRecord(lines, &at);
        const int lineNumber = record.line;
        if (record.length > CommandLanguage::maxLineLength) {
            plan.errors.append({lineNumber,
                                QStringLiteral("the line is longer than %1 characters")
                                    .arg(CommandLanguage::maxLineLength)});
            continue;
        }
        if (!record.error.isEmpty()) {
            plan.errors.append({lineNumber, record.error});
            continue;
        }
        const QStringList &cells = record.cells;
        // A trailing comma makes one more, empty cell: "1,5," has three.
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
            QString cell = cells.at(c);
            const Column column = columns.at(c);
            // An empty setting means no change in this row and gives no command; an empty time or
            // duration is an error, as the row would have no place in the plan.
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
                // A bare number counts in the header's unit; "2s" says its own.
                if (milliseconds && !cell.at(cell.size() - 1).isLetter())
                    cell += QLatin1String("ms");
                // Times and durations are read as the argument of a wait: below a header "Time
                // (ms)" the cell 1500 becomes "wait 1500ms".
                when = cellCommand(language, QStringLiteral("wait"), Command::Kind::Wait, cell,
                                   &error);
                // The message names the command that was parsed; the reader of the table knows the
                // column, so "wait 'x y' is not one value" becomes "time 'x y' is not one value".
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
            // Cannot occur: such a column ended the reading at the header. The case completes the
            // switch.
            case Unknown:
                break;
            }
        }
        // The error is tested first, as the time has no value when its cell was missing or
        // refused. Equal times are allowed.
        if (error.isEmpty() && timed && when->value < previous)
            error = QStringLiteral("time %1 s is before the step before it, at %2 s")
                        .arg(when->value)
                        .arg(previous);
        if (!error.isEmpty()) {
            // A refused row leaves the previous time as it was, so the next row is compared with
            // the last one that was accepted.
            plan.errors.append({lineNumber, error});
            continue;
        }

        // The order matters: output goes off before the new values are set and on after them, so
        // the load does not get a new value just before switching off or an old one just after
        // switching on. With a time column, a row at 5 after one at 2 with voltage 12 and output
        // on gives: wait 3, voltage 12, output on.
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
        // A time says when a row begins, so its wait came first; a duration says how long the row
        // lasts, so its wait follows the settings.
        if (timed)
            previous = when->value;
        else
            commands.append(*when);
        // A row with a later time and no settings holds the plan until then; one at the same
        // time without settings does nothing at all.
        if (!commands.isEmpty())
            plan.steps.append({lineNumber, commands});
    }
    // Reported only when nothing else is wrong. A table with rows can end here too, such as one
    // row at time 0 with its settings left empty.
    if (plan.ok() && plan.steps.isEmpty())
        plan.errors.append({headerLine, QStringLiteral("the table has no steps")});
    // Good rows were collected beside the bad ones; they are dropped so that the plan is taken
    // whole or not at all.
    if (!plan.ok())
        plan.steps.clear();
    return plan;
}

} // namespace HostKit
