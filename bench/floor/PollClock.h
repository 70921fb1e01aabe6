#ifndef MYDMM_POLLCLOCK_H
#define MYDMM_POLLCLOCK_H

#include <cerrno>
#include <ctime>

// The monotonic clock and the pause of the reference pollers.
namespace PollClock {

// Longest wait for room in the port's output queue before a write counts as failed.
constexpr int writeTimeoutMs = 1000;

inline long long nowNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

// Sleeps for the whole time also when a signal interrupts the sleep.
inline void sleepMs(int ms)
{
    timespec pause {ms / 1000, long(ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) { }
}

} // namespace PollClock

#endif // MYDMM_POLLCLOCK_H
