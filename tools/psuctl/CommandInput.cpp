#include "CommandInput.h"

#include <CommandLanguage.h>

#include <QtCore/QFile>
#include <QtCore/QMetaObject>
#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Bytes of a line: UTF-8 takes up to four for a character.
constexpr int maxLine = HostKit::CommandLanguage::maxLineLength * 4;

// Every byte of the line: QString::fromUtf8(QByteArray) would stop at a NUL and hide what
// follows it from the checks.
QString utf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

} // namespace

CommandInput::CommandInput(QObject *parent) : QObject(parent) { }

CommandInput::~CommandInput()
{
    stop();
}

bool CommandInput::open(const QString &path, QString *error)
{
    stop();
    m_pending.clear();
    m_skipping = false;
    m_lines = 0;
    m_paused = false;
    m_atEnd = false;
    if (path == QLatin1String("-")) {
        // Standard input is shared with the parent and stays blocking: a read follows a
        // readiness report only, so it does not wait.
        m_fd = STDIN_FILENO;
        m_ownFd = false;
    } else {
        // Without O_NONBLOCK, opening a FIFO would wait for its first writer.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) {
            *error = QStringLiteral("cannot read commands from %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        m_ownFd = true;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &CommandInput::readReady);
    return true;
}

void CommandInput::stop()
{
    m_notifier.reset();
    if (m_ownFd && m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_ownFd = false;
}

void CommandInput::pause()
{
    m_paused = true;
    if (m_notifier)
        m_notifier->setEnabled(false);
}

void CommandInput::resume()
{
    if (!m_paused)
        return;
    m_paused = false;
    // Lines read before the pause go first; from the event loop, not from within the caller.
    QMetaObject::invokeMethod(
        this,
        [this] {
            deliver();
            if (!m_paused && m_notifier && !m_atEnd)
                m_notifier->setEnabled(true);
        },
        Qt::QueuedConnection);
}

void CommandInput::readReady()
{
    char buffer[4096];
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        endWith(QStringLiteral("cannot read commands: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    if (n == 0) {
        m_atEnd = true;
        m_notifier->setEnabled(false);
    } else {
        m_pending.append(buffer, int(n));
    }
    deliver();
}

void CommandInput::deliver()
{
    int start = 0;
    while (!m_paused && m_fd >= 0) {
        const int end = m_pending.indexOf('\n', start);
        if (end < 0)
            break;
        QByteArray line = m_pending.mid(start, end - start);
        start = end + 1;
        if (m_skipping) {
            m_skipping = false;
            continue;
        }
        if (line.endsWith('\r'))
            line.chop(1);
        // A receiver may pause or stop the input.
        emit lineRead(++m_lines, utf8(line), false);
    }
    if (m_fd < 0)
        return;
    m_pending.remove(0, start);
    if (m_paused)
        return;
    if (m_pending.size() > maxLine && !m_skipping) {
        // Told now, so that a writer that never ends its line cannot fill the memory.
        emit lineRead(++m_lines, utf8(m_pending.left(maxLine)), true);
        m_skipping = true;
    }
    if (m_skipping)
        m_pending.clear();
    if (m_atEnd && m_fd >= 0 && !m_paused) {
        // A last line without its line feed still counts.
        if (!m_pending.isEmpty() && !m_skipping)
            emit lineRead(++m_lines, utf8(m_pending), false);
        m_pending.clear();
        if (m_fd >= 0)
            endWith(QString());
    }
}

void CommandInput::endWith(const QString &error)
{
    stop();
    emit ended(error);
}
