#include "Console.h"

#include <OutputWriter.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <unistd.h>

using HostKit::OutputWriter;

namespace {

// Owned until the process ends: a writer thread may still be blocked in a write then.
OutputWriter *outWriter = nullptr;
OutputWriter *errWriter = nullptr;
QtMessageHandler previousHandler = nullptr;
std::function<void(int)> outputFailed;

// The end may wait this long for the readers in all, and this long for a reader that takes
// nothing at all: both well inside the time a signal's end is promised in.
constexpr int finishTotalMs = 1500;
constexpr int finishIdleMs = 250;

void logHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A fatal message ends the process: Qt's own handler writes it the way it must.
    if (type == QtFatalMsg || !errWriter) {
        previousHandler(type, context, message);
        return;
    }
    errWriter->write(qFormatLogMessage(type, context, message).toLocal8Bit() + '\n');
}

} // namespace

namespace Console {

void install()
{
    if (outWriter)
        return;
    outWriter = new OutputWriter(STDOUT_FILENO);
    errWriter = new OutputWriter(STDERR_FILENO);
    QPointer<QCoreApplication> app = QCoreApplication::instance();
    outWriter->setFailureHandler([app](int error) {
        // From the writer's thread to the one that runs the report.
        if (app)
            QMetaObject::invokeMethod(
                app,
                [error] {
                    if (outputFailed)
                        outputFailed(error);
                },
                Qt::QueuedConnection);
    });
    previousHandler = qInstallMessageHandler(logHandler);
}

OutputWriter::Result out(const QByteArray &bytes)
{
    if (!outWriter)
        return ::write(STDOUT_FILENO, bytes.constData(), size_t(bytes.size())) == bytes.size()
            ? OutputWriter::Result::Queued
            : OutputWriter::Result::Failed;
    return outWriter->write(bytes);
}

void err(const QByteArray &bytes)
{
    if (!errWriter) {
        [[maybe_unused]] const auto written
            = ::write(STDERR_FILENO, bytes.constData(), size_t(bytes.size()));
        return;
    }
    errWriter->write(bytes);
}

void error(const QString &text)
{
    err("psuctl: " + text.toLocal8Bit() + '\n');
}

void onOutputFailed(std::function<void(int)> handler)
{
    outputFailed = std::move(handler);
}

qint64 outDropped()
{
    return outWriter ? outWriter->droppedLines() : 0;
}

qint64 errDropped()
{
    return errWriter ? errWriter->droppedLines() : 0;
}

int outError()
{
    return outWriter ? outWriter->error() : 0;
}

void finish()
{
    if (!outWriter)
        return;
    // Standard output first: it carries the summary for scripts; standard error gets what is
    // left of the time.
    outWriter->flush(finishTotalMs, finishIdleMs);
    errWriter->flush(finishTotalMs / 2, finishIdleMs);
}

} // namespace Console
