// Opening and closing the connection, the write path and the timer.

#include "MyDmm.h"

#include "DriverLog.h"
#include "ISerialDevice.h"
#include "ISerialRS232.h"
#include "ISerialRS232Vir.h"
#include "Protocol.h"
#include "PsuLine.h"
#include "ReadThread.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaMethod>
#include <QtCore/QTimerEvent>
#include <QtSerialPort/QSerialPortInfo>

namespace {

constexpr char plainPortClass[] = "SerialRS232";
constexpr char virtualPortClass[] = "SerialRS232Vir";

bool isClass(const QObject *object, const char *name)
{
    return qstrcmp(object->metaObject()->className(), name) == 0;
}

} // namespace

bool MyDmm::open(ISerialDevice *handle)
{
    // The device, its signals and every reply belong to the instance's thread.
    if (QThread::currentThread() != thread()) {
        qCDebug(lcDriver, "Dmm refused open from a thread other than its own.");
        return false;
    }
    if (isOpen())
        return false;
    QObject *deviceObject = handle ? handle->object() : nullptr;
    if (!deviceObject)
        return false;
    // The worker of an earlier open that did not stop in time still runs on this instance;
    // a second one would share its queue.
    if (exchange.strayWorkerRunning())
        return false;

    setSerialDevice(handle);

    QSerialPortInfo port;
    if (isClass(deviceObject, virtualPortClass)) {
        auto *virtualPort = qobject_cast<ISerialRS232Vir *>(deviceObject);
        if (!virtualPort)
            return false;
        port = virtualPort->portInfo(PsuLine::usbVendorId, PsuLine::usbProductId);
        connect(deviceObject, SIGNAL(removed()), this, SLOT(slotUSBRemoved()),
                Qt::UniqueConnection);
        removalSource = deviceObject;
    } else if (isClass(deviceObject, plainPortClass)) {
        const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
        for (const QSerialPortInfo &candidate : ports) {
            if (candidate.portName() == m_portName) {
                port = candidate;
                break;
            }
        }
    }

    // A refused open keeps no removal connection: a later removal of this device must not
    // close an instance that another device opened meanwhile.
    auto *serialPort = port.isNull() ? nullptr : qobject_cast<ISerialRS232 *>(deviceObject);
    if (!serialPort) {
        disconnectRemoval();
        return false;
    }
    serialPort->openPort(port, PsuLine::baudRate, PsuLine::dataBits, PsuLine::stopBits,
                         PsuLine::parity);

    if (!Dmm::open(handle)) {
        disconnectRemoval();
        return false;
    }

    rx.unreadableLogged = 0;
    // A line cut short by the close ends in the bytes of another period: glued to the first
    // reply after the open it would make a new line that neither of them is.
    if (!rxBuffer.isEmpty() || rx.skippingLongLine)
        qCDebug(lcDriver, "Dmm dropped %d bytes of a line cut short by the close.",
                int(rxBuffer.size()));
    rxBuffer.clear();
    rx.rxScanned = 0;
    rx.skippingLongLine = false;
    // After a port came back it may be another instrument: ask who it is, first thing after
    // what is queued already.
    if (!exchange.isQueued(Protocol::line(Protocol::typed<Protocol::Command::Identity>)))
        queueIdentity();
    const quint64 generation = exchange.beginWorker();
    readThread = new ReadThread(&exchange, generation);
    // Signals of a worker that close() has stopped can still wait in the event queue when a
    // new worker runs, maybe at the same address; each connection knows its worker's number,
    // so that only the current worker's signals are acted upon.
    connect(readThread, &QThread::finished, this, [this, generation] {
        if (exchange.isCurrentWorker(generation))
            slotReadThreadFinished();
    });
    connect(readThread, &ReadThread::loopCommandBegin, this, [this, generation] {
        if (exchange.isCurrentWorker(generation))
            slotLoopCommandBegin();
    });
    connect(readThread, &ReadThread::loopCommandEnd, this, [this, generation] {
        if (exchange.isCurrentWorker(generation))
            slotLoopCommandEnd();
    });
    connect(readThread, &ReadThread::triesUsedUp, this, [this, generation](CmdDescription *cmd) {
        if (exchange.isCurrentWorker(generation))
            triesUsedUp(cmd);
    });
    connect(readThread, &ReadThread::write, this, [this, generation](CmdDescription *cmd) {
        if (exchange.isCurrentWorker(generation))
            slotWrite(cmd);
        else
            dropWrite(cmd);
    });
    readThread->start(QThread::InheritPriority);

    if (readThread->isRunning()) {
        setAnswering(true);
        if (timerId == 0 && m_interval > 0)
            timerId = startTimer(m_interval, Qt::CoarseTimer);
        return true;
    }
    delete readThread;
    readThread = nullptr;
    exchange.endWorker();
    return false;
}

bool MyDmm::close()
{
    if (QThread::currentThread() != thread()) {
        qCDebug(lcDriver, "Dmm refused close from a thread other than its own.");
        return false;
    }
    return closeConnection();
}

