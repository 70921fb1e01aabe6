// Threads are std::thread and shared data is plain or std::atomic, so that ThreadSanitizer sees
// every hand-over (the distribution's Qt is not built with it).

#include "AutoResetEvent.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>

// read() and write() of this process pass through here, so that a test can count the reads that
// find nothing and hold a write back as a slow wrapper of write() would (as a preloaded one
// does). Only the thread that armed a hook is affected; every other call goes straight through.
namespace syscallhooks {
thread_local int *emptyReads = nullptr;
thread_local void (*afterWrite)(void *) = nullptr;
thread_local void *afterWriteContext = nullptr;
} // namespace syscallhooks

extern "C" ssize_t read(int fd, void *buffer, size_t size)
{
    using Read = ssize_t (*)(int, void *, size_t);
    static const Read real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
    const ssize_t n = real(fd, buffer, size);
    if (n < 0 && errno == EAGAIN && syscallhooks::emptyReads)
        ++*syscallhooks::emptyReads;
    return n;
}

extern "C" ssize_t write(int fd, const void *buffer, size_t size)
{
    using Write = ssize_t (*)(int, const void *, size_t);
    static const Write real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
    const ssize_t n = real(fd, buffer, size);
    if (syscallhooks::afterWrite) {
        const int savedErrno = errno;
        syscallhooks::afterWrite(syscallhooks::afterWriteContext);
        errno = savedErrno;
    }
    return n;
}

using platform::AutoResetEvent;
using WaitResult = AutoResetEvent::WaitResult;

Q_DECLARE_METATYPE(platform::AutoResetEvent::WaitResult)

namespace platform {

// Readable values in QCOMPARE failures.
char *toString(AutoResetEvent::WaitResult result)
{
    switch (result) {
    case AutoResetEvent::WaitResult::First:
        return qstrdup("First");
    case AutoResetEvent::WaitResult::Second:
        return qstrdup("Second");
    case AutoResetEvent::WaitResult::Timeout:
        return qstrdup("Timeout");
    case AutoResetEvent::WaitResult::Failed:
        return qstrdup("Failed");
    }
    return qstrdup("(invalid)");
}

} // namespace platform

namespace {

// Generous bound for "the wait did not overrun its time-out" on a loaded machine.
qint64 upperBoundMs(int timeoutMs)
{
    return 3 * qint64(timeoutMs) + 200;
}

qint64 elapsedMs(const QElapsedTimer &timer)
{
    return timer.nsecsElapsed() / 1000000;
}

// Descriptors open in this process, found without opening any.
QSet<int> openDescriptors()
{
    QSet<int> fds;
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            fds.insert(fd);
    }
    return fds;
}

// 'F'/'S' set the first/second event, 'f'/'s' reset it, 'w' consumes whichever waitAny reports.
void apply(const QByteArray &ops, AutoResetEvent &first, AutoResetEvent &second)
{
    for (char op : ops) {
        switch (op) {
        case 'F':
            first.set();
            break;
        case 'S':
            second.set();
            break;
        case 'f':
            first.reset();
            break;
        case 's':
            second.reset();
            break;
        case 'w':
            AutoResetEvent::waitAny(first, second, 0);
            break;
        default:
            qFatal("unknown op '%c'", op);
        }
    }
}

std::atomic<int> interruptions {0};

