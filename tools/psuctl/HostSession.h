#ifndef MYDMM_HOSTSESSION_H
#define MYDMM_HOSTSESSION_H

#include "CommandRunner.h"
#include "CommandStream.h"
#include "Options.h"
#include "RunRecordings.h"
#include "RunReport.h"
#include "RunSetup.h"
#include "RunTicks.h"
#include "SilenceWatch.h"

#include <CommandLanguage.h>
#include <DriverSession.h>
#include <Service.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <optional>

// One run of the host tool: follows the driver through a DriverSession, runs the commands of
// the command line, a script or a plan through the session's one command queue and reports
// every published cycle and every command's fate until it is told to stop.
class HostSession : public QObject
{
    Q_OBJECT

public:
    explicit HostSession(const Options &options, QObject *parent = nullptr);
    ~HostSession() override;

    // Loads, opens and starts polling; on failure prints why and returns the exit code.
    int start();
    // start() found nothing to do (a plan without commands): the run is over.
    bool isOver() const { return nothingToRun; }
    // Ends the run. From here on no source queues a setting. A planned end (exitCode success)
    // lets what is queued already go out, within the time the driver needs for it, and waits
    // for the reading that checks the last setting; any other end drops it. What was not
    // written is told as not run (or not delivered, when the port went). With --off-on-exit the
    // output is then switched off and confirmed by the instrument. The first code other than
    // success is the one the process exits with; a lost command, a setting the instrument does
    // not hold or an output not confirmed off makes a success a failure.
    void finish(int exitCode);

private:
    enum class Phase { Running, Draining, CheckingLast, SwitchingOff, Closing };

    void tell(const QString &event, const QJsonObject &fields, const QString &human)
    {
        report.tell(event, fields, human);
    }
    void wireSession();
    void onReading(const HostKit::Reading &r,
                   const std::optional<HostKit::JsonLines::CycleLink> &link);
    void onLink(HostKit::DriverSession::Link link);
    void onVanished(const QString &reason);
    // Ends the run after a line that could not be written to standard output or the CSV file.
    void failOutput(const QString &error);
    // Ends every command that has not gone out, for the reason the run ends.
    void endCommands();
    // The last setting is compared with a reading before the run goes on to its end.
    void checkLast();
    void afterCommands();
    void switchedOff(bool confirmed, const QString &why);
    // The profile whose ranges bound the settings from now on, told when it changes; the
    // first one releases what waited for it.
    void useProfile(const HostKit::SupplyProfile &profile);
    // The settings of the command line, the plan and the lines of --commands, once the
    // supply's profile is known: checked against it, then queued.
    void releaseHeld();
    void closeAndExit();
    void noFirstReading();
    void exitNow();

    Options options;
    HostKit::DriverSession session;
    RunRecordings recordings; // --csv and --record
    HostKit::CommandLanguage language;
    CommandRunner runner;
    RunReport report;
    CommandStream input; // --commands
    RunSetup::Plan sequence; // the lines of --sequence
    Phase phase = Phase::Running;
    std::optional<int> endCode;
    bool offFailed = false;
    bool readBackFailed = false;
    bool outputFailedTold = false;
    bool nothingToRun = false;
    // Until the identity (or a first cycle without one) tells the supply's profile.
    bool profileSettled = false;
    QTimer phaseTimer; // bounds draining and the last read-back
    RunTicks ticks; // --stats-every, --command-every
    SilenceWatch silence;
    bool portGone = false; // the port vanished and has not come back
    int unsettledLeftOut = 0; // readings of two moments not published (--settled-only)
    NetServe::Service serve; // --serve and --metrics
};

#endif // MYDMM_HOSTSESSION_H
