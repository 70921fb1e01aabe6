#ifndef MYDMM_SIGNALPIPE_H
#define MYDMM_SIGNALPIPE_H

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

class QSocketNotifier;

namespace HostKit {

// Turns SIGINT and SIGTERM into a Qt signal through a self-pipe: the handler only writes the
// signal number, the event loop does the rest. One per process; the destructor restores the
// default handlers.
class SignalPipe : public QObject
{
    Q_OBJECT
public:
    explicit SignalPipe(QObject *parent = nullptr);
    ~SignalPipe() override;

    // False, with *error saying why, when the pipe or the handlers cannot be set up, or when
    // another SignalPipe is installed already.
    bool install(QString *error);

signals:
    void received(int signalNumber);

private:
    void onReadable();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace HostKit

#endif // MYDMM_SIGNALPIPE_H