extern "C" void countInterruption(int)
{
    interruptions.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

class TstAutoResetEvent : public QObject
{
    Q_OBJECT

private slots:
    void waitAnyReportsAndConsumes_data();
    void waitAnyReportsAndConsumes();
    void waitConsumesOnce_data();
    void waitConsumesOnce();
    void timeoutLength_data();
    void timeoutLength();
    void timeoutNotStretchedByInterrupts();
    void setFromOtherThreadWakesWaiter_data();
    void setFromOtherThreadWakesWaiter();
    void pingPong();
    void resetRacingSets();
    void noEmptyReadAfterSetConsumedEarly();
    void descriptorsCloseOnExecAndReleased();
    void creationFailureIsReported();
};

void TstAutoResetEvent::waitAnyReportsAndConsumes_data()
{
    QTest::addColumn<QByteArray>("ops");
    QTest::addColumn<bool>("secondCreatedFirst");
    QTest::addColumn<QList<WaitResult>>("expected");

    const WaitResult F = WaitResult::First;
    const WaitResult S = WaitResult::Second;
    const WaitResult T = WaitResult::Timeout;

    QTest::newRow("nothing set") << QByteArray() << false << QList<WaitResult> {T};
    QTest::newRow("first only") << QByteArray("F") << false << QList<WaitResult> {F, T};
    QTest::newRow("second only") << QByteArray("S") << false << QList<WaitResult> {S, T};
    QTest::newRow("both") << QByteArray("FS") << false << QList<WaitResult> {F, S, T};
    QTest::newRow("both, second set earlier")
        << QByteArray("SF") << false << QList<WaitResult> {F, S, T};
    QTest::newRow("both, second created earlier")
        << QByteArray("SF") << true << QList<WaitResult> {F, S, T};
    QTest::newRow("first set twice") << QByteArray("FF") << false << QList<WaitResult> {F, T};
    QTest::newRow("both set three times")
        << QByteArray("FSFSFS") << false << QList<WaitResult> {F, S, T};
    QTest::newRow("first reset") << QByteArray("FSf") << false << QList<WaitResult> {S, T};
    QTest::newRow("second reset") << QByteArray("FSs") << false << QList<WaitResult> {F, T};
    QTest::newRow("reset unsignalled") << QByteArray("fs") << false << QList<WaitResult> {T};
    QTest::newRow("set after reset") << QByteArray("FfSsF") << false << QList<WaitResult> {F, T};
    // A wait consumes one event: the other must still be there for a reset to clear, and one
    // set again after the wait must be cleared by a reset.
    QTest::newRow("second reset after a wait took first")
        << QByteArray("FSws") << false << QList<WaitResult> {T};
    QTest::newRow("second kept after a wait took first")
        << QByteArray("FSw") << false << QList<WaitResult> {S, T};
    QTest::newRow("set again after a wait, then reset")
        << QByteArray("FwFf") << false << QList<WaitResult> {T};
    QTest::newRow("set again after a wait")
        << QByteArray("SwS") << false << QList<WaitResult> {S, T};
}

void TstAutoResetEvent::waitAnyReportsAndConsumes()
{
    QFETCH(QByteArray, ops);
    QFETCH(bool, secondCreatedFirst);
    QFETCH(QList<WaitResult>, expected);

    AutoResetEvent a;
    AutoResetEvent b;
    QVERIFY(a.isValid());
    QVERIFY(b.isValid());
    AutoResetEvent &first = secondCreatedFirst ? b : a;
    AutoResetEvent &second = secondCreatedFirst ? a : b;

    apply(ops, first, second);

    QList<WaitResult> results;
    while (results.size() < 5) {
        results.append(AutoResetEvent::waitAny(first, second, 0));
        if (results.last() != WaitResult::First && results.last() != WaitResult::Second)
            break;
    }
    QCOMPARE(results, expected);
}

void TstAutoResetEvent::waitConsumesOnce_data()
{
    QTest::addColumn<QByteArray>("ops");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("fired");

    QTest::newRow("unset") << QByteArray() << 0 << false;
    QTest::newRow("set") << QByteArray("F") << 0 << true;
    QTest::newRow("set, waiting for ever") << QByteArray("F") << -1 << true;
    QTest::newRow("set twice") << QByteArray("FF") << 0 << true;
    QTest::newRow("reset") << QByteArray("Ff") << 0 << false;
    QTest::newRow("reset unsignalled") << QByteArray("f") << 0 << false;
    QTest::newRow("set after reset") << QByteArray("FfF") << 0 << true;
}

void TstAutoResetEvent::waitConsumesOnce()
{
    QFETCH(QByteArray, ops);
    QFETCH(int, timeoutMs);
    QFETCH(bool, fired);

    AutoResetEvent event;
    AutoResetEvent unused;
    QVERIFY(event.isValid());
    apply(ops, event, unused);

    QCOMPARE(event.wait(timeoutMs), fired);
    QVERIFY(!event.wait(0)); // consumed, or never set
}

void TstAutoResetEvent::timeoutLength_data()
{
    QTest::addColumn<bool>("any");
    QTest::addColumn<int>("timeoutMs");

    QTest::newRow("wait, 0 ms") << false << 0;
    QTest::newRow("wait, 100 ms") << false << 100;
    QTest::newRow("wait, 300 ms") << false << 300;
    QTest::newRow("waitAny, 0 ms") << true << 0;
    QTest::newRow("waitAny, 100 ms") << true << 100;
    QTest::newRow("waitAny, 300 ms") << true << 300;
}

void TstAutoResetEvent::timeoutLength()
{
    QFETCH(bool, any);
    QFETCH(int, timeoutMs);

    AutoResetEvent first;
    AutoResetEvent second;
    QElapsedTimer timer;
    timer.start();
    if (any)
        QCOMPARE(AutoResetEvent::waitAny(first, second, timeoutMs), WaitResult::Timeout);
    else
        QVERIFY(!first.wait(timeoutMs));
    const qint64 elapsed = elapsedMs(timer);

    QVERIFY2(elapsed >= timeoutMs, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < upperBoundMs(timeoutMs), qPrintable(QString::number(elapsed)));
}

// Signals interrupt the wait many times; the deadline must still be the one fixed at the start.
void TstAutoResetEvent::timeoutNotStretchedByInterrupts()
{
    const int timeoutMs = 300;
    struct sigaction action = {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: every signal ends the blocking call with EINTR
    struct sigaction previous = {};
    QCOMPARE(::sigaction(SIGUSR1, &action, &previous), 0);
    interruptions.store(0);

    AutoResetEvent first;
    AutoResetEvent second;
    std::atomic<bool> done {false};
    WaitResult result = WaitResult::Failed;
    qint64 elapsed = -1;

    std::thread waiter([&] {
        QElapsedTimer timer;
        timer.start();
        result = AutoResetEvent::waitAny(first, second, timeoutMs);
        elapsed = elapsedMs(timer);
        done.store(true);
    });
    QElapsedTimer guard;
    guard.start();
    // A wait that restarts its time-out would never end while signalled; give up after 3 s.
    while (!done.load() && guard.elapsed() < 3000) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waiter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    QVERIFY2(interruptions.load() >= 2, qPrintable(QString::number(interruptions.load())));
    QCOMPARE(result, WaitResult::Timeout);
    QVERIFY2(elapsed >= timeoutMs, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < upperBoundMs(timeoutMs), qPrintable(QString::number(elapsed)));
}

void TstAutoResetEvent::setFromOtherThreadWakesWaiter_data()
{
    QTest::addColumn<bool>("any");
    QTest::addColumn<bool>("setFirst");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<WaitResult>("expected");

    QTest::newRow("wait") << false << true << 10000 << WaitResult::First;
    QTest::newRow("wait for ever") << false << true << -1 << WaitResult::First;
    QTest::newRow("waitAny, first set") << true << true << 10000 << WaitResult::First;
    QTest::newRow("waitAny, second set") << true << false << 10000 << WaitResult::Second;
    QTest::newRow("waitAny for ever, second set") << true << false << -1 << WaitResult::Second;
}

void TstAutoResetEvent::setFromOtherThreadWakesWaiter()
{
    QFETCH(bool, any);
    QFETCH(bool, setFirst);
    QFETCH(int, timeoutMs);
    QFETCH(WaitResult, expected);

    AutoResetEvent first;
    AutoResetEvent second;
    std::atomic<bool> started {false};
    WaitResult result = WaitResult::Failed;
    qint64 elapsed = -1;

    std::thread waiter([&] {
        started.store(true);
        QElapsedTimer timer;
        timer.start();
        if (any)
            result = AutoResetEvent::waitAny(first, second, timeoutMs);
        else
            result = first.wait(timeoutMs) ? WaitResult::First : WaitResult::Timeout;
        elapsed = elapsedMs(timer);
    });
    while (!started.load())
        std::this_thread::yield();
    // Most likely blocked by now; either way the set must not be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (setFirst ? first : second).set();
    waiter.join();

    QCOMPARE(result, expected);
    QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));
    QCOMPARE(AutoResetEvent::waitAny(first, second, 0), WaitResult::Timeout);
}

