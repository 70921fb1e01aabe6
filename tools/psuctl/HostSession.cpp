#include "HostSession.h"

#include "Console.h"

#include <DmmData.h>
#include <ExitCode.h>
#include <IDmm.h>
#include <IMyDmm.h>
#include <MyDmmSignals.h>
#include <ProcessStats.h>
#include <PsuLine.h>
#include <Reading.h>
#include <RecorderThread.h>
#include <SequenceFile.h>
#include <Settings.h>
#include <UsbPortByName.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QMetaObject>

using namespace HostKit;

namespace {

void printError(const QString &text)
{
    RunReport::error(text);
}

QString now()
{
    return Reading::timeText(QDateTime::currentDateTime());
}

} // namespace

HostSession::HostSession(const Options &options, QObject *parent)
    : QObject(parent)
    , options(options)
    , language(options.limits)
    , runner(queue)
    , report(options.format)
{
    report.onOutputFailed = [this](const QString &error) { failOutput(error); };
    report.onEvent
        = [this](const QString &event, const QJsonObject &fields) { record(event, fields); };
    firstReadingTimer.setSingleShot(true);
    // A coarse timer may fire 5 % early: the bound would cut off a run within it.
    firstReadingTimer.setTimerType(Qt::PreciseTimer);
    connect(&firstReadingTimer, &QTimer::timeout, this, &HostSession::noFirstReading);
    connect(&input, &CommandInput::lineRead, this, &HostSession::onLineRead);
    connect(&input, &CommandInput::ended, this, &HostSession::onInputEnded);
    connect(&queue, &CommandQueue::settled, this, &HostSession::onSettled);
    connect(&runner, &CommandRunner::waiting, this,
            [this](const HostKit::Command &wait, const HostKit::Origin &origin) {
                QJsonObject fields {{QStringLiteral("seconds"), wait.value}};
                if (origin.line > 0)
                    fields.insert(QStringLiteral("line"), origin.line);
                tell(QStringLiteral("waiting"), fields, QString());
            });
    // Queued: a plan can be done while the run is still being set up.
    connect(
        &runner, &CommandRunner::done, this,
        [this] { finish(refusedLines > 0 ? ExitUsage : ExitSuccess); }, Qt::QueuedConnection);
    uptime.start();
    connect(&portWatch, &PortWatch::lookAgain, this, &HostSession::tryReopen);
    connect(&exerciseTimer, &QTimer::timeout, this, &HostSession::queueExerciseCommand);
    connect(&statsTimer, &QTimer::timeout, this, &HostSession::printStats);
    phaseTimer.setSingleShot(true);
    connect(&phaseTimer, &QTimer::timeout, this, [this] {
        switch (phase) {
        case Phase::Draining:
            endCommands();
            break;
        case Phase::SwitchingOff:
            switchedOff(false,
                        QStringLiteral("the command was not written within %1 s")
                            .arg(timings.writeWithinMs(1) / 1000.0));
            break;
        case Phase::Confirming:
            switchedOff(false,
                        QStringLiteral("the instrument did not report its state within %1 s")
                            .arg(timings.statusWithinMs() / 1000.0));
            break;
        case Phase::Running:
        case Phase::Closing:
            break;
        }
    });
}

HostSession::~HostSession()
{
    // While every member is there for the signals that closing emits.
    queue.detach();
    host.release();
}

