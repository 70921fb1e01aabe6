/*
 * Exchanges text lines with a serial device through a non-blocking descriptor. open() must succeed
 * before the other calls; writeLine() then sends a whole line, and readLine() alternates between
 * taking a line from m_buffer and waiting for more bytes to put there. Replies may thus arrive in
 * pieces or several at once: what follows the first line end stays in m_buffer for the next call.
 */
#include "SerialLine.h"

#include "PollClock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

speed_t speedFor(int baudRate)
{
    switch (baudRate) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B0;
    }
}

} // namespace

SerialLine::~SerialLine()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SerialLine::open(const std::string &path, int baudRate, std::string *error)
{
    const speed_t speed = speedFor(baudRate);
    // speedFor() answers B0 for a rate it does not know. That must not reach the port, where B0
    // means hang up.
    if (speed == B0) {
        *error = "unsupported baud rate " + std::to_string(baudRate);
        return false;
    }
    m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    termios settings {};
    if (::tcgetattr(m_fd, &settings) != 0) {
        *error = "cannot read the settings of " + path + ": " + std::strerror(errno);
        return false;
    }
    ::cfmakeraw(&settings);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver; the flags cleared
    // next leave one stop bit, no parity and no RTS/CTS handshake.
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0
        || ::tcsetattr(m_fd, TCSANOW, &settings) != 0) {
        *error = "cannot configure " + path + ": " + std::strerror(errno);
        return false;
    }
    ::tcflush(m_fd, TCIOFLUSH);
    m_buffer.reserve(4096);
    return true;
}

bool SerialLine::writeLine(const char *text)
{
    char line[256];
    // The text and its line feed share one buffer, so they go out in one write() when the queue
    // has room. The longest text is 255 characters.
    const size_t length = std::strlen(text);
    if (length + 1 > sizeof line)
        return false;
    std::memcpy(line, text, length);
    line[length] = '\n';
    size_t done = 0;
    while (done < length + 1) {
        const ssize_t written = ::write(m_fd, line + done, length + 1 - done);
        if (written > 0) {
            done += size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EAGAIN) {
            // A full output queue: wait for room rather than drop the rest of the line.
            pollfd out {m_fd, POLLOUT, 0};
            if (::poll(&out, 1, PollClock::writeTimeoutMs) > 0)
                continue;
        }
        return false;
    }
    return true;
}

bool SerialLine::readAvailable()
{
    char chunk[1024];
    for (;;) {
        const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
        if (got > 0) {
            m_buffer.append(chunk, size_t(got));
            return true;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && errno == EAGAIN;
    }
}

bool SerialLine::takeLine(std::string *line)
{
    const size_t end = m_buffer.find('\n');
    if (end == std::string::npos)
        return false;
    // "12.00\r\n" has its line feed at index 6: the line is the first 5 characters, and 7 are
    // erased.
    size_t length = end;
    if (length > 0 && m_buffer[length - 1] == '\r')
        --length;
    line->assign(m_buffer, 0, length);
    m_buffer.erase(0, end + 1);
    return true;
}

SerialLine::Wait SerialLine::readLine(std::string *line, int timeoutMs)
{
    // The deadline is fixed once, so bytes that trickle in do not extend the wait.
    const long long deadline = PollClock::nowNs() + (long long)timeoutMs * 1000000;
    for (;;) {
        if (takeLine(line))
            return Wait::Line;
        const long long left = deadline - PollClock::nowNs();
        if (left <= 0)
            return Wait::TimedOut;
        pollfd in {m_fd, POLLIN, 0};
        // Rounded up to whole milliseconds: with 0.4 ms left, poll() waits 1 ms instead of
        // returning at once and spinning the loop.
        const int ready = ::poll(&in, 1, int((left + 999999) / 1000000));
        if (ready < 0 && errno != EINTR)
            return Wait::Failed;
        if (ready > 0 && !readAvailable())
            return Wait::Failed;
    }
}