// Request/answer hand-overs between two threads through two events, with plain data whose only
// synchronisation is the events; a stop event ends the responder.
void TstAutoResetEvent::pingPong()
{
    const int rounds = 10000;
    const int timeoutMs = 2000;
    AutoResetEvent stop;
    AutoResetEvent ping;
    AutoResetEvent pong;
    int request = 0;
    int answer = 0;
    int answered = 0;
    WaitResult lastResult = WaitResult::Failed;

    std::thread responder([&] {
        for (;;) {
            lastResult = AutoResetEvent::waitAny(stop, ping, timeoutMs);
            if (lastResult != WaitResult::Second)
                break;
            answer = request + 1;
            ++answered;
            pong.set();
        }
    });

    int failedRound = -1;
    QString failure; // how, so that a rare failure says which of the two it was
    for (int i = 0; i < rounds; ++i) {
        request = i;
        ping.set();
        QElapsedTimer waited;
        waited.start();
        const bool woken = pong.wait(timeoutMs);
        if (!woken || answer != i + 1) {
            failedRound = i;
            failure = woken ? QStringLiteral("woken after %1 ms with answer %2")
                                  .arg(waited.elapsed())
                                  .arg(answer)
                            : QStringLiteral("not woken, after %1 ms").arg(waited.elapsed());
            break;
        }
    }
    stop.set();
    responder.join();

    QVERIFY2(failedRound == -1,
             qPrintable(QStringLiteral("round %1: %2 (answered %3, responder's last wait %4)")
                            .arg(failedRound)
                            .arg(failure)
                            .arg(answered)
                            .arg(int(lastResult))));
    QCOMPARE(answered, rounds);
    QCOMPARE(lastResult, WaitResult::First);
}

