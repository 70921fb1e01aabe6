#ifndef MYDMM_HOSTSESSION_H
#define MYDMM_HOSTSESSION_H

#include "CommandInput.h"
#include "CommandRunner.h"
#include "Options.h"
#include "RunReport.h"

#include <CommandLanguage.h>
#include <CommandQueue.h>
#include <Identity.h>
#include <LinkTimings.h>
#include <OutputWatch.h>
#include <PluginHost.h>
#include <PortWatch.h>
#include <ReadBack.h>
#include <Recorder.h>
#include <Service.h>
#include <SlowdownWatch.h>
#include <StatusTracker.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <memory>
#include <optional>
#include <vector>

// Only declared: see the README on receivers of updateData.
class DmmData;

// One run of the host tool: loads the plug-in, opens the port through a device object, runs
// the commands of the command line, a script or a plan through the one command queue and
// reports every published cycle and every command's fate until it is told to stop.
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
    // Ends the run. A planned end (exitCode success) lets what is queued already go out,
    // within the time the driver needs for it; any other end drops it. What was not written
    // is told as not run (or not delivered, when the port went). With --off-on-exit the output
    // is then switched off and confirmed by the instrument. The first code other than success
    // is the one the process exits with; a lost command or an output not confirmed off makes
    // a success a failure.
    void finish(int exitCode);

public slots:
    void onData(QList<DmmData *> records);
    void onDeviceClosed();
    void onMessage(const QString &message);
    void onDeviceError(const QString &message);
    // The whole identity reply, or only the version from a driver that tells no more.
    void onIdentity(const QString &reply);
    void onOutputState(bool on);
    // Of drivers that tell how the link is; older ones lack these signals.
    void onAnsweringChanged(bool answering);
    void onCycleCounts(int answered, int unanswered, int unreadable);
    void onReplyCounts(int late, int dropped);
    void onResyncCounts(int resyncs);
    void onUnpublishedCounts(int answered, int unanswered, int unreadable, int late, int dropped);

private:
    enum class Phase { Running, Draining, SwitchingOff, Confirming, Closing };

    QString portLabel() const;
    // Why the port asked for is not there to open.
    QString notListed() const;
    void tell(const QString &event, const QJsonObject &fields, const QString &human)
    {
        report.tell(event, fields, human);
    }
    bool connectLink();
    // Tells when readings slow down through the line's trouble, and when it is clean again.
    void watchPace(const HostKit::SlowdownWatch::Trouble &trouble);
    // Lines of --commands: checked, then run; a refused line is told and changes nothing.
    void onLineRead(int number, const QString &text, bool tooLong);
    void onInputEnded(const QString &error);
    // Reads and checks the whole plan of --sequence; false after telling what is wrong.
    bool loadSequence(int *exitCode);
    void onSettled(const HostKit::CommandQueue::Entry &entry, HostKit::CommandQueue::Fate fate,
                   const QString &reason, qint64 lagMs);
    // Reading from a pipe waits while the queue is full, and goes on when it has room.
    void holdInput();
    // The profile whose ranges bound the settings from now on, told when it changes; the
    // first one releases what waited for it.
    void useProfile(const HostKit::SupplyProfile &profile);
    // The settings of the command line, the plan and the lines of --commands (paused until
    // then), once the supply's profile is known: checked against it, then queued.
    void releaseHeld();
    // False, with why told and the exit code set, when the command line or the plan is
    // outside the supply's range.
    bool recheckHeld(int *exitCode);
    void handleVanished();
    void tryReopen();
    void queueExerciseCommand();
    void printStats();
    // Ends the run after a line that could not be written to standard output or the CSV file.
    void failOutput(const QString &error);
    // Opens --csv and --record with the run's context; false after telling why.
    bool openRecordings();
    // Hands an event or a command's fate to every recording.
    void record(const QString &event, const QJsonObject &fields);
    // The bound on the wait for the first reading, from the option or the driver's timings.
    int firstReadingBoundMs() const;
    void armFirstReadingBound();
    void noFirstReading();
    // Ends every command that has not gone out, for the reason the run ends.
    void endCommands();
    void startSwitchingOff();
    void switchedOff(bool confirmed, const QString &why = QString());
    void closeAndExit();
    void exitNow();

    Options options;
    HostKit::LinkTimings timings;
    HostKit::PluginHost host;
    HostKit::StatusTracker status;
    HostKit::RunContext context; // what the recordings say about the run
    std::vector<std::unique_ptr<HostKit::Recorder>> recorders; // --csv and --record
    QTimer firstReadingTimer; // bounds the wait for the run's first reading
    HostKit::CommandLanguage language;
    HostKit::CommandQueue queue;
    HostKit::ReadBack readBack;
    HostKit::OutputWatch outputWatch; // switch-offs by the supply, and the output at the end
    CommandRunner runner;
    CommandInput input;
    RunReport report;
    int refusedLines = 0;
    // Until the identity (or a first cycle without one) tells the supply's profile.
    bool profileSettled = false;
    QVector<QPair<int, QVector<HostKit::Command>>> sequence; // the lines of --sequence
    Phase phase = Phase::Running;
    std::optional<int> endCode;
    bool offFailed = false;
    bool outputFailedTold = false;
    bool nothingToRun = false;
    quint64 offCommand = 0; // the entry of the switch-off, once queued
    bool vanished = false;
    QString lastDeviceError;
    HostKit::PortWatch portWatch; // while waiting for a vanished port
    QTimer exerciseTimer;
    QTimer statsTimer;
    QTimer phaseTimer; // bounds draining, the switch-off and its confirmation
    int exerciseCommands = 0;
    HostKit::Identity identity;
    bool linkConnected = false;
    bool answering = true;
    QElapsedTimer lostAt; // since the instrument stopped answering
    qint64 answered = 0;
    qint64 unanswered = 0;
    qint64 unreadable = 0;
    qint64 late = 0; // answers taken after their first reply wait
    qint64 dropped = 0; // lines that could have been another sending's reply
    std::optional<QPair<int, int>> cycleReplies; // late and dropped of the cycle at hand
    bool resyncsConnected = false; // the driver tells its resynchronisations
    qint64 resyncs = 0; // identity queries sent to bring the replies back in step
    std::optional<int> cycleResyncs; // of the cycle at hand
    // The counts of the cycle about to be published, when the driver gave them.
    std::optional<HostKit::JsonLines::CycleLink> cycleLink;
    QElapsedTimer gap;
    QElapsedTimer uptime;
    HostKit::SlowdownWatch slowdown {timings.shortestCycleMs()};
    NetServe::Service serve; // --serve and --metrics
};

#endif // MYDMM_HOSTSESSION_H
