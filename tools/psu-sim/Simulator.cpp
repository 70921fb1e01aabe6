#include "Simulator.h"

#include <UmockdevPreload.h>

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace PsuSim {

namespace {

constexpr int childKillDelayMs = 3000;

// The child ends with the simulator even when the simulator is killed (SIGKILL, a crash):
// it gets SIGTERM then, and closes its port as on any SIGTERM.
class ChildProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }
};

void printLine(FILE *stream, const QString &text)
{
    std::fprintf(stream, "%s\n", qPrintable(text));
    std::fflush(stream);
}

} // namespace

Simulator::Simulator(const Config &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_model(config.model)
    , m_server(m_model, config.faults, m_transcript)
{
    m_server.setQuiet(config.quiet);
    m_vanishTimer.setSingleShot(true);
    connect(&m_vanishTimer, &QTimer::timeout, this, &Simulator::vanish);
    m_muteTimer.setSingleShot(true);
    connect(&m_muteTimer, &QTimer::timeout, this, &Simulator::mute);
    m_returnTimer.setSingleShot(true);
    connect(&m_returnTimer, &QTimer::timeout, this, &Simulator::comeBack);
    m_killTimer.setSingleShot(true);
    connect(&m_killTimer, &QTimer::timeout, this, [this] {
        if (m_child)
            m_child->kill();
    });
    connect(&m_signals, &HostKit::SignalPipe::received, this, &Simulator::onSignal);
    // Queued: the server must not be detached while it is still handling the line.
    connect(&m_server, &LineServer::vanishRequested, this, &Simulator::vanish,
            Qt::QueuedConnection);
}

Simulator::~Simulator()
{
    if (m_child && m_child->state() != QProcess::NotRunning) {
        m_child->kill();
        m_child->waitForFinished(childKillDelayMs);
    }
    shutdown();
}

int Simulator::start()
{
    QString error;
    // A hang-up (the terminal closed) ends the simulator as SIGTERM does: its child first.
    if (!m_signals.install(&error, {SIGINT, SIGTERM, SIGHUP})) {
        printLine(stderr, QStringLiteral("psu-sim: %1").arg(error));
        return ExitFailure;
    }
    if (!m_config.transcript.isEmpty() && !m_transcript.open(m_config.transcript, &error)) {
        printLine(stderr, QStringLiteral("psu-sim: %1").arg(error));
        return ExitFailure;
    }

    if (m_config.mode == Config::Mode::Listed && !m_config.autoPrefix.isEmpty()) {
        if (!m_nameClaim.claimFree(m_config.autoPrefix, &error)) {
            printLine(stderr,
                      QStringLiteral("psu-sim: --listed %1: %2").arg(m_config.listed.name, error));
            return ExitFailure;
        }
        m_config.listed.name = m_nameClaim.name();
    }
    if (!openPort(&error)) {
        printLine(stderr, QStringLiteral("psu-sim: %1").arg(error));
        return ExitFailure;
    }
    const QString announcement = m_config.mode == Config::Mode::Pty
        ? QStringLiteral("PTY ") + m_pty.slavePath()
        : QStringLiteral("LISTED %1 UMOCKDEV_DIR=%2")
              .arg(m_listed.deviceNode(), m_listed.rootDir());
    m_transcript.record("OPEN", announcement.toUtf8());
    announce(announcement);

    if (m_config.muteAfterMs >= 0)
        m_muteTimer.start(m_config.muteAfterMs);
    if (m_config.vanishAfterMs >= 0)
        m_vanishTimer.start(m_config.vanishAfterMs);
    else if (m_config.vanishEveryMs >= 0)
        m_vanishTimer.start(m_config.vanishEveryMs);

    if (!m_config.command.isEmpty() && !startChild(&error)) {
        printLine(stderr, QStringLiteral("psu-sim: %1").arg(error));
        shutdown();
        return ExitCannotRun;
    }
    return -1;
}

// Creates the port, or after an unplug plugs it in again, and serves it.
bool Simulator::openPort(QString *error)
{
    if (m_config.mode == Config::Mode::Pty) {
        if (!m_pty.open(error)
            || (!m_config.link.isEmpty() && !m_pty.createLink(m_config.link, error))) {
            m_pty.close();
            return false;
        }
        m_server.attach(m_pty.masterFd());
        return true;
    }
    if (!(m_listed.isVanished() ? m_listed.reappear(error)
                                : m_listed.create(m_config.listed, error)))
        return false;
    m_server.attach(m_listed.masterFd());
    return true;
}

void Simulator::announce(const QString &announcement)
{
    // With --exec, standard output is the child's.
    printLine(m_config.command.isEmpty() ? stdout : stderr, announcement);
}

QString Simulator::portForChild() const
{
    if (m_config.mode == Config::Mode::Listed)
        return m_config.listed.name;
    return m_config.link.isEmpty() ? m_pty.slavePath() : m_config.link;
}

bool Simulator::startChild(QString *error)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PSU_SIM_PORT"), portForChild());
    if (m_config.mode == Config::Mode::Listed) {
        UmockdevPreload::prepareChild(&environment, m_listed.rootDir());
    }

    m_child = std::make_unique<ChildProcess>();
    m_child->setProcessEnvironment(environment);
    m_child->setProcessChannelMode(QProcess::ForwardedChannels);
    m_child->setInputChannelMode(QProcess::ForwardedInputChannel);
    connect(m_child.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &Simulator::onChildFinished);
    connect(m_child.get(), &QProcess::errorOccurred, this, &Simulator::onChildError);
    const QStringList command = m_config.command;
    m_child->start(command.constFirst(), command.mid(1));
    if (!m_child->waitForStarted(10000)) {
        *error
            = QStringLiteral("cannot run %1: %2").arg(command.constFirst(), m_child->errorString());
        m_child.reset();
        return false;
    }
    m_transcript.record("EXEC", command.join(QLatin1Char(' ')).toUtf8());
    return true;
}

