// Fuzz target for the plan reader of psuctl --sequence: files in the command language or CSV
// tables of steps, written by anyone, read whole.
//
// Input layout: [0] chooses the form (bit 5: the CSV of steps) and the safety limits (bit 0: a
// voltage limit, bit 1: a current limit, bits 2-4: which of eight values they take); the rest
// is the file. Checked, besides the sanitizers:
//   - a plan is refused with errors and no steps, or accepted with steps and no errors; every
//     error names a line of the file (0 for the file as a whole) and gives a reason;
//   - steps come in the order of their lines, each a line of the file with at least one
//     command;
//   - every setting is a finite number from 0 to the range's top and within its limit, as
//     parsed and as the driver writes it; waits are finite, not negative and fit a timer;
//   - a CSV step holds at most a wait, a voltage, a current and an output, nothing else;
//   - each command's own text reads back as one command with the same wire text;
//   - a CSV without quotes reads as the same plan with every cell quoted.

#include "CommandChecks.h"

#include <SequenceFile.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using HostKit::Command;
using HostKit::CommandLanguage;
using HostKit::SafetyLimits;
using HostKit::SequenceFile;

namespace {

[[noreturn]] void fail(const char *what, int line)
{
    std::fprintf(stderr, "fuzz_sequence: %s (line %d)\n", what, line);
    std::abort();
}

void checkCommand(const CommandLanguage &language, const SafetyLimits &limits,
                  const Command &command, bool csv, int line)
{
    if (const char *fault = commandFault(language, limits, command))
        fail(fault, line);
    if (csv && command.kind != Command::Kind::Wait && command.kind != Command::Kind::Voltage
        && command.kind != Command::Kind::Current && command.kind != Command::Kind::Output)
        fail("a CSV step holds a command no column makes", line);
}

// The plan as text, to compare two readings of it.
QString describe(const SequenceFile::Plan &plan)
{
    QString text;
    for (const SequenceFile::Error &error : plan.errors)
        text += QStringLiteral("%1: %2\n").arg(error.line).arg(error.reason);
    for (const SequenceFile::Step &step : plan.steps) {
        text += QString::number(step.line);
        for (const Command &command : step.commands)
            text += QLatin1Char(' ') + command.text();
        text += QLatin1Char('\n');
    }
    return text;
}

// The table with each cell of each row in quotes; empty when quoting would change its reading
// otherwise than by the quotes (quotes already there, a byte order mark, a row made too long).
QByteArray quoteEveryCell(const QByteArray &content)
{
    if (content.contains('"') || content.startsWith("\xEF\xBB\xBF"))
        return QByteArray();
    QStringList lines
        = QString::fromUtf8(content.constData(), content.size()).split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        QStringList cells = line.split(QLatin1Char(','));
        for (QString &cell : cells)
            cell = QLatin1Char('"') + cell.trimmed() + QLatin1Char('"');
        line = cells.join(QLatin1Char(','));
        if (line.size() > CommandLanguage::maxLineLength)
            return QByteArray();
    }
    return lines.join(QLatin1Char('\n')).toUtf8();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const SafetyLimits limits = limitsOf(data, size);
    const uint8_t choice = size > 0 ? data[0] : 0;
    const bool csv = (choice & 0x20) != 0;
    const CommandLanguage language(limits, profileOf(data, size));
    const QByteArray content = textOf(data, size);
    const SequenceFile::Plan plan = SequenceFile::read(
        content, csv ? SequenceFile::Form::Csv : SequenceFile::Form::Commands, language);

    const int lines = content.count('\n') + 1;
    if (plan.ok() == !plan.errors.isEmpty())
        fail("ok() disagrees with the errors", 0);
    if (!plan.ok() && !plan.steps.isEmpty())
        fail("a refused plan has steps", 0);
    for (const SequenceFile::Error &error : plan.errors) {
        if (error.line < 0 || error.line > lines || error.reason.isEmpty())
            fail("an error without a line of the file or a reason", error.line);
    }
    int previous = 0;
    for (const SequenceFile::Step &step : plan.steps) {
        if (step.line <= previous || step.line > lines)
            fail("steps out of the order of their lines", step.line);
        previous = step.line;
        if (step.commands.isEmpty())
            fail("a step without commands", step.line);
        if (csv && step.commands.size() > 4)
            fail("a CSV step with more than a wait and three settings", step.line);
        for (const Command &command : step.commands)
            checkCommand(language, limits, command, csv, step.line);
    }
    if (csv) {
        const QByteArray quoted = quoteEveryCell(content);
        if (!quoted.isEmpty()
            && describe(SequenceFile::read(quoted, SequenceFile::Form::Csv, language))
                != describe(plan))
            fail("quoting the cells changed the plan", 0);
    }
    return 0;
}
