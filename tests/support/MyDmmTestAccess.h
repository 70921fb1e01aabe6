#ifndef MYDMM_MYDMMTESTACCESS_H
#define MYDMM_MYDMMTESTACCESS_H

// Lets unit tests look at and set the driver's internal state. Only tests include this.

#include "MyDmm.h"
#include "Timings.h"

#include <new>

struct MyDmmTestAccess
{
    static QList<CmdDescription *> queue(MyDmm &dmm) { return dmm.exchange.queued(); }
    static QList<CmdDescription *> pollList(MyDmm &dmm) { return dmm.loopCmds; }
    static CmdDescription *current(MyDmm &dmm) { return dmm.currentCmd.loadAcquire(); }
    static QList<DmmData *> dataList(MyDmm &dmm) { return dmm.dataList; }
    static const QByteArray &rxBuffer(MyDmm &dmm) { return dmm.rxBuffer; }
    static QString idn(MyDmm &dmm) { return dmm.idn; }
    static QString version(MyDmm &dmm) { return dmm.version; }
    static uchar cxMode(MyDmm &dmm) { return dmm.cxMode; }
    static int storeIndex(MyDmm &dmm) { return dmm.storeIndex; }
    static int timerId(MyDmm &dmm) { return dmm.timerId; }
    static bool tickFlag(MyDmm &dmm) { return dmm.tickFlag; }
    static ReadThread *worker(MyDmm &dmm) { return dmm.readThread; }
    static platform::AutoResetEvent &replyEvent(MyDmm &dmm) { return dmm.replyEvent; }
    static platform::AutoResetEvent &stopEvent(MyDmm &dmm) { return dmm.stopEvent; }
    static int retiredCommandCount(MyDmm &dmm) { return dmm.exchange.retiredCount(); }
    static quint64 lateLines(MyDmm &dmm) { return dmm.rx.lateLines; }
    // The clock by which the driver tells late replies; a fixed one makes runs repeatable.
    static void setReplyClock(MyDmm &dmm, ReplyTracker::Clock clock)
    {
        dmm.exchange.replyTracker().setClock(std::move(clock));
    }
    // What the worker paces its sendings by, and what it does when a query's tries are used up:
    // for harnesses that play the worker on the owner thread.
    static int replyWaitMs(MyDmm &dmm) { return dmm.exchange.replyTracker().replyWaitMs(); }
    // Whether the worker may send query now, and what it sends in its place otherwise.
    static bool maySend(MyDmm &dmm, const CmdDescription *query)
    {
        return dmm.exchange.maySend(query);
    }
    static CmdDescription *probe(MyDmm &dmm) { return dmm.exchange.probe(); }
    // Whether the replies may be out of step, so that the next query must be the identity.
    static bool inDoubt(MyDmm &dmm) { return dmm.exchange.replyTracker().inDoubt(); }
    static void triesUsedUp(MyDmm &dmm, CmdDescription *cmd) { dmm.triesUsedUp(cmd); }
    static void setTrackerTimings(MyDmm &dmm, int replyWaitMs, int pauseMs)
    {
        dmm.exchange.replyTracker().setTimings(replyWaitMs, pauseMs);
    }
    static int keptDataCount(MyDmm &dmm) { return dmm.droppedData.size() + dmm.dataList.size(); }

    static const Timings &timings(MyDmm &dmm) { return dmm.exchange.timings(); }
    // Takes effect with the next worker; a running one keeps the timings it started with.
    static void setTimings(MyDmm &dmm, const Timings &timings) { dmm.exchange.m_timings = timings; }

    // Makes cmd the current command as if it had just been sent, so that the next line
    // received is taken as its reply.
    static void expectReply(MyDmm &dmm, CmdDescription *cmd) { dmm.exchange.sending(cmd); }
    static void setCurrent(MyDmm &dmm, CmdDescription *cmd) { dmm.currentCmd.storeRelease(cmd); }

    // Brings everything that received lines and the cycle slots change back to how construction
    // left it, so that one closed instance can stand in for a fresh one (the fuzz target runs
    // every input several times). No record is current afterwards and the reply clock is the
    // steady one again. The queue, the poll list and the connections stay as they are.
    static void resetReceiveState(MyDmm &dmm)
    {
        Q_ASSERT(!dmm.isOpen() && !dmm.readThread);
        dmm.rxBuffer.clear();
        dmm.rx = {};
        dmm.idn.clear();
        dmm.version.clear();
        dmm.outputOn = false;
        dmm.cxMode = 0;
        dmm.storeIndex = 0;
        dmm.ovpOn = false;
        dmm.ocpOn = false;
        qDeleteAll(dmm.droppedData);
        dmm.droppedData.clear();
        qDeleteAll(dmm.dataList);
        dmm.dataList = {new DmmRecord(nullptr)};
        dmm.exchange.current.storeRelease(nullptr);
        dmm.exchange.awaitingReply = nullptr;
        dmm.exchange.lastSent = nullptr;
        // Made anew in place: the flags the worker reads are atomics, which do not assign.
        dmm.exchange.tracker.~ReplyTracker();
        new (&dmm.exchange.tracker) ReplyTracker();
        dmm.replyEvent.reset();
    }
};

#endif // MYDMM_MYDMMTESTACCESS_H