int HostSession::start()
{
    int planError = ExitSuccess;
    if (!options.sequencePath.isEmpty() && !loadSequence(&planError))
        return planError;
    if (!options.sequencePath.isEmpty() && sequence.isEmpty() && options.settings.isEmpty()) {
        printError(
            QStringLiteral("%1 holds no commands: nothing to run").arg(options.sequencePath));
        nothingToRun = true;
        return ExitSuccess;
    }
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

    if (!openRecordings())
        return ExitOutput;
    if (!options.commandsPath.isEmpty() && !input.open(options.commandsPath, &error)) {
        printError(error);
        return ExitFailure;
    }
    // Its lines wait for the supply's profile (releaseHeld).
    input.pause();
    if (!report.begin())
        return ExitOutput;

    error = host.connectInstance(
        this,
        {{SIGNAL(updateData(QList<DmmData *>)), SLOT(onData(QList<DmmData *>))},
         {SIGNAL(closed()), SLOT(onDeviceClosed())},
         {SIGNAL(updateOutput(bool)), SLOT(onOutputState(bool))}});
    // The whole identity where the driver tells it, else the version alone.
    if (error.isEmpty())
        error = host.connectInstance(
            this,
            {host.instance()->metaObject()->indexOfSignal(
                 MyDmmSignals::signature(MyDmmSignals::identityRead))
                     >= 0
                 ? Wire {MyDmmSignals::identityRead, SLOT(onIdentity(QString))}
                 : Wire {MyDmmSignals::updateVersion, SLOT(onIdentity(QString))}});
    // The driver builds its send notices only for a receiver: only --verbose shows them.
    if (error.isEmpty() && options.verbose)
        error = host.connectInstance(this, {{SIGNAL(message(QString)), SLOT(onMessage(QString))}});
    if (error.isEmpty())
        error = status.connectTo(host.instance());
    if (error.isEmpty())
        error = queue.attach(host.instance(), host.psu());
    if (!error.isEmpty()) {
        printError(error);
        return ExitPlugin;
    }
    linkConnected = connectLink();
    // Newer than the other counts: a driver without it still runs, without the count.
    resyncsConnected = host.instance()->metaObject()->indexOfSignal(
                           MyDmmSignals::signature(MyDmmSignals::resyncCounts))
            >= 0
        && connect(host.instance(), MyDmmSignals::resyncCounts, this, SLOT(onResyncCounts(int)));
    connect(&serve, &NetServe::Service::notice, this,
            [](const QString &text) { printError(text); });
    serve.link().useQueue(&queue);
    serve.link().setProfiles(options.profiles);
    if (options.serve.any()
        && !(error = serve.serve(options.serve, options.limits, host.instance(), host.psu()))
                .isEmpty()) {
        printError(error);
        return ExitFailure;
    }

    // The settings of the command line, the plan and the lines of --commands wait for the
    // supply's identity, which picks the ranges they are checked against (releaseHeld).
    if (!host.open(options.portName)) {
        printError(QStringLiteral("cannot open port %1%2")
                       .arg(portLabel(),
                            lastDeviceError.isEmpty() ? QString()
                                                      : QStringLiteral(": ") + lastDeviceError));
        return ExitPort;
    }
    // Told with the first event, whose failure to reach standard output ends the run as any
    // event's does.
    report.context(context);
    tell(QStringLiteral("polling"), {{QStringLiteral("port"), portLabel()}},
         QStringLiteral("polling %1; Ctrl-C to stop").arg(portLabel()));
    armFirstReadingBound();
    // The option readers keep these within what a timer takes.
    if (options.durationS > 0)
        QTimer::singleShot(options.durationS * 1000, this, [this] { finish(ExitSuccess); });
    if (options.statsEveryS > 0) {
        printStats();
        statsTimer.start(options.statsEveryS * 1000);
    }
    return ExitSuccess;
}

bool HostSession::openRecordings()
{
    context.software = QStringLiteral("psuctl");
    context.port = portLabel();
    context.voltageLimit = options.limits.voltageLimit();
    context.currentLimit = options.limits.currentLimit();
    for (const HostKit::Command &setting : qAsConst(options.settings))
        context.settings << setting.text();
    context.plan = !options.sequencePath.isEmpty() ? options.sequencePath : options.commandsPath;
    context.started = QDateTime::currentDateTime();
    QStringList paths;
    std::vector<Recorder::Kind> kinds;
    if (!options.csvPath.isEmpty()) {
        paths << options.csvPath;
        kinds.push_back(Recorder::Kind::Csv);
    }
    if (!options.recordPath.isEmpty()) {
        paths << options.recordPath;
        kinds.push_back(Recorder::kindOf(options.recordPath));
    }
    for (int i = 0; i < paths.size(); ++i) {
        std::unique_ptr<Recorder> recorder = Recorder::make(kinds[size_t(i)]);
        // A SQLite commit can take milliseconds when it checkpoints its journal: not on the
        // thread that owns the line.
        if (kinds[size_t(i)] == Recorder::Kind::Sqlite)
            recorder = std::make_unique<RecorderThread>(
                std::move(recorder), this, [this](const QString &error) { failOutput(error); });
        QString error;
        if (!recorder->open(paths.at(i), context, &error)) {
            printError(error);
            return false;
        }
        recorders.push_back(std::move(recorder));
    }
    return true;
}

