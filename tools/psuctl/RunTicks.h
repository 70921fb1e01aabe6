#ifndef MYDMM_RUNTICKS_H
#define MYDMM_RUNTICKS_H

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QTimer>

namespace HostKit {
class DriverSession;
}
class RunReport;

// What a run does by the clock alone: a statistics line every --stats-every seconds, and with
// --command-every a set-voltage command at that pace, which exercises the line.
class RunTicks : public QObject
{
    Q_OBJECT

public:
    RunTicks(HostKit::DriverSession &session, const RunReport &report, QObject *parent = nullptr);

    void startStats(int everyS); // a line now, and then every everyS seconds
    void startExercise(int everyMs);
    void stopExercise() { m_exercise.stop(); }
    void stop();
    int exerciseCommands() const { return m_exerciseCommands; }

private:
    void stats();

    HostKit::DriverSession &m_session;
    const RunReport &m_report;
    QTimer m_exercise;
    QTimer m_stats;
    QElapsedTimer m_uptime;
    int m_exerciseCommands = 0;
};

#endif // MYDMM_RUNTICKS_H
