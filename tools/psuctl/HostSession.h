#ifndef MYDMM_HOSTSESSION_H
#define MYDMM_HOSTSESSION_H

#include "CommandInput.h"
#include "CommandRunner.h"
#include "Options.h"

#include <CommandLanguage.h>

#include <CsvWriter.h>
#include <PluginHost.h>
#include <PortWatch.h>
#include <Service.h>
#include <StatusTracker.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <optional>

// Only declared: see the README on receivers of updateData.
class DmmData;

// One run of the host tool: loads the plug-in, opens the port through a device object and
// prints every published cycle until it is told to stop.
class HostSession : public QObject
{
    Q_OBJECT

public:
    explicit HostSession(const Options &options, QObject *parent = nullptr);
    ~HostSession() override;

    // Loads, opens and starts polling; on failure prints why and returns the exit code.
    int start();
    // Ends the run: lets commands of --command-every reach the wire when it ends as planned,
    // switches the output off for --off-on-exit, closes the port and ends the event loop. The
    // first code other than success is the one the process exits with.
    void finish(int exitCode);

public slots:
    void onData(QList<DmmData *> records);
    void onDeviceClosed();
    void onMessage(const QString &message);
    void onDeviceError(const QString &message);
    void onVersion(const QString &version);
    // Of drivers that tell how the link is; older ones lack these signals.
    void onAnsweringChanged(bool answering);
    void onCycleCounts(int answered, int unanswered, int unreadable);
    void onCommandNotDelivered(const QString &command);

private:
    enum class Phase { Running, Draining, SwitchingOff, Closing };

    QString portLabel() const;
    // Why the port asked for is not there to open.
    QString notListed() const;
    // Tells what happened: the human line on standard error, and with --format json the event
    // object on standard output too (name and time, then the fields).
    void tell(const QString &event, const QJsonObject &fields, const QString &human);
    // Writes one line to standard output; ends the run when it cannot.
    bool writeOut(const QByteArray &line);
    bool connectLink();
    void queueCommands();
    // Lines of --commands: checked, then run; a refused line is told and changes nothing.
    void onLineRead(int number, const QString &text, bool tooLong);
    void onInputEnded(const QString &error);
    // Reads and checks the whole plan of --sequence; false after telling what is wrong.
    bool loadSequence(int *exitCode);
    void onCommandWritten(const CommandRunner::Sent &sent, const QString &wireText);
    void onCommandLost(const CommandRunner::Sent &sent, const QString &why);
    static QJsonObject commandFields(const CommandRunner::Sent &sent);
    void handleVanished();
    void tryReopen();
    void queueExerciseCommand();
    void printStats();
    // Ends the run after a line that could not be written to standard output or the CSV file.
    void failOutput(const QString &error);
    bool startSwitchingOff();
    void switchedOff(bool sent, const QString &why = QString());
    void closeAndExit();

    Options options;
    HostKit::PluginHost host;
    HostKit::StatusTracker status;
    HostKit::CsvWriter csv;
    HostKit::CommandLanguage language;
    CommandRunner runner;
    CommandInput input;
    int refusedLines = 0;
    QVector<QPair<int, QVector<HostKit::Command>>> sequence; // the lines of --sequence
    Phase phase = Phase::Running;
    std::optional<int> endCode;
    bool outputFailed = false;
    int published = 0;
    bool vanished = false;
    QString lastDeviceError;
    HostKit::PortWatch portWatch; // while waiting for a vanished port
    QTimer exerciseTimer;
    QTimer statsTimer;
    QTimer switchOffTimer;
    int exerciseCommands = 0;
    int drainCycles = 0; // cycles to wait for while draining
    QString identity;
    bool linkConnected = false;
    qint64 answered = 0;
    qint64 unanswered = 0;
    qint64 unreadable = 0;
    // The counts of the cycle about to be published, when the driver gave them.
    std::optional<QJsonObject> cycleLink;
    int notDelivered = 0;
    QElapsedTimer gap;
    QElapsedTimer uptime;
    NetServe::Service serve; // --serve and --metrics
};

#endif // MYDMM_HOSTSESSION_H
