#pragma once

#include "FaultInjector.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>

class QSocketNotifier;

namespace PsuSim {

class PsuModel;
class Transcript;

// Serves the model on a stream descriptor (the master side of a pseudo-terminal): cuts the
// received bytes into lines, hands them to the model and writes the replies, all without
// blocking. The descriptor stays owned by the caller.
class LineServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxLineLength = 4096;
    static constexpr int maxPendingBytes = 1 << 20;

    LineServer(PsuModel &model, const Faults &faults, Transcript &transcript,
               QObject *parent = nullptr);
    ~LineServer() override;

    void setQuiet(bool quiet) { m_quiet = quiet; }
    // Replies already on their way still go out; no query is answered after this.
    void setSilent(bool silent) { m_injector.setSilent(silent); }
    void attach(int fd);
    // Stops serving and forgets replies not yet written.
    void detach();

signals:
    // The client asked for an unplug ("SIM:VANISH").
    void vanishRequested();

private:
    struct Chunk
    {
        QByteArray bytes;
        qint64 dueUs = 0; // when it leaves the instrument, in microseconds of m_clock
        const char *tag = nullptr; // transcript tag once the last chunk of a line is out
        QByteArray line;
        // The first chunk of a reply: logged as ANSWER once its first byte is written, with
        // the query, the time that was received and the reply.
        bool answerStarts = false;
        QByteArray query;
        QByteArray received;
        QByteArray reply;
        bool held = false; // waits behind the bridge for a line received after it got there
        qint64 atBridge = -1; // m_linesReceived when it got there; -1: not yet
    };

    void onReadable();
    void onWritable();
    void lineArrived();
    void handleLine(const QByteArray &line);
    void queueLine(const FaultInjector::Action &action, const QByteArray &query,
                   const QByteArray &received, qint64 dueUs);
    void pump();
    // Wakes pump() this many microseconds from now: a timer finer than QTimer's milliseconds.
    void armDue(qint64 us);
    qint64 nowUs() const { return m_clock.nsecsElapsed() / 1000; }
    void warn(const QString &text) const;

    PsuModel &m_model;
    Faults m_faults;
    FaultInjector m_injector;
    Transcript &m_transcript;
    bool m_quiet = false;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    int m_dueFd = -1; // timerfd of the next chunk due
    std::unique_ptr<QSocketNotifier> m_dueNotifier;
    QTimer m_retryTimer;
    QElapsedTimer m_clock;
    QByteArray m_rx;
    bool m_discarding = false;
    std::deque<Chunk> m_out;
    qint64 m_pendingBytes = 0;
    qint64 m_linesReceived = 0; // line ends received, over the session
};

} // namespace PsuSim
