#include "HostSession.h"

#include <ExitCode.h>
#include <ProcessStats.h>
#include <Reading.h>
#include <UsbPortByName.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>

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
    , runner(session.queue())
    , report(options.format)
{
    report.onOutputFailed = [this](const QString &error) { failOutput(error); };
    connect(&input, &CommandInput::lineRead, this, &HostSession::onLineRead);
    connect(&input, &CommandInput::ended, this, &HostSession::onInputEnded);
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
    connect(&exerciseTimer, &QTimer::timeout, this, &HostSession::queueExerciseCommand);
    connect(&statsTimer, &QTimer::timeout, this, &HostSession::printStats);
    phaseTimer.setSingleShot(true);
    connect(&phaseTimer, &QTimer::timeout, this, [this] {
        if (phase == Phase::Draining)
            endCommands();
        else if (phase == Phase::CheckingLast)
            afterCommands();
    });
    wireSession();
}

HostSession::~HostSession()
{
    // What the instance reports at its end is not taken: it would come after the summary.
    session.disconnect(this);
    session.queue().disconnect(this);
    session.release();
}

void HostSession::wireSession()
{
    session.setMessagesShown(options.verbose);
    session.setReconnect(options.reconnect);
    connect(&session.queue(), &CommandQueue::settled, this, &HostSession::onSettled);
    connect(&session, &DriverSession::reading, this, &HostSession::onReading);
    connect(&session, &DriverSession::readBackDiffers, this, [this](const ReadBack::Difference &d) {
        // A value the supply clamped or did not take fails the run; a state may be the
        // supply's own doing (a protection that trips), which is told, not failed.
        const Command::Kind kind = d.command.kind;
        if (kind != Command::Kind::Output && kind != Command::Kind::Ovp
            && kind != Command::Kind::Ocp)
            readBackFailed = true;
        tell(QStringLiteral("read_back_differs"),
             {{QStringLiteral("command"), d.command.text()},
              {QStringLiteral("field"), d.field},
              {QStringLiteral("held"), d.held}},
             d.text());
    });
    connect(&session, &DriverSession::identityRead, this, &HostSession::onIdentity);
    connect(&session, &DriverSession::linkChanged, this, &HostSession::onLink);
    connect(&session, &DriverSession::paceChanged, this, &HostSession::onPace);
    connect(&session, &DriverSession::portVanished, this, &HostSession::onVanished);
    connect(&session, &DriverSession::portBack, this, [this](qint64 afterMs) {
        const QString port = RunSetup::portLabel(options);
        tell(QStringLiteral("port_back"),
             {{QStringLiteral("port"), port}, {QStringLiteral("after_s"), afterMs / 1000.0}},
             QStringLiteral("port %1 is back after %2 s; polling again")
                 .arg(port)
                 .arg(afterMs / 1000.0, 0, 'f', 1));
    });
    connect(&session, &DriverSession::switchedOff, this, &HostSession::switchedOff);
    connect(&session, &DriverSession::message, this,
            [](const QString &text) { std::fprintf(stderr, "%s", qPrintable(text)); });
    connect(&serve, &NetServe::Service::notice, this,
            [](const QString &text) { printError(text); });
}

