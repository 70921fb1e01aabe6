/*
 * Carries signals from an asynchronous handler to the event loop: onSignal() writes the number as
 * one byte into a pipe, the notifier wakes onReadable(), and that emits received() for each byte.
 * The pipe is a file-level global because a signal handler gets no object pointer, so it serves
 * one installed SignalPipe at a time.
 */
#include "SignalPipe.h"

#include <QSocketNotifier>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace PsuSim {

namespace {

int pipeFds[2] = {-1, -1};

void onSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code may be just about to read.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Nothing to do when the pipe is full: a byte is waiting to be read already.
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

SignalPipe::SignalPipe(QObject *parent) : QObject(parent) { }

SignalPipe::~SignalPipe()
{
    if (m_notifier) {
        struct sigaction action
        { };
        // The default actions come back before the pipe closes, so that no later signal makes
        // onSignal() write to a closed or reused descriptor.
        action.sa_handler = SIG_DFL;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        m_notifier.reset();
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        pipeFds[0] = pipeFds[1] = -1;
    }
}

bool SignalPipe::install(QString *error)
{
    if (m_notifier)
        return true;
    // Non-blocking at both ends: a full pipe cannot hang the handler, and the loop in onReadable()
    // ends with EAGAIN once the pipe is drained.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_notifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &SignalPipe::onReadable);

    struct sigaction action
    { };
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
        *error = QStringLiteral("sigaction: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return true;
}

void SignalPipe::onReadable()
{
    unsigned char bytes[16];
    ssize_t n;
    while ((n = ::read(pipeFds[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            emit received(bytes[i]);
    }
}

} // namespace PsuSim
