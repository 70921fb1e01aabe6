#include "Simulator.h"

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <cstdio>

namespace PsuSim {

namespace {

constexpr int childKillDelayMs = 3000;
constexpr char preloadLibrary[] = "libumockdev-preload.so.0";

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
    m_killTimer.setSingleShot(true);
    connect(&m_killTimer, &QTimer::timeout, this, [this] {
        if (m_child)
            m_child->kill();
    });
    connect(&m_signals, &SignalPipe::received, this, &Simulator::onSignal);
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
    if (!m_signals.install(&error)) {
        printLine(stderr, QStringLiteral("psu-sim: %1").arg(error));
        return ExitFailure;
    }
    if (!m_config.transcript.isEmpty() && !m_transcript.open(m_config.transcript, &error)) {
        printLine(stderr, QStringLiteral("psu-sim: %1").arg(error));
        return ExitFailure;
    }

    QString announcement;
    int master = -1;
    if (m_config.mode == Config::Mode::Pty) {
        if (!m_pty.open(&error)
            || (!m_config.link.isEmpty() && !m_pty.createLink(m_config.link, &error))) {
            printLine(stderr, QStringLiteral("psu-sim: %1").arg(error));
            return ExitFailure;
        }
        master = m_pty.masterFd();
        announcement = QStringLiteral("PTY ") + m_pty.slavePath();
    } else {
        if (!m_listed.create(m_config.listed, &error)) {
            printLine(stderr, QStringLiteral("psu-sim: %1").arg(error));
            return ExitFailure;
        }
        master = m_listed.masterFd();
        announcement = QStringLiteral("LISTED %1 UMOCKDEV_DIR=%2")
                           .arg(m_listed.deviceNode(), m_listed.rootDir());
    }
    m_server.attach(master);
    m_transcript.record("OPEN", announcement.toUtf8());
    printLine(m_config.command.isEmpty() ? stdout : stderr, announcement);

    if (m_config.vanishAfterMs >= 0)
        m_vanishTimer.start(m_config.vanishAfterMs);

    if (!m_config.command.isEmpty() && !startChild(&error)) {
        printLine(stderr, QStringLiteral("psu-sim: %1").arg(error));
        shutdown();
        return ExitCannotRun;
    }
    return -1;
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
        const QString key = QStringLiteral("LD_PRELOAD");
        const QString old = environment.value(key);
        environment.insert(key,
                           old.isEmpty() ? QLatin1String(preloadLibrary)
                                         : QLatin1String(preloadLibrary) + QLatin1Char(':') + old);
        environment.insert(QStringLiteral("UMOCKDEV_DIR"), m_listed.rootDir());
        // A child built with AddressSanitizer refuses to start when another library is
        // preloaded ahead of its runtime; the preload library does not need that check.
        QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        if (!asan.contains(QLatin1String("verify_asan_link_order"))) {
            if (!asan.isEmpty())
                asan += QLatin1Char(':');
            asan += QLatin1String("verify_asan_link_order=0");
            environment.insert(QStringLiteral("ASAN_OPTIONS"), asan);
        }
    }

    m_child = std::make_unique<QProcess>();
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
    finish(code);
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
    if (m_vanished)
        return;
    m_vanished = true;
    m_vanishTimer.stop();
    m_server.detach();
    if (m_config.mode == Config::Mode::Pty)
        m_pty.close();
    else
        m_listed.vanish();
    m_transcript.record("VANISH");
    if (!m_config.quiet)
        printLine(stderr, QStringLiteral("psu-sim: the port vanished"));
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
    m_server.detach();
    m_pty.close();
    m_listed.release();
}

} // namespace PsuSim
