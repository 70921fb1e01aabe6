#ifndef MYDMM_COMMANDINPUT_H
#define MYDMM_COMMANDINPUT_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

class QSocketNotifier;

// Reads command lines from standard input, a file or a FIFO while the event loop runs: read
// only when the descriptor is ready, one read at a time, so that polling never waits for a
// line. A FIFO may be opened before anyone writes to it; its end is when the last writer has
// closed it.
class CommandInput : public QObject
{
    Q_OBJECT

public:
    explicit CommandInput(QObject *parent = nullptr);
    ~CommandInput() override;

    // "-" for standard input. False, with *error, when the file cannot be opened.
    bool open(const QString &path, QString *error);
    // Reads no more; nothing is emitted after this.
    void stop();
    // Holds lines back (also those read already) until resume(): the writer of a pipe or FIFO
    // is slowed by the full pipe, nothing is dropped.
    void pause();
    void resume();
    bool isPaused() const { return m_paused; }

signals:
    // A line without its line feed (and carriage return), numbered from 1. A line longer than
    // the command language takes comes once, cut, with tooLong set; the rest of it is skipped.
    void lineRead(int number, const QString &text, bool tooLong);
    // The end of the input; error is empty at a plain end of file.
    void ended(const QString &error);

private:
    void readReady();
    // Emits the complete lines read so far, while not paused; then the end, if it was read.
    void deliver();
    void endWith(const QString &error);

    int m_fd = -1;
    bool m_ownFd = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_pending;
    bool m_skipping = false; // inside a line already cut
    int m_lines = 0;
    bool m_paused = false;
    bool m_atEnd = false; // the end of the input has been read, lines may still wait
};

#endif // MYDMM_COMMANDINPUT_H
