#include "LineServer.h"

#include "PsuModel.h"
#include "Transcript.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/timerfd.h>
#include <unistd.h>

namespace PsuSim {

LineServer::LineServer(PsuModel &model, const Faults &faults, Transcript &transcript,
                       QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_faults(faults)
    , m_injector(faults)
    , m_transcript(transcript)
{
    // Replies are timed in microseconds (fractional --delay, --split-gap, --late), finer than
    // QTimer can wait.
    m_dueFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_dueFd < 0)
        qFatal("psu-sim: timerfd_create failed: %s", strerror(errno));
    m_dueNotifier = std::make_unique<QSocketNotifier>(m_dueFd, QSocketNotifier::Read);
    connect(m_dueNotifier.get(), &QSocketNotifier::activated, this, [this] {
        quint64 expirations = 0;
        while (::read(m_dueFd, &expirations, sizeof expirations) < 0 && errno == EINTR) { }
        pump();
    });
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        if (m_readNotifier)
            m_readNotifier->setEnabled(true);
    });
    m_clock.start();
}

LineServer::~LineServer()
{
    detach();
    m_dueNotifier.reset();
    ::close(m_dueFd);
}

void LineServer::attach(int fd)
{
    detach();
    m_fd = fd;
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &LineServer::onReadable);
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    // Stays off except while pump() waits for room: a writable descriptor would otherwise fire it
    // without end.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &LineServer::onWritable);
}

void LineServer::detach()
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    armDue(0);
    m_retryTimer.stop();
    m_out.clear();
    m_pendingBytes = 0;
    m_rx.clear();
    m_discarding = false;
    m_fd = -1;
}

void LineServer::warn(const QString &text) const
{
    if (!m_quiet)
        std::fprintf(stderr, "psu-sim: %s\n", qPrintable(text));
}

