#include "Receiver.h"

#include <MyDmm/DmmData.h>
#include <MyDmm/IMyDmm.h>

#include <QtCore/QCoreApplication>

#include <cstdio>

void Receiver::onData(QList<DmmData *> records)
{
    // The records belong to the driver: read them here, copy what is to be kept.
    for (const DmmData *record : records) {
        std::printf("set %.3f V, measured %.3f V\n", record->srcVoltage(), record->measVoltage());
        if (record->srcVoltage() == 12.5 && !m_switchingOff) {
            // The voltage set in main() has arrived: switch the output off, and end once that
            // command is written (onDrained).
            m_switchingOff = true;
            m_psu->setOutput(false);
        }
    }
}

void Receiver::onDrained()
{
    // Every command queued so far is written or reported lost: closing now loses none.
    if (m_switchingOff)
        QCoreApplication::exit(m_lost ? 1 : 0);
}

void Receiver::onNotDelivered(const QString &command)
{
    std::fprintf(stderr, "not delivered: %s\n", qPrintable(command));
    m_lost = true;
}
