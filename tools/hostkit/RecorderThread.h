#ifndef MYDMM_RECORDERTHREAD_H
#define MYDMM_RECORDERTHREAD_H

#include "Recorder.h"

#include <QtCore/QPointer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class QObject;

namespace HostKit {

// Runs another recorder on a thread of its own, for a recording whose writes can take
// milliseconds (a SQLite commit that checkpoints its journal), so that the thread that owns
// the serial line never waits for the disk. open() and close() wait for their result; every
// other call is handed over and returns at once: a failure is told once, later, to onFailed on
// the thread of `receiver`, and every call after it returns false with that error.
class RecorderThread : public Recorder
{
public:
    // At most this many calls wait for the thread; one more is a failure ("falls behind").
    static constexpr size_t maxPending = 4096;

    RecorderThread(std::unique_ptr<Recorder> inner, QObject *receiver,
                   std::function<void(const QString &error)> onFailed);
    ~RecorderThread() override;

    bool open(const QString &path, const RunContext &context, QString *error) override;
    bool setContext(const RunContext &context, QString *error) override;
    bool reading(const Reading &reading, int cycle, QString *error) override;
    bool command(const QDateTime &time, const QString &event, const QJsonObject &fields,
                 QString *error) override;
    bool event(const QDateTime &time, const QString &name, const QJsonObject &fields,
               QString *error) override;
    bool close(QString *error) override;
    bool isOpen() const override { return m_open; }

private:
    using Call = std::function<bool(Recorder &, QString *)>;
    bool post(Call call, QString *error);
    // Posts and waits for the call's own result.
    bool run(Call call, QString *error);
    void loop();

    std::unique_ptr<Recorder> m_inner;
    QPointer<QObject> m_receiver;
    std::function<void(const QString &)> m_onFailed;
    bool m_open = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Call> m_calls;
    bool m_stop = false;
    QString m_error; // the first failure; guarded by m_mutex
    std::thread m_thread;
};

} // namespace HostKit

#endif // MYDMM_RECORDERTHREAD_H
