#include "SerialRS232.h"

#include "SerialDeviceLog.h"
#include "SerialLock.h"

#include <QtCore/QMetaEnum>
#include <QtCore/QPointer>

#include <limits>

#ifdef Q_OS_UNIX
#include <cerrno>

#include <poll.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcSerialDevice, "mydmm.serialdevice")

namespace {

template<typename Enum>
bool isSetting(int value)
{
    // The Unknown... members are negative and name no setting.
    return value >= 0 && QMetaEnum::fromType<Enum>().valueToKey(value) != nullptr;
}

} // namespace

SerialRS232::SerialRS232(QObject *parent) : QObject(parent), m_port(new QSerialPort(this))
{
    connect(m_port, &QSerialPort::readyRead, this, &SerialRS232::onReadyRead);
    connect(m_port, &QSerialPort::errorOccurred, this, &SerialRS232::onPortError);
}

SerialRS232::~SerialRS232()
{
    close();
}

QObject *SerialRS232::object()
{
    return this;
}

bool SerialRS232::isOpen()
{
    return m_open;
}

void SerialRS232::close()
{
    if (!m_open)
        return;
    // QSerialPort discards what it still holds when it closes: hand that to the system first
    // (without waiting), and say so if some of it stays behind. A lost port, also one that is
    // found lost while flushing, has been closed underneath already (see onPortError()).
    if (m_port->isOpen() && m_port->bytesToWrite() > 0)
        m_port->flush();
    if (m_port->isOpen()) {
        if (m_port->bytesToWrite() > 0)
            qCWarning(lcSerialDevice).noquote()
                << QStringLiteral("%1: closing with %2 bytes not sent")
                       .arg(m_location, QString::number(m_port->bytesToWrite()));
        m_port->close();
    }
    m_open = false;
    ++m_session;
    m_location.clear();
    emit closed();
}

