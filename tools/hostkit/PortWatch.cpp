#include "PortWatch.h"

#include <QtCore/QFileSystemWatcher>

namespace HostKit {

namespace {

constexpr int firstGapMs = 10;

} // namespace

PortWatch::PortWatch(QObject *parent) : QObject(parent), m_directory(QStringLiteral("/dev"))
{
    m_burst.setSingleShot(true);
    connect(&m_burst, &QTimer::timeout, this, &PortWatch::onBurstTimer);
    m_fallback.setInterval(m_fallbackMs);
    connect(&m_fallback, &QTimer::timeout, this, [this] {
        if (m_active)
            emit lookAgain();
    });
}

PortWatch::~PortWatch() = default;

void PortWatch::setFallbackInterval(int ms)
{
    m_fallbackMs = qMax(0, ms);
    if (m_fallbackMs > 0)
        m_fallback.setInterval(m_fallbackMs);
    if (!m_active)
        return;
    if (m_fallbackMs > 0)
        m_fallback.start();
    else
        m_fallback.stop();
}

void PortWatch::start()
{
    stop();
    m_active = true;
    // Made for each wait: while the port is open, changes of other devices wake no one.
    auto watcher = std::make_unique<QFileSystemWatcher>();
    if (watcher->addPath(m_directory)) {
        connect(watcher.get(), &QFileSystemWatcher::directoryChanged, this, &PortWatch::onChanged);
        m_watcher = std::move(watcher);
    }
    if (m_fallbackMs > 0)
        m_fallback.start();
}

void PortWatch::stop()
{
    m_active = false;
    m_looksLeft = 0;
    m_burst.stop();
    m_fallback.stop();
    // Never called from the watcher's own signal: onChanged() only starts a timer.
    m_watcher.reset();
}

void PortWatch::onChanged()
{
    if (!m_active)
        return;
    // Changes in a row (node, owner, mode, links) start one burst afresh rather than one each.
    m_looksLeft = looksAfterChange;
    m_nextGapMs = firstGapMs;
    m_burst.start(0);
}

void PortWatch::onBurstTimer()
{
    if (!m_active || m_looksLeft <= 0)
        return;
    --m_looksLeft;
    emit lookAgain();
    // The receiver may have stopped or restarted the watch.
    if (!m_active || m_looksLeft <= 0 || m_burst.isActive())
        return;
    m_burst.start(m_nextGapMs);
    m_nextGapMs *= 2;
}

} // namespace HostKit