void HostSession::record(const QString &event, const QJsonObject &fields)
{
    if (recorders.empty() || outputFailedTold)
        return;
    const QDateTime time = QDateTime::currentDateTime();
    // The fates of commands have their own place; a refused line is no command.
    const bool fate
        = event.startsWith(QLatin1String("command_")) && event != QLatin1String("command_refused");
    for (const auto &recorder : recorders) {
        // Closed at the end of the run: what is told after that is for standard output only.
        if (!recorder->isOpen())
            continue;
        QString error;
        if (!(fate ? recorder->command(time, event, fields, &error)
                   : recorder->event(time, event, fields, &error))) {
            failOutput(error);
            return;
        }
    }
}

int HostSession::firstReadingBoundMs() const
{
    return options.firstReadingTimeoutMs.value_or(timings.firstReadingWithinMs());
}

void HostSession::armFirstReadingBound()
{
    // 0: wait for ever.
    if (firstReadingBoundMs() > 0)
        firstReadingTimer.start(firstReadingBoundMs());
}

void HostSession::noFirstReading()
{
    if (phase != Phase::Running || report.published() > 0)
        return;
    const double seconds = firstReadingBoundMs() / 1000.0;
    tell(QStringLiteral("no_first_reading"), {{QStringLiteral("seconds"), seconds}},
         QStringLiteral("no reading within %1 s: the instrument does not answer").arg(seconds));
    finish(ExitSilent);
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
        {SIGNAL(replyCounts(int, int)), SLOT(onReplyCounts(int, int))},
        {SIGNAL(unpublishedCounts(int, int, int, int, int)),
         SLOT(onUnpublishedCounts(int, int, int, int, int))},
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
    exerciseTimer.stop();
    if (!runner.isDone()) {
        const bool scripted = !options.commandsPath.isEmpty() || !options.sequencePath.isEmpty();
        const int dropped = runner.stop(QStringLiteral("the run ended first"));
        if (scripted)
            tell(QStringLiteral("commands_ended"),
                 {{QStringLiteral("by"), QStringLiteral("the end of the run")},
                  {QStringLiteral("not_run"), dropped}},
                 dropped > 0 ? QStringLiteral("%1 commands not run").arg(dropped) : QString());
    }
    switch (phase) {
    case Phase::Running:
        if (exitCode == ExitSuccess && queue.pending() > 0 && host.dmm()->isOpen()) {
            // A planned end lets what the driver holds already go out, within the time it
            // needs; the rest comes too late for this run.
            queue.dropPending(CommandQueue::Fate::NotRun,
                              QStringLiteral("not written before the end of the run"), false);
            if (queue.pending() == 0) {
                endCommands();
                return;
            }
            phase = Phase::Draining;
            connect(&queue, &CommandQueue::drained, this, [this] {
                if (phase == Phase::Draining)
                    endCommands();
            });
            phaseTimer.start(timings.writeWithinMs(queue.pending()));
            return;
        }
        endCommands();
        return;
    case Phase::Draining:
        if (exitCode != ExitSuccess)
            endCommands();
        return;
    case Phase::SwitchingOff:
    case Phase::Confirming:
        // The switch-off ends soon, by itself or by its time-out.
        return;
    case Phase::Closing:
        return;
    }
}

