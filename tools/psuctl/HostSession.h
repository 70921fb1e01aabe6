#ifndef PSUCTL_HOSTSESSION_H
#define PSUCTL_HOSTSESSION_H

#include "Options.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QTimer>

class DmmData;
class IDmm;
class IMyDmm;
class ISerialDevice;

// Exit codes of the tool.
enum ExitCode {
    ExitSuccess = 0,
    ExitUsage = 1,
    ExitPlugin = 2,
    ExitPort = 3,
    ExitVanished = 4,
    ExitOutput = 5,
    ExitInterrupted = 130,
};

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
    // Closes the instrument cleanly and ends the event loop with this exit code.
    void finish(int exitCode);

public slots:
    void onData(QList<DmmData *> records);
    void onDeviceClosed();
    void onMessage(const QString &message);
    void onDeviceError(const QString &message);

private:
    bool portListed() const;
    QString portLabel() const;
    void queueCommands();
    void handleVanished();
    void tryReopen();
    void queueExerciseCommand();
    void printStats();

    Options options;
    QPluginLoader loader;
    QObject *root = nullptr;
    IDmm *dmm = nullptr;
    IMyDmm *psu = nullptr;
    QObject *deviceObject = nullptr;
    ISerialDevice *device = nullptr;
    QFile csv;
    int published = 0;
    bool finishing = false;
    bool vanished = false;
    QString lastDeviceError;
    QTimer reconnectTimer;
    QTimer exerciseTimer;
    QTimer statsTimer;
    int exerciseCommands = 0;
    // Cycles to wait for before a requested finish takes effect, and its exit code.
    int drainCycles = 0;
    int drainExitCode = 0;
    QElapsedTimer gap;
    QElapsedTimer uptime;
};

#endif // PSUCTL_HOSTSESSION_H
