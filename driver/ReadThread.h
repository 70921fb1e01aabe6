#ifndef READTHREAD_H
#define READTHREAD_H

#include <QtCore/QThread>

#include <atomic>

class CmdDescription;
class MyDmm;

// The worker: chooses the next command record, paces the exchange and waits for replies. It
// never touches the device; every record goes to the owner thread through write().
class ReadThread : public QThread
{
    Q_OBJECT

public:
    // Pause before every record, reply wait, and tries before a record is given up.
    static constexpr unsigned long pauseMs = 100;
    static constexpr int replyTimeoutMs = 2000;
    static constexpr int maxTries = 3;
    static constexpr unsigned long stopTimeoutMs = 3000;

    explicit ReadThread(MyDmm *owner);
    ~ReadThread() override;

    // Asks the loop to end and waits up to stopTimeoutMs for it. Owner thread only.
    void stop();
    // Which of its owner's workers this is.
    quint64 generation() const { return m_generation; }

signals:
    void closeMe(); // never emitted
    void loopCommandBegin();
    void loopCommandEnd();
    void write(CmdDescription *cmd);

protected:
    void run() override;

private:
    std::atomic<bool> stopRequested;
    MyDmm *const owner;
    const quint64 m_generation; // which of the owner's workers this is
};

#endif // READTHREAD_H
