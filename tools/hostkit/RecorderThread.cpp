/*
 * Turns each recorder call into a closure on one FIFO queue, which a single worker thread empties
 * by running the closures on the inner recorder. post() queues and returns, while run() queues and
 * then blocks on a future for that call's own result. The mutex guards the queue, the stop flag
 * and the first error, which makes post() refuse further work and close() report failure. m_open
 * is outside the mutex, so the public calls belong on one thread.
 */
#include "RecorderThread.h"

#include "Reading.h"

#include <QtCore/QMetaObject>
#include <QtCore/QObject>

#include <future>

namespace HostKit {

// The thread starts in the initializer list; m_thread is declared last, so the queue, mutex and
// flags that loop() uses already exist.
RecorderThread::RecorderThread(std::unique_ptr<Recorder> inner, QObject *receiver,
                               std::function<void(const QString &)> onFailed)
    : m_inner(std::move(inner))
    , m_receiver(receiver)
    , m_onFailed(std::move(onFailed))
    , m_thread([this] { loop(); })
{ }

RecorderThread::~RecorderThread()
{
    // Closing must come before the stop flag, because run() needs a live worker to answer it.
    QString ignored;
    close(&ignored);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void RecorderThread::loop()
{
    for (;;) {
        Call call;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_calls.empty(); });
            // An empty queue here means m_stop is set; calls still queued at the stop are run
            // first.
            if (m_calls.empty())
                return;
            call = std::move(m_calls.front());
            m_calls.pop_front();
        }
        QString error;
        // Runs without the mutex, so a slow write never holds up post(). After a failure, calls
        // already queued still run.
        if (call(*m_inner, &error))
            continue;
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            first = m_error.isEmpty();
            if (first)
                m_error = error;
        }
        // Told once, on the receiver's thread, which may be gone by then.
        if (first && m_receiver && m_onFailed)
            QMetaObject::invokeMethod(
                m_receiver.data(), [onFailed = m_onFailed, error] { onFailed(error); },
                Qt::QueuedConnection);
    }
}

bool RecorderThread::post(Call call, QString *error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_error.isEmpty()) {
            *error = m_error;
            return false;
        }
        // The call being run has already left the queue and does not count. The error is kept, so
        // later posts fail even once the queue has drained.
        if (m_calls.size() >= maxPending) {
            m_error = QStringLiteral("the recording falls behind: %1 writes wait for the disk")
                          .arg(m_calls.size());
            *error = m_error;
            return false;
        }
        m_calls.push_back(std::move(call));
    }
    m_wake.notify_one();
    return true;
}

bool RecorderThread::run(Call call, QString *error)
{
    // Shared because std::function needs a copyable closure and a promise can only be moved.
    auto done = std::make_shared<std::promise<std::pair<bool, QString>>>();
    std::future<std::pair<bool, QString>> result = done->get_future();
    {
        // Neither m_error nor maxPending is checked here, so a close still reaches the inner
        // recorder after a failure.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Behind whatever is still waiting, so that it lands before the file closes.
        m_calls.push_back([call = std::move(call), done](Recorder &inner, QString *) {
            QString why;
            const bool ok = call(inner, &why);
            done->set_value({ok, why});
            // Its result goes to the caller, not to onFailed.
            return true;
        });
    }
    m_wake.notify_one();
    const auto [ok, why] = result.get();
    if (!ok)
        *error = why;
    return ok;
}

bool RecorderThread::open(const QString &path, const RunContext &context, QString *error)
{
    m_open = run(
        [path, context](Recorder &inner, QString *why) { return inner.open(path, context, why); },
        error);
    return m_open;
}

bool RecorderThread::setContext(const RunContext &context, QString *error)
{
    return post([context](Recorder &inner, QString *why) { return inner.setContext(context, why); },
                error);
}

bool RecorderThread::reading(const Reading &reading, int cycle, QString *error)
{
    // Captured by value, since the call may run after the caller's arguments are gone.
    return post([reading, cycle](Recorder &inner,
                                 QString *why) { return inner.reading(reading, cycle, why); },
                error);
}

bool RecorderThread::command(const QDateTime &time, const QString &event, const QJsonObject &fields,
                             QString *error)
{
    return post(
        [time, event, fields](Recorder &inner, QString *why) {
            return inner.command(time, event, fields, why);
        },
        error);
}

bool RecorderThread::event(const QDateTime &time, const QString &name, const QJsonObject &fields,
                           QString *error)
{
    return post([time, name, fields](Recorder &inner,
                                     QString *why) { return inner.event(time, name, fields, why); },
                error);
}

bool RecorderThread::close(QString *error)
{
    if (!m_open)
        return true;
    // Cleared first, so a second close, such as the destructor's, returns true without queueing
    // anything.
    m_open = false;
    const bool closed = run([](Recorder &inner, QString *why) { return inner.close(why); }, error);
    // The queue is in order, so every earlier write has finished and m_error holds any failure
    // among them.
    std::lock_guard<std::mutex> lock(m_mutex);
    // A write that failed before the close fails the recording as well.
    if (!m_error.isEmpty()) {
        *error = m_error;
        return false;
    }
    return closed;
}

} // namespace HostKit
