// Beginning and end of a poll cycle: the record of the cycle and its publication.

#include "MyDmm.h"

void MyDmm::slotLoopCommandBegin()
{
    // Receivers may still hold the records published so far; keep them for a while.
    droppedData.append(dataList);
    dataList.clear();
    while (droppedData.size() > DmmData::keptCycles)
        delete droppedData.takeFirst();
    dataList.append(new DmmData(nullptr));
    cycleFilled = 0;
    cycleDropped = 0;
    pollOutcomes.fill(PollOutcome::None);
    exchange.releaseIdleCommands();
}

void MyDmm::slotLoopCommandEnd()
{
    int answered = 0;
    int late = 0;
    int unanswered = 0;
    int unreadable = 0;
    for (const PollOutcome outcome : qAsConst(pollOutcomes)) {
        answered += outcome == PollOutcome::Answered;
        late += outcome == PollOutcome::Late;
        unanswered += outcome == PollOutcome::Unanswered;
        unreadable += outcome == PollOutcome::Unreadable;
    }
    emit replyCounts(late, cycleDropped);
    emit cycleCounts(answered, unanswered, unreadable);

    const QDateTime now = QDateTime::currentDateTime();
    for (DmmData *record : qAsConst(dataList)) {
        record->setTime(now);
        record->setMode(cxMode);
        markMissingFields(record);
    }
    emit updateData(dataList);
}

void MyDmm::notePollOutcome(const CmdDescription *record, PollOutcome outcome)
{
    const int position = loopCmds.indexOf(const_cast<CmdDescription *>(record));
    if (position < 0)
        return;
    PollOutcome &noted = pollOutcomes[position];
    // A reply, even one that came after the query was given up, is what happened to it.
    if (outcome != PollOutcome::Unanswered || noted == PollOutcome::None)
        noted = outcome;
}
