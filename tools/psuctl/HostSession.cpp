#include "HostSession.h"

#include "Console.h"
#include "RunEvents.h"

#include <ExitCode.h>
#include <Reading.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>

using namespace HostKit;

HostSession::HostSession(const Options &options, QObject *parent)
    : QObject(parent)
    , options(options)
    , language(options.limits)
    , runner(session.queue())
    , report(options.format)
    , input(runner, session.queue(), language, report)
    // The bound on the first reading from the option, else from the driver's timings.
    , ticks(session, report)
    , silence(options.firstReadingTimeoutMs.value_or(session.timings().firstReadingWithinMs()),
              session.timings().silentAfterLossMs())
{
    report.onOutputFailed = [this](const QString &error) { failOutput(error); };
    report.onEvent = [this](const QString &event, const QJsonObject &fields) {
        QString error;
        if (!outputFailedTold && !recordings.event(event, fields, &error))
            failOutput(error);
    };
    connect(&silence, &SilenceWatch::noFirstReading, this, &HostSession::noFirstReading);
    connect(&input, &CommandStream::lineRefused, this, [this] { serve.link().countRefused(); });
    // Queued: a plan can be done while the run is still being set up.
    connect(
        &runner, &CommandRunner::done, this,
        [this] { finish(input.refused() > 0 ? ExitUsage : ExitSuccess); }, Qt::QueuedConnection);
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
    RunEvents::follow(this, session, runner, report, serve);
    connect(&session, &DriverSession::reading, this, &HostSession::onReading);
    connect(&session, &DriverSession::readBackDiffers, this, [this](const ReadBack::Difference &d) {
        readBackFailed = RunEvents::readBackDiffers(report, d) || readBackFailed;
    });
    connect(&session, &DriverSession::identityRead, this,
            [this](const Identity &identity, const Identity &before) {
                RunEvents::identity(report, identity, before);
                QString error;
                if (!recordings.setIdentity(identity, &error))
                    failOutput(error);
                useProfile(session.tellsWholeIdentity() ? options.profiles.find(identity)
                                                        : SupplyProfile::generic());
            });
    connect(&session, &DriverSession::linkChanged, this, &HostSession::onLink);
    connect(&session, &DriverSession::portVanished, this, &HostSession::onVanished);
    connect(&session, &DriverSession::portBack, this, [this](qint64 afterMs) {
        RunEvents::portBack(report, RunSetup::portLabel(options), afterMs);
        portGone = false;
        if (report.published() == 0)
            silence.arm();
    });
    connect(&session, &DriverSession::switchedOff, this, &HostSession::switchedOff);
}