void HostSession::endCommands()
{
    phaseTimer.stop();
    if (!profileSettled && (!options.settings.isEmpty() || !sequence.isEmpty()))
        printError(QStringLiteral("the settings were not sent: the supply told neither its "
                                  "identity nor a cycle, so its range is not known"));
    const int code = endCode.value_or(ExitSuccess);
    // Without the port nothing queued could go out; otherwise the run stopped it.
    if (code == ExitVanished)
        queue.dropPending(CommandQueue::Fate::NotDelivered, QStringLiteral("the port vanished"));
    else
        queue.dropPending(CommandQueue::Fate::NotRun,
                          code == ExitSuccess
                              ? QStringLiteral("not written before the end of the run")
                              : QStringLiteral("the run ended first"));
    if (options.offOnExit) {
        startSwitchingOff();
        return;
    }
    closeAndExit();
}

void HostSession::startSwitchingOff()
{
    if (!host.dmm()->isOpen()) {
        switchedOff(false, QStringLiteral("the port is not open"));
        return;
    }
    phase = Phase::SwitchingOff;
    HostKit::Command off;
    off.kind = HostKit::Command::Kind::Output;
    off.on = false;
    // Nothing else is queued now: it goes out after the record on the line.
    offCommand = queue.submit(off, {QStringLiteral("off-on-exit"), 0});
    phaseTimer.start(timings.writeWithinMs(1));
}

void HostSession::switchedOff(bool confirmed, const QString &why)
{
    phaseTimer.stop();
    if (confirmed) {
        tell(QStringLiteral("output_switched_off"), {},
             QStringLiteral("output switched off (the instrument reports it off)"));
    } else {
        tell(QStringLiteral("output_not_switched_off"), {{QStringLiteral("reason"), why}},
             QStringLiteral("output not confirmed off: %1").arg(why));
        offFailed = true;
    }
    closeAndExit();
}

void HostSession::closeAndExit()
{
    phase = Phase::Closing;
    serve.stop();
    phaseTimer.stop();
    firstReadingTimer.stop();
    portWatch.stop();
    exerciseTimer.stop();
    statsTimer.stop();
    input.stop();
    // The serial device hands what it still holds to the system before it closes.
    host.close();
    // Writes the worker had emitted come back to the driver's queue after the close has been
    // handled, from the event loop.
    QTimer::singleShot(0, this, &HostSession::exitNow);
}

