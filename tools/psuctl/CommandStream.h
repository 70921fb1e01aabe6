#ifndef MYDMM_COMMANDSTREAM_H
#define MYDMM_COMMANDSTREAM_H

#include "CommandInput.h"
#include "CommandRunner.h"
#include "RunReport.h"

#include <CommandLanguage.h>
#include <CommandQueue.h>

#include <QtCore/QObject>

// The lines of --commands on their way to the runner: each checked by the command language, a
// refused one told and changing nothing, quit ending the reading; a pipe's writer waits while
// the queue is full instead of losing lines.
class CommandStream : public QObject
{
    Q_OBJECT

public:
    CommandStream(CommandRunner &runner, HostKit::CommandQueue &queue,
                  const HostKit::CommandLanguage &language, RunReport &report,
                  QObject *parent = nullptr);

    bool open(const QString &path, QString *error) { return m_input.open(path, error); }
    // Reads no more lines, for good.
    void stop()
    {
        m_stopped = true;
        m_input.stop();
    }
    int refused() const { return m_refused; }
    // Lines wait (read, not yet checked) until release(): they are checked against the
    // supply's range, which its identity tells.
    void holdUntilReleased()
    {
        m_waiting = true;
        m_input.pause();
    }
    void release()
    {
        m_waiting = false;
        hold();
    }

signals:
    // A line was refused (counted by refused()).
    void lineRefused();

private:
    void onLineRead(int number, const QString &text, bool tooLong);
    void onEnded(const QString &error);
    void hold();

    CommandRunner &m_runner;
    HostKit::CommandQueue &m_queue;
    const HostKit::CommandLanguage &m_language;
    RunReport &m_report;
    CommandInput m_input;
    int m_refused = 0;
    bool m_stopped = false;
    bool m_waiting = false; // for release()
};

#endif // MYDMM_COMMANDSTREAM_H