bool MyDmm::closeConnection()
{
    if (isOpen())
        disconnectRemoval();

    stopWorker();
    exchange.clearCurrent();
    // No reply comes after this: what the cycle got so far is all it gets.
    countUnpublishedCycle();

    if (timerId != 0) {
        killTimer(timerId);
        timerId = 0;
    }
    exchange.releaseIdleCommands();
    return Dmm::close();
}

void MyDmm::stopWorker()
{
    if (!readThread)
        return;
    ReadThread *worker = readThread;
    readThread = nullptr;
    exchange.endWorker();
    const quint64 generation = worker->generation();
    if (worker->isRunning()) {
        disconnect(worker, &ReadThread::write, this, nullptr);
        worker->stop();
        if (!worker->wait(static_cast<unsigned long>(exchange.timings().closeWaitMs))) {
            qCDebug(lcDriver, "Failed to close cmdThread.");
            // Deleting a running thread would crash; it ends at its next loop test since
            // its stop flag is set, and is deleted then.
            disconnect(worker, nullptr, this, nullptr);
            exchange.keepStray(worker);
            connect(worker, &QThread::finished, this,
                    [this, worker] { exchange.strayEnded(worker); });
            return;
        }
    }
    delete worker;
    // Queued behind every signal the worker emitted while it was connected.
    QMetaObject::invokeMethod(
        this, [this, generation] { exchange.workerGone(generation); }, Qt::QueuedConnection);
}

void MyDmm::disconnectRemoval()
{
    if (removalSource)
        disconnect(removalSource, SIGNAL(removed()), this, SLOT(slotUSBRemoved()));
    removalSource = nullptr;
}

void MyDmm::triesUsedUp(CmdDescription *record)
{
    // A reply that came after the last wait ended, before this was delivered, still counts.
    if (exchange.answeredLast(record))
        return;
    notePollOutcome(record, PollOutcome::Unanswered);
    setAnswering(false);
}

void MyDmm::setAnswering(bool value)
{
    if (rx.answering == value)
        return;
    rx.answering = value;
    qCDebug(lcDriver,
            value ? "Dmm: the instrument answers again." : "Dmm: the instrument does not answer.");
    emit answeringChanged(value);
}

void MyDmm::slotUSBRemoved()
{
    close();
}

void MyDmm::slotReadThreadFinished()
{
    // Only the end of the worker held now means anything: the finished() of one that close()
    // already stopped may arrive after a new open and must not close it.
    if (!readThread || readThread->isRunning())
        return;
    close();
}

void MyDmm::slotWrite(CmdDescription *cmd)
{
    if (!cmd)
        return;
    ISerialDevice *handle = isOpen() ? serialDevice() : nullptr;
    if (handle) {
        if (!cmd->text.endsWith(QLatin1Char(Protocol::lineEnd)))
            cmd->text.append(QLatin1Char(Protocol::lineEnd));
        exchange.sending(cmd);
        const int written = handle->write(cmd->text.toLatin1());
        // The notice costs two conversions and an allocation per command: only build it for
        // someone who takes it.
        static const QMetaMethod messageSignal = QMetaMethod::fromSignal(&MyDmm::message);
        const bool toReceivers = isSignalConnected(messageSignal);
        if (toReceivers || lcDriver().isDebugEnabled()) {
            const QByteArray notice = QByteArrayLiteral("Dmm send cmd: ") + cmd->text.toLocal8Bit();
            if (toReceivers)
                emit message(QString::fromLocal8Bit(notice));
            qCDebug(lcDriver) << notice;
        }
        if (written < 0) {
            qCDebug(lcDriver) << "Dmm failed to write cmd:" << cmd->text;
        } else if (cmd->protocolRow && cmd->needReply) {
            rx.cycleAsked |= fieldBit(cmd->protocolRow->reply);
        } else if (!cmd->needReply) {
            // A setting: every field asked so far in this cycle may hold a value from before it.
            rx.askedBeforeWrite = rx.cycleAsked;
        }
        exchange.writeDone(cmd,
                           written < 0 ? CommandExchange::WriteResult::Failed
                                       : CommandExchange::WriteResult::Written);
    } else {
        // A write the worker emitted before close() arrives after it: nothing to send to.
        dropWrite(cmd);
    }
}

void MyDmm::dropWrite(CmdDescription *cmd)
{
    qCDebug(lcDriver) << "Dmm dropped cmd after close:" << cmd->text;
    exchange.writeDone(cmd, CommandExchange::WriteResult::Dropped);
}

void MyDmm::timerEvent(QTimerEvent *)
{
    tickFlag = true;
}

void MyDmm::setInterval(int value)
{
    m_interval = value;
    if (!isOpen())
        return;
    if (timerId != 0) {
        killTimer(timerId);
        timerId = 0;
    }
    if (m_interval > 0)
        timerId = startTimer(m_interval, Qt::CoarseTimer);
}
