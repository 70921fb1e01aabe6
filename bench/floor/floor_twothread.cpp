// floor_twothread: the least a poller with the driver's two threads can do, without Qt. A
// worker paces the cycle and hands each record to the main thread through an eventfd; the main
// thread, which owns the port, writes the query, reads the reply line with poll() and read() and
// signals the worker back through a second eventfd; the worker waits for that with the reply
// time-out and then pauses before the next record. The markers are handed over too, and the
// main thread ends a cycle at END, as the host's thread publishes it. Run it on a listed port of
// the test bed, so that it pays the same preload as the host:
//   psu-sim --listed ttyACM23 --exec -- floor_twothread --out twothread.json

#include "PollClock.h"
#include "PollList.h"
#include "PollOptions.h"
#include "PollReport.h"
#include "SerialLine.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int exitRecord = -1;

// Records from the worker to the main thread: a small ring that only the worker fills and only
// the main thread empties, and an eventfd that wakes the main thread for each record.
class Handover
{
public:
    explicit Handover(int fd) : m_fd(fd) { }

    void push(int record)
    {
        const unsigned tail = m_tail.load(std::memory_order_relaxed);
        m_slots[tail % capacity] = record;
        m_tail.store(tail + 1, std::memory_order_release);
        signal(m_fd);
    }

    bool pop(int *record)
    {
        const unsigned head = m_head.load(std::memory_order_relaxed);
        if (head == m_tail.load(std::memory_order_acquire))
            return false;
        *record = m_slots[head % capacity];
        m_head.store(head + 1, std::memory_order_release);
        return true;
    }

    static void signal(int fd)
    {
        const uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) { }
    }

    // Clears the eventfd's count; false when it held nothing.
    static bool drain(int fd)
    {
        uint64_t count = 0;
        return ::read(fd, &count, sizeof count) == ssize_t(sizeof count);
    }

private:
    // The worker waits for every query's reply, so at most a marker and a query are in flight.
    static constexpr unsigned capacity = 16;
    int m_fd;
    int m_slots[capacity] = {};
    std::atomic<unsigned> m_head {0};
    std::atomic<unsigned> m_tail {0};
};

// The worker: pauses, hands over, waits for the reply, and tries a query up to three times.
void pace(Handover *handover, int replyFd, const std::atomic<bool> *stop)
{
    for (;;) {
        for (int index = 0; index < PollList::recordCount; ++index) {
            const PollList::Record &record = PollList::records[index];
            const int tries = record.marker ? 1 : PollList::maxTries;
            for (int attempt = 0; attempt < tries; ++attempt) {
                PollClock::sleepMs(PollList::pauseMs);
                if (stop->load(std::memory_order_acquire)) {
                    handover->push(exitRecord);
                    return;
                }
                if (record.marker) {
                    handover->push(index);
                    break;
                }
                // A reply that came after an earlier try gave up must not answer this one.
                Handover::drain(replyFd);
                handover->push(index);
                pollfd reply {replyFd, POLLIN, 0};
                int ready;
                do
                    ready = ::poll(&reply, 1, PollList::replyTimeoutMs);
                while (ready < 0 && errno == EINTR);
                if (ready > 0 && Handover::drain(replyFd))
                    break;
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    PollOptions options;
    const int parsed = options.parse(
        argc, argv, "floor_twothread",
        "Polls the supply with a pacing worker and the port in the main thread, handing each "
        "record over through eventfds.");
    if (parsed >= 0)
        return parsed;

    SerialLine line;
    std::string error;
    if (!line.open(options.port, PollList::baudRate, &error)) {
        std::fprintf(stderr, "floor_twothread: %s\n", error.c_str());
        return 1;
    }
    const int requestFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int replyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (requestFd < 0 || replyFd < 0) {
        std::fprintf(stderr, "floor_twothread: eventfd: %s\n", std::strerror(errno));
        return 1;
    }

    PollReport report(options, "floor_twothread");
    Handover handover(requestFd);
    std::atomic<bool> stop {false};
    std::thread worker(pace, &handover, replyFd, &stop);

    bool awaiting = false; // a query is on the wire and its reply not yet in
    bool hexReply = false;
    long long sentNs = 0;
    bool failed = false;
    std::string reply;
    pollfd fds[2] = {{requestFd, POLLIN, 0}, {line.fd(), POLLIN, 0}};
    for (bool running = true; running;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "floor_twothread: poll: %s\n", std::strerror(errno));
            failed = true;
            break;
        }
        if (fds[1].revents != 0) {
            if (!line.readAvailable()) {
                std::fprintf(stderr, "floor_twothread: the port failed or hung up\n");
                failed = true;
                break;
            }
            while (line.takeLine(&reply)) {
                if (!awaiting)
                    continue; // a stray line
                awaiting = false;
                report.replied(double(PollClock::nowNs() - sentNs) / 1e6, reply, hexReply);
                Handover::signal(replyFd);
            }
        }
        if (fds[0].revents == 0)
            continue;
        Handover::drain(requestFd);
        int index;
        while (running && handover.pop(&index)) {
            if (awaiting) {
                // The worker gave up on the last try and moved on.
                awaiting = false;
                report.unanswered();
            }
            if (index == exitRecord) {
                running = false;
                break;
            }
            report.paused();
            const PollList::Record &record = PollList::records[index];
            if (record.marker) {
                if (index == PollList::endRecord && report.cycleEnded())
                    stop.store(true, std::memory_order_release);
                continue;
            }
            sentNs = PollClock::nowNs();
            if (!line.writeLine(record.text)) {
                std::fprintf(stderr, "floor_twothread: cannot write %s\n", record.text);
                failed = true;
                running = false;
                break;
            }
            awaiting = true;
            hexReply = record.hexReply;
        }
    }
    if (failed) {
        // The worker stops at its next pause; it may wait out a reply time-out first.
        stop.store(true, std::memory_order_release);
    }
    worker.join();
    if (failed)
        return 1;
    if (!report.write(&error)) {
        std::fprintf(stderr, "floor_twothread: %s\n", error.c_str());
        return 1;
    }
    report.summary();
    return 0;
}
