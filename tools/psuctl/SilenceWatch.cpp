#include "SilenceWatch.h"

SilenceWatch::SilenceWatch(int boundMs, int silentAfterMs, QObject *parent)
    : QObject(parent), m_boundMs(boundMs), m_silentAfterMs(silentAfterMs)
{
    m_timer.setSingleShot(true);
    // A coarse timer may fire 5 % early: the bound would cut off a run within it.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SilenceWatch::noFirstReading);
}

void SilenceWatch::arm()
{
    if (m_boundMs > 0)
        m_timer.start(m_boundMs);
}

bool SilenceWatch::follow(HostKit::DriverSession::Link link)
{
    using Link = HostKit::DriverSession::Link;
    const bool nowAnswering = link == Link::Answering;
    if ((link != Link::Silent && !nowAnswering) || nowAnswering == m_answering)
        return false;
    m_answering = nowAnswering;
    if (m_answering)
        m_lostAt.invalidate();
    else
        m_lostAt.start();
    return true;
}

bool SilenceWatch::isSilent() const
{
    // Sooner, the next reply may still come.
    return !m_answering && m_lostAt.isValid() && m_lostAt.elapsed() >= m_silentAfterMs;
}
