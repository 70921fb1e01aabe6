#include "Receiver.h"

#include <DmmData.h>

#include <QtCore/QCoreApplication>

#include <cmath>
#include <cstdio>

Receiver::Receiver(double wantedVoltage, QObject *parent) : QObject(parent), m_wanted(wantedVoltage)
{ }

void Receiver::onData(QList<DmmData *> records)
{
    // The records belong to the driver: read them here, copy what is kept.
    ++m_cycles;
    for (const DmmData *record : records) {
        std::printf("cycle %d: set %.3f V %.3f A, measured %.3f V %.3f A\n", m_cycles,
                    record->srcVoltage(), record->srcCurrent(), record->measVoltage(),
                    record->measCurrent());
        if (std::fabs(record->srcVoltage() - m_wanted) < 1e-6)
            m_sawWanted = true;
    }
    std::fflush(stdout);
    if (m_sawWanted)
        QCoreApplication::exit(0);
}

void Receiver::onClosed()
{
    std::fprintf(stderr, "mydmm_host: the port closed\n");
    QCoreApplication::exit(1);
}
