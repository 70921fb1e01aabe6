#ifndef MYDMM_READTHREAD_H
#define MYDMM_READTHREAD_H

#include "Timings.h"

#include <QtCore/QThread>

#include <atomic>

class CmdDescription;
class CommandExchange;

// The worker: chooses the next command record, paces the exchange and waits for replies. It
// never touches the device; every record goes to the owner thread through write(). All it
// shares with the owner goes through the exchange.
class ReadThread : public QThread
{
    Q_OBJECT

public:
    // The worker with the given number; it keeps a copy of the exchange's timings.
    ReadThread(CommandExchange *exchange, quint64 generation);
    ~ReadThread() override;

    // Asks the loop to end and waits up to the stop wait for it. Owner thread only.
    void stop();
    // Which of its owner's workers this is.
    quint64 generation() const { return m_generation; }

signals:
    void closeMe(); // never emitted
    void loopCommandBegin();
    void loopCommandEnd();
    void write(CmdDescription *cmd);
    // The record was sent for the last time and got no reply.
    void triesUsedUp(CmdDescription *cmd);

protected:
    void run() override;

private:
    std::atomic<bool> stopRequested;
    CommandExchange *const exchange;
    const Timings timings;
    const quint64 m_generation;
};

#endif // MYDMM_READTHREAD_H
