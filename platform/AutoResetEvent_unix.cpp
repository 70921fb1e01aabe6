#include "AutoResetEvent.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// MYDMM_AUTORESETEVENT_FORCE_PIPE builds the pipe variant on Linux too, so that it gets tested.
#if defined(__linux__) && !defined(MYDMM_AUTORESETEVENT_FORCE_PIPE)
#define MYDMM_HAVE_EVENTFD 1
#include <sys/eventfd.h>
#endif

namespace platform {

// The event is signalled while readFd is readable. An eventfd (non-semaphore mode) is both ends
// at once: set() adds to its count, one read returns the count and clears it, so repeated sets
// collapse into one. Without eventfd a non-blocking pipe does the same: set() writes a byte (a
// full pipe is signalled already), consuming drains it.
//
// unconsumed spares the read of an event nobody set: it is the number of sets counted minus the
// number that reads took out. set() counts after its write and a read subtracts what it took,
// so it never stays up for a set that a waiter consumed before set() returned (as it would if
// set() raised a flag after its write: the waiter's read, woken by that write, comes first).
// Counting before the write is no better, the other way round: a reset running between the
// count and the write would bring the count down and leave the write behind, stale. So while
// it is 0 or less the descriptor is empty or a set() is still under way (one that a reset may
// as well have come before); while it is above 0 the descriptor holds that many sets, and a
// reset reads only then.
struct AutoResetEvent::Private
{
    enum class Consume { Done, Empty, Error };

    int readFd = -1;
    int writeFd = -1;
    bool isEventFd = false;
    std::atomic<std::int64_t> unconsumed {0};

    Private() = default;
    Private(const Private &) = delete;
    Private &operator=(const Private &) = delete;

    ~Private()
    {
        if (writeFd >= 0 && writeFd != readFd)
            ::close(writeFd);
        if (readFd >= 0)
            ::close(readFd);
    }

    bool open()
    {
#ifdef MYDMM_HAVE_EVENTFD
        readFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (readFd >= 0) {
            writeFd = readFd;
            isEventFd = true;
            return true;
        }
        // Kernels or sandboxes without eventfd: the pipe below serves as well.
#endif
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        readFd = fds[0];
        writeFd = fds[1];
        return true;
    }

    void signal()
    {
        const std::uint64_t one = 1; // an eventfd takes exactly 8 bytes, a pipe the first one
        const std::size_t size = isEventFd ? sizeof(one) : 1;
        ssize_t written;
        while ((written = ::write(writeFd, &one, size)) < 0 && errno == EINTR) { }
        // EAGAIN: a full pipe (or a saturated count) is signalled already, and counted.
        if (written > 0)
            unconsumed.fetch_add(1);
    }

    bool isPending() const
    {
        return unconsumed.load() > 0;
    }

    Consume consume()
    {
        // An eventfd gives its count in one read; each set put one byte into a pipe.
        std::int64_t taken = 0;
        Consume result = Consume::Empty;
        for (;;) {
            std::uint64_t buffer[8];
            const std::size_t size = isEventFd ? sizeof(std::uint64_t) : sizeof(buffer);
            const ssize_t n = ::read(readFd, buffer, size);
            if (n > 0) {
                taken += isEventFd ? static_cast<std::int64_t>(buffer[0]) : n;
                result = Consume::Done;
                // A pipe that gave less than asked for is drained.
                if (isEventFd || std::size_t(n) < size)
                    break;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            result = Consume::Error;
            break;
        }
        if (taken > 0)
            unconsumed.fetch_sub(taken);
        return result;
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// Fixed once per wait, so that interrupted or repeated polls never extend the time-out.
class Deadline
{
public:
    explicit Deadline(int timeoutMs)
        : m_forever(timeoutMs < 0)
        , m_at(Clock::now() + std::chrono::milliseconds(m_forever ? 0 : timeoutMs))
    { }

    // For poll(): -1 for ever, else the time left rounded up, so that poll never returns early.
    int remainingMs() const
    {
        if (m_forever)
            return -1;
        const Clock::duration left = m_at - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

private:
    bool m_forever;
    Clock::time_point m_at;
};

} // namespace

AutoResetEvent::AutoResetEvent() : d(new (std::nothrow) Private)
{
    if (d && !d->open())
        d.reset();
}

AutoResetEvent::~AutoResetEvent() = default;

bool AutoResetEvent::isValid() const
{
    return d != nullptr;
}

void AutoResetEvent::set()
{
    if (d)
        d->signal();
}

void AutoResetEvent::reset()
{
    if (d && d->isPending())
        d->consume();
}

bool AutoResetEvent::wait(int timeoutMs)
{
    // Polling the same descriptor twice is harmless and keeps one wait loop.
    return waitAny(*this, *this, timeoutMs) == WaitResult::First;
}

AutoResetEvent::WaitResult AutoResetEvent::waitAny(AutoResetEvent &first, AutoResetEvent &second,
                                                   int timeoutMs)
{
    if (!first.isValid() || !second.isValid())
        return WaitResult::Failed;

    const Deadline deadline(timeoutMs);
    Private *const events[2] = {first.d.get(), second.d.get()};
    pollfd fds[2] = {{events[0]->readFd, POLLIN, 0}, {events[1]->readFd, POLLIN, 0}};

    for (;;) {
        const int timeout = deadline.remainingMs();
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Failed;
        }
        if (ready > 0) {
            for (const pollfd &fd : fds) {
                if (fd.revents & (POLLERR | POLLHUP | POLLNVAL))
                    return WaitResult::Failed;
            }
            // Both are tried in order, also one that poll did not report but that has been set in
            // the meantime, so first wins then too.
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN) && !events[i]->isPending())
                    continue;
                switch (events[i]->consume()) {
                case Private::Consume::Done:
                    return i == 0 ? WaitResult::First : WaitResult::Second;
                case Private::Consume::Error:
                    return WaitResult::Failed;
                case Private::Consume::Empty:
                    break;
                }
            }
            // Cleared by reset() since poll returned: wait on for the rest of the time.
        }
        if (timeout == 0)
            return WaitResult::Timeout;
    }
}

} // namespace platform
