#ifndef MYDMM_SILENCEWATCH_H
#define MYDMM_SILENCEWATCH_H

#include <DriverSession.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QTimer>

// The two waits of a run on an instrument that does not answer: the bound on the wait for the
// first reading, and whether the run ends while its instrument is silent.
class SilenceWatch : public QObject
{
    Q_OBJECT

public:
    // boundMs 0: the first reading is waited for for ever. silentAfterMs: how long a live
    // instrument may take to answer again after a record it left unanswered.
    SilenceWatch(int boundMs, int silentAfterMs, QObject *parent = nullptr);

    int boundMs() const { return m_boundMs; }
    // The first reading is waited for from now on; stop() when it came or cannot come.
    void arm();
    void stop() { m_timer.stop(); }

    // The link as the session tells it; true when the instrument started or stopped answering
    // (an open or a loss of the port is no such change).
    bool follow(HostKit::DriverSession::Link link);
    bool answering() const { return m_answering; }
    // Not answering for longer than a live instrument takes to answer again.
    bool isSilent() const;

signals:
    void noFirstReading();

private:
    const int m_boundMs;
    const int m_silentAfterMs;
    QTimer m_timer;
    bool m_answering = true;
    QElapsedTimer m_lostAt; // since the instrument stopped answering
};

#endif // MYDMM_SILENCEWATCH_H
