// Opening and closing the connection, the write path and the timer.

#include "MyDmm.h"

#include "ISerialDevice.h"
#include "ISerialRS232.h"
#include "ISerialRS232Vir.h"
#include "PsuLine.h"
#include "ReadThread.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>
#include <QtCore/QTimerEvent>
#include <QtSerialPort/QSerialPortInfo>

namespace {

constexpr char plainPortClass[] = "SerialRS232";
constexpr char virtualPortClass[] = "SerialRS232Vir";
// Further wait for a worker after its stop request has timed out.
constexpr unsigned long closeTimeoutMs = 5000;

bool isClass(const QObject *object, const char *name)
{
    return qstrcmp(object->metaObject()->className(), name) == 0;
}

} // namespace

bool MyDmm::open(ISerialDevice *handle)
{
    if (isOpen())
        return false;
    QObject *deviceObject = handle ? handle->object() : nullptr;
    if (!deviceObject)
        return false;
    // The worker of an earlier open that did not stop in time still runs on this instance;
    // a second one would share its queue.
    for (ReadThread *worker : qAsConst(strayWorkers)) {
        if (worker->isRunning())
            return false;
    }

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

    // Events left over from the previous worker must not stop or feed this one.
    replyEvent.reset();
    stopEvent.reset();
    awaitingReply = nullptr;

    ++workerGeneration;
    readThread = new ReadThread(this);
    // Signals of a worker that close() has stopped can still wait in the event queue when a
    // new worker runs, maybe at the same address; each connection knows its worker's number,
    // so that only the current worker's signals are acted upon.
    const quint64 generation = readThread->generation();
    connect(readThread, &QThread::finished, this, [this, generation] {
        if (fromCurrentWorker(generation))
            slotReadThreadFinished();
    });
    connect(readThread, &ReadThread::loopCommandBegin, this, [this, generation] {
        if (fromCurrentWorker(generation))
            slotLoopCommandBegin();
    });
    connect(readThread, &ReadThread::loopCommandEnd, this, [this, generation] {
        if (fromCurrentWorker(generation))
            slotLoopCommandEnd();
    });
    connect(readThread, &ReadThread::write, this, [this, generation](CmdDescription *cmd) {
        if (fromCurrentWorker(generation))
            slotWrite(cmd);
        else
            dropWrite(cmd);
    });
    readThread->start(QThread::InheritPriority);

    if (readThread->isRunning()) {
        if (timerId == 0 && m_interval > 0)
            timerId = startTimer(m_interval, Qt::CoarseTimer);
        return true;
    }
    delete readThread;
    readThread = nullptr;
    return false;
}

bool MyDmm::close()
{
    if (isOpen())
        disconnectRemoval();

    stopWorker();
    currentCmd.storeRelease(nullptr);
    awaitingReply = nullptr;

    if (timerId != 0) {
        killTimer(timerId);
        timerId = 0;
    }
    releaseIdleCommands();
    return Dmm::close();
}

void MyDmm::stopWorker()
{
    if (!readThread)
        return;
    ReadThread *worker = readThread;
    readThread = nullptr;
    const quint64 generation = worker->generation();
    if (worker->isRunning()) {
        disconnect(worker, &ReadThread::write, this, nullptr);
        worker->stop();
        if (!worker->wait(closeTimeoutMs)) {
            qDebug("Failed to close cmdThread.");
            // Deleting a running thread would crash; it ends at its next loop test since
            // its stop flag is set, and is deleted then.
            disconnect(worker, nullptr, this, nullptr);
            strayWorkers.append(worker);
            connect(worker, &QThread::finished, this, [this, worker, generation] {
                strayWorkers.removeOne(worker);
                worker->deleteLater();
                dropUndeliveredWrites(generation);
                releaseIdleCommands();
            });
            return;
        }
    }
    delete worker;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            dropUndeliveredWrites(generation);
            releaseIdleCommands();
        },
        Qt::QueuedConnection);
}

void MyDmm::disconnectRemoval()
{
    if (removalSource)
        disconnect(removalSource, SIGNAL(removed()), this, SLOT(slotUSBRemoved()));
    removalSource = nullptr;
}

void MyDmm::slotUSBRemoved()
{
    static_cast<IDmm *>(this)->close();
}

void MyDmm::slotReadThreadFinished()
{
    // Only the end of the worker held now means anything: the finished() of one that close()
    // already stopped may arrive after a new open and must not close it.
    if (!readThread || readThread->isRunning())
        return;
    static_cast<IDmm *>(this)->close();
}

void MyDmm::slotWrite(CmdDescription *cmd)
{
    if (!cmd)
        return;
    ISerialDevice *handle = isOpen() ? serialDevice() : nullptr;
    if (handle) {
        if (!cmd->text.endsWith(QLatin1Char('\n')))
            cmd->text.append(QLatin1Char('\n'));
        currentCmd.storeRelease(cmd);
        awaitingReply = cmd->needReply ? cmd : nullptr;
        handle->write(cmd->text.toLatin1());
        const QByteArray notice = QByteArrayLiteral("Dmm send cmd: ") + cmd->text.toLocal8Bit();
        emit message(QString::fromLocal8Bit(notice));
        qDebug() << notice;
        finishPendingWrite(cmd);
        releaseIdleCommands();
    } else {
        // A write the worker emitted before close() arrives after it: nothing to send to.
        dropWrite(cmd);
    }
}

void MyDmm::dropWrite(CmdDescription *cmd)
{
    qDebug() << "Dmm dropped cmd after close:" << cmd->text;
    finishPendingWrite(cmd);
    releaseIdleCommands();
}

bool MyDmm::fromCurrentWorker(quint64 generation) const
{
    return readThread && readThread->generation() == generation;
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