void HostSession::exitNow()
{
    // Still queued on the driver after the close: it never went out.
    queue.dropPending(CommandQueue::Fate::NotRun, QStringLiteral("the port was closed first"));
    const int notDelivered = queue.count(CommandQueue::Fate::NotDelivered);
    const int notRun = queue.count(CommandQueue::Fate::NotRun);
    if (options.commandEveryMs > 0)
        printError(QStringLiteral("commands queued: %1").arg(exerciseCommands));
    printError(QStringLiteral("commands accepted: %1, written: %2, not delivered: %3, not run: %4")
                   .arg(queue.accepted())
                   .arg(queue.count(CommandQueue::Fate::Written))
                   .arg(notDelivered)
                   .arg(notRun));
    if (linkConnected) {
        printError(QStringLiteral("commands not delivered: %1").arg(notDelivered));
        printError(QStringLiteral("queries answered: %1, unanswered: %2, unreadable: %3")
                       .arg(answered)
                       .arg(unanswered)
                       .arg(unreadable));
        printError(
            QStringLiteral("queries answered late: %1, lines dropped: %2").arg(late).arg(dropped));
    }
    if (resyncsConnected)
        printError(QStringLiteral("resynchronisations: %1").arg(resyncs));
    const NetServe::ScpiServer &scpi = serve.scpi();
    if (options.serve.scpi)
        printError(QStringLiteral("network settings refused: %1, lines of clients gone dropped: "
                                  "%2, lines past a client's bound refused: %3")
                       .arg(scpi.settingsRefused())
                       .arg(scpi.linesDropped())
                       .arg(scpi.linesRefused()));
    QJsonObject summary {
        {QStringLiteral("cycles"), report.published()},
        {QStringLiteral("commands_accepted"), queue.accepted()},
        {QStringLiteral("commands_written"), queue.count(CommandQueue::Fate::Written)},
        {QStringLiteral("commands_not_delivered"), notDelivered},
        {QStringLiteral("commands_not_run"), notRun}};
    if (!options.commandsPath.isEmpty())
        summary.insert(QStringLiteral("commands_refused"), refusedLines);
    if (options.commandEveryMs > 0)
        summary.insert(QStringLiteral("commands_queued"), exerciseCommands);
    if (linkConnected) {
        summary.insert(QStringLiteral("answered"), answered);
        summary.insert(QStringLiteral("unanswered"), unanswered);
        summary.insert(QStringLiteral("unreadable"), unreadable);
        summary.insert(QStringLiteral("late"), late);
        summary.insert(QStringLiteral("dropped"), dropped);
    }
    if (resyncsConnected)
        summary.insert(QStringLiteral("resyncs"), resyncs);
    if (options.serve.scpi) {
        summary.insert(QStringLiteral("network_refused"), double(scpi.settingsRefused()));
        summary.insert(QStringLiteral("network_lines_dropped"), double(scpi.linesDropped()));
        summary.insert(QStringLiteral("network_lines_refused"), double(scpi.linesRefused()));
    }
    int code = endCode.value_or(ExitSuccess);
    // A run that ends as planned while its instrument is silent has not done what it was
    // asked. Silent: not answering for longer than a live one takes to answer the record after
    // the one it left unanswered; sooner, the next reply may still come (a single query the
    // instrument does not answer loses the link for a moment every cycle).
    if (code == ExitSuccess && !answering && !vanished && lostAt.isValid()
        && lostAt.elapsed() >= timings.silentAfterLossMs()) {
        code = ExitSilent;
        tell(QStringLiteral("ended_silent"), {},
             QStringLiteral("the run ended while the instrument did not answer"));
    }
    // What a lagging reader cost; standard error's count can only be read here.
    const qint64 outDropped = Console::outDropped();
    if (outDropped > 0)
        printError(QStringLiteral("lines dropped from standard output, its reader lagging: %1")
                       .arg(outDropped));
    summary.insert(QStringLiteral("stdout_dropped"), outDropped);
    summary.insert(QStringLiteral("stderr_dropped"), Console::errDropped());
    const QString leftOn = outputWatch.leftOnText(status.output());
    summary.insert(QStringLiteral("output_left_on"), !leftOn.isEmpty());
    tell(QStringLiteral("summary"), summary,
         QStringLiteral("cycles published: %1").arg(report.published()));
    // Last, where a person looks: a supply left live is what matters most after a run.
    if (!leftOn.isEmpty())
        printError(leftOn);
    for (const auto &recorder : recorders) {
        QString error;
        if (!recorder->close(&error)) {
            // A write that failed before was told then.
            if (!outputFailedTold)
                printError(error);
            if (code == ExitSuccess)
                code = ExitOutput;
        }
    }
    // A run that did not write what it accepted, or left the output on, did not succeed.
    if ((code == ExitSuccess && notDelivered + notRun > 0) || offFailed)
        code = ExitFailure;
    // Nor did one whose readings did not all reach standard output.
    if (code == ExitSuccess && outDropped > 0)
        code = ExitOutput;
    QCoreApplication::exit(code);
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
        return;
    }
    holdInput();
}

