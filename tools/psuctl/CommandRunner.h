#ifndef MYDMM_COMMANDRUNNER_H
#define MYDMM_COMMANDRUNNER_H

#include <CommandLanguage.h>

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QQueue>
#include <QtCore/QTimer>

#include <optional>

class IMyDmm;

// Runs checked commands in their order against the driver and follows each to the wire: a
// setting is queued on the driver at once, a wait begins once everything before it has been
// written and holds back what comes after it, quit (or the end of the input) lets what is
// queued go out and then says done; nothing taken after quit runs. The driver writes queued
// commands in order, so its send notices acknowledge them from the front.
class CommandRunner : public QObject
{
    Q_OBJECT

public:
    // Where a command came from: "commands" with its line, "option", "exercise".
    struct Origin
    {
        QString source;
        int line = 0; // 0 when not from a line
    };
    // A command handed to the driver and not yet written.
    struct Sent
    {
        HostKit::Command command;
        Origin origin;
        QDateTime queuedAt;
        QElapsedTimer since;
        QDateTime planned; // of a scheduled plan: when it was to be queued
    };

    // How long, after the end, commands already queued may take to be written.
    static constexpr int drainTimeoutMs = 30000;

    explicit CommandRunner(QObject *parent = nullptr);

    void setSupply(IMyDmm *psu) { m_psu = psu; }
    // A plan on the host's clock instead of a script: each wait moves the time at which the
    // next setting is due, counted from when the first command was taken, so that the lag of
    // one command does not delay those after it. Set before adding.
    void setScheduled(bool scheduled) { m_scheduled = scheduled; }
    // Takes the commands of one line, to run after those taken before.
    void add(const QVector<HostKit::Command> &commands, const Origin &origin);
    // No more commands come: done() follows once all taken have been written.
    void end();
    bool hasEnded() const { return m_ended; }
    bool isDone() const { return m_done; }
    // Runs nothing more: what is not yet queued on the driver is dropped, and done() does not
    // follow. Commands already queued are still acknowledged. Returns how many settings were
    // dropped.
    int stop();
    // A send notice of the driver (the command line without line feed). True when it was a
    // command of this runner.
    bool onWritten(const QString &wireText);
    // A command that the driver reports it could not deliver, when it was one of these.
    std::optional<Sent> takeNotDelivered(const QString &wireText);
    int unwritten() const { return m_sent.size(); }

signals:
    void written(const CommandRunner::Sent &sent, const QString &wireText);
    // Not written, and not reported by the driver: it went on past it, or the time after the
    // end ran out.
    void lost(const CommandRunner::Sent &sent, const QString &why);
    void waiting(const HostKit::Command &wait, const CommandRunner::Origin &origin);
    void done();

private:
    struct Step
    {
        HostKit::Command command;
        Origin origin;
    };

    void proceed();
    void proceedScheduled();
    void checkDone();

    IMyDmm *m_psu = nullptr;
    QQueue<Step> m_steps; // not yet handed to the driver
    QQueue<Sent> m_sent; // handed to the driver, not yet written
    QTimer m_waitTimer;
    QTimer m_drainTimer;
    bool m_ended = false;
    bool m_done = false;
    bool m_scheduled = false;
    QDateTime m_planStart;
    QElapsedTimer m_planClock;
    double m_dueMs = 0; // of the next setting, from the start of the plan
};

#endif // MYDMM_COMMANDRUNNER_H
