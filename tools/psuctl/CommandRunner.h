#ifndef MYDMM_COMMANDRUNNER_H
#define MYDMM_COMMANDRUNNER_H

#include <CommandLanguage.h>
#include <CommandQueue.h>

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QQueue>
#include <QtCore/QTimer>

// Runs the checked commands of a script or plan in their order through the host's command
// queue: a setting is submitted as soon as the queue has room, a wait begins once everything
// submitted before it has its fate and holds back what comes after it, quit (or the end of the
// input) lets what is queued go out and then says done; nothing taken after quit runs.
class CommandRunner : public QObject
{
    Q_OBJECT

public:
    explicit CommandRunner(HostKit::CommandQueue &queue, QObject *parent = nullptr);

    // A plan on the host's clock instead of a script: each wait moves the time at which the
    // next setting is due, counted from when the first command was taken, so that the lag of
    // one command does not delay those after it. Set before adding.
    void setScheduled(bool scheduled) { m_scheduled = scheduled; }
    // Takes the commands of one line, to run after those taken before.
    void add(const QVector<HostKit::Command> &commands, const HostKit::Origin &origin);
    // No more commands come: done() follows once all taken have their fate.
    void end();
    bool hasEnded() const { return m_ended; }
    bool isDone() const { return m_done; }
    // Settings taken and without a fate yet: those held here and those in the queue.
    int pending() const { return m_settingsHeld + m_queue.pending(); }
    // Runs nothing more: every setting still held here is told as not run for this reason, and
    // done() does not follow. Gives how many.
    int stop(const QString &reason);

signals:
    void waiting(const HostKit::Command &wait, const HostKit::Origin &origin);
    void done();

private:
    struct Step
    {
        HostKit::Command command;
        HostKit::Origin origin;
    };

    void proceed();
    void proceedScheduled();
    void checkDone();
    void quit();
    void submit(const Step &step, const QDateTime &planned = QDateTime());

    HostKit::CommandQueue &m_queue;
    QQueue<Step> m_steps; // not yet submitted
    int m_settingsHeld = 0; // of m_steps
    QTimer m_waitTimer;
    bool m_ended = false;
    bool m_done = false;
    bool m_scheduled = false;
    QDateTime m_planStart;
    QElapsedTimer m_planClock;
    double m_dueMs = 0; // of the next setting, from the start of the plan
};

#endif // MYDMM_COMMANDRUNNER_H
