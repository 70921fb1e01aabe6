// Command operations, the one-shot queue and the lifetime of command records.

#include "MyDmm.h"

#include "Protocol.h"

#include <QtCore/QMutexLocker>

#include <algorithm>

using Protocol::Command;

namespace {

CmdDescription *newRecord(Command command, const QString &text)
{
    return new CmdDescription(text, Protocol::info(command).needReply);
}

} // namespace

void MyDmm::enqueue(CmdDescription *cmd)
{
    QMutexLocker locker(queueMutex.get());
    cmdQueue.append(cmd);
}

void MyDmm::queryIdn()
{
    enqueue(newRecord(Command::Identity, Protocol::line(Command::Identity)));
}

void MyDmm::setChannelCurrent(uchar, double value)
{
    enqueue(newRecord(Command::SetCurrent, Protocol::line(Command::SetCurrent, value)));
}

void MyDmm::queryChannelCurrent(uchar)
{
    enqueue(newRecord(Command::Current, Protocol::line(Command::Current)));
}

void MyDmm::setChannelVoltage(uchar, double value)
{
    enqueue(newRecord(Command::SetVoltage, Protocol::line(Command::SetVoltage, value)));
}

void MyDmm::queryChannelVoltage(uchar)
{
    enqueue(newRecord(Command::Voltage, Protocol::line(Command::Voltage)));
}

void MyDmm::setOutput(bool on)
{
    enqueue(newRecord(Command::Output, Protocol::line(Command::Output, on)));
}

void MyDmm::setOutputTrack(uchar track)
{
    enqueue(newRecord(Command::OutputTrack, Protocol::line(Command::OutputTrack, int(track))));
}

void MyDmm::setCurrent(double value)
{
    setChannelCurrent(0, value);
}

void MyDmm::setVoltage(double value)
{
    setChannelVoltage(0, value);
}

void MyDmm::saveSetup(uchar slot)
{
    enqueue(newRecord(Command::SaveSetup, Protocol::line(Command::SaveSetup, int(slot))));
}

void MyDmm::recallSetup(uchar slot)
{
    enqueue(newRecord(Command::RecallSetup, Protocol::line(Command::RecallSetup, int(slot))));
}

void MyDmm::setOvpStatus(bool on)
{
    enqueue(newRecord(Command::OvpStatus, Protocol::line(Command::OvpStatus, on)));
}

void MyDmm::setOvpValue(double value)
{
    enqueue(newRecord(Command::OvpSetting, Protocol::line(Command::OvpSetting, value)));
}

void MyDmm::setOcpStatus(bool on)
{
    enqueue(newRecord(Command::OcpStatus, Protocol::line(Command::OcpStatus, on)));
}

void MyDmm::setOcpValue(double value)
{
    enqueue(newRecord(Command::OcpSetting, Protocol::line(Command::OcpSetting, value)));
}

QList<CmdDescription *> MyDmm::loopCommands() const
{
    return loopCmds;
}

CmdDescription *MyDmm::queueHead() const
{
    QMutexLocker locker(queueMutex.get());
    return cmdQueue.isEmpty() ? nullptr : cmdQueue.first();
}

void MyDmm::removeQueueHead()
{
    QMutexLocker locker(queueMutex.get());
    if (!cmdQueue.isEmpty())
        retiredCmds.append(cmdQueue.takeFirst());
}

void MyDmm::noteWriteEmitted(CmdDescription *cmd, quint64 generation)
{
    QMutexLocker locker(queueMutex.get());
    pendingWrites.append({cmd, generation});
}

void MyDmm::finishPendingWrite(CmdDescription *cmd)
{
    QMutexLocker locker(queueMutex.get());
    // Writes arrive in the order they were emitted, so the oldest entry is this one.
    for (auto it = pendingWrites.begin(); it != pendingWrites.end(); ++it) {
        if (it->cmd == cmd) {
            pendingWrites.erase(it);
            return;
        }
    }
}

// Runs queued after a worker has ended, so every write it emitted while connected has been
// delivered by then: what is left of its writes was emitted after close() disconnected it and
// will never arrive.
void MyDmm::dropUndeliveredWrites(quint64 generation)
{
    QMutexLocker locker(queueMutex.get());
    pendingWrites.erase(std::remove_if(pendingWrites.begin(), pendingWrites.end(),
                                       [generation](const PendingWrite &pending) {
                                           return pending.generation == generation;
                                       }),
                        pendingWrites.end());
}

// A retired record can still be referred to by a write() waiting in the event queue, by
// currentCmd (a late reply is parsed against it) and by awaitingReply. The worker never makes a
// retired record current again, so once none of these refers to it, nothing will.
void MyDmm::releaseIdleCommands()
{
    QMutexLocker locker(queueMutex.get());
    const CmdDescription *current = currentCmd.loadAcquire();
    for (auto it = retiredCmds.begin(); it != retiredCmds.end();) {
        CmdDescription *cmd = *it;
        const bool writePending
            = std::any_of(pendingWrites.cbegin(), pendingWrites.cend(),
                          [cmd](const PendingWrite &pending) { return pending.cmd == cmd; });
        if (cmd != current && cmd != awaitingReply && !writePending) {
            delete cmd;
            it = retiredCmds.erase(it);
        } else {
            ++it;
        }
    }
}
