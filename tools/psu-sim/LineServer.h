#pragma once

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

// Misbehaviour of the line, for testing the driver's framing, time-outs and retries.
struct Faults
{
    int dropEvery = 0; // no reply to every Nth query; 0: none dropped
    int delayMs = 0; // each reply goes out this long after its query arrived
    int splitBytes = 0; // write replies in chunks of this size; 0: whole
    int splitGapMs = 10; // pause between two chunks
    bool crlf = false; // end replies with CR LF instead of LF
    int garbageEvery = 0; // a garbage line before every Nth reply; 0: never
    bool silent = false; // never reply
};

// Serves the model on a stream descriptor (the master side of a pseudo-terminal): cuts the
// received bytes into lines, hands them to the model and writes the replies, all without
// blocking. The descriptor stays owned by the caller.
class LineServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxLineLength = 4096;
    static constexpr int maxPendingBytes = 1 << 20;
    static const QByteArray garbageLine;

    LineServer(PsuModel &model, const Faults &faults, Transcript &transcript,
               QObject *parent = nullptr);
    ~LineServer() override;

    void setQuiet(bool quiet) { m_quiet = quiet; }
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
        qint64 dueMs;
        const char *tag; // transcript tag once the last chunk of a line is out, or null
        QByteArray line;
    };

    void onReadable();
    void onWritable();
    void handleLine(const QByteArray &line);
    void queueLine(const char *tag, const QByteArray &line, qint64 dueMs);
    void pump();
    void warn(const QString &text) const;

    PsuModel &m_model;
    Faults m_faults;
    Transcript &m_transcript;
    bool m_quiet = false;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QTimer m_dueTimer;
    QTimer m_retryTimer;
    QElapsedTimer m_clock;
    QByteArray m_rx;
    bool m_discarding = false;
    std::deque<Chunk> m_out;
    qint64 m_pendingBytes = 0;
    quint64 m_queries = 0;
    quint64 m_replies = 0;
};

} // namespace PsuSim