int SerialRS232::write(const QByteArray &data)
{
    if (!m_port->isOpen()) {
        qCDebug(lcSerialDevice) << "write of" << data.size() << "bytes refused: port not open";
        return -1;
    }
    qint64 direct = 0;
    bool lineFull = false;
#ifdef Q_OS_UNIX
    // With nothing queued, hand the bytes to the system here: through QSerialPort they would arm
    // its write notifier, which costs a pass of the event loop per write to disarm again. What a
    // full line does not take is queued in QSerialPort, to go when the line has room; on a
    // failure QSerialPort tries again below and finds and reports the error.
    if (!data.isEmpty() && m_port->bytesToWrite() == 0) {
        ssize_t n;
        do
            n = ::write(int(m_port->handle()), data.constData(), size_t(data.size()));
        while (n < 0 && errno == EINTR);
        if (n > 0)
            direct = n;
        if (direct == data.size())
            return int(direct);
        lineFull = n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
#endif
    const qint64 queued = m_port->write(data.constData() + direct, data.size() - direct);
    if (queued < 0) {
        qCWarning(lcSerialDevice).noquote()
            << QStringLiteral("%1: write failed: %2").arg(m_location, m_port->errorString());
        return -1;
    }
    // Hand the bytes to the system now instead of on a later pass of the event loop: a port
    // that hung up meanwhile then fails this write, which the caller hears of, rather than
    // dropping the bytes in QSerialPort's buffer after it said they were taken. A line found
    // full just now is alive, and a flush would only meet it full again.
    if (!lineFull)
        m_port->flush();
    if (!m_port->isOpen()) {
        qCWarning(lcSerialDevice).noquote()
            << QStringLiteral("%1: write of %2 bytes failed: the port was lost")
                   .arg(m_location, QString::number(data.size()));
        return -1;
    }
    return int(direct + queued);
}

ISerialDevice *SerialRS232::device()
{
    return this;
}

bool SerialRS232::openPort(QSerialPortInfo info, int baudRate, int dataBits, int stopBits,
                           int parity)
{
    if (info.isNull())
        return fail(QStringLiteral("cannot open a port: the port info is null"));
    return openLocation(info.systemLocation(), baudRate, dataBits, stopBits, parity);
}

bool SerialRS232::openPortName(const QString &path, int baudRate, int dataBits, int stopBits,
                               int parity)
{
    if (path.isEmpty())
        return fail(QStringLiteral("cannot open a port: the path is empty"));
    return openLocation(path, baudRate, dataBits, stopBits, parity);
}

QString SerialRS232::portLocation() const
{
    return m_location;
}

void SerialRS232::portLost()
{
    close();
}

bool SerialRS232::openLocation(const QString &location, int baudRate, int dataBits, int stopBits,
                               int parity)
{
    if (baudRate <= 0)
        return fail(QStringLiteral("cannot open %1: invalid baud rate %2")
                        .arg(location, QString::number(baudRate)));
    if (!isSetting<QSerialPort::DataBits>(dataBits))
        return fail(QStringLiteral("cannot open %1: invalid data bits %2 (5, 6, 7 or 8)")
                        .arg(location, QString::number(dataBits)));
    if (!isSetting<QSerialPort::StopBits>(stopBits))
        return fail(QStringLiteral("cannot open %1: invalid stop bits %2 (1 one, 2 two, "
                                   "3 one and a half)")
                        .arg(location, QString::number(stopBits)));
    if (!isSetting<QSerialPort::Parity>(parity))
        return fail(QStringLiteral("cannot open %1: invalid parity %2 (0 none, 2 even, 3 odd, "
                                   "4 space, 5 mark)")
                        .arg(location, QString::number(parity)));

    close();
    m_port->setPortName(location);
    m_port->setBaudRate(baudRate);
    m_port->setDataBits(static_cast<QSerialPort::DataBits>(dataBits));
    m_port->setStopBits(static_cast<QSerialPort::StopBits>(stopBits));
    m_port->setParity(static_cast<QSerialPort::Parity>(parity));
    m_port->setFlowControl(QSerialPort::NoFlowControl);
    m_port->clearError();

    m_opening = true;
    const bool ok = m_port->open(QIODevice::ReadWrite);
    m_opening = false;
    if (!ok) {
        // QSerialPort says "Permission error while locking the device" for a port that another
        // process holds: its lock file says which.
        QString reason = m_port->error() == QSerialPort::PermissionError
            ? SerialLock::inUseText(location)
            : QString();
        if (reason.isEmpty())
            reason = m_port->errorString();
        return fail(QStringLiteral("cannot open %1: %2").arg(location, reason));
    }
    if (m_port->error() != QSerialPort::NoError) {
        // Open succeeded all the same: exclusive access, for one, is not available everywhere.
        qCDebug(lcSerialDevice).noquote()
            << QStringLiteral("%1: opened despite %2")
                   .arg(location,
                        QString::fromLatin1(
                            QMetaEnum::fromType<QSerialPort::SerialPortError>().valueToKey(
                                m_port->error())));
        m_port->clearError();
    }
    m_open = true;
    ++m_session;
    m_location = location;
    emit opened();
    return true;
}

bool SerialRS232::fail(const QString &message)
{
    qCWarning(lcSerialDevice).noquote() << message;
    emit errorOccurred(message);
    return false;
}

void SerialRS232::onReadyRead()
{
    // readAll() would allocate 16 KiB for every reply of a few bytes and copy it again to shrink
    // it. Read what is there into a buffer kept per thread; a read() from within a receiver of
    // read() finds the buffer taken and uses one of its own. A receiver that keeps the chunk
    // shares it, and the next read then writes into a fresh copy.
    static thread_local QByteArray spare;
    const qint64 available = m_port->bytesAvailable();
    if (available <= 0)
        return;
    QByteArray chunk;
    chunk.swap(spare);
    chunk.resize(int(qMin<qint64>(available, std::numeric_limits<int>::max())));
    const qint64 got = m_port->read(chunk.data(), chunk.size());
    chunk.resize(int(qMax<qint64>(got, 0)));
    if (!chunk.isEmpty())
        emit read(chunk);
    // Bursts of more than a line do not keep their memory.
    constexpr int keptCapacity = 4096;
    if (chunk.capacity() <= keptCapacity)
        spare.swap(chunk);
}

void SerialRS232::onPortError(QSerialPort::SerialPortError error)
{
    // While opening, open()'s result decides and openLocation() reports.
    if (error == QSerialPort::NoError || m_opening)
        return;

    // An unplugged or hung-up line shows as ResourceError; Qt reports a hung-up line whose read
    // returns end of file as ReadError, so look at the line itself too.
    const bool hungUp = (error == QSerialPort::ReadError || error == QSerialPort::ResourceError)
        && m_port->isOpen() && lineHungUp();
    const bool lost = hungUp || (error == QSerialPort::ResourceError && m_port->isOpen());
    const QString name = m_location.isEmpty() ? m_port->portName() : m_location;
    // The text of a read that found the line hung up comes from a stale errno: say what it is.
    const QString message = QStringLiteral("%1: %2").arg(
        name, hungUp ? QStringLiteral("line hung up") : m_port->errorString());
    qCWarning(lcSerialDevice).noquote() << message;

    // A hung-up line keeps the read notifier firing: stop QSerialPort now. For the host the port
    // stays open until portLost() has announced the loss.
    if (lost)
        m_port->close();

    // Report from the event loop: QSerialPort goes on using itself after emitting, so no receiver
    // may destroy this object from inside its signal.
    const quint64 current = m_session;
    QMetaObject::invokeMethod(
        this, [this, current, message, lost] { reportError(current, message, lost); },
        Qt::QueuedConnection);
}

void SerialRS232::reportError(quint64 when, const QString &message, bool lost)
{
    const QPointer<SerialRS232> self(this);
    // The loss is announced first, so that no reaction to errorOccurred() can hide it. A notice
    // from an earlier open, or about a port closed meanwhile, concerns no open port.
    if (lost && when == m_session && m_open) {
        qCWarning(lcSerialDevice).noquote() << QStringLiteral("%1: port lost").arg(m_location);
        portLost();
    }
    if (self)
        emit errorOccurred(message);
}

bool SerialRS232::lineHungUp() const
{
#ifdef Q_OS_UNIX
    pollfd pfd {};
    pfd.fd = int(m_port->handle());
    pfd.events = POLLIN;
    if (pfd.fd < 0)
        return false;
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
    return false;
#endif
}
