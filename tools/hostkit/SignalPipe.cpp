/*
 * Carries signals from an asynchronous handler to the event loop: onSignal() writes the number as
 * one byte into a non-blocking pipe, whose read end wakes onReadable() to emit received() for it.
 * The pipe and the list of handled signals are shared by the whole file, since a handler is given
 * no object. The pipe has to exist before the handlers are set and to outlast them.
 */
#include "SignalPipe.h"

#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace HostKit {

namespace {

int pipeFds[2] = {-1, -1};
QVector<int> handled;

void onSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Nothing to do when the pipe is full: a byte is waiting to be read already.
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

QString systemError(const char *call)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(call),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

bool setHandlers(void (*handler)(int))
{
    struct sigaction action
    { };
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : qAsConst(handled)) {
        if (::sigaction(signalNumber, &action, nullptr) != 0)
            return false;
    }
    return true;
}

} // namespace

SignalPipe::SignalPipe(QObject *parent) : QObject(parent) { }

SignalPipe::~SignalPipe()
{
    if (!m_notifier)
        return;
    setHandlers(SIG_DFL);
    m_notifier.reset();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
    handled.clear();
}

bool SignalPipe::install(QString *error, const QVector<int> &signalNumbers)
{
    if (m_notifier)
        return true;
    // The shared pipe belongs to another instance here, as this one has no notifier.
    if (pipeFds[0] >= 0) {
        *error = QStringLiteral("signal handling is installed already");
        return false;
    }
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = systemError("pipe");
        pipeFds[0] = pipeFds[1] = -1;
        return false;
    }
    handled = signalNumbers;
    if (!setHandlers(onSignal)) {
        *error = systemError("sigaction");
        // Some handlers may be in place when a later sigaction() fails, so they go before the pipe
        // does.
        setHandlers(SIG_DFL);
        handled.clear();
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        pipeFds[0] = pipeFds[1] = -1;
        return false;
    }
    m_notifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &SignalPipe::onReadable);
    return true;
}

void SignalPipe::onReadable()
{
    unsigned char bytes[16];
    ssize_t n;
    // The pipe being non-blocking, read() fails once it is drained, which ends the loop instead of
    // stalling the event loop.
    while ((n = ::read(pipeFds[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            emit received(bytes[i]);
    }
}

} // namespace HostKit