void Simulator::onChildFinished(int exitCode, QProcess::ExitStatus status)
{
    m_killTimer.stop();
    // A child killed by a signal reports the signal number.
    const int code = status == QProcess::NormalExit ? exitCode : 128 + exitCode;
    m_transcript.record("CHILD", QByteArray::number(code));
    finish(m_failed ? int(ExitFailure) : code);
}

void Simulator::onChildError(QProcess::ProcessError error)
{
    // Start failures are handled by startChild; a crash arrives as finished() as well.
    if (error != QProcess::FailedToStart && error != QProcess::Crashed && m_child
        && m_child->state() == QProcess::NotRunning)
        finish(ExitFailure);
}

void Simulator::onSignal(int signalNumber)
{
    m_transcript.record("SIGNAL", QByteArray::number(signalNumber));
    if (m_child && m_child->state() != QProcess::NotRunning) {
        m_child->terminate();
        m_killTimer.start(childKillDelayMs);
        return;
    }
    finish(ExitOk);
}

void Simulator::vanish()
{
    if (m_vanished || m_finishing)
        return;
    m_vanished = true;
    m_vanishTimer.stop();
    // Only the line goes: the model keeps its state, like a supply whose USB cable was pulled.
    m_server.detach();
    if (m_config.mode == Config::Mode::Pty)
        m_pty.close();
    else
        m_listed.vanish();
    m_transcript.record("VANISH");
    // Not silenced by --quiet: tests wait for these lines.
    printLine(stderr, QStringLiteral("psu-sim: port vanished"));
    if (m_config.returnAfterMs >= 0)
        m_returnTimer.start(m_config.returnAfterMs);
}

void Simulator::mute()
{
    if (m_finishing)
        return;
    // For good, across unplugs too: like a unit whose firmware hung while its USB side stays.
    m_server.setSilent(true);
    m_transcript.record("SILENT");
    // Not silenced by --quiet, like the port's changes: harnesses time from it.
    printLine(stderr, QStringLiteral("psu-sim: instrument silent"));
}

void Simulator::comeBack()
{
    if (!m_vanished || m_finishing)
        return;
    QString error;
    if (!openPort(&error)) {
        m_transcript.record("NOTE", error.toUtf8());
        fail(QStringLiteral("the port cannot come back: %1").arg(error));
        return;
    }
    m_vanished = false;
    if (!m_config.identityAfterReturn.isEmpty()
        && m_model.identity() != m_config.identityAfterReturn) {
        m_model.setIdentity(m_config.identityAfterReturn);
        m_transcript.record("IDENTITY", m_config.identityAfterReturn);
    }
    if (m_config.mode == Config::Mode::Pty) {
        const QString announcement = QStringLiteral("PTY ") + m_pty.slavePath();
        m_transcript.record("BACK", announcement.toUtf8());
        announce(announcement);
    } else {
        m_transcript.record("BACK", m_listed.deviceNode().toUtf8());
    }
    printLine(stderr, QStringLiteral("psu-sim: port back"));
    if (m_config.vanishEveryMs >= 0)
        m_vanishTimer.start(m_config.vanishEveryMs);
}

void Simulator::fail(const QString &message)
{
    printLine(stderr, QStringLiteral("psu-sim: %1").arg(message));
    m_failed = true;
    if (m_child && m_child->state() != QProcess::NotRunning) {
        m_child->terminate();
        m_killTimer.start(childKillDelayMs);
        return;
    }
    finish(ExitFailure);
}

void Simulator::finish(int exitCode)
{
    if (m_finishing)
        return;
    m_finishing = true;
    // Queued: the loop may not have started yet when a child ends at once.
    QTimer::singleShot(0, this, [this, exitCode] {
        shutdown();
        QCoreApplication::exit(exitCode);
    });
}

void Simulator::shutdown()
{
    // The port closes before the test bed goes.
    m_vanishTimer.stop();
    m_muteTimer.stop();
    m_returnTimer.stop();
    m_server.detach();
    m_pty.close();
    m_listed.release();
    m_nameClaim.release();
}

} // namespace PsuSim
