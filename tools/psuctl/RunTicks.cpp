#include "RunTicks.h"

#include "Options.h"
#include "RunEvents.h"
#include "RunReport.h"

#include <DriverSession.h>

RunTicks::RunTicks(HostKit::DriverSession &session, const RunReport &report, QObject *parent)
    : QObject(parent), m_session(session), m_report(report)
{
    m_uptime.start();
    connect(&m_exercise, &QTimer::timeout, this, [this] {
        // A full queue slows the exercise instead of losing its commands; distinct values, so
        // that every command can be found on the wire exactly once.
        if (!m_session.queue().isFull())
            m_session.submit(Options::exerciseCommand(++m_exerciseCommands),
                             {QStringLiteral("exercise"), 0});
    });
    connect(&m_stats, &QTimer::timeout, this, &RunTicks::stats);
}

void RunTicks::startStats(int everyS)
{
    stats();
    m_stats.start(everyS * 1000);
}

void RunTicks::startExercise(int everyMs)
{
    m_exercise.start(everyMs);
}

void RunTicks::stop()
{
    m_exercise.stop();
    m_stats.stop();
}

void RunTicks::stats()
{
    RunEvents::stats(m_uptime.elapsed(), m_report.published());
}