int HostSession::start()
{
    int planError = ExitSuccess;
    if (!options.sequencePath.isEmpty()
        && !RunSetup::loadSequence(options, language, &sequence, &planError))
        return planError;
    if (!options.sequencePath.isEmpty() && sequence.isEmpty() && options.settings.isEmpty()) {
        RunReport::error(
            QStringLiteral("%1 holds no commands: nothing to run").arg(options.sequencePath));
        nothingToRun = true;
        return ExitSuccess;
    }
    if (const int code = RunSetup::loadDriver(options, &session); code != ExitSuccess)
        return code;
    QString error;
    if (!session.portListed(options.portName)) {
        RunReport::error(RunSetup::notListed(options));
        return ExitPort;
    }
    if (!recordings.open(options, RunSetup::portLabel(options), this,
                         [this](const QString &why) { failOutput(why); }))
        return ExitOutput;
    if (!options.commandsPath.isEmpty() && !input.open(options.commandsPath, &error)) {
        RunReport::error(error);
        return ExitFailure;
    }
    if (!report.begin())
        return ExitOutput;

    // The settings of the command line, the plan and the lines of --commands wait for the
    // supply's identity, which picks the ranges they are checked against (releaseHeld).
    input.holdUntilReleased();
    if (!session.open(options.portName)) {
        RunEvents::cannotOpen(RunSetup::portLabel(options), session.lastDeviceError());
        return ExitPort;
    }
    // Served once the port is open: a client's first setting is written, not refused.
    serve.link().setProfiles(options.profiles);
    if (options.serve.any()
        && !(error = serve.serve(options.serve, options.limits, &session)).isEmpty()) {
        RunReport::error(error);
        return ExitFailure;
    }
    // Told with the first event, whose failure to reach standard output ends the run as any
    // event's does.
    report.context(recordings.context());
    RunEvents::polling(report, RunSetup::portLabel(options));
    silence.arm();
    // The option readers keep these within what a timer takes.
    if (options.durationS > 0)
        QTimer::singleShot(options.durationS * 1000, this, [this] { finish(ExitSuccess); });
    if (options.statsEveryS > 0)
        ticks.startStats(options.statsEveryS);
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
    ticks.stopExercise();
    if (!runner.isDone()) {
        const int dropped = runner.stop(QStringLiteral("the run ended first"));
        if (!options.commandsPath.isEmpty() || !options.sequencePath.isEmpty())
            RunEvents::scriptStopped(report, dropped);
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
    if (!profileSettled && (!options.settings.isEmpty() || !sequence.isEmpty()))
        RunEvents::settingsHeldBack();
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
    if (endCode.value_or(ExitSuccess) != ExitSuccess || !session.isOpen() || !silence.answering()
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
    RunEvents::switchedOff(report, confirmed, why);
    offFailed = !confirmed;
    closeAndExit();
}

void HostSession::useProfile(const SupplyProfile &profile)
{
    const bool changed = !profileSettled || profile.text() != language.profile().text();
    language.setProfile(profile);
    if (changed)
        RunEvents::profile(report, profile);
    if (std::exchange(profileSettled, true))
        return;
    releaseHeld();
}

void HostSession::releaseHeld()
{
    if (phase != Phase::Running)
        return;
    int code = ExitSuccess;
    if (!RunSetup::queueHeld(options, language, sequence, session, runner, &code)) {
        finish(code);
        return;
    }
    if (options.commandEveryMs > 0)
        ticks.startExercise(options.commandEveryMs);
    // The lines of --commands read meanwhile come now, checked against the supply's range.
    input.release();
}

void HostSession::closeAndExit()
{
    phase = Phase::Closing;
    serve.stop();
    phaseTimer.stop();
    silence.stop();
    ticks.stop();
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
    int code = endCode.value_or(ExitSuccess);
    // A run that ends as planned while its instrument is silent has not done what it was
    // asked. Silent: not answering for longer than a live one takes to answer the record after
    // the one it left unanswered; sooner, the next reply may still come.
    if (code == ExitSuccess && !portGone && silence.isSilent()) {
        code = ExitSilent;
        RunEvents::endedSilent(report);
    }
    if (options.settledOnly)
        RunReport::error(QStringLiteral("readings of two moments left out (--settled-only): %1")
                             .arg(unsettledLeftOut));
    const qint64 outDropped = RunEvents::summary(report, session, options, ticks.exerciseCommands(),
                                                 input.refused(), serve);
    QString closeError;
    if (!recordings.close(&closeError)) {
        // A write that failed before was told then.
        if (!outputFailedTold)
            RunReport::error(closeError);
        if (code == ExitSuccess)
            code = ExitOutput;
    }
    // A run that did not write what it accepted, whose instrument does not hold what was
    // written, or that left the output on, did not succeed; nor did one whose readings did
    // not all reach standard output.
    const bool lost = queue.count(CommandQueue::Fate::NotDelivered) > 0
        || queue.count(CommandQueue::Fate::NotRun) > 0;
    if ((code == ExitSuccess && (lost || readBackFailed)) || offFailed)
        code = ExitFailure;
    QCoreApplication::exit(code == ExitSuccess && outDropped > 0 ? ExitOutput : code);
}

void HostSession::noFirstReading()
{
    if (phase != Phase::Running || report.published() > 0)
        return;
    RunEvents::noFirstReading(report, silence.boundMs());
    finish(ExitSilent);
}

void HostSession::onReading(const Reading &r, const std::optional<JsonLines::CycleLink> &link)
{
    if (phase == Phase::Closing || report.outputFailed())
        return;
    // A supply that told no identity before its first cycle is of no known model.
    if (!profileSettled)
        useProfile(SupplyProfile::generic());
    // A reading of two moments is left out with --settled-only: counted, not published.
    if (options.settledOnly && r.settled == false) {
        ++unsettledLeftOut;
        return;
    }
    if (!report.reading(r, link))
        return;
    silence.stop();
    QString recordError;
    if (!recordings.reading(r, report.published(), &recordError)) {
        failOutput(recordError);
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
        RunReport::error(error);
    outputFailedTold = true;
    finish(ExitOutput);
}

void HostSession::onVanished(const QString &reason)
{
    if (phase == Phase::Closing)
        return;
    const QString port = RunSetup::portLabel(options);
    RunEvents::portVanished(report, port, reason);
    // Without the port there is nothing to answer; --reconnect waits for it unbounded.
    silence.stop();
    portGone = true;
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
    RunReport::error(QStringLiteral("waiting for %1 to come back").arg(port));
}

void HostSession::onLink(DriverSession::Link link)
{
    if (silence.follow(link))
        RunEvents::answering(report, silence.answering());
}
