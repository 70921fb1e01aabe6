/*
 * Keeps the latest mode, output and protection states that a plug-in instance has signalled, each
 * unset until its first report. connectTo() ties four signals to the slots by signature strings,
 * and each slot stores one value.
 */
#include "StatusTracker.h"

#include <MyDmmSignals.h>

namespace HostKit {

StatusTracker::StatusTracker(QObject *parent) : QObject(parent) { }

QString StatusTracker::connectTo(QObject *instance)
{
    if (!instance)
        return QStringLiteral("no plug-in instance to follow the status of");
    const struct
    {
        const char *signal;
        const char *slot;
    } wires[] = {{MyDmmSignals::updateCx, SLOT(onCx(uchar, uchar))},
                 {MyDmmSignals::updateOutput, SLOT(onOutput(bool))},
                 {MyDmmSignals::updateOvp, SLOT(onOvp(bool))},
                 {MyDmmSignals::updateOcp, SLOT(onOcp(bool))}};
    for (const auto &wire : wires) {
        // Signatures given as strings are matched at run time, so a signal the instance lacks
        // shows up here as a failed connect().
        if (!connect(instance, wire.signal, this, wire.slot))
            return QStringLiteral("cannot connect %1 of %2 to the status tracker")
                .arg(QLatin1String(MyDmmSignals::signature(wire.signal)),
                     QLatin1String(instance->metaObject()->className()));
    }
    return QString();
}

// The connections stay, so later signals fill the states again.
void StatusTracker::reset()
{
    m_mode.reset();
    m_output.reset();
    m_ovp.reset();
    m_ocp.reset();
}

// The channel is ignored, and a rejected mode leaves the previous one standing.
void StatusTracker::onCx(uchar, uchar mode)
{
    // The status word has one mode bit; anything else is not a mode this host can name.
    if (mode == 0 || mode == 1)
        m_mode = mode;
}

void StatusTracker::onOutput(bool on)
{
    m_output = on;
}

void StatusTracker::onOvp(bool armed)
{
    m_ovp = armed;
}

void StatusTracker::onOcp(bool armed)
{
    m_ocp = armed;
}

} // namespace HostKit
