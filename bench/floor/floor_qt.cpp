// floor_qt: the least a poller with the driver's design can cost once Qt is in it, as the
// plug-in's contract puts Qt there: an event loop on the owner thread and a QThread worker. The
// worker paces the cycle and hands each record to the owner thread with a queued signal; the
// owner thread reads the port through a QSocketNotifier, frames the reply line and signals the
// worker back through an eventfd, on which the worker waits with the reply time-out. No driver,
// no parsing beyond framing, no QSerialPort: what is left is what Qt's event machinery costs.
// It runs on Qt's own event dispatcher, as psuctl and the benchmark host do.
//   psu-sim --listed ttyACM25 --exec -- floor_qt --out qt.json

#include "PollClock.h"
#include "PollList.h"
#include "PollOptions.h"
#include "PollReport.h"
#include "SerialLine.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

void signalFd(int fd)
{
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) { }
}

// Clears the eventfd's count; false when it held nothing.
bool drainFd(int fd)
{
    uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == ssize_t(sizeof count);
}

} // namespace

// The worker: pauses, hands each record over, waits for the reply, tries a query up to three
// times. A stop request is seen at the next pause.
class Pacer : public QThread
{
    Q_OBJECT
public:
    explicit Pacer(int replyFd) : m_replyFd(replyFd) { }
    void requestStop() { m_stop.store(true, std::memory_order_release); }

signals:
    void record(int index);

protected:
    void run() override
    {
        for (;;) {
            for (int index = 0; index < PollList::recordCount; ++index) {
                const PollList::Record &rec = PollList::records[index];
                const int tries = rec.marker ? 1 : PollList::maxTries;
                for (int attempt = 0; attempt < tries; ++attempt) {
                    PollClock::sleepMs(PollList::pauseMs);
                    if (m_stop.load(std::memory_order_acquire))
                        return;
                    if (rec.marker) {
                        emit record(index);
                        break;
                    }
                    // A reply that came after an earlier try gave up must not answer this one.
                    drainFd(m_replyFd);
                    emit record(index);
                    pollfd reply {m_replyFd, POLLIN, 0};
                    int ready;
                    do
                        ready = ::poll(&reply, 1, PollList::replyTimeoutMs);
                    while (ready < 0 && errno == EINTR);
                    if (ready > 0 && drainFd(m_replyFd))
                        break;
                }
            }
        }
    }

private:
    int m_replyFd;
    std::atomic<bool> m_stop {false};
};

// The owner thread's side: writes the records handed over, reads and frames the replies.
class Owner : public QObject
{
    Q_OBJECT
public:
    Owner(SerialLine &line, PollReport &report, Pacer &pacer, int replyFd)
        : m_line(line)
        , m_report(report)
        , m_pacer(pacer)
        , m_replyFd(replyFd)
        , m_notifier(line.fd(), QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &Owner::readPort);
        connect(&m_pacer, &Pacer::record, this, &Owner::handle);
        connect(&m_pacer, &QThread::finished, QCoreApplication::instance(),
                &QCoreApplication::quit);
    }

    bool failed() const { return m_failed; }

private:
    void fail(const char *what)
    {
        std::fprintf(stderr, "floor_qt: %s\n", what);
        m_failed = true;
        m_notifier.setEnabled(false);
        m_pacer.requestStop();
    }

    void readPort()
    {
        if (!m_line.readAvailable()) {
            fail("the port failed or hung up");
            return;
        }
        while (m_line.takeLine(&m_reply)) {
            if (!m_awaiting)
                continue; // a stray line
            m_awaiting = false;
            m_report.replied(double(PollClock::nowNs() - m_sentNs) / 1e6, m_reply, m_hexReply);
            signalFd(m_replyFd);
        }
    }

    void handle(int index)
    {
        if (m_failed || m_done)
            return;
        if (m_awaiting) {
            // The worker gave up on the last try and moved on.
            m_awaiting = false;
            m_report.unanswered();
        }
        m_report.paused();
        const PollList::Record &rec = PollList::records[index];
        if (rec.marker) {
            if (index == PollList::endRecord && m_report.cycleEnded()) {
                m_done = true;
                m_pacer.requestStop();
            }
            return;
        }
        m_sentNs = PollClock::nowNs();
        if (!m_line.writeLine(rec.text)) {
            fail("cannot write a query");
            return;
        }
        m_awaiting = true;
        m_hexReply = rec.hexReply;
    }

    SerialLine &m_line;
    PollReport &m_report;
    Pacer &m_pacer;
    int m_replyFd;
    QSocketNotifier m_notifier;
    bool m_awaiting = false; // a query is on the wire and its reply not yet in
    bool m_hexReply = false;
    bool m_failed = false;
    bool m_done = false;
    long long m_sentNs = 0;
    std::string m_reply;
};

int main(int argc, char **argv)
{
    PollOptions options;
    const int parsed = options.parse(
        argc, argv, "floor_qt",
        "Polls the supply with a QThread worker that hands each record over by a queued signal "
        "and the port read through a QSocketNotifier in the main thread.");
    if (parsed >= 0)
        return parsed;

    // Qt's own dispatcher, as the command-line hosts choose it; unless the caller chose.
    const bool chooseDispatcher = std::getenv("QT_NO_GLIB") == nullptr;
    if (chooseDispatcher)
        ::setenv("QT_NO_GLIB", "1", 1);
    QCoreApplication app(argc, argv);
    if (chooseDispatcher)
        ::unsetenv("QT_NO_GLIB");

    SerialLine line;
    std::string error;
    if (!line.open(options.port, PollList::baudRate, &error)) {
        std::fprintf(stderr, "floor_qt: %s\n", error.c_str());
        return 1;
    }
    const int replyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (replyFd < 0) {
        std::fprintf(stderr, "floor_qt: eventfd: %s\n", std::strerror(errno));
        return 1;
    }

    PollReport report(options, "floor_qt");
    Pacer pacer(replyFd);
    Owner owner(line, report, pacer, replyFd);
    pacer.start();
    app.exec();
    pacer.requestStop();
    pacer.wait();
    ::close(replyFd);
    if (owner.failed())
        return 1;
    if (!report.write(&error)) {
        std::fprintf(stderr, "floor_qt: %s\n", error.c_str());
        return 1;
    }
    report.summary();
    return 0;
}

#include "floor_qt.moc"
