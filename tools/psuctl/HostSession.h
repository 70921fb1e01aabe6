#ifndef MYDMM_HOSTSESSION_H
#define MYDMM_HOSTSESSION_H

#include "Options.h"

#include <PluginHost.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>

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
    // Closes the instrument cleanly and ends the event loop with this exit code.
    void finish(int exitCode);

public slots:
    void onData(QList<DmmData *> records);
    void onDeviceClosed();
    void onMessage(const QString &message);
    void onDeviceError(const QString &message);

private:
    QString portLabel() const;
    void queueCommands();
    void handleVanished();
    void tryReopen();
    void queueExerciseCommand();
    void printStats();

    Options options;
    HostKit::PluginHost host;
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

#endif // MYDMM_HOSTSESSION_H
