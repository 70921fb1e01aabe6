#ifndef MYDMM_SIGNALPIPE_H
#define MYDMM_SIGNALPIPE_H

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <csignal>
#include <memory>

class QSocketNotifier;

namespace HostKit {

// Turns signals (SIGINT and SIGTERM unless told others) into a Qt signal through a self-pipe:
// the handler only writes the signal number, the event loop does the rest. One per process; the
// destructor restores the default handlers.
class SignalPipe : public QObject
{
    Q_OBJECT
public:
    explicit SignalPipe(QObject *parent = nullptr);
    ~SignalPipe() override;

    // False, with *error saying why, when the pipe or the handlers cannot be set up, or when
    // another SignalPipe is installed already. A handled SIGPIPE no longer ends the process: a
    // write to a closed pipe then fails with EPIPE, for the writer to notice.
    bool install(QString *error, const QVector<int> &signalNumbers = {SIGINT, SIGTERM});

signals:
    void received(int signalNumber);

private:
    void onReadable();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace HostKit

#endif // MYDMM_SIGNALPIPE_H
