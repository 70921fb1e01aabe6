// Beginning and end of a poll cycle: the record of the cycle and its publication.

#include "MyDmm.h"

void MyDmm::slotLoopCommandBegin()
{
    // Receivers may still hold the records published so far; keep them for a while.
    droppedData.append(dataList);
    dataList.clear();
    while (droppedData.size() > DmmData::keptCycles)
        delete droppedData.takeFirst();
    dataList.append(new DmmRecord(nullptr));
    rx.cycleFilled = 0;
    rx.unprovenFields = 0;
    rx.cycleAsked = 0;
    rx.askedBeforeWrite = 0;
    rx.cycleDropped = 0;
    rx.pollOutcomes.fill(PollOutcome::None);
    exchange.releaseIdleCommands();
}

MyDmm::CycleCounts MyDmm::countCycle() const
{
    CycleCounts counts;
    for (const PollOutcome outcome : qAsConst(rx.pollOutcomes)) {
        counts.answered += outcome == PollOutcome::Answered;
        counts.late += outcome == PollOutcome::Late;
        counts.unanswered += outcome == PollOutcome::Unanswered;
        counts.unreadable += outcome == PollOutcome::Unreadable;
    }
    counts.dropped = rx.cycleDropped;
    return counts;
}

void MyDmm::tellResyncs(bool always)
{
    const quint64 total = exchange.resyncCount();
    const int resyncs = int(total - rx.resyncsTold);
    rx.resyncsTold = total;
    if (always || resyncs > 0)
        emit resyncCounts(resyncs);
}

void MyDmm::countUnpublishedCycle()
{
    tellResyncs(false);
    const CycleCounts c = countCycle();
    if (c.answered + c.late + c.unanswered + c.unreadable + c.dropped > 0)
        emit unpublishedCounts(c.answered, c.unanswered, c.unreadable, c.late, c.dropped);
    // Counted once: the next cycle begins with none.
    rx.pollOutcomes.fill(PollOutcome::None);
    rx.cycleDropped = 0;
}

void MyDmm::slotLoopCommandEnd()
{
    const CycleCounts c = countCycle();
    // Told now: a close before the next cycle begins must not count them again.
    rx.pollOutcomes.fill(PollOutcome::None);
    rx.cycleDropped = 0;
    tellResyncs(true);
    emit replyCounts(c.late, c.dropped);
    emit cycleCounts(c.answered, c.unanswered, c.unreadable);

    const QDateTime now = QDateTime::currentDateTime();
    for (DmmData *record : qAsConst(dataList)) {
        DmmRecord::of(record)->setTime(now);
        DmmRecord::of(record)->setMode(cxMode);
        markMissingFields(record);
    }
    // The status word fills no numeric field: its states are in the record whenever it was asked.
    const quint32 carried = rx.cycleFilled | fieldBit(Protocol::Reply::StatusWord);
    const quint32 before = rx.askedBeforeWrite & carried;
    emit cycleSettled(before == 0, before);
    emit updateData(dataList);
}

void MyDmm::notePollOutcome(const CmdDescription *record, PollOutcome outcome)
{
    const int position = loopCmds.indexOf(const_cast<CmdDescription *>(record));
    if (position < 0)
        return;
    if (rx.pollOutcomes.size() != loopCmds.size())
        rx.pollOutcomes.fill(PollOutcome::None, loopCmds.size());
    PollOutcome &noted = rx.pollOutcomes[position];
    // A reply, even one that came after the query was given up, is what happened to it.
    if (outcome != PollOutcome::Unanswered || noted == PollOutcome::None)
        noted = outcome;
}
