#pragma once

#include "LineServer.h"
#include "ListedPort.h"
#include "Options.h"
#include "PsuModel.h"
#include "PtyPort.h"
#include "Transcript.h"

#include <NameClaim.h>
#include <SignalPipe.h>

#include <QObject>
#include <QProcess>
#include <QTimer>

#include <memory>

namespace PsuSim {

// The running program: port, model, faults, the optional child and the shutdown order.
class Simulator : public QObject
{
    Q_OBJECT
public:
    explicit Simulator(const Config &config, QObject *parent = nullptr);
    ~Simulator() override;

    // Returns -1 when running (the event loop decides the exit code), else the exit code.
    int start();

private:
    void onSignal(int signalNumber);
    void onChildFinished(int exitCode, QProcess::ExitStatus status);
    void onChildError(QProcess::ProcessError error);
    bool openPort(QString *error);
    void announce(const QString &announcement);
    void vanish();
    void mute();
    void comeBack();
    void fail(const QString &message);
    void finish(int exitCode);
    void shutdown();
    bool startChild(QString *error);
    QString portForChild() const;

    Config m_config;
    Transcript m_transcript;
    PsuModel m_model;
    LineServer m_server;
    PtyPort m_pty;
    ListedPort m_listed;
    NameClaim m_nameClaim; // for --listed auto
    HostKit::SignalPipe m_signals;
    QTimer m_vanishTimer;
    QTimer m_muteTimer;
    QTimer m_returnTimer;
    QTimer m_killTimer;
    std::unique_ptr<QProcess> m_child;
    bool m_finishing = false;
    bool m_vanished = false;
    bool m_failed = false; // exit with a failure even when the child ends well
};

} // namespace PsuSim
