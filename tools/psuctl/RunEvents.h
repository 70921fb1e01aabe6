#ifndef MYDMM_RUNEVENTS_H
#define MYDMM_RUNEVENTS_H

#include "CommandRunner.h"
#include "Options.h"
#include "RunReport.h"

#include <DriverSession.h>
#include <Identity.h>
#include <OutputWatch.h>
#include <Service.h>
#include <SlowdownWatch.h>
#include <SupplyProfile.h>

// The events of a run that psuctl tells in its report, worded in one place.
namespace RunEvents {

// A setting the instrument reads back otherwise; true when it fails the run.
bool readBackDiffers(RunReport &report, const HostKit::ReadBack::Difference &difference);
void portVanished(RunReport &report, const QString &port, const QString &reason);
void portBack(RunReport &report, const QString &port, qint64 afterMs);
// The instrument stopped answering, or answers again.
void answering(RunReport &report, bool answering);
// The supply's profile whose ranges bound the settings from now on.
void profile(RunReport &report, const HostKit::SupplyProfile &profile);
// The port is open and polled.
void polling(RunReport &report, const QString &port);
// The port could not be opened, with the device's reason when it gave one.
void cannotOpen(const QString &port, const QString &why);
// The output went off with no command of this host while a protection was armed.
void switchedOffBySupply(RunReport &report, const HostKit::OutputWatch::SwitchOff &off);
// A wait of a script or plan begins.
void waiting(RunReport &report, const HostKit::Command &wait, const HostKit::Origin &origin);
// The commands of --commands or --sequence end: by quit, the end of the input, an error or the
// end of the run, with more fields and a line for people when there is one.
void commandsEnded(RunReport &report, const QString &by, const QJsonObject &more = {},
                   const QString &human = QString());
// A line of --commands that was refused.
void lineRefused(RunReport &report, int number, const QString &text, const QString &reason);

// The identity read on a connection; before is the one read before (empty for the first).
void identity(RunReport &report, const HostKit::Identity &identity,
              const HostKit::Identity &before);
// The readings slowed down through the line's trouble, or the line is clean again.
void pace(RunReport &report, HostKit::SlowdownWatch::Notice notice,
          const HostKit::SlowdownWatch &slowdown);
// The counts of the commands and queries of the run, on standard error and as its last event,
// then the output left on, if so; gives the lines standard output's lagging reader lost.
// With the SCPI server's counts when it served.
qint64 summary(RunReport &report, HostKit::DriverSession &session, const Options &options,
               int exerciseCommands, int refusedLines, NetServe::Service &serve);
// The switch-off at the end, confirmed by the instrument or why not.
void switchedOff(RunReport &report, bool confirmed, const QString &why);
// A script or plan ended by the end of the run, with the commands it did not run.
void scriptStopped(RunReport &report, int dropped);
// The settings never went out: the supply's range was never known.
void settingsHeldBack();
// One "stats ..." line of --stats-every.
void stats(qint64 uptimeMs, int published);
// No reading came within the bound; the run ended while its instrument did not answer.
void noFirstReading(RunReport &report, int boundMs);
void endedSilent(RunReport &report);

// What the session and the server tell that goes to the report as it is, for as long as
// context lives: every command's fate, the pace of the readings, the supply's own switch-off,
// the waits of a script or plan, the driver's and the server's messages.
void follow(QObject *context, HostKit::DriverSession &session, CommandRunner &runner,
            RunReport &report, NetServe::Service &serve);

} // namespace RunEvents

#endif // MYDMM_RUNEVENTS_H
