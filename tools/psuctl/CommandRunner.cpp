#include "CommandRunner.h"

#include <cmath>
#include <utility>

using HostKit::Command;
using HostKit::CommandQueue;

CommandRunner::CommandRunner(CommandQueue &queue, QObject *parent) : QObject(parent), m_queue(queue)
{
    m_waitTimer.setSingleShot(true);
    connect(&m_waitTimer, &QTimer::timeout, this, &CommandRunner::proceed);
    // Room in the queue lets held settings go on; a settled queue ends a wait's precondition
    // or the run. Queued, so that the queue's own receivers have seen the fate first.
    connect(&queue, &CommandQueue::roomAgain, this, &CommandRunner::proceed, Qt::QueuedConnection);
    connect(&queue, &CommandQueue::drained, this, &CommandRunner::proceed, Qt::QueuedConnection);
}

void CommandRunner::add(const QVector<Command> &commands, const HostKit::Origin &origin)
{
    if (m_ended || m_done)
        return;
    for (const Command &command : commands) {
        m_steps.enqueue({command, origin});
        m_settingsHeld += command.isForSupply();
    }
    proceed();
}

void CommandRunner::end()
{
    m_ended = true;
    proceed();
}

int CommandRunner::stop(const QString &reason)
{
    const QQueue<Step> steps = std::exchange(m_steps, {});
    m_settingsHeld = 0;
    m_waitTimer.stop();
    m_ended = true;
    m_done = true;
    int dropped = 0;
    for (const Step &step : steps) {
        if (!step.command.isForSupply())
            continue;
        m_queue.endUnqueued(step.command, step.origin, CommandQueue::Fate::NotRun, reason);
        ++dropped;
    }
    return dropped;
}

void CommandRunner::quit()
{
    // What follows quit is no part of the script: never run, and not counted as taken.
    m_steps.clear();
    m_settingsHeld = 0;
    m_ended = true;
}

void CommandRunner::submit(const Step &step, const QDateTime &planned)
{
    m_queue.submit(step.command, step.origin, planned);
    --m_settingsHeld;
}

void CommandRunner::proceed()
{
    if (m_done)
        return;
    if (m_scheduled) {
        proceedScheduled();
        return;
    }
    while (!m_steps.isEmpty() && !m_waitTimer.isActive()) {
        const Step &step = m_steps.head();
        if (step.command.kind == Command::Kind::Wait) {
            // The pause is one the supply sees: it begins once what came before is out.
            if (m_queue.pending() > 0)
                return;
            const Step wait = m_steps.dequeue();
            emit waiting(wait.command, wait.origin);
            m_waitTimer.start(int(std::lround(wait.command.value * 1000)));
            return;
        }
        if (step.command.kind == Command::Kind::Quit) {
            quit();
            break;
        }
        if (m_queue.isFull())
            return; // roomAgain goes on
        submit(m_steps.dequeue());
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
            quit();
            break;
        }
        const double early = m_dueMs - double(m_planClock.elapsed());
        if (early > 0) {
            m_waitTimer.start(int(std::ceil(early)));
            return;
        }
        if (m_queue.isFull())
            return;
        submit(m_steps.dequeue(), m_planStart.addMSecs(qint64(std::llround(m_dueMs))));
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
    if (m_done || !m_ended || !m_steps.isEmpty() || m_waitTimer.isActive() || m_queue.pending() > 0)
        return;
    m_done = true;
    emit done();
}
