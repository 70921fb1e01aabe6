#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace PsuSim {

// Turns SIGINT and SIGTERM into a Qt signal through a self-pipe: the handler only writes the
// signal number, the event loop does the rest.
class SignalPipe : public QObject
{
    Q_OBJECT
public:
    explicit SignalPipe(QObject *parent = nullptr);
    ~SignalPipe() override;

    bool install(QString *error);

signals:
    void received(int signalNumber);

private:
    void onReadable();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace PsuSim