void LineServer::onReadable()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            m_rx.append(buffer, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // End of file, or EIO while no one holds the other side open: the descriptor would
        // stay readable, so look again a little later instead of spinning.
        if (n < 0)
            warn(QStringLiteral("read failed: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        m_readNotifier->setEnabled(false);
        m_retryTimer.start(200);
        break;
    }

    for (;;) {
        const int end = m_rx.indexOf('\n');
        if (end < 0) {
            if (m_rx.size() > maxLineLength) {
                if (!m_discarding)
                    warn(QStringLiteral("line longer than %1 bytes discarded").arg(maxLineLength));
                m_transcript.record("OVERLONG", m_rx.left(64));
                m_discarding = true;
                m_rx.clear();
            }
            break;
        }
        QByteArray line = m_rx.left(end);
        m_rx.remove(0, end + 1);
        lineArrived();
        if (m_discarding) {
            m_discarding = false;
            continue;
        }
        if (line.endsWith('\r'))
            line.chop(1);
        handleLine(line);
    }
    // A line that queued nothing (ignored, overlong) still lets held lines through.
    pump();
}

void LineServer::lineArrived()
{
    // What has left the instrument by now is in the bridge, and this line lets it through:
    // those lines are marked with the count before this one. The instrument sends in order, so
    // a line behind one not yet due has not left it either.
    const qint64 now = nowUs();
    for (Chunk &chunk : m_out) {
        if (chunk.dueUs > now)
            break;
        if (chunk.held && chunk.atBridge < 0)
            chunk.atBridge = m_linesReceived;
    }
    ++m_linesReceived;
}

void LineServer::handleLine(const QByteArray &line)
{
    const QByteArray received = m_transcript.isOpen() ? Transcript::now() : QByteArray();
    m_transcript.record("RX", line, received);
    if (const char *command = PsuModel::commandOf(line); command
        && (m_faults.ignoredCommands.contains(command)
            || m_faults.ignoredCommands.contains(QByteArray(command) + ' '
                                                 + PsuModel::argumentOf(line)))) {
        m_transcript.record("IGNORED", line);
        return;
    }
    QString diagnostic;
    const QList<QByteArray> replies = m_model.handleLine(line, &diagnostic);
    if (!diagnostic.isEmpty()) {
        m_transcript.record("NOTE", diagnostic.toUtf8());
        warn(QStringLiteral("\"%1\": %2")
                 .arg(QString::fromLatin1(Transcript::escaped(line)), diagnostic));
    }
    const qint64 now = nowUs();
    for (const FaultInjector::Action &action : m_injector.handle(line, replies)) {
        if (action.kind == FaultInjector::Action::Record)
            m_transcript.record(action.tag, action.bytes);
        else
            queueLine(action, line, received, now + std::llround(action.delayMs * 1000));
    }
    pump();
    if (m_model.takeVanishRequest())
        emit vanishRequested();
}

void LineServer::queueLine(const FaultInjector::Action &action, const QByteArray &query,
                           const QByteArray &received, qint64 dueUs)
{
    const qint64 gapUs = std::llround(m_faults.splitGapMs * 1000);
    const QByteArray &line = action.bytes;
    const QByteArray bytes = line + (m_faults.crlf ? "\r\n" : "\n");
    if (m_pendingBytes + bytes.size() > maxPendingBytes) {
        // Nobody reads the line: keep memory bounded, as a real unit's buffer would.
        m_transcript.record("OVERFLOW", line);
        warn(QStringLiteral("output buffer full, reply dropped"));
        return;
    }
    m_pendingBytes += bytes.size();
    const int step = m_faults.splitBytes > 0 ? m_faults.splitBytes : bytes.size();
    for (int offset = 0, index = 0; offset < bytes.size(); offset += step, ++index) {
        const bool last = offset + step >= bytes.size();
        // Chunks of the following line keep the gap after the previous line's last chunk.
        qint64 due = dueUs + qint64(index) * gapUs;
        if (!m_out.empty() && m_faults.splitBytes > 0)
            due = std::max(due, m_out.back().dueUs + gapUs);
        Chunk chunk;
        chunk.bytes = bytes.mid(offset, step);
        chunk.dueUs = due;
        if (last) {
            chunk.tag = action.tag;
            chunk.line = line;
        }
        if (action.answer && index == 0) {
            chunk.answerStarts = true;
            chunk.query = query;
            chunk.received = received;
            chunk.reply = line;
        }
        chunk.held = action.held;
        m_out.push_back(std::move(chunk));
    }
}

void LineServer::pump()
{
    if (m_fd < 0)
        return;
    while (!m_out.empty()) {
        Chunk &chunk = m_out.front();
        const qint64 now = nowUs();
        if (chunk.dueUs > now) {
            armDue(chunk.dueUs - now);
            return;
        }
        if (chunk.held) {
            if (chunk.atBridge < 0)
                chunk.atBridge = m_linesReceived;
            // Let through by the next line received (lineArrived, then pump again).
            if (m_linesReceived <= chunk.atBridge)
                return;
        }
        // Stamped before the write: a host that reads the reply at once and stamps what it
        // did with it must never seem to have done so before the reply went out.
        const QByteArray answerTime
            = chunk.answerStarts && m_transcript.isOpen() ? Transcript::now() : QByteArray();
        const ssize_t n = ::write(m_fd, chunk.bytes.constData(), size_t(chunk.bytes.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_writeNotifier->setEnabled(true);
                return;
            }
            warn(QStringLiteral("write failed: %1, %2 pending bytes dropped")
                     .arg(QString::fromLocal8Bit(strerror(errno)))
                     .arg(m_pendingBytes));
            m_out.clear();
            m_pendingBytes = 0;
            return;
        }
        m_pendingBytes -= n;
        if (chunk.answerStarts) {
            // Its first byte is on the wire: from now on the host may read the reply.
            m_transcript.recordAnswer(answerTime, chunk.received, chunk.query, chunk.reply);
            chunk.answerStarts = false;
        }
        chunk.bytes.remove(0, int(n));
        if (!chunk.bytes.isEmpty()) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        if (chunk.tag)
            m_transcript.record(chunk.tag, chunk.line);
        m_out.pop_front();
    }
}

void LineServer::armDue(qint64 us)
{
    // Zero disarms, as the timer's own convention.
    itimerspec due {};
    due.it_value.tv_sec = time_t(us / 1000000);
    due.it_value.tv_nsec = long(us % 1000000) * 1000;
    ::timerfd_settime(m_dueFd, 0, &due, nullptr);
}

void LineServer::onWritable()
{
    m_writeNotifier->setEnabled(false);
    pump();
}

} // namespace PsuSim