int HostSession::start()
{
    int planError = ExitSuccess;
    if (!options.sequencePath.isEmpty()
        && !RunSetup::loadSequence(options, language, &sequence, &planError))
        return planError;
    if (!options.sequencePath.isEmpty() && sequence.isEmpty() && options.settings.isEmpty()) {
        printError(
            QStringLiteral("%1 holds no commands: nothing to run").arg(options.sequencePath));
        nothingToRun = true;
        return ExitSuccess;
    }
    auto host = std::make_unique<PluginHost>();
    QString error = host->load(options.pluginPath);
    if (!error.isEmpty()) {
        printError(error);
        return ExitPlugin;
    }
    // A named USB port needs a device object that looks for that name; the plain one takes
    // the first port with the ids.
    error = options.usbName.isEmpty()
        ? host->createDevice(options.usbPort ? PortKind::Usb : PortKind::Named)
        : host->adoptDevice(new UsbPortByName(options.usbName));
    if (!error.isEmpty()) {
        printError(error);
        return ExitPort;
    }
    error = session.take(std::move(host));
    if (!error.isEmpty()) {
        printError(error);
        return ExitPlugin;
    }
    if (!session.portListed(options.portName)) {
        printError(RunSetup::notListed(options));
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
    if (!report.begin())
        return ExitOutput;

    // Queued before open, the settings of the command line go out ahead of the first cycle.
    for (const HostKit::Command &setting : qAsConst(options.settings))
        session.submit(setting, {QStringLiteral("option"), 0});
    if (!options.sequencePath.isEmpty()) {
        // The plan's clock starts here; the settings of the command line go first.
        runner.setScheduled(true);
        for (const auto &[number, commands] : qAsConst(sequence))
            runner.add(commands, {QStringLiteral("sequence"), number});
        runner.end();
    }
    if (!session.open(options.portName)) {
        const QString why = session.lastDeviceError();
        printError(QStringLiteral("cannot open port %1%2")
                       .arg(RunSetup::portLabel(options),
                            why.isEmpty() ? QString() : QStringLiteral(": ") + why));
        return ExitPort;
    }
    // Served once the port is open: a client's first setting is written, not refused.
    if (options.serve.any()
        && !(error = serve.serve(options.serve, options.limits, &session)).isEmpty()) {
        printError(error);
        return ExitFailure;
    }
    tell(QStringLiteral("polling"), {{QStringLiteral("port"), RunSetup::portLabel(options)}},
         QStringLiteral("polling %1; Ctrl-C to stop").arg(RunSetup::portLabel(options)));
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

void HostSession::finish(int exitCode)
{
    if (phase == Phase::Closing)
        return;
    // The first reason to end that is a failure decides the exit code.
    if (!endCode || *endCode == ExitSuccess)
        endCode = exitCode;
    // From here on no face queues a setting: nothing may follow the switch-off on the wire.
    session.beginEnding();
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
    CommandQueue &queue = session.queue();
    switch (phase) {
    case Phase::Running:
        if (exitCode == ExitSuccess && queue.pending() > 0 && session.isOpen()) {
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
            phaseTimer.start(session.timings().writeWithinMs(queue.pending()));
            return;
        }
        endCommands();
        return;
    case Phase::Draining:
        if (exitCode != ExitSuccess)
            endCommands();
        return;
    case Phase::CheckingLast:
        if (exitCode != ExitSuccess)
            afterCommands();
        return;
    case Phase::SwitchingOff:
        // The switch-off ends soon, by itself or by its time-out.
    case Phase::Closing:
        return;
    }
}

void HostSession::endCommands()
{
    phaseTimer.stop();
    const int code = endCode.value_or(ExitSuccess);
    // Without the port nothing queued could go out; otherwise the run stopped it.
    if (code == ExitVanished)
        session.queue().dropPending(CommandQueue::Fate::NotDelivered,
                                    QStringLiteral("the port vanished"));
    else
        session.queue().dropPending(CommandQueue::Fate::NotRun,
                                    code == ExitSuccess
                                        ? QStringLiteral("not written before the end of the run")
                                        : QStringLiteral("the run ended first"));
    checkLast();
}

void HostSession::checkLast()
{
    // A planned end waits for the reading that shows whether the instrument holds the last
    // setting; an interrupted one does not.
    if (endCode.value_or(ExitSuccess) != ExitSuccess || !session.isOpen() || !answering
        || !session.readBack().isWaiting()) {
        afterCommands();
        return;
    }
    phase = Phase::CheckingLast;
    // Two cycles: the one under way may have been polled before the write.
    phaseTimer.start(2 * session.timings().statusWithinMs());
}

void HostSession::afterCommands()
{
    phaseTimer.stop();
    if (options.offOnExit) {
        phase = Phase::SwitchingOff;
        session.switchOff({QStringLiteral("off-on-exit"), 0});
        return;
    }
    closeAndExit();
}

void HostSession::switchedOff(bool confirmed, const QString &why)
{
    if (phase != Phase::SwitchingOff)
        return;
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
    exerciseTimer.stop();
    statsTimer.stop();
    input.stop();
    // The serial device hands what it still holds to the system before it closes.
    session.close();
    // Writes the worker had emitted come back to the driver's queue after the close has been
    // handled, from the event loop.
    QTimer::singleShot(0, this, &HostSession::exitNow);
}

void HostSession::exitNow()
{
    CommandQueue &queue = session.queue();
    // Still queued on the driver after the close: it never went out.
    queue.dropPending(CommandQueue::Fate::NotRun, QStringLiteral("the port was closed first"));
    const int notDelivered = queue.count(CommandQueue::Fate::NotDelivered);
    const int notRun = queue.count(CommandQueue::Fate::NotRun);
    const QueryCounts q = session.counts();
    const bool linkCounted = session.reportsAnswering() && q.queriesCounted && q.repliesCounted;
    if (options.commandEveryMs > 0)
        printError(QStringLiteral("commands queued: %1").arg(exerciseCommands));
    printError(QStringLiteral("commands accepted: %1, written: %2, not delivered: %3, not run: %4")
                   .arg(queue.accepted())
                   .arg(queue.count(CommandQueue::Fate::Written))
                   .arg(notDelivered)
                   .arg(notRun));
    if (linkCounted) {
        printError(QStringLiteral("commands not delivered: %1").arg(notDelivered));
        printError(QStringLiteral("queries answered: %1, unanswered: %2, unreadable: %3")
                       .arg(q.answered)
                       .arg(q.unanswered)
                       .arg(q.unreadable));
        printError(QStringLiteral("queries answered late: %1, lines dropped: %2")
                       .arg(q.late)
                       .arg(q.dropped));
    }
    if (q.resyncsCounted)
        printError(QStringLiteral("resynchronisations: %1").arg(q.resyncs));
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
    if (linkCounted) {
        summary.insert(QStringLiteral("answered"), q.answered);
        summary.insert(QStringLiteral("unanswered"), q.unanswered);
        summary.insert(QStringLiteral("unreadable"), q.unreadable);
        summary.insert(QStringLiteral("late"), q.late);
        summary.insert(QStringLiteral("dropped"), q.dropped);
    }
    if (q.resyncsCounted)
        summary.insert(QStringLiteral("resyncs"), q.resyncs);
    tell(QStringLiteral("summary"), summary,
         QStringLiteral("cycles published: %1").arg(report.published()));
    csv.close();
    int code = endCode.value_or(ExitSuccess);
    // A run that did not write what it accepted, whose instrument does not hold what was
    // written, or that left the output on, did not succeed.
    if ((code == ExitSuccess && (notDelivered + notRun > 0 || readBackFailed)) || offFailed)
        code = ExitFailure;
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
    // The writer of a pipe is slowed by the pipe, not by losing its lines.
    if (runner.pending() >= session.queue().capacity())
        input.pause();
    else if (input.isPaused())
        input.resume();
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
    if (input.isPaused())
        holdInput();
}

void HostSession::queueExerciseCommand()
{
    // A full queue slows the exercise instead of losing its commands.
    if (session.queue().isFull())
        return;
    // Distinct values, so that every command can be found on the wire exactly once.
    ++exerciseCommands;
    session.submit(Options::exerciseCommand(exerciseCommands), {QStringLiteral("exercise"), 0});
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

void HostSession::onReading(const Reading &r, const std::optional<JsonLines::CycleLink> &link)
{
    if (phase == Phase::Closing || report.outputFailed() || !report.reading(r, link))
        return;
    QString csvError;
    if (csv.isOpen() && !csv.write(r, &csvError)) {
        failOutput(csvError);
        return;
    }
    // The read-back of this reading is told right after it; the last one decides then.
    if (phase == Phase::CheckingLast)
        QTimer::singleShot(0, this, [this] {
            if (phase == Phase::CheckingLast && !session.readBack().isWaiting())
                afterCommands();
        });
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

void HostSession::onVanished(const QString &reason)
{
    if (phase == Phase::Closing)
        return;
    const QString port = RunSetup::portLabel(options);
    tell(QStringLiteral("port_vanished"),
         {{QStringLiteral("port"), port}, {QStringLiteral("reason"), reason}},
         QStringLiteral("port %1 vanished%2")
             .arg(port,
                  reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + QLatin1Char(')')));
    if (phase == Phase::SwitchingOff) {
        // The session tells the switch-off failed next.
        if (!endCode || *endCode == ExitSuccess)
            endCode = ExitVanished;
        return;
    }
    if (!options.reconnect) {
        finish(ExitVanished);
        return;
    }
    printError(QStringLiteral("waiting for %1 to come back").arg(port));
}

void HostSession::onIdentity(const Identity &identity, const Identity &before)
{
    // Each open asks again: after a return, another instrument may answer on the same port,
    // and it is another one when any of maker, model, serial and version differs.
    QJsonObject fields {{QStringLiteral("identity"), identity.text()},
                        {QStringLiteral("maker"), identity.maker()},
                        {QStringLiteral("model"), identity.model()},
                        {QStringLiteral("serial"), identity.serial()},
                        {QStringLiteral("version"), identity.version()}};
    QString human;
    if (before.isEmpty()) {
        human = QStringLiteral("identity: %1").arg(identity.text());
    } else {
        human = identity != before
            ? identity.changeFrom(before)
            : QStringLiteral("identity: %1 (as before)").arg(identity.text());
        fields.insert(QStringLiteral("previous"), before.text());
    }
    fields.insert(QStringLiteral("changed"), !before.isEmpty() && identity != before);
    tell(QStringLiteral("identity"), fields, human);
}

void HostSession::onLink(DriverSession::Link link)
{
    // Told as the instrument stops and starts answering; an open or a loss of the port is not.
    const bool nowAnswering = link == DriverSession::Link::Answering;
    if (link != DriverSession::Link::Silent && !nowAnswering)
        return;
    if (nowAnswering == answering)
        return;
    answering = nowAnswering;
    tell(answering ? QStringLiteral("link_back") : QStringLiteral("link_lost"), {},
         answering ? QStringLiteral("instrument answers again at %1").arg(now())
                   : QStringLiteral("instrument stopped answering at %1").arg(now()));
}

void HostSession::onPace(SlowdownWatch::Notice notice)
{
    const SlowdownWatch &slowdown = session.slowdown();
    switch (notice) {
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
