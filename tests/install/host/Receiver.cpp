#include "Receiver.h"

#include <MyDmm/DmmData.h>

#include <QtCore/QCoreApplication>

#include <cstdio>

void Receiver::onData(QList<DmmData *> records)
{
    // The records belong to the driver: read them here, copy what is to be kept.
    for (const DmmData *record : records) {
        std::printf("set %.3f V, measured %.3f V\n", record->srcVoltage(), record->measVoltage());
        if (record->srcVoltage() == 12.5)
            QCoreApplication::exit(0); // the voltage set below has arrived
    }
}
