#ifndef MYDMM_CONSOLE_H
#define MYDMM_CONSOLE_H

#include <OutputWriter.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>

// psuctl's standard output and standard error, each written by a HostKit::OutputWriter of its
// own, so that a reader that stops reading either never blocks the thread that owns the line.
// Qt's log (the driver's debug lines with --verbose) goes to standard error the same way.
namespace Console {

// Sets up both writers and the log handler; before any output of a run.
void install();
// A line (or lines) for standard output: taken, dropped (the reader lags by the whole buffer;
// counted) or failed (standard output failed for good: see onOutputFailed).
HostKit::OutputWriter::Result out(const QByteArray &bytes);
// Text for standard error as it is (a log line, a driver notice).
void err(const QByteArray &bytes);
// A line of psuctl on standard error: "psuctl: TEXT".
void error(const QString &text);

// Called on the thread that called install(), once, with the errno of a standard output that
// failed for good (a closed pipe, a full disk).
void onOutputFailed(std::function<void(int error)> handler);

// Lines dropped because their reader lagged, of each stream.
qint64 outDropped();
qint64 errDropped();

// The errno that ended standard output; 0 while it takes what it is given.
int outError();

// Gives what is buffered a short while to reach its readers, less when a reader takes nothing;
// a reader that stalls cannot hold the end of the run.
void finish();

// Calls finish() when it goes: declared before the objects of a run, so that what they say as
// they go is given the same while.
struct FinishAtEnd
{
    FinishAtEnd() = default;
    FinishAtEnd(const FinishAtEnd &) = delete;
    FinishAtEnd &operator=(const FinishAtEnd &) = delete;
    ~FinishAtEnd() { finish(); }
};

} // namespace Console

#endif // MYDMM_CONSOLE_H
