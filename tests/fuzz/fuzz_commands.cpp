// Fuzz target for the command language that psuctl reads from --commands and --sequence: lines
// from pipes, files and FIFOs that anyone may write.
//
// Input layout: [0] chooses the safety limits (bit 0: a voltage limit, bit 1: a current limit,
// bits 2-4: which of eight values they take), the rest is text, cut into lines at line feeds.
// Checked for every line, besides the sanitizers:
//   - a line is refused with a reason and no commands, or accepted without a reason; one longer
//     than the language takes is always refused;
//   - every setting is a finite number from 0 to the range's top, within its limit both as
//     parsed and as the driver writes it (six significant digits); a recall is never accepted
//     under a limit; waits are finite and fit a timer; slots fit a byte; a ramp makes no more
//     settings than its bound;
//   - exactly the commands for the supply have a wire text, and each command's own text reads
//     back as one command with the same wire text.

#include "CommandChecks.h"

#include <CommandLanguage.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QList>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using HostKit::Command;
using HostKit::CommandLanguage;
using HostKit::SafetyLimits;

namespace {

[[noreturn]] void fail(const char *what, const QString &line)
{
    std::fprintf(stderr, "fuzz_commands: %s: %s\n", what, line.toUtf8().constData());
    std::abort();
}

void check(const CommandLanguage &language, const SafetyLimits &limits, const QString &text)
{
    const CommandLanguage::Line line = language.parse(text);
    if (line.ok() == !line.error.isEmpty())
        fail("ok() disagrees with the error", text);
    if (line.ok() != (line.refusal == HostKit::Refusal::None))
        fail("ok() disagrees with the kind of refusal", text);
    if (!line.ok()) {
        if (!line.commands.isEmpty())
            fail("a refused line has commands", text);
        return;
    }
    if (text.size() > CommandLanguage::maxLineLength)
        fail("an over-long line was accepted", text);
    if (line.commands.size() > 2 * CommandLanguage::maxRampSteps)
        fail("more commands than a ramp may make", text);
    for (const Command &command : line.commands) {
        if (const char *fault = commandFault(language, limits, command))
            fail(fault, text);
    }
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
    const CommandLanguage language(limits, profileOf(data, size));
    const QByteArray bytes = textOf(data, size);
    for (const QByteArray &line : bytes.split('\n'))
        check(language, limits, QString::fromUtf8(line));
    return 0;
}
