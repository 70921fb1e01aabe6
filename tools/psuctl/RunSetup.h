#ifndef MYDMM_RUNSETUP_H
#define MYDMM_RUNSETUP_H

#include "CommandRunner.h"
#include "Options.h"

#include <CommandLanguage.h>
#include <DriverSession.h>

#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVector>

// What a run of the host tool sets up before it polls: how messages name its port, why the port
// asked for is not there, the driver to load and the plan of --sequence.
namespace RunSetup {

// The lines of --sequence: each with its commands.
using Plan = QVector<QPair<int, QVector<HostKit::Command>>>;

// "USB 0483:5740", "USB 0483:5740 ttyACM3" or the port name.
QString portLabel(const Options &options);
// Why the port asked for is not listed, with what is.
QString notListed(const Options &options);
// Loads the plug-in with the device object for the port asked for, into the session; the exit
// code after printing why not, else success.
int loadDriver(const Options &options, HostKit::DriverSession *session);
// The settings of the command line, the exercise of --command-every and the plan, checked
// again against the supply's range once it is known (they were checked against the range any
// supply may take); false after printing what is outside it, with the exit code for it.
// The settings of the command line and the plan, held until the supply's profile was known:
// checked against it (else false and *code), then queued, the plan's clock starting after them.
bool queueHeld(const Options &options, const HostKit::CommandLanguage &language, const Plan &plan,
               HostKit::DriverSession &session, CommandRunner &runner, int *code);
bool recheck(const Options &options, const HostKit::CommandLanguage &language, const Plan &plan,
             int *exitCode);
// Reads and checks the whole plan of --sequence; false after printing what is wrong, with the
// exit code for it.
bool loadSequence(const Options &options, const HostKit::CommandLanguage &language, Plan *plan,
                  int *exitCode);

} // namespace RunSetup

#endif // MYDMM_RUNSETUP_H
