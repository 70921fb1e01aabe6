#include "ReadThread.h"

#include "MyDmm.h"
#include "Protocol.h"

#include <QtCore/QDebug>

ReadThread::ReadThread(MyDmm *owner)
    : QThread(nullptr), stopRequested(true), owner(owner), m_generation(owner->workerGeneration)
{ }

ReadThread::~ReadThread() = default;

void ReadThread::run()
{
    stopRequested = false;
    quint8 pollPosition = 0;
    int timeoutsInRow = 0;
    platform::AutoResetEvent &stopEvent = owner->stopEvent;
    platform::AutoResetEvent &replyEvent = owner->replyEvent;

    while (!stopRequested) {
        CmdDescription *record = owner->queueHead();
        const bool fromPollList = !record;
        if (fromPollList)
            record = owner->loopCommands().at(pollPosition);
        owner->currentCmd.storeRelease(record);

        msleep(pauseMs);

        bool advance = true;
        if (record->isMarker()) {
            if (record->text.startsWith(Protocol::beginMarker()))
                emit loopCommandBegin();
            else if (record->text.startsWith(Protocol::endMarker()))
                emit loopCommandEnd();
        } else {
            // A reply event left over from an earlier line must not end the wait for this
            // sending; only a reply parsed after it is handed over counts.
            replyEvent.reset();
            if (!fromPollList)
                owner->noteWriteEmitted(record, m_generation);
            emit write(record);
            if (record->needReply) {
                switch (platform::AutoResetEvent::waitAny(stopEvent, replyEvent, replyTimeoutMs)) {
                case platform::AutoResetEvent::WaitResult::First:
                    stopRequested = true;
                    advance = false;
                    break;
                case platform::AutoResetEvent::WaitResult::Second:
                    timeoutsInRow = 0;
                    break;
                case platform::AutoResetEvent::WaitResult::Timeout:
                case platform::AutoResetEvent::WaitResult::Failed:
                    if (++timeoutsInRow < maxTries)
                        advance = false; // select again: the same record goes out again
                    else
                        timeoutsInRow = 0;
                    break;
                }
            }
        }

        if (advance) {
            if (fromPollList) {
                ++pollPosition;
                if (pollPosition >= owner->loopCommands().size())
                    pollPosition = 0;
            } else {
                owner->removeQueueHead();
            }
        }
    }
}

void ReadThread::stop()
{
    stopRequested = true;
    owner->stopEvent.set();
    if (!wait(stopTimeoutMs))
        qDebug("Failed to stop the ThreadTask.");
}