// Resets and waits racing sets from another thread: once the sets are over, one reset leaves
// the event clear, and a set after it is seen.
void TstAutoResetEvent::resetRacingSets()
{
    const int rounds = 100000;
    AutoResetEvent event;
    QVERIFY(event.isValid());
    std::atomic<bool> done {false};
    std::thread setter([&] {
        for (int i = 0; i < rounds; ++i)
            event.set();
        done.store(true);
    });
    for (int i = 0; !done.load(); ++i) {
        if (i % 2)
            event.reset();
        else
            event.wait(0);
    }
    setter.join();

    event.reset();
    QVERIFY(!event.wait(0));
    event.set();
    QVERIFY(event.wait(0));
    QVERIFY(!event.wait(0));
}

// A waiter can consume a set before set() has returned: woken by the write, it reads while the
// setting thread is still in its write wrapper. Nothing of that set may be left to read: the
// reset before the next sending, and a check, must find the event clear without a read.
void TstAutoResetEvent::noEmptyReadAfterSetConsumedEarly()
{
    AutoResetEvent event;
    QVERIFY(event.isValid());
    std::atomic<bool> consumed {false};
    std::atomic<bool> setReturned {false};
    bool fired = false;
    bool clearAfter = false;
    int emptyReads = 0;
    std::thread waiter([&] {
        fired = event.wait(5000);
        consumed.store(true);
        while (!setReturned.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        syscallhooks::emptyReads = &emptyReads;
        event.reset();
        clearAfter = !event.wait(0);
        syscallhooks::emptyReads = nullptr;
    });

    // The set's write returns only once the waiter has consumed it, or after 5 s.
    syscallhooks::afterWriteContext = &consumed;
    syscallhooks::afterWrite = [](void *context) {
        const auto &done = *static_cast<std::atomic<bool> *>(context);
        for (int i = 0; i < 5000 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    event.set();
    syscallhooks::afterWrite = nullptr;
    setReturned.store(true);
    waiter.join();

    QVERIFY(consumed.load());
    QVERIFY(fired);
    QVERIFY(clearAfter);
    QCOMPARE(emptyReads, 0);
    // And the event goes on as before.
    event.set();
    QVERIFY(event.wait(0));
    QVERIFY(!event.wait(0));
}

void TstAutoResetEvent::descriptorsCloseOnExecAndReleased()
{
    const QSet<int> before = openDescriptors();
    QSet<int> added;
    {
        AutoResetEvent event;
        QVERIFY(event.isValid());
        added = openDescriptors() - before;
        QVERIFY(!added.isEmpty());
        for (int fd : qAsConst(added)) {
            const int flags = ::fcntl(fd, F_GETFD);
            QVERIFY2(flags != -1 && (flags & FD_CLOEXEC), qPrintable(QString::number(fd)));
        }
    }
    QCOMPARE(openDescriptors(), before);
}

// With no descriptor left to the process, creation fails and every use says so.
void TstAutoResetEvent::creationFailureIsReported()
{
    AutoResetEvent valid;
    QVERIFY(valid.isValid());
    valid.set();

    int lowestFree = 0;
    while (::fcntl(lowestFree, F_GETFD) != -1)
        ++lowestFree;
    rlimit saved = {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = rlim_t(lowestFree);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    AutoResetEvent invalid;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    QVERIFY(!invalid.isValid());
    invalid.set();
    invalid.reset();
    QVERIFY(!invalid.wait(0));
    QCOMPARE(AutoResetEvent::waitAny(invalid, valid, 0), WaitResult::Failed);
    QCOMPARE(AutoResetEvent::waitAny(valid, invalid, 0), WaitResult::Failed);
    QVERIFY(valid.wait(0)); // a failed wait consumes nothing
}

QTEST_GUILESS_MAIN(TstAutoResetEvent)
#include "tst_autoresetevent.moc"
