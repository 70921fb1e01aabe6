#include "ReadThread.h"

#include "CmdDescription.h"
#include "CommandExchange.h"
#include "DriverLog.h"
#include "Protocol.h"

#include <QtCore/QDebug>

#include <algorithm>

ReadThread::ReadThread(CommandExchange *exchange, quint64 generation)
    : QThread(nullptr)
    , stopRequested(true)
    , exchange(exchange)
    , timings(exchange->timings())
    , m_generation(generation)
{ }

ReadThread::~ReadThread() = default;

void ReadThread::run()
{
    // A stop() made between start() and here is not lost by clearing the flag: it also
    // signalled the stop event, which beginWorker() had cleared before this worker started and
    // which stays signalled until a reply wait consumes it. The worker then ends at its first
    // reply wait; what it hands over until then reaches nobody, since close() disconnects
    // write() before it makes the stop request.
    stopRequested = false;
    quint8 pollPosition = 0;
    int timeoutsInRow = 0;
    // Host records that may go out before the next poll record; each poll record earns one
    // back, up to the run allowed.
    const int hostRun = std::max(1, timings.hostRun);
    int hostCredit = hostRun;

    while (!stopRequested) {
        CmdDescription *record = hostCredit > 0 ? exchange->takeUpHead() : nullptr;
        const bool fromPollList = !record;
        if (fromPollList) {
            record = exchange->pollList().at(pollPosition);
            exchange->takeUp(record);
            hostCredit = std::min(hostCredit + 1, hostRun);
        } else {
            --hostCredit;
        }

        msleep(static_cast<unsigned long>(timings.pauseMs));

        bool advance = true;
        if (record->isMarker()) {
            if (record->text.startsWith(Protocol::beginMarker()))
                emit loopCommandBegin();
            else if (record->text.startsWith(Protocol::endMarker()))
                emit loopCommandEnd();
        } else {
            // While the stream of replies may be out of step, the identity query goes first:
            // its reply brings it back in step (ReplyTracker). The record waits its turn.
            CmdDescription *const sending = exchange->maySend(record) ? record : exchange->probe();
            const bool probing = sending != record;
            // A reply event left over from an earlier line must not end the wait for this
            // sending; only a reply parsed after it is handed over counts.
            exchange->forgetEarlierReply();
            if (!fromPollList && !probing)
                exchange->writeEmitted(record, m_generation);
            emit write(sending);
            if (sending->needReply) {
                switch (exchange->waitForReply(exchange->replyWaitMs())) {
                case CommandExchange::Outcome::Stop:
                    stopRequested = true;
                    advance = false;
                    break;
                case CommandExchange::Outcome::Reply:
                    timeoutsInRow = 0;
                    advance = !probing; // after the probe, the record itself
                    break;
                case CommandExchange::Outcome::NoReply:
                    // Its reply may still come: until the stream is proven in step, no query
                    // of another command may go out (maySend).
                    if (++timeoutsInRow < timings.tries) {
                        advance = false; // select again: the same record goes out again
                    } else {
                        timeoutsInRow = 0;
                        if (probing) {
                            // The instrument does not answer: a poll record gives way to the
                            // next, a host record waits at the head for the stream.
                            emit triesUsedUp(sending);
                            advance = fromPollList;
                            if (fromPollList)
                                emit triesUsedUp(record);
                        } else {
                            emit triesUsedUp(record);
                        }
                    }
                    break;
                }
            }
        }

        if (advance) {
            if (fromPollList) {
                ++pollPosition;
                if (pollPosition >= exchange->pollList().size())
                    pollPosition = 0;
            } else {
                exchange->retire(record);
            }
        }
    }
    exchange->letGo();
}

void ReadThread::stop()
{
    stopRequested = true;
    exchange->requestStop();
    if (!wait(static_cast<unsigned long>(timings.stopWaitMs)))
        qCDebug(lcDriver, "Failed to stop the ThreadTask.");
}
