/*
 * Turns the happenings of a run into output. Most functions here build an event name, a JSON
 * object of fields and a sentence for people, and hand all three to RunReport::tell; a few write
 * only plain error text. They keep no state of their own, so whatever they report comes from their
 * arguments or is read at the moment of the call. follow ties signals of the session, its queue,
 * the command runner and the network service to such reports, while the other happenings are told
 * by direct calls. summary gathers the counters of the whole run and therefore belongs at its end.
 */
#include "RunEvents.h"

#include "Console.h"

#include <ProcessStats.h>
#include <Reading.h>

#include <QtCore/QDateTime>

using namespace HostKit;

namespace {

// Text without an event. cannotOpen, settingsHeldBack and stats take no report and rely on this
// alone; summary uses it for lines whose figures go separately into its JSON object.
void printError(const QString &text)
{
    RunReport::error(text);
}

// The host's local time at the moment of the call, not the time of any reading.
QString now()
{
    return Reading::timeText(QDateTime::currentDateTime());
}

} // namespace

namespace RunEvents {

// Tells the difference in every case; the return value only says whether it also counts as a
// failure of the run, so the caller must not drop it.
bool readBackDiffers(RunReport &report, const ReadBack::Difference &d)
{
    report.tell(QStringLiteral("read_back_differs"),
                {{QStringLiteral("command"), d.command.text()},
                 {QStringLiteral("field"), d.field},
                 {QStringLiteral("held"), d.held}},
                d.text());
    // A value the supply clamped or did not take fails the run; a state may be the supply's
    // own doing (a protection that trips), which is told, not failed.
    const Command::Kind kind = d.command.kind;
    // The exceptions are listed, not the failures: a differing voltage setting returns true, a
    // differing output state returns false, and a kind added to the enum later fails the run until
    // it is named here.
    return kind != Command::Kind::Output && kind != Command::Kind::Ovp
        && kind != Command::Kind::Ocp;
}

// An empty reason drops the brackets from the sentence but stays in the fields as an empty string.
// Both texts go into one arg call, which replaces in a single pass, so a percent sign in the port
// name or the reason is not taken for a place marker.
void portVanished(RunReport &report, const QString &port, const QString &reason)
{
    report.tell(
        QStringLiteral("port_vanished"),
        {{QStringLiteral("port"), port}, {QStringLiteral("reason"), reason}},
        QStringLiteral("port %1 vanished%2")
            .arg(port,
                 reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + QLatin1Char(')')));
}

// Dividing by 1000.0 keeps the fraction: 2540 ms gives 2.54 in the field and "2.5 s" in the
// sentence, which is rounded to one decimal.
void portBack(RunReport &report, const QString &port, qint64 afterMs)
{
    report.tell(QStringLiteral("port_back"),
                {{QStringLiteral("port"), port}, {QStringLiteral("after_s"), afterMs / 1000.0}},
                QStringLiteral("port %1 is back after %2 s; polling again")
                    .arg(port)
                    .arg(afterMs / 1000.0, 0, 'f', 1));
}

// One flag picks both the event name and the sentence, so the two cannot disagree. The time stands
// only in the sentence; the fields are empty.
void answering(RunReport &report, bool answering)
{
    report.tell(answering ? QStringLiteral("link_back") : QStringLiteral("link_lost"), {},
                answering ? QStringLiteral("instrument answers again at %1").arg(now())
                          : QStringLiteral("instrument stopped answering at %1").arg(now()));
}

void profile(RunReport &report, const SupplyProfile &profile)
{
    report.tell(QStringLiteral("profile"),
                {{QStringLiteral("profile"), profile.text()},
                 {QStringLiteral("generic"), profile.isGeneric()}},
                QStringLiteral("settings checked against %1").arg(profile.text()));
}

void polling(RunReport &report, const QString &port)
{
    report.tell(QStringLiteral("polling"), {{QStringLiteral("port"), port}},
                QStringLiteral("polling %1; Ctrl-C to stop").arg(port));
}

// Takes no report, so a failed open gives an error line and no event. With a reason the line ends
// in a colon and that reason; without one it stops after the port.
void cannotOpen(const QString &port, const QString &why)
{
    printError(QStringLiteral("cannot open port %1%2")
                   .arg(port, why.isEmpty() ? QString() : QStringLiteral(": ") + why));
}

void switchedOffBySupply(RunReport &report, const OutputWatch::SwitchOff &off)
{
    report.tell(QStringLiteral("output_switched_off_by_supply"), off.fields(), off.text());
}

void waiting(RunReport &report, const Command &wait, const Origin &origin)
{
    // The value of a wait command is its length in seconds.
    QJsonObject fields {{QStringLiteral("seconds"), wait.value}};
    // Line numbers count from 1 here; an origin without one leaves the key out instead of sending
    // 0.
    if (origin.line > 0)
        fields.insert(QStringLiteral("line"), origin.line);
    report.tell(QStringLiteral("waiting"), fields, QString());
}

void commandsEnded(RunReport &report, const QString &by, const QJsonObject &more,
                   const QString &human)
{
    QJsonObject fields {{QStringLiteral("by"), by}};
    // The extra fields are inserted after "by", and insert replaces an existing key, so a "by"
    // among them would win over the argument.
    for (auto it = more.constBegin(); it != more.constEnd(); ++it)
        fields.insert(it.key(), it.value());
    report.tell(QStringLiteral("commands_ended"), fields, human);
}

void lineRefused(RunReport &report, int number, const QString &text, const QString &reason)
{
    // The refused text itself goes only into the fields; the sentence gives the line number and
    // the reason. The reason is filled in last, so percent signs in it are left as they are.
    report.tell(QStringLiteral("command_refused"),
                {{QStringLiteral("line"), number},
                 {QStringLiteral("text"), text},
                 {QStringLiteral("reason"), reason}},
                QStringLiteral("commands line %1 refused: %2").arg(number).arg(reason));
}

void identity(RunReport &report, const Identity &identity, const Identity &before)
{
    // Each open asks again: after a return, another instrument may answer on the same port,
    // and it is another one when any of maker, model, serial and version differs.
    QJsonObject fields {{QStringLiteral("identity"), identity.text()},
                        {QStringLiteral("maker"), identity.maker()},
                        {QStringLiteral("model"), identity.model()},
                        {QStringLiteral("serial"), identity.serial()},
                        {QStringLiteral("version"), identity.version()}};
    QString human;
    // An empty earlier identity means there is nothing to compare with, so the sentence makes no
    // claim about a change and "previous" is left out.
    if (before.isEmpty()) {
        human = QStringLiteral("identity: %1").arg(identity.text());
    } else {
        human = identity != before
            ? identity.changeFrom(before)
            : QStringLiteral("identity: %1 (as before)").arg(identity.text());
        fields.insert(QStringLiteral("previous"), before.text());
    }
    // Present in every identity event. A first identity counts as unchanged: with an empty earlier
    // one this is false, although the two differ.
    fields.insert(QStringLiteral("changed"), !before.isEmpty() && identity != before);
    report.tell(QStringLiteral("identity"), fields, human);
}

// Only a change of pace makes an event; None returns without telling anything. The switch has no
// default, so a new notice would pass silently unless it gets a case.
void pace(RunReport &report, SlowdownWatch::Notice notice, const SlowdownWatch &slowdown)
{
    switch (notice) {
    case SlowdownWatch::Notice::None:
        return;
    case SlowdownWatch::Notice::Slowed: {
        // One copy of the window's counts serves all five fields. They cover that window only, not
        // the whole run as the counts in summary do.
        const SlowdownWatch::Trouble minute = slowdown.inWindow();
        report.tell(QStringLiteral("readings_slowed"),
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
        report.tell(QStringLiteral("line_clean"), {}, SlowdownWatch::cleanText());
        return;
    }
}

// Writes the closing counts twice, as lines of text and as one JSON event, and returns the number
// of lines dropped from standard output so that the caller can act on it.
qint64 summary(RunReport &report, DriverSession &session, const Options &options,
               int exerciseCommands, int refusedLines, NetServe::Service &serve)
{
    // Null unless the SCPI server was asked for; each later use is guarded by this pointer, so
    // serve.scpi() is not touched in a run without it.
    const NetServe::ScpiServer *scpi = options.serve.scpi ? &serve.scpi() : nullptr;
    CommandQueue &queue = session.queue();
    const int notDelivered = queue.count(CommandQueue::Fate::NotDelivered);
    const int notRun = queue.count(CommandQueue::Fate::NotRun);
    const QueryCounts q = session.counts();
    // Link counts are shown only when the session can tell whether the instrument answers and both
    // queries and replies were counted. Otherwise their zeros would read as a perfect link.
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
    if (scpi)
        printError(QStringLiteral("network settings refused: %1, lines of clients gone dropped: "
                                  "%2, lines past a client's bound refused: %3")
                       .arg(scpi->settingsRefused())
                       .arg(scpi->linesDropped())
                       .arg(scpi->linesRefused()));
    // These keys are in every summary. The ones added below depend on options or on what was
    // counted, so a missing key means "not applicable or not counted", which differs from 0.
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
    if (scpi) {
        // A JSON number is held as a double here, exact for whole counts up to 2^53.
        summary.insert(QStringLiteral("network_refused"), double(scpi->settingsRefused()));
        summary.insert(QStringLiteral("network_lines_dropped"), double(scpi->linesDropped()));
        summary.insert(QStringLiteral("network_lines_refused"), double(scpi->linesRefused()));
    }
    // What a lagging reader cost; standard error's count can only be read here.
    const qint64 outDropped = Console::outDropped();
    if (outDropped > 0)
        printError(QStringLiteral("lines dropped from standard output, its reader lagging: %1")
                       .arg(outDropped));
    // Written even when 0, unlike the line of text above. The figure was taken before this event
    // goes out, so a drop of the summary itself is not in it.
    summary.insert(QStringLiteral("stdout_dropped"), outDropped);
    summary.insert(QStringLiteral("stderr_dropped"), Console::errDropped());
    // An empty text means there is nothing to warn of; the same text decides the JSON flag and the
    // closing line, which keeps them in step.
    const QString leftOn = session.outputWatch().leftOnText(session.status().output());
    summary.insert(QStringLiteral("output_left_on"), !leftOn.isEmpty());
    report.tell(QStringLiteral("summary"), summary,
                QStringLiteral("cycles published: %1").arg(report.published()));
    // Last, where a person looks: a supply left live is what matters most after a run.
    if (!leftOn.isEmpty())
        printError(leftOn);
    return outDropped;
}

// Two different events, not one with a flag: a reader that waits for "output_switched_off" sees it
// only on confirmation. The reason is used only in the other case.
void switchedOff(RunReport &report, bool confirmed, const QString &why)
{
    if (confirmed)
        report.tell(QStringLiteral("output_switched_off"), {},
                    QStringLiteral("output switched off (the instrument reports it off)"));
    else
        report.tell(QStringLiteral("output_not_switched_off"), {{QStringLiteral("reason"), why}},
                    QStringLiteral("output not confirmed off: %1").arg(why));
}

void scriptStopped(RunReport &report, int dropped)
{
    // The event goes out even when nothing was left: 0 gives "not_run" 0 and an empty sentence, 3
    // gives "3 commands not run".
    commandsEnded(report, QStringLiteral("the end of the run"),
                  {{QStringLiteral("not_run"), dropped}},
                  dropped > 0 ? QStringLiteral("%1 commands not run").arg(dropped) : QString());
}

void settingsHeldBack()
{
    printError(QStringLiteral("the settings were not sent: the supply told neither its identity "
                              "nor a cycle, so its range is not known"));
}

// One line of key=value pairs, with the process figures taken at the call; uptime and cycles come
// from the caller.
void stats(qint64 uptimeMs, int published)
{
    const ProcessStats stats = ProcessStats::now();
    printError(QStringLiteral("stats uptime_ms=%1 cycles=%2 rss_kb=%3 heap_bytes=%4 fds=%5 "
                              "threads=%6 rss_anon_kb=%7 rss_file_kb=%8")
                   .arg(uptimeMs)
                   .arg(published)
                   .arg(stats.rssKb)
                   .arg(stats.heapBytes)
                   .arg(stats.descriptors)
                   .arg(stats.threads)
                   .arg(stats.rssAnonKb)
                   .arg(stats.rssFileKb));
}

void noFirstReading(RunReport &report, int boundMs)
{
    // A bound of 1500 ms reads "1.5 s" and one of 30000 ms "30 s", since the default number format
    // drops trailing zeros.
    const double seconds = boundMs / 1000.0;
    report.tell(
        QStringLiteral("no_first_reading"), {{QStringLiteral("seconds"), seconds}},
        QStringLiteral("no reading within %1 s: the instrument does not answer").arg(seconds));
}

void endedSilent(RunReport &report)
{
    report.tell(QStringLiteral("ended_silent"), {},
                QStringLiteral("the run ended while the instrument did not answer"));
}

// Call it once, before the run starts: signals sent earlier are missed, and a second call would
// connect everything again and report each happening twice. The connections end with context, and
// the lambdas hold report and session by reference, so both must live for as long as these signals
// can arrive.
void follow(QObject *context, HostKit::DriverSession &session, CommandRunner &runner,
            RunReport &report, NetServe::Service &serve)
{
    QObject::connect(&runner, &CommandRunner::waiting, context,
                     [&report](const HostKit::Command &wait, const HostKit::Origin &origin) {
                         waiting(report, wait, origin);
                     });
    using HostKit::CommandQueue;
    using HostKit::DriverSession;
    // A command's fate goes to the report's own method, which gets the queue entry whole, with the
    // reason and the lag.
    QObject::connect(&session.queue(), &CommandQueue::settled, context,
                     [&report](const CommandQueue::Entry &entry, CommandQueue::Fate fate,
                               const QString &reason,
                               qint64 lagMs) { report.command(entry, fate, reason, lagMs); });
    QObject::connect(&session, &DriverSession::paceChanged, context,
                     [&report, &session](HostKit::SlowdownWatch::Notice notice) {
                         // The signal carries only the kind of notice; the figures are read from
                         // the session when the lambda runs.
                         pace(report, notice, session.slowdown());
                     });
    // Session messages go straight to the console as bytes in the local encoding, not through the
    // report.
    QObject::connect(&session, &DriverSession::message, context,
                     [](const QString &text) { Console::err(text.toLocal8Bit()); });
    QObject::connect(&session, &DriverSession::switchedOffBySupply, context,
                     [&report](const HostKit::OutputWatch::SwitchOff &off) {
                         switchedOffBySupply(report, off);
                     });
    QObject::connect(&serve, &NetServe::Service::notice, context,
                     [](const QString &text) { RunReport::error(text); });
}

} // namespace RunEvents
