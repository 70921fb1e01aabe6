#include "HostSession.h"

#include <CsvWriter.h>
#include <DmmData.h>
#include <ExitCode.h>
#include <IDmm.h>
#include <IMyDmm.h>
#include <JsonLines.h>
#include <ProcessStats.h>
#include <PsuLine.h>
#include <Reading.h>
#include <SequenceFile.h>
#include <UsbPortByName.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QMetaObject>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace HostKit;

namespace {

// How long the command that switches the output off may take to go out: the worker may be
// waiting out a query's three tries of 2 s when it is queued.
constexpr int switchOffTimeoutMs = 8000;
// How long a planned end waits for the commands of --command-every to go out.
constexpr int drainTimeoutMs = 30000;

const QString switchOffCommand = QStringLiteral("OUTPut OFF");

void printError(const QString &text)
{
    std::fprintf(stderr, "psuctl: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// 0 when the line reached standard output whole, else the error number (a full disk, a
// closed pipe).
int printLine(const QByteArray &line)
{
    errno = 0;
    const bool written
        = std::fwrite(line.constData(), 1, size_t(line.size()), stdout) == size_t(line.size());
    const bool flushed = std::fflush(stdout) == 0;
    if (written && flushed)
        return 0;
    return errno != 0 ? errno : EIO;
}

QString now()
{
    return CsvWriter::timeText(QDateTime::currentDateTime());
}

} // namespace

HostSession::HostSession(const Options &options, QObject *parent)
    : QObject(parent), options(options), language(options.limits)
{
    connect(&input, &CommandInput::lineRead, this, &HostSession::onLineRead);
    connect(&input, &CommandInput::ended, this, &HostSession::onInputEnded);
    connect(&runner, &CommandRunner::written, this, &HostSession::onCommandWritten);
    connect(&runner, &CommandRunner::lost, this, &HostSession::onCommandLost);
    connect(&runner, &CommandRunner::waiting, this,
            [this](const HostKit::Command &wait, const CommandRunner::Origin &origin) {
                QJsonObject fields {{QStringLiteral("seconds"), wait.value}};
                if (origin.line > 0)
                    fields.insert(QStringLiteral("line"), origin.line);
                tell(QStringLiteral("waiting"), fields, QString());
            });
    connect(&runner, &CommandRunner::done, this,
            [this] { finish(refusedLines > 0 ? ExitUsage : ExitSuccess); });
    uptime.start();
    connect(&portWatch, &PortWatch::lookAgain, this, &HostSession::tryReopen);
    connect(&exerciseTimer, &QTimer::timeout, this, &HostSession::queueExerciseCommand);
    connect(&statsTimer, &QTimer::timeout, this, &HostSession::printStats);
    switchOffTimer.setSingleShot(true);
    connect(&switchOffTimer, &QTimer::timeout, this, [this] {
        switchedOff(
            false,
            QStringLiteral("the command was not sent within %1 s").arg(switchOffTimeoutMs / 1000));
    });
}

HostSession::~HostSession()
{
    // While every member is there for the signals that closing emits.
    host.release();
}

int HostSession::start()
{
    int planError = ExitSuccess;
    if (!options.sequencePath.isEmpty() && !loadSequence(&planError))
        return planError;
    QString error = host.load(options.pluginPath);
    if (!error.isEmpty()) {
        printError(error);
        return ExitPlugin;
    }
    // A named USB port needs a device object that looks for that name; the plain one takes
    // the first port with the ids.
    error = options.usbName.isEmpty()
        ? host.createDevice(options.usbPort ? PortKind::Usb : PortKind::Named)
        : host.adoptDevice(new UsbPortByName(options.usbName));
    if (error.isEmpty())
        error = host.connectDevice(
            this, {{SIGNAL(errorOccurred(QString)), SLOT(onDeviceError(QString))}});
    if (!error.isEmpty()) {
        printError(error);
        return ExitPort;
    }

    if (!host.portListed(options.portName)) {
        printError(notListed());
        return ExitPort;
    }

    if (!options.csvPath.isEmpty() && !csv.open(options.csvPath, &error)) {
        printError(error);
        return ExitOutput;
    }
    if (!options.commandsPath.isEmpty() && !input.open(options.commandsPath, &error)) {
        printError(error);
        return ExitFailure;
    }
    if (options.format == Options::Format::Csv && !writeOut(CsvWriter::header().toUtf8() + '\n'))
        return ExitOutput;

    // The send notices also tell when the command of --off-on-exit has gone out.
    error = host.connectInstance(
        this,
        {{SIGNAL(updateData(QList<DmmData *>)), SLOT(onData(QList<DmmData *>))},
         {SIGNAL(closed()), SLOT(onDeviceClosed())},
         {SIGNAL(message(QString)), SLOT(onMessage(QString))},
         {SIGNAL(updateVersion(QString)), SLOT(onVersion(QString))}});
    if (error.isEmpty())
        error = status.connectTo(host.instance());
    if (!error.isEmpty()) {
        printError(error);
        return ExitPlugin;
    }
    linkConnected = connectLink();
    connect(&serve, &NetServe::Service::notice, this,
            [](const QString &text) { printError(text); });
    if (options.serve.any()
        && !(error = serve.serve(options.serve, options.limits, host.instance(), host.psu()))
                .isEmpty()) {
        printError(error);
        return ExitFailure;
    }
    runner.setSupply(host.psu());

    // Queued before open, the commands go out ahead of the first poll cycle.
    queueCommands();
    if (!options.sequencePath.isEmpty()) {
        // The plan's clock starts here; the settings of the command line go first.
        runner.setScheduled(true);
        for (const auto &[number, commands] : qAsConst(sequence))
            runner.add(commands, {QStringLiteral("sequence"), number});
        runner.end();
    }
    if (!host.open(options.portName)) {
        printError(QStringLiteral("cannot open port %1%2")
                       .arg(portLabel(),
                            lastDeviceError.isEmpty() ? QString()
                                                      : QStringLiteral(": ") + lastDeviceError));
        return ExitPort;
    }
    tell(QStringLiteral("polling"), {{QStringLiteral("port"), portLabel()}},
         QStringLiteral("polling %1; Ctrl-C to stop").arg(portLabel()));
    if (options.commandEveryMs > 0)
        exerciseTimer.start(options.commandEveryMs);
    // The option readers keep these within what a timer takes.
    if (options.durationS > 0)
        QTimer::singleShot(options.durationS * 1000, this, [this] { finish(ExitSuccess); });
    if (options.statsEveryS > 0) {
        printStats();
        statsTimer.start(options.statsEveryS * 1000);
    }
    return ExitSuccess;
}

bool HostSession::connectLink()
{
    // Looked up first: connecting to a signal that is not there would log a warning.
    QObject *instance = host.instance();
    const struct
    {
        const char *signal;
        const char *slot;
    } wires[] = {
        {SIGNAL(answeringChanged(bool)), SLOT(onAnsweringChanged(bool))},
        {SIGNAL(cycleCounts(int, int, int)), SLOT(onCycleCounts(int, int, int))},
        {SIGNAL(commandNotDelivered(QString)), SLOT(onCommandNotDelivered(QString))},
    };
    bool all = true;
    for (const auto &wire : wires) {
        const QByteArray signature = QMetaObject::normalizedSignature(wire.signal + 1);
        if (instance->metaObject()->indexOfSignal(signature.constData()) < 0
            || !connect(instance, wire.signal, this, wire.slot))
            all = false;
    }
    return all;
}

void HostSession::finish(int exitCode)
{
    if (phase == Phase::Closing)
        return;
    // The first reason to end that is a failure decides the exit code.
    if (!endCode || *endCode == ExitSuccess)
        endCode = exitCode;
    // A script ends with the run: nothing of it may follow the switch-off or the close.
    input.stop();
    if (!runner.isDone()) {
        const bool scripted = !options.commandsPath.isEmpty() || !options.sequencePath.isEmpty();
        const int dropped = runner.stop();
        if (scripted)
            tell(QStringLiteral("commands_ended"),
                 {{QStringLiteral("by"), QStringLiteral("the end of the run")},
                  {QStringLiteral("not_run"), dropped}},
                 dropped > 0 ? QStringLiteral("%1 commands not run").arg(dropped) : QString());
    }
    switch (phase) {
    case Phase::Running:
        if (exitCode == ExitSuccess && exerciseTimer.isActive() && host.dmm()->isOpen()) {
            // The worker serves queued commands before every poll record, so once two more
            // cycles have been published, every command queued so far has gone out.
            exerciseTimer.stop();
            phase = Phase::Draining;
            drainCycles = 2;
            QTimer::singleShot(drainTimeoutMs, this, [this] {
                if (phase == Phase::Draining)
                    finish(ExitSuccess);
            });
            return;
        }
        [[fallthrough]];
    case Phase::Draining:
        exerciseTimer.stop();
        if (options.offOnExit && startSwitchingOff())
            return;
        break;
    case Phase::SwitchingOff:
        // Another signal: the switch-off ends soon, by itself or by its time-out.
        return;
    case Phase::Closing:
        return;
    }
    closeAndExit();
}

bool HostSession::startSwitchingOff()
{
    if (!host.dmm()->isOpen()) {
        switchedOff(false, QStringLiteral("the port is not open"));
        return false;
    }
    phase = Phase::SwitchingOff;
    host.psu()->setOutput(false);
    switchOffTimer.start(switchOffTimeoutMs);
    return true;
}

void HostSession::switchedOff(bool sent, const QString &why)
{
    switchOffTimer.stop();
    if (sent) {
        tell(QStringLiteral("output_switched_off"), {}, QStringLiteral("output switched off"));
    } else {
        tell(QStringLiteral("output_not_switched_off"), {{QStringLiteral("reason"), why}},
             QStringLiteral("output not switched off: %1").arg(why));
        if (!endCode || *endCode == ExitSuccess)
            endCode = ExitFailure;
    }
    if (phase == Phase::SwitchingOff)
        closeAndExit();
}

void HostSession::closeAndExit()
{
    phase = Phase::Closing;
    serve.stop();
    portWatch.stop();
    exerciseTimer.stop();
    statsTimer.stop();
    switchOffTimer.stop();
    // The serial device hands what it still holds to the system before it closes.
    host.close();
    if (options.commandEveryMs > 0)
        printError(QStringLiteral("commands queued: %1").arg(exerciseCommands));
    if (linkConnected) {
        printError(QStringLiteral("commands not delivered: %1").arg(notDelivered));
        printError(QStringLiteral("queries answered: %1, unanswered: %2, unreadable: %3")
                       .arg(answered)
                       .arg(unanswered)
                       .arg(unreadable));
    }
    QJsonObject summary {{QStringLiteral("cycles"), published}};
    if (!options.commandsPath.isEmpty())
        summary.insert(QStringLiteral("commands_refused"), refusedLines);
    if (options.commandEveryMs > 0)
        summary.insert(QStringLiteral("commands_queued"), exerciseCommands);
    if (linkConnected) {
        summary.insert(QStringLiteral("commands_not_delivered"), notDelivered);
        summary.insert(QStringLiteral("answered"), answered);
        summary.insert(QStringLiteral("unanswered"), unanswered);
        summary.insert(QStringLiteral("unreadable"), unreadable);
    }
    tell(QStringLiteral("summary"), summary, QStringLiteral("cycles published: %1").arg(published));
    csv.close();
    QCoreApplication::exit(endCode.value_or(ExitSuccess));
}

void HostSession::queueCommands()
{
    using HostKit::Command;
    const auto setting = [](Command::Kind kind, double value) {
        Command c;
        c.kind = kind;
        c.value = value;
        return c;
    };
    const auto state = [](Command::Kind kind, bool on) {
        Command c;
        c.kind = kind;
        c.on = on;
        return c;
    };
    const auto slot = [](Command::Kind kind, int number) {
        Command c;
        c.kind = kind;
        c.slot = number;
        return c;
    };
    QVector<Command> commands;
    // A recalled setup comes first so that explicit settings override it; a save comes last so
    // that it stores them.
    if (options.recall)
        commands << slot(Command::Kind::Recall, *options.recall);
    if (options.voltage)
        commands << setting(Command::Kind::Voltage, *options.voltage);
    if (options.current)
        commands << setting(Command::Kind::Current, *options.current);
    if (options.ovpLevel)
        commands << setting(Command::Kind::OvpLevel, *options.ovpLevel);
    if (options.ocpLevel)
        commands << setting(Command::Kind::OcpLevel, *options.ocpLevel);
    if (options.ovp)
        commands << state(Command::Kind::Ovp, *options.ovp);
    if (options.ocp)
        commands << state(Command::Kind::Ocp, *options.ocp);
    if (options.output)
        commands << state(Command::Kind::Output, *options.output);
    if (options.save)
        commands << slot(Command::Kind::Save, *options.save);
    runner.add(commands, {QStringLiteral("option"), 0});
}

void HostSession::onLineRead(int number, const QString &text, bool tooLong)
{
    if (phase != Phase::Running)
        return;
    const HostKit::CommandLanguage::Line line = tooLong
        ? HostKit::CommandLanguage::Line {{},
                                          QStringLiteral("the line is longer than %1 characters")
                                              .arg(HostKit::CommandLanguage::maxLineLength)}
        : language.parse(text);
    if (!line.ok()) {
        ++refusedLines;
        serve.link().countRefused();
        tell(QStringLiteral("command_refused"),
             {{QStringLiteral("line"), number},
              {QStringLiteral("text"), text},
              {QStringLiteral("reason"), line.error}},
             QStringLiteral("commands line %1 refused: %2").arg(number).arg(line.error));
        return;
    }
    if (line.commands.isEmpty())
        return;
    runner.add(line.commands, {QStringLiteral("commands"), number});
    if (line.commands.constLast().kind == HostKit::Command::Kind::Quit) {
        // What follows quit is not read at all, let alone checked or run.
        input.stop();
        tell(QStringLiteral("commands_ended"),
             {{QStringLiteral("by"), QStringLiteral("quit")}, {QStringLiteral("line"), number}},
             QString());
    }
}

bool HostSession::loadSequence(int *exitCode)
{
    QFile file(options.sequencePath);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(
            QStringLiteral("cannot read %1: %2").arg(options.sequencePath, file.errorString()));
        *exitCode = ExitFailure;
        return false;
    }
    // One byte more than a plan may have tells a file that is too large.
    const QByteArray content = file.read(SequenceFile::maxBytes + 1);
    const SequenceFile::Plan plan
        = SequenceFile::read(content, SequenceFile::formOf(options.sequencePath), language);
    if (!plan.ok()) {
        for (const SequenceFile::Error &error : plan.errors) {
            if (error.line > 0)
                printError(QStringLiteral("%1 line %2 refused: %3")
                               .arg(options.sequencePath)
                               .arg(error.line)
                               .arg(error.reason));
            else
                printError(
                    QStringLiteral("%1 refused: %2").arg(options.sequencePath, error.reason));
        }
        printError(QStringLiteral("the plan is not run: nothing was sent"));
        *exitCode = ExitUsage;
        return false;
    }
    sequence.clear();
    for (const SequenceFile::Step &step : plan.steps)
        sequence.append({step.line, step.commands});
    return true;
}

void HostSession::onInputEnded(const QString &error)
{
    if (error.isEmpty())
        tell(QStringLiteral("commands_ended"),
             {{QStringLiteral("by"), QStringLiteral("end of input")}}, QString());
    else
        tell(QStringLiteral("commands_ended"),
             {{QStringLiteral("by"), QStringLiteral("error")}, {QStringLiteral("reason"), error}},
             error);
    runner.end();
}

QJsonObject HostSession::commandFields(const CommandRunner::Sent &sent)
{
    QJsonObject fields {{QStringLiteral("command"), sent.command.text()},
                        {QStringLiteral("source"), sent.origin.source},
                        {QStringLiteral("queued"), CsvWriter::timeText(sent.queuedAt)}};
    if (sent.origin.line > 0)
        fields.insert(QStringLiteral("line"), sent.origin.line);
    return fields;
}

void HostSession::onCommandWritten(const CommandRunner::Sent &sent, const QString &wireText)
{
    QJsonObject fields = commandFields(sent);
    fields.insert(QStringLiteral("wire"), wireText);
    // The queue and the pacing delay every command; scripts see by how much.
    fields.insert(QStringLiteral("lag_ms"), sent.since.elapsed());
    if (sent.planned.isValid()) {
        // When the plan wanted it, and how much later the driver wrote it.
        fields.insert(QStringLiteral("planned"), CsvWriter::timeText(sent.planned));
        fields.insert(QStringLiteral("late_ms"),
                      sent.planned.msecsTo(QDateTime::currentDateTime()));
    }
    // Only commands of a script are told to people; those of the command line and of
    // --command-every would flood the log.
    QString human;
    if (sent.planned.isValid())
        human = QStringLiteral("plan line %1 written: %2, %3 ms after its planned time")
                    .arg(sent.origin.line)
                    .arg(wireText)
                    .arg(sent.planned.msecsTo(QDateTime::currentDateTime()));
    else if (sent.origin.line > 0)
        human = QStringLiteral("commands line %1 written: %2").arg(sent.origin.line).arg(wireText);
    tell(QStringLiteral("command_written"), fields, human);
}

void HostSession::onCommandLost(const CommandRunner::Sent &sent, const QString &why)
{
    QJsonObject fields = commandFields(sent);
    fields.insert(QStringLiteral("wire"), sent.command.wireText());
    fields.insert(QStringLiteral("reason"), why);
    tell(QStringLiteral("command_not_delivered"), fields,
         QStringLiteral("command not delivered: %1 (%2)").arg(sent.command.wireText(), why));
}

void HostSession::queueExerciseCommand()
{
    // Distinct values, so that every command can be found on the wire exactly once.
    ++exerciseCommands;
    HostKit::Command command;
    command.kind = HostKit::Command::Kind::Voltage;
    command.value = Options::exerciseVoltage(exerciseCommands);
    runner.add({command}, {QStringLiteral("exercise"), 0});
}

void HostSession::printStats()
{
    const ProcessStats stats = ProcessStats::now();
    printError(QStringLiteral("stats uptime_ms=%1 cycles=%2 rss_kb=%3 heap_bytes=%4 fds=%5 "
                              "threads=%6 rss_anon_kb=%7 rss_file_kb=%8")
                   .arg(uptime.elapsed())
                   .arg(published)
                   .arg(stats.rssKb)
                   .arg(stats.heapBytes)
                   .arg(stats.descriptors)
                   .arg(stats.threads)
                   .arg(stats.rssAnonKb)
                   .arg(stats.rssFileKb));
}

void HostSession::onData(QList<DmmData *> records)
{
    if (records.isEmpty() || phase == Phase::Closing || outputFailed)
        return;
    const Reading r = Reading::fromRecord(*records.constFirst(), status);
    QByteArray line;
    switch (options.format) {
    case Options::Format::Table: {
        // A quantity that the instrument did not give in this cycle, and a state it has not
        // reported yet, show as "--".
        const QString mode = r.modeText();
        line = QStringLiteral("%1  set %2 V %3 A  meas %4 V %5 A %6 W  ovp %7 V  ocp %8 A  "
                              "%9  output %10  ovp %11  ocp %12")
                   .arg(CsvWriter::timeText(r.time), r.srcVoltage.shownText(),
                        r.srcCurrent.shownText(), r.measVoltage.shownText(),
                        r.measCurrent.shownText(), r.measPower.shownText(), r.ovpLevel.shownText(),
                        r.ocpLevel.shownText(), mode.isEmpty() ? QStringLiteral("--") : mode)
                   .arg(Reading::shownState(r.output), Reading::shownState(r.ovpArmed),
                        Reading::shownState(r.ocpArmed))
                   .toLocal8Bit()
            + '\n';
        break;
    }
    case Options::Format::Json: {
        QJsonObject object = JsonLines::reading(r);
        object.insert(QStringLiteral("cycle"), published + 1);
        // The queries of this cycle; null from a driver that does not count them.
        object.insert(QStringLiteral("link"),
                      cycleLink ? QJsonValue(*cycleLink) : QJsonValue(QJsonValue::Null));
        line = JsonLines::line(object);
        break;
    }
    case Options::Format::Csv:
        line = CsvWriter::row(r).toUtf8() + '\n';
        break;
    }
    cycleLink.reset();
    if (!writeOut(line))
        return;
    QString csvError;
    if (csv.isOpen() && !csv.write(r, &csvError)) {
        failOutput(csvError);
        return;
    }
    ++published;
    if (phase == Phase::Draining) {
        if (--drainCycles == 0)
            finish(ExitSuccess);
        return;
    }
    if (options.cycles > 0 && published >= options.cycles)
        finish(ExitSuccess);
}

bool HostSession::writeOut(const QByteArray &line)
{
    if (outputFailed)
        return false;
    const int error = printLine(line);
    if (error == 0)
        return true;
    failOutput(QStringLiteral("cannot write standard output: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(error))));
    return false;
}

void HostSession::tell(const QString &event, const QJsonObject &fields, const QString &human)
{
    if (!human.isEmpty())
        printError(human);
    if (options.format != Options::Format::Json)
        return;
    QJsonObject object = JsonLines::event(event, QDateTime::currentDateTime());
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        object.insert(it.key(), it.value());
    writeOut(JsonLines::line(object));
}

void HostSession::failOutput(const QString &error)
{
    // Once: a closed pipe or a full disk fails every line after the first as well.
    if (!outputFailed)
        printError(error);
    outputFailed = true;
    finish(ExitOutput);
}

void HostSession::onDeviceClosed()
{
    if (phase == Phase::Closing || vanished)
        return;
    // Leave the device's signal before closing the driver.
    QTimer::singleShot(0, this, &HostSession::handleVanished);
}

void HostSession::handleVanished()
{
    if (phase == Phase::Closing || vanished)
        return;
    vanished = true;
    tell(QStringLiteral("port_vanished"),
         {{QStringLiteral("port"), portLabel()}, {QStringLiteral("reason"), lastDeviceError}},
         QStringLiteral("port %1 vanished%2")
             .arg(portLabel(),
                  lastDeviceError.isEmpty()
                      ? QString()
                      : QStringLiteral(" (") + lastDeviceError + QLatin1Char(')')));
    host.close();
    if (phase == Phase::SwitchingOff) {
        if (!endCode || *endCode == ExitSuccess)
            endCode = ExitVanished;
        switchedOff(false, QStringLiteral("the port vanished"));
        return;
    }
    if (!options.reconnect) {
        finish(ExitVanished);
        return;
    }
    printError(QStringLiteral("waiting for %1 to come back").arg(portLabel()));
    gap.start();
    portWatch.start();
}

void HostSession::tryReopen()
{
    if (phase == Phase::Closing || !host.portListed(options.portName))
        return;
    lastDeviceError.clear();
    // What the supply reported before the gap may no longer hold: it may have been switched
    // off and on meanwhile, or be another one.
    status.reset();
    if (!host.open(options.portName))
        return; // listed but not ready yet; the watch looks again
    portWatch.stop();
    vanished = false;
    const qint64 gapMs = gap.elapsed();
    tell(QStringLiteral("port_back"),
         {{QStringLiteral("port"), portLabel()}, {QStringLiteral("after_s"), gapMs / 1000.0}},
         QStringLiteral("port %1 is back after %2 s; polling again")
             .arg(portLabel())
             .arg(gapMs / 1000.0, 0, 'f', 1));
}

void HostSession::onMessage(const QString &message)
{
    if (options.verbose)
        std::fprintf(stderr, "%s", qPrintable(message));
    static const QString sendNotice = QStringLiteral("Dmm send cmd: ");
    if (!message.startsWith(sendNotice))
        return;
    const QString text = message.mid(sendNotice.size()).trimmed();
    // Commands of the runner were queued before the switch-off and go out before it.
    if (runner.onWritten(text))
        return;
    if (phase == Phase::SwitchingOff && text == switchOffCommand)
        switchedOff(true);
}

void HostSession::onDeviceError(const QString &message)
{
    lastDeviceError = message;
}

void HostSession::onVersion(const QString &version)
{
    // Each open asks again: after a return, another instrument may answer on the same port.
    const QString text = version.trimmed();
    QJsonObject fields {{QStringLiteral("identity"), text}};
    QString human;
    if (identity.isNull()) {
        human = QStringLiteral("identity: %1").arg(text);
    } else if (text != identity) {
        human = QStringLiteral("identity changed: %1 -> %2").arg(identity, text);
        fields.insert(QStringLiteral("previous"), identity);
    } else {
        human = QStringLiteral("identity: %1 (as before)").arg(text);
        fields.insert(QStringLiteral("previous"), identity);
    }
    fields.insert(QStringLiteral("changed"), !identity.isNull() && text != identity);
    tell(QStringLiteral("identity"), fields, human);
    identity = text;
}

void HostSession::onAnsweringChanged(bool answering)
{
    tell(answering ? QStringLiteral("link_back") : QStringLiteral("link_lost"), {},
         answering ? QStringLiteral("instrument answers again at %1").arg(now())
                   : QStringLiteral("instrument stopped answering at %1").arg(now()));
}

void HostSession::onCycleCounts(int answeredNow, int unansweredNow, int unreadableNow)
{
    answered += answeredNow;
    unanswered += unansweredNow;
    unreadable += unreadableNow;
    cycleLink = QJsonObject {{QStringLiteral("answered"), answeredNow},
                             {QStringLiteral("unanswered"), unansweredNow},
                             {QStringLiteral("unreadable"), unreadableNow}};
}

void HostSession::onCommandNotDelivered(const QString &command)
{
    const QString text = command.trimmed();
    ++notDelivered;
    QJsonObject fields {{QStringLiteral("wire"), text}};
    if (const std::optional<CommandRunner::Sent> sent = runner.takeNotDelivered(text))
        fields = commandFields(*sent);
    fields.insert(QStringLiteral("wire"), text);
    fields.insert(QStringLiteral("reason"), QStringLiteral("reported by the driver"));
    tell(QStringLiteral("command_not_delivered"), fields,
         QStringLiteral("command not delivered: %1").arg(text));
    if (phase == Phase::SwitchingOff && text == switchOffCommand)
        switchedOff(false, QStringLiteral("the command was not delivered"));
}

QString HostSession::notListed() const
{
    if (!options.usbPort)
        return QStringLiteral("no serial port named %1 (listed: %2)")
            .arg(options.portName, PluginHost::listedPortNames());
    if (options.usbName.isEmpty())
        return QStringLiteral("no USB virtual COM port with ids %1 is listed")
            .arg(PluginHost::usbId());
    const QStringList withIds
        = UsbPortByName::portNamesWithIds(PsuLine::usbVendorId, PsuLine::usbProductId);
    const QString candidates
        = withIds.isEmpty() ? QStringLiteral("none") : withIds.join(QStringLiteral(", "));
    const QStringList listed
        = PluginHost::listedPortNames().split(QStringLiteral(", "), Qt::SkipEmptyParts);
    if (listed.contains(options.usbName))
        return QStringLiteral("port %1 does not have the USB ids %2 (listed with them: %3)")
            .arg(options.usbName, PluginHost::usbId(), candidates);
    return QStringLiteral("no USB virtual COM port named %1 is listed (listed with ids %2: %3)")
        .arg(options.usbName, PluginHost::usbId(), candidates);
}

QString HostSession::portLabel() const
{
    if (options.usbPort && !options.usbName.isEmpty())
        return PluginHost::portLabel(PortKind::Usb, QString()) + QLatin1Char(' ') + options.usbName;
    return PluginHost::portLabel(options.usbPort ? PortKind::Usb : PortKind::Named,
                                 options.portName);
}
