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
    exchange.releaseIdleCommands();
}

void MyDmm::slotLoopCommandEnd()
{
    const QDateTime now = QDateTime::currentDateTime();
    for (DmmData *record : qAsConst(dataList)) {
        record->setTime(now);
        record->setMode(cxMode);
        markMissingFields(record);
    }
    emit updateData(dataList);
}
