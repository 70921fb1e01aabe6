#ifndef MYDMM_AUTORESETEVENT_H
#define MYDMM_AUTORESETEVENT_H

#include <memory>

namespace platform {

// An auto-reset event backed by an object of the operating system: set() signals it, a wait
// that reports it clears it again. Setting a signalled event has no further effect, and a set
// made while nobody waits stays until the next wait, which then returns at once.
//
// Threads: set() and reset() may be called from any thread at any time. At most one thread at a
// time may wait on an event (wait() or waitAny()); the object must outlive every call on it.
// A set() happens-before the return of the wait that consumes it.
//
// Time-outs are in milliseconds and measured against a fixed deadline on a steady clock;
// 0 only checks, a negative time-out waits for ever.
class AutoResetEvent
{
public:
    AutoResetEvent(); // created unsignalled
    ~AutoResetEvent();

    AutoResetEvent(const AutoResetEvent &) = delete;
    AutoResetEvent &operator=(const AutoResetEvent &) = delete;

    // False if the object of the operating system could not be created; every wait then fails
    // and set() and reset() do nothing.
    bool isValid() const;

    void set();
    // Clears the event without waiting; no effect when unsignalled.
    void reset();

    // Waits for this event: true if it fired (and is consumed), false on time-out or error.
    bool wait(int timeoutMs);

    enum class WaitResult { First, Second, Timeout, Failed };

    // Waits for either event. First wins when both are signalled; only the event reported is
    // consumed, the other stays signalled. Failed if either event is invalid or the operating
    // system reports an error.
    static WaitResult waitAny(AutoResetEvent &first, AutoResetEvent &second, int timeoutMs);

private:
    struct Private; // the platform's handle(s), defined by the platform's source file
    std::unique_ptr<Private> d;
};

} // namespace platform

#endif // MYDMM_AUTORESETEVENT_H