void HostSession::holdInput()
{
    // Until the supply's profile is known, no line can be checked.
    if (!profileSettled)
        return;
    // The writer of a pipe is slowed by the pipe, not by losing its lines.
    if (runner.pending() >= queue.capacity())
        input.pause();
    else if (input.isPaused())
        input.resume();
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

void HostSession::onSettled(const CommandQueue::Entry &entry, CommandQueue::Fate fate,
                            const QString &reason, qint64 lagMs)
{
    report.command(entry, fate, reason, lagMs);
    if (fate == CommandQueue::Fate::Written) {
        readBack.written(entry.command);
        outputWatch.written(entry.command);
    }
    if (input.isPaused())
        holdInput();
    if (phase != Phase::SwitchingOff || entry.id != offCommand)
        return;
    if (fate != CommandQueue::Fate::Written) {
        switchedOff(false, QStringLiteral("the command was %1 (%2)").arg(fateName(fate), reason));
        return;
    }
    // Written is not off: only a status word read after it can say so.
    if (!answering) {
        switchedOff(false, QStringLiteral("written, but the instrument does not answer"));
        return;
    }
    phase = Phase::Confirming;
    phaseTimer.start(timings.statusWithinMs());
}

void HostSession::onOutputState(bool on)
{
    if (phase != Phase::Confirming)
        return;
    if (on)
        switchedOff(false, QStringLiteral("the instrument still reports the output on"));
    else
        switchedOff(true);
}

void HostSession::queueExerciseCommand()
{
    // A full queue slows the exercise instead of losing its commands.
    if (queue.isFull())
        return;
    // Distinct values, so that every command can be found on the wire exactly once.
    ++exerciseCommands;
    queue.submit(Options::exerciseCommand(exerciseCommands), {QStringLiteral("exercise"), 0});
}

void HostSession::printStats()
{
    const ProcessStats stats = ProcessStats::now();
    printError(QStringLiteral("stats uptime_ms=%1 cycles=%2 rss_kb=%3 heap_bytes=%4 fds=%5 "
                              "threads=%6 rss_anon_kb=%7 rss_file_kb=%8")
                   .arg(uptime.elapsed())
                   .arg(report.published())
                   .arg(stats.rssKb)
                   .arg(stats.heapBytes)
                   .arg(stats.descriptors)
                   .arg(stats.threads)
                   .arg(stats.rssAnonKb)
                   .arg(stats.rssFileKb));
}

void HostSession::onData(QList<DmmData *> records)
{
    if (records.isEmpty() || phase == Phase::Closing || report.outputFailed())
        return;
    // A supply that told no identity before its first cycle is of no known model.
    if (!profileSettled)
        useProfile(SupplyProfile::generic());
    const Reading r = Reading::fromRecord(*records.constFirst(), status);
    const std::optional<JsonLines::CycleLink> link = std::exchange(cycleLink, std::nullopt);
    if (!report.reading(r, link))
        return;
    for (const ReadBack::Difference &d : readBack.check(r))
        tell(QStringLiteral("read_back_differs"),
             {{QStringLiteral("command"), d.command.text()},
              {QStringLiteral("field"), d.field},
              {QStringLiteral("held"), d.held}},
             d.text());
    if (const std::optional<OutputWatch::SwitchOff> off = outputWatch.reading(r))
        tell(QStringLiteral("output_switched_off_by_supply"), off->fields(), off->text());
    firstReadingTimer.stop();
    for (const auto &recorder : recorders) {
        QString error;
        if (!recorder->reading(r, report.published(), &error)) {
            failOutput(error);
            return;
        }
    }
    if (options.cycles > 0 && report.published() >= options.cycles)
        finish(ExitSuccess);
}

void HostSession::failOutput(const QString &error)
{
    // Once: a closed pipe or a full disk fails every line after the first as well.
    if (!outputFailedTold)
        printError(error);
    outputFailedTold = true;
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
    readBack.clear();
    tell(QStringLiteral("port_vanished"),
         {{QStringLiteral("port"), portLabel()}, {QStringLiteral("reason"), lastDeviceError}},
         QStringLiteral("port %1 vanished%2")
             .arg(portLabel(),
                  lastDeviceError.isEmpty()
                      ? QString()
                      : QStringLiteral(" (") + lastDeviceError + QLatin1Char(')')));
    host.close();
    // Without the port there is nothing to answer; --reconnect waits for it unbounded.
    firstReadingTimer.stop();
    // No cycle interval spans the time without the port.
    slowdown.gap();
    cycleResyncs.reset();
    if (phase == Phase::SwitchingOff || phase == Phase::Confirming) {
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
    outputWatch.reset();
    if (!host.open(options.portName))
        return; // listed but not ready yet; the watch looks again
    portWatch.stop();
    vanished = false;
    if (report.published() == 0)
        armFirstReadingBound();
    const qint64 gapMs = gap.elapsed();
    tell(QStringLiteral("port_back"),
         {{QStringLiteral("port"), portLabel()}, {QStringLiteral("after_s"), gapMs / 1000.0}},
         QStringLiteral("port %1 is back after %2 s; polling again")
             .arg(portLabel())
             .arg(gapMs / 1000.0, 0, 'f', 1));
}

void HostSession::onMessage(const QString &message)
{
    Console::err(message.toLocal8Bit());
}

void HostSession::onDeviceError(const QString &message)
{
    lastDeviceError = message;
}

void HostSession::onIdentity(const QString &reply)
{
    // Each open asks again: after a return, another instrument may answer on the same port,
    // and it is another one when any of maker, model, serial and version differs.
    const Identity now = Identity::fromReply(reply.trimmed());
    QJsonObject fields {{QStringLiteral("identity"), now.text()},
                        {QStringLiteral("maker"), now.maker()},
                        {QStringLiteral("model"), now.model()},
                        {QStringLiteral("serial"), now.serial()},
                        {QStringLiteral("version"), now.version()}};
    QString human;
    if (identity.isEmpty()) {
        human = QStringLiteral("identity: %1").arg(now.text());
    } else {
        human = now != identity ? now.changeFrom(identity)
                                : QStringLiteral("identity: %1 (as before)").arg(now.text());
        fields.insert(QStringLiteral("previous"), identity.text());
    }
    fields.insert(QStringLiteral("changed"), !identity.isEmpty() && now != identity);
    tell(QStringLiteral("identity"), fields, human);
    identity = now;
    context.setIdentity(now);
    for (const auto &recorder : recorders) {
        QString error;
        if (!recorder->setContext(context, &error)) {
            failOutput(error);
            break;
        }
    }
    useProfile(options.profiles.find(now));
}

void HostSession::useProfile(const SupplyProfile &profile)
{
    const bool changed = !profileSettled || profile.text() != language.profile().text();
    language.setProfile(profile);
    if (changed)
        tell(QStringLiteral("profile"),
             {{QStringLiteral("profile"), profile.text()},
              {QStringLiteral("generic"), profile.isGeneric()}},
             QStringLiteral("settings checked against %1").arg(profile.text()));
    if (profileSettled)
        return;
    profileSettled = true;
    releaseHeld();
}

bool HostSession::recheckHeld(int *exitCode)
{
    for (const HostKit::Command &setting : qAsConst(options.settings)) {
        const HostKit::CommandLanguage::Line line = language.parse(setting.text());
        if (!line.ok()) {
            const Settings::Row *row = Settings::rowOf(setting.kind);
            printError(QStringLiteral("--%1 refused: %2")
                           .arg(QLatin1String(row ? row->option : "?"), line.error));
            *exitCode = exitCodeFor(line.refusal);
            return false;
        }
    }
    if (options.commandEveryMs > 0) {
        const HostKit::CommandLanguage::Line line
            = language.parse(Options::exerciseCommand(1999).text());
        if (!line.ok()) {
            printError(QStringLiteral("--command-every refused: it sets voltages up to %1 V; %2")
                           .arg(Options::maxExerciseVoltage)
                           .arg(line.error));
            *exitCode = exitCodeFor(line.refusal);
            return false;
        }
    }
    bool planOk = true;
    for (const auto &[number, commands] : qAsConst(sequence)) {
        for (const HostKit::Command &command : commands) {
            const HostKit::CommandLanguage::Line line = language.parse(command.text());
            if (line.ok())
                continue;
            printError(QStringLiteral("%1 line %2 refused: %3")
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
        printError(QStringLiteral("the plan is not run: nothing was sent"));
    return planOk;
}

void HostSession::releaseHeld()
{
    if (phase != Phase::Running)
        return;
    // The command line and the plan were checked against the range any supply may take; now
    // against this one's, before anything of them is queued.
    int code = ExitSuccess;
    if (!recheckHeld(&code)) {
        finish(code);
        return;
    }
    // Right after the identity, the settings of the command line go out ahead of the first
    // cycle.
    for (const HostKit::Command &setting : qAsConst(options.settings))
        queue.submit(setting, {QStringLiteral("option"), 0});
    if (!options.sequencePath.isEmpty()) {
        // The plan's clock starts here; the settings of the command line go first.
        runner.setScheduled(true);
        for (const auto &[number, commands] : qAsConst(sequence))
            runner.add(commands, {QStringLiteral("sequence"), number});
        runner.end();
    }
    // The exercise's voltages were checked against the supply's range with the rest.
    if (options.commandEveryMs > 0)
        exerciseTimer.start(options.commandEveryMs);
    // The lines of --commands read meanwhile come now, checked against the supply's range.
    if (input.isPaused())
        holdInput();
}

void HostSession::onAnsweringChanged(bool value)
{
    answering = value;
    if (value)
        lostAt.invalidate();
    else
        lostAt.start();
    tell(value ? QStringLiteral("link_back") : QStringLiteral("link_lost"), {},
         value ? QStringLiteral("instrument answers again at %1").arg(now())
               : QStringLiteral("instrument stopped answering at %1").arg(now()));
    if (!value && phase == Phase::Confirming)
        switchedOff(false,
                    QStringLiteral("the instrument stopped answering before it reported "
                                   "the output state"));
}

void HostSession::onCycleCounts(int answeredNow, int unansweredNow, int unreadableNow)
{
    answered += answeredNow;
    unanswered += unansweredNow;
    unreadable += unreadableNow;
    JsonLines::CycleLink link {answeredNow, unansweredNow, unreadableNow};
    // The late and dropped of the same cycle came just before.
    if (cycleReplies) {
        link.repliesKnown = true;
        link.late = cycleReplies->first;
        link.dropped = cycleReplies->second;
    }
    if (cycleResyncs) {
        link.resyncsKnown = true;
        link.resyncs = *cycleResyncs;
    }
    cycleReplies.reset();
    cycleResyncs.reset();
    cycleLink = link;
    watchPace({unansweredNow, unreadableNow, link.late, link.dropped, link.resyncs});
}

void HostSession::watchPace(const SlowdownWatch::Trouble &trouble)
{
    switch (slowdown.cycle(uptime.elapsed(), trouble)) {
    case SlowdownWatch::Notice::None:
        return;
    case SlowdownWatch::Notice::Slowed: {
        const SlowdownWatch::Trouble minute = slowdown.inWindow();
        tell(QStringLiteral("readings_slowed"),
             {{QStringLiteral("interval_s"), slowdown.lastIntervalMs() / 1000.0},
              {QStringLiteral("clean_interval_s"), slowdown.cleanIntervalMs() / 1000.0},
              {QStringLiteral("unanswered"), minute.unanswered},
              {QStringLiteral("unreadable"), minute.unreadable},
              {QStringLiteral("late"), minute.late},
              {QStringLiteral("dropped"), minute.dropped},
              {QStringLiteral("resyncs"), minute.resyncs}},
             slowdown.slowedText());
        return;
    }
    case SlowdownWatch::Notice::Clean:
        tell(QStringLiteral("line_clean"), {}, SlowdownWatch::cleanText());
        return;
    }
}

void HostSession::onResyncCounts(int resyncsNow)
{
    // Right before the replyCounts of the same cycle, or before the counts of a cycle cut
    // short.
    resyncs += resyncsNow;
    cycleResyncs = resyncsNow;
}

void HostSession::onReplyCounts(int lateNow, int droppedNow)
{
    late += lateNow;
    dropped += droppedNow;
    cycleReplies = qMakePair(lateNow, droppedNow);
}

void HostSession::onUnpublishedCounts(int answeredNow, int unansweredNow, int unreadableNow,
                                      int lateNow, int droppedNow)
{
    // A cycle the port or the end of the run cut short: its queries count for the run.
    answered += answeredNow;
    unanswered += unansweredNow;
    unreadable += unreadableNow;
    late += lateNow;
    dropped += droppedNow;
    // Its resynchronisations, told just before, are in the run's count already.
    cycleResyncs.reset();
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
