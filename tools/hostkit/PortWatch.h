#ifndef MYDMM_PORTWATCH_H
#define MYDMM_PORTWATCH_H

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <memory>

class QFileSystemWatcher;

namespace HostKit {

// Tells a host that waits for a vanished port when to look whether it is back. The folder of
// the device nodes is watched: a node that appears, goes or has its owner or mode changed (as
// the system does when it sets up a port that was plugged in) is followed by a look at once and
// by a few more within about a second, since the system lists a port only once it has described
// it, which takes a moment after its node appeared. A slower fallback timer keeps looking
// meanwhile, for systems where the folder cannot be watched or a change goes unnoticed. Nothing
// polls while nothing changes, apart from that fallback.
class PortWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultFallbackMs = 500;
    // The looks after a change: at once, then after 10, 20, 40, ... ms, this many in all.
    static constexpr int looksAfterChange = 8;

    explicit PortWatch(QObject *parent = nullptr);
    ~PortWatch() override;

    // The folder where device nodes appear; "/dev" unless told otherwise. Takes effect at the
    // next start().
    void setNodeDirectory(const QString &path) { m_directory = path; }
    QString nodeDirectory() const { return m_directory; }
    // How often to look without a change; 0: only after changes.
    void setFallbackInterval(int ms);
    int fallbackInterval() const { return m_fallbackMs; }

    // Begins watching (again); the first look comes with the first change or fallback tick.
    void start();
    // Ends it: no lookAgain() follows, also none that was due.
    void stop();
    bool isActive() const { return m_active; }
    // Whether changes of the folder are seen; false when it could not be watched, and then only
    // the fallback timer looks.
    bool isWatching() const { return m_watcher != nullptr; }

signals:
    // Time to look whether the port is listed and can be opened; the receiver may stop() here.
    void lookAgain();

private:
    void onChanged();
    void onBurstTimer();

    QString m_directory;
    int m_fallbackMs = defaultFallbackMs;
    bool m_active = false;
    int m_looksLeft = 0; // of the burst after the last change
    int m_nextGapMs = 0;
    std::unique_ptr<QFileSystemWatcher> m_watcher; // only while active
    QTimer m_burst;
    QTimer m_fallback;
};

} // namespace HostKit

#endif // MYDMM_PORTWATCH_H
