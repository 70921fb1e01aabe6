#include "OutputWriter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace HostKit {

// Shared with the thread, which may outlive the writer while a write blocks at the end of the
// process.
struct OutputWriter::State
{
    explicit State(int descriptor, qsizetype capacity) : descriptor(descriptor), capacity(capacity)
    { }

    const int descriptor;
    const qsizetype capacity;

    mutable std::mutex mutex;
    std::condition_variable wake; // the thread: there is something to write, or stop
    mutable std::condition_variable progressed; // flush(): bytes went out, or it failed
    QByteArray buffer; // taken, not yet handed to the thread
    qsizetype inFlight = 0; // handed to the thread, not yet written
    qint64 droppedLines = 0;
    qint64 droppedBytes = 0;
    int error = 0;
    bool stop = false;
    std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();

    std::mutex handlerMutex; // the handler may be cleared while the thread calls it
    std::function<void(int)> onFailed;

    void run();
    // 0 once all of it was written, else the errno of the failure.
    int writeAll(const char *data, qsizetype size);
};

int OutputWriter::State::writeAll(const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(descriptor, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor that another process made non-blocking: wait for room here.
                pollfd fd {descriptor, POLLOUT, 0};
                ::poll(&fd, 1, -1);
                continue;
            }
            return errno;
        }
        data += n;
        size -= n;
        std::lock_guard<std::mutex> lock(mutex);
        inFlight -= n;
        lastProgress = std::chrono::steady_clock::now();
        progressed.notify_all();
    }
    return 0;
}

void OutputWriter::State::run()
{
    // Signals are for the thread that handles them: a closed pipe then fails the write with
    // EPIPE here, instead of a SIGPIPE that would read as an interrupt.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stop || !buffer.isEmpty(); });
        if (buffer.isEmpty())
            return; // stopped with nothing left
        QByteArray chunk;
        chunk.swap(buffer);
        inFlight += chunk.size();
        lock.unlock();
        const int failure = writeAll(chunk.constData(), chunk.size());
        lock.lock();
        if (failure == 0)
            continue;
        error = failure;
        inFlight = 0;
        buffer.clear();
        progressed.notify_all();
        lock.unlock();
        {
            std::lock_guard<std::mutex> handlerLock(handlerMutex);
            if (onFailed)
                onFailed(failure);
        }
        return;
    }
}

OutputWriter::OutputWriter(int descriptor, qsizetype capacity)
    : m_state(std::make_shared<State>(descriptor, capacity))
{
    std::thread([state = m_state] { state->run(); }).detach();
}

OutputWriter::~OutputWriter()
{
    {
        std::lock_guard<std::mutex> handlerLock(m_state->handlerMutex);
        m_state->onFailed = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stop = true;
    m_state->wake.notify_all();
}

void OutputWriter::setFailureHandler(std::function<void(int)> handler)
{
    std::lock_guard<std::mutex> handlerLock(m_state->handlerMutex);
    m_state->onFailed = std::move(handler);
}

OutputWriter::Result OutputWriter::write(const QByteArray &line)
{
    State &s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.error != 0)
        return Result::Failed;
    if (line.isEmpty())
        return Result::Queued;
    const qsizetype held = s.buffer.size() + s.inFlight;
    // A line longer than the whole buffer still goes out when nothing else waits.
    if (held > 0 && held + line.size() > s.capacity) {
        ++s.droppedLines;
        s.droppedBytes += line.size();
        return Result::Dropped;
    }
    if (held == 0)
        s.lastProgress = std::chrono::steady_clock::now();
    s.buffer += line;
    s.wake.notify_one();
    return Result::Queued;
}

bool OutputWriter::flush(int totalMs, int idleMs) const
{
    using Clock = std::chrono::steady_clock;
    State &s = *m_state;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(totalMs);
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        if (s.error != 0)
            return false;
        if (s.buffer.isEmpty() && s.inFlight == 0)
            return true;
        const Clock::time_point now = Clock::now();
        // Idle since the last byte written, or since bytes began to wait.
        const Clock::time_point idleEnd = s.lastProgress + std::chrono::milliseconds(idleMs);
        const Clock::time_point until = std::min(end, idleEnd);
        if (now >= until)
            return false;
        s.progressed.wait_until(lock, until);
    }
}

qint64 OutputWriter::droppedLines() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->droppedLines;
}

qint64 OutputWriter::droppedBytes() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->droppedBytes;
}

qsizetype OutputWriter::pending() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->buffer.size() + m_state->inFlight;
}

int OutputWriter::error() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->error;
}

} // namespace HostKit
