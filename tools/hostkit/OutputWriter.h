#ifndef MYDMM_OUTPUTWRITER_H
#define MYDMM_OUTPUTWRITER_H

#include <QtCore/QByteArray>

#include <functional>
#include <memory>

namespace HostKit {

// Writes to one descriptor (standard output, standard error) from a thread of its own through a
// bounded buffer, so that a reader that stops reading never blocks the caller: a caller that
// owns a serial line keeps polling it and keeps handling signals. Lines are taken whole or
// dropped whole; a line that does not fit while the reader lags is dropped and counted. The
// descriptor is written as it is (blocking or not); its flags are not changed, since a
// terminal or a pipe is shared with other processes.
class OutputWriter
{
public:
    enum class Result {
        Queued, // taken; written as soon as the reader takes it
        Dropped, // the buffer is full: the reader lags by the whole capacity
        Failed, // the descriptor failed for good (a closed pipe, a full disk): see error()
    };

    static constexpr qsizetype defaultCapacity = 1024 * 1024;

    explicit OutputWriter(int descriptor, qsizetype capacity = defaultCapacity);
    // Does not wait: what the descriptor has not taken by then is left to the process's end,
    // with the thread, if it is still blocked in a write.
    ~OutputWriter();
    OutputWriter(const OutputWriter &) = delete;
    OutputWriter &operator=(const OutputWriter &) = delete;

    // Thread-safe; never blocks on the descriptor.
    Result write(const QByteArray &line);
    // Waits until all that was taken is written, the descriptor failed, nothing was taken from
    // the buffer for idleMs, or totalMs have passed. True when all was written.
    bool flush(int totalMs, int idleMs) const;

    // Called once, on the writer's thread, when the descriptor fails (with its errno). It must
    // not call back into this writer; a receiver on another thread posts it on. Set before the
    // first write.
    void setFailureHandler(std::function<void(int error)> handler);

    qint64 droppedLines() const;
    qint64 droppedBytes() const;
    // Bytes taken and not written yet.
    qsizetype pending() const;
    // The errno that ended writing; 0 while the descriptor takes what it is given.
    int error() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace HostKit

#endif // MYDMM_OUTPUTWRITER_H
