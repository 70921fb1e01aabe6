/*
 * Checks each line the input delivers and hands what it parses to, with its line number, to the
 * runner. After each accepted line hold() weighs the runner's backlog against the queue's capacity
 * and pauses or resumes the input. The queue's settled signal repeats that check, which is how a
 * paused input gets going again.
 */
#include "CommandStream.h"

#include "RunEvents.h"

using HostKit::CommandLanguage;

CommandStream::CommandStream(CommandRunner &runner, HostKit::CommandQueue &queue,
                             const CommandLanguage &language, RunReport &report, QObject *parent)
    : QObject(parent), m_runner(runner), m_queue(queue), m_language(language), m_report(report)
{
    connect(&m_input, &CommandInput::lineRead, this, &CommandStream::onLineRead);
    connect(&m_input, &CommandInput::ended, this, &CommandStream::onEnded);
    connect(&m_queue, &HostKit::CommandQueue::settled, this, [this] {
        if (m_input.isPaused())
            hold();
    });
}

void CommandStream::onLineRead(int number, const QString &text, bool tooLong)
{
    // A line that still arrives after stop() is dropped unparsed, so it neither counts as refused
    // nor reaches the runner.
    if (m_stopped)
        return;
    const CommandLanguage::Line line = tooLong
        ? CommandLanguage::Line {{},
                                 QStringLiteral("the line is longer than %1 characters")
                                     .arg(CommandLanguage::maxLineLength)}
        : m_language.parse(text);
    if (!line.ok()) {
        ++m_refused;
        RunEvents::lineRefused(m_report, number, text, line.error);
        emit lineRefused();
        return;
    }
    if (line.commands.isEmpty())
        return;
    m_runner.add(line.commands, {QStringLiteral("commands"), number});
    if (line.commands.constLast().kind == HostKit::Command::Kind::Quit) {
        // What follows quit is not read at all, let alone checked or run.
        m_input.stop();
        RunEvents::commandsEnded(m_report, QStringLiteral("quit"),
                                 {{QStringLiteral("line"), number}});
        return;
    }
    hold();
}

void CommandStream::hold()
{
    // Until release() the pause belongs to holdUntilReleased(): a settled command must not resume
    // the input. That is why release() clears the flag before it calls hold().
    if (m_waiting)
        return;
    // The writer of a pipe is slowed by the pipe, not by losing its lines.
    if (m_runner.pending() >= m_queue.capacity())
        m_input.pause();
    else if (m_input.isPaused())
        m_input.resume();
}

void CommandStream::onEnded(const QString &error)
{
    if (error.isEmpty())
        RunEvents::commandsEnded(m_report, QStringLiteral("end of input"));
    else
        RunEvents::commandsEnded(m_report, QStringLiteral("error"),
                                 {{QStringLiteral("reason"), error}}, error);
    m_runner.end();
}
