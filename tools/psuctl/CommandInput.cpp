#include "CommandInput.h"

#include <CommandLanguage.h>

#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Bytes of a line: UTF-8 takes up to four for a character.
constexpr int maxLine = HostKit::CommandLanguage::maxLineLength * 4;

} // namespace

CommandInput::CommandInput(QObject *parent) : QObject(parent) { }

CommandInput::~CommandInput()
{
    stop();
}

bool CommandInput::open(const QString &path, QString *error)
{
    stop();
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
        // A last line without its line feed still counts.
        if (!m_pending.isEmpty() && !m_skipping)
            emit lineRead(++m_lines, QString::fromUtf8(m_pending), false);
        m_pending.clear();
        endWith(QString());
        return;
    }
    m_pending.append(buffer, int(n));
    int start = 0;
    for (;;) {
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
        emit lineRead(++m_lines, QString::fromUtf8(line), false);
        // A receiver may have stopped the input.
        if (m_fd < 0)
            return;
    }
    m_pending.remove(0, start);
    if (m_pending.size() > maxLine && !m_skipping) {
        // Told now, so that a writer that never ends its line cannot fill the memory.
        emit lineRead(++m_lines, QString::fromUtf8(m_pending.left(maxLine)), true);
        m_skipping = true;
    }
    if (m_skipping)
        m_pending.clear();
}

void CommandInput::endWith(const QString &error)
{
    stop();
    emit ended(error);
}
