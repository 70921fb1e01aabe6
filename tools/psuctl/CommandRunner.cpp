#include "CommandRunner.h"

#include <IMyDmm.h>

#include <cmath>

using HostKit::Command;

CommandRunner::CommandRunner(QObject *parent) : QObject(parent)
{
    m_waitTimer.setSingleShot(true);
    connect(&m_waitTimer, &QTimer::timeout, this, &CommandRunner::proceed);
    m_drainTimer.setSingleShot(true);
    connect(&m_drainTimer, &QTimer::timeout, this, [this] {
        while (!m_sent.isEmpty())
            emit lost(m_sent.dequeue(),
                      QStringLiteral("not written within %1 s after the end of the commands")
                          .arg(drainTimeoutMs / 1000));
        checkDone();
    });
}

void CommandRunner::add(const QVector<Command> &commands, const Origin &origin)
{
    if (m_ended || m_done)
        return;
    for (const Command &command : commands)
        m_steps.enqueue({command, origin});
    proceed();
}

void CommandRunner::end()
{
    m_ended = true;
    proceed();
}

int CommandRunner::stop()
{
    int dropped = 0;
    for (const Step &step : qAsConst(m_steps)) {
        if (step.command.isForSupply())
            ++dropped;
    }
    m_steps.clear();
    m_waitTimer.stop();
    m_drainTimer.stop();
    m_ended = true;
    m_done = true;
    return dropped;
}

void CommandRunner::proceed()
{
    if (m_scheduled) {
        proceedScheduled();
        return;
    }
    while (!m_steps.isEmpty() && !m_waitTimer.isActive()) {
        const Step &step = m_steps.head();
        if (step.command.kind == Command::Kind::Wait) {
            // The pause is one the supply sees: it begins once what came before is out.
            if (!m_sent.isEmpty())
                return;
            const Step wait = m_steps.dequeue();
            emit waiting(wait.command, wait.origin);
            m_waitTimer.start(int(std::lround(wait.command.value * 1000)));
            return;
        }
        if (step.command.kind == Command::Kind::Quit) {
            m_steps.clear();
            m_ended = true;
            break;
        }
        const Step next = m_steps.dequeue();
        Q_ASSERT(m_psu);
        next.command.sendTo(*m_psu);
        Sent sent {next.command, next.origin, QDateTime::currentDateTime(), {}, {}};
        sent.since.start();
        m_sent.enqueue(sent);
    }
    checkDone();
}

void CommandRunner::proceedScheduled()
{
    if (!m_planClock.isValid()) {
        m_planStart = QDateTime::currentDateTime();
        m_planClock.start();
    }
    if (m_waitTimer.isActive())
        return;
    while (!m_steps.isEmpty()) {
        const Step &step = m_steps.head();
        if (step.command.kind == Command::Kind::Wait) {
            m_dueMs += step.command.value * 1000;
            m_steps.dequeue();
            continue;
        }
        if (step.command.kind == Command::Kind::Quit) {
            m_steps.clear();
            m_ended = true;
            break;
        }
        const double early = m_dueMs - double(m_planClock.elapsed());
        if (early > 0) {
            m_waitTimer.start(int(std::ceil(early)));
            return;
        }
        const Step next = m_steps.dequeue();
        Q_ASSERT(m_psu);
        next.command.sendTo(*m_psu);
        Sent sent {next.command,
                   next.origin,
                   QDateTime::currentDateTime(),
                   {},
                   m_planStart.addMSecs(qint64(std::llround(m_dueMs)))};
        sent.since.start();
        m_sent.enqueue(sent);
    }
    // A plan lasts to the end of its last wait.
    const double left = m_dueMs - double(m_planClock.elapsed());
    if (m_ended && left > 0) {
        m_waitTimer.start(int(std::ceil(left)));
        return;
    }
    checkDone();
}

void CommandRunner::checkDone()
{
    if (m_done || !m_ended || !m_steps.isEmpty() || m_waitTimer.isActive())
        return;
    if (!m_sent.isEmpty()) {
        if (!m_drainTimer.isActive())
            m_drainTimer.start(drainTimeoutMs);
        return;
    }
    m_drainTimer.stop();
    m_done = true;
    emit done();
}

bool CommandRunner::onWritten(const QString &wireText)
{
    int at = -1;
    for (int i = 0; i < m_sent.size() && at < 0; ++i) {
        if (m_sent.at(i).command.wireText() == wireText)
            at = i;
    }
    if (at < 0)
        return false;
    // The driver writes in order: what was queued before this one will not go out any more.
    for (int i = 0; i < at; ++i)
        emit lost(m_sent.dequeue(), QStringLiteral("the driver wrote a later command first"));
    emit written(m_sent.dequeue(), wireText);
    proceed();
    return true;
}

std::optional<CommandRunner::Sent> CommandRunner::takeNotDelivered(const QString &wireText)
{
    for (int i = 0; i < m_sent.size(); ++i) {
        if (m_sent.at(i).command.wireText() == wireText) {
            const Sent sent = m_sent.takeAt(i);
            // After the signal's receivers: proceeding may queue the next command.
            QTimer::singleShot(0, this, &CommandRunner::proceed);
            return sent;
        }
    }
    return std::nullopt;
}
