/*
 * Prepares a run up to the point where its commands are queued: it names the port, loads the
 * driver into the session and reads the plan. loadSequence() fills a Plan before the supply's
 * range is known; once it is, queueHeld() has recheck() parse everything held once more, then
 * submits the settings and hands the plan to the runner. Functions that can refuse print why
 * through RunReport::error() and give an exit code, which the bool ones set only when they answer
 * false.
 */
#include "RunSetup.h"

#include "RunReport.h"

#include <ExitCode.h>
#include <PluginHost.h>
#include <PsuLine.h>
#include <SequenceFile.h>
#include <Settings.h>
#include <UsbPortByName.h>

#include <QtCore/QFile>

using namespace HostKit;

namespace RunSetup {

QString portLabel(const Options &options)
{
    if (options.usbPort && !options.usbName.isEmpty())
        return PluginHost::portLabel(PortKind::Usb, QString()) + QLatin1Char(' ') + options.usbName;
    return PluginHost::portLabel(options.usbPort ? PortKind::Usb : PortKind::Named,
                                 options.portName);
}

QString notListed(const Options &options)
{
    if (!options.usbPort)
        return QStringLiteral("no serial port named %1 (listed: %2)")
            .arg(options.portName, PluginHost::listedPortNames());
    // From here on a USB port was asked for. Three cases remain: any port with the ids, a named
    // port that is listed but not with these ids, and a name that is not listed at all.
    if (options.usbName.isEmpty())
        return QStringLiteral("no USB virtual COM port with ids %1 is listed")
            .arg(PluginHost::usbId());
    const QStringList withIds
        = UsbPortByName::portNamesWithIds(PsuLine::usbVendorId, PsuLine::usbProductId);
    const QString candidates
        = withIds.isEmpty() ? QStringLiteral("none") : withIds.join(QStringLiteral(", "));
    // Splitting gives whole names to compare: a search in the text would find ttyACM1 inside
    // ttyACM10. The separator has to be the one that listedPortNames() puts between names.
    const QStringList listed
        = PluginHost::listedPortNames().split(QStringLiteral(", "), Qt::SkipEmptyParts);
    if (listed.contains(options.usbName))
        return QStringLiteral("port %1 does not have the USB ids %2 (listed with them: %3)")
            .arg(options.usbName, PluginHost::usbId(), candidates);
    return QStringLiteral("no USB virtual COM port named %1 is listed (listed with ids %2: %3)")
        .arg(options.usbName, PluginHost::usbId(), candidates);
}

int loadDriver(const Options &options, DriverSession *session)
{
    // Owned here until it is moved into the session, so a return before that destroys the host.
    // Each step answers with an error text, empty for success: a failure of the device gives
    // ExitPort, one of the other two ExitPlugin.
    auto host = std::make_unique<PluginHost>();
    QString error = host->load(options.pluginPath);
    if (!error.isEmpty()) {
        RunReport::error(error);
        return ExitPlugin;
    }
    // A named USB port needs a device object that looks for that name; the plain one takes
    // the first port with the ids.
    error = options.usbName.isEmpty()
        ? host->createDevice(options.usbPort ? PortKind::Usb : PortKind::Named)
        : host->adoptDevice(new UsbPortByName(options.usbName));
    if (!error.isEmpty()) {
        RunReport::error(error);
        return ExitPort;
    }
    error = session->take(std::move(host));
    if (!error.isEmpty()) {
        RunReport::error(error);
        return ExitPlugin;
    }
    return ExitSuccess;
}

bool recheck(const Options &options, const CommandLanguage &language, const Plan &plan,
             int *exitCode)
{
    // Each command is turned back into text and parsed again, so the check follows the range the
    // language has now. The first refused setting ends the recheck, while the plan further down is
    // checked through to its last line.
    for (const Command &setting : qAsConst(options.settings)) {
        const CommandLanguage::Line line = language.parse(setting.text());
        if (!line.ok()) {
            // The message names the option that gave the setting; a kind with no row shows as
            // "--?".
            const Settings::Row *row = Settings::rowOf(setting.kind);
            RunReport::error(QStringLiteral("--%1 refused: %2")
                                 .arg(QLatin1String(row ? row->option : "?"), line.error));
            *exitCode = exitCodeFor(line.refusal);
            return false;
        }
    }
    if (options.commandEveryMs > 0) {
        // One command is parsed on behalf of the whole exercise, and the message gives the
        // exercise's highest voltage.
        const CommandLanguage::Line line = language.parse(Options::exerciseCommand(1999).text());
        if (!line.ok()) {
            RunReport::error(
                QStringLiteral("--command-every refused: it sets voltages up to %1 V; %2")
                    .arg(Options::maxExerciseVoltage)
                    .arg(line.error));
            *exitCode = exitCodeFor(line.refusal);
            return false;
        }
    }
    bool planOk = true;
    for (const auto &[number, commands] : qAsConst(plan)) {
        for (const Command &command : commands) {
            const CommandLanguage::Line line = language.parse(command.text());
            if (line.ok())
                continue;
            RunReport::error(QStringLiteral("%1 line %2 refused: %3")
                                 .arg(options.sequencePath)
                                 .arg(number)
                                 .arg(line.error));
            if (planOk)
                *exitCode = exitCodeFor(line.refusal);
            planOk = false;
            break;
        }
    }
    if (!planOk)
        RunReport::error(QStringLiteral("the plan is not run: nothing was sent"));
    return planOk;
}

bool loadSequence(const Options &options, const CommandLanguage &language, Plan *plan,
                  int *exitCode)
{
    QFile file(options.sequencePath);
    if (!file.open(QIODevice::ReadOnly)) {
        RunReport::error(
            QStringLiteral("cannot read %1: %2").arg(options.sequencePath, file.errorString()));
        *exitCode = ExitFailure;
        return false;
    }
    // One byte more than a plan may have tells a file that is too large.
    const QByteArray content = file.read(SequenceFile::maxBytes + 1);
    const SequenceFile::Plan read
        = SequenceFile::read(content, SequenceFile::formOf(options.sequencePath), language);
    if (!read.ok()) {
        for (const SequenceFile::Error &error : read.errors) {
            if (error.line > 0)
                RunReport::error(QStringLiteral("%1 line %2 refused: %3")
                                     .arg(options.sequencePath)
                                     .arg(error.line)
                                     .arg(error.reason));
            else
                RunReport::error(
                    QStringLiteral("%1 refused: %2").arg(options.sequencePath, error.reason));
        }
        RunReport::error(QStringLiteral("the plan is not run: nothing was sent"));
        *exitCode = ExitUsage;
        return false;
    }
    // Reached only when the whole plan was accepted, so a refusal leaves the caller's plan as it
    // was. What it held before is replaced.
    plan->clear();
    for (const SequenceFile::Step &step : read.steps)
        plan->append({step.line, step.commands});
    return true;
}

bool queueHeld(const Options &options, const HostKit::CommandLanguage &language, const Plan &plan,
               HostKit::DriverSession &session, CommandRunner &runner, int *code)
{
    // The command line and the plan were checked against the range any supply may take; now
    // against this one's, before anything of them is queued.
    if (!recheck(options, language, plan, code))
        return false;
    // Right after the identity, the settings of the command line go out ahead of the first
    // cycle; the plan's clock starts here, after them.
    for (const HostKit::Command &setting : qAsConst(options.settings))
        session.submit(setting, {QStringLiteral("option"), 0});
    if (!options.sequencePath.isEmpty()) {
        // Set before the first add(), with end() after the last. The number given to add() becomes
        // the origin's line, which RunReport::command() prints as the plan line.
        runner.setScheduled(true);
        for (const auto &[number, commands] : qAsConst(plan))
            runner.add(commands, {QStringLiteral("sequence"), number});
        runner.end();
    }
    return true;
}

} // namespace RunSetup
