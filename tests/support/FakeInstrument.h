#ifndef MYDMM_FAKEINSTRUMENT_H
#define MYDMM_FAKEINSTRUMENT_H

// The power supply at the far end of a SerialRS232 double. It takes the lines written to the
// device and answers each command from a table: a reply line, cut into chunks, after a delay,
// or nothing. Answers arrive from the event loop like bytes from a real line, never from
// within the write, so the driver sees them only once it is back in its event loop.
//
// Lives in the device's thread; the device must outlive it or be destroyed first (the pending
// answers are then dropped).

#include "FakeSerialDevice.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>

class FakeInstrument : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        QList<QByteArray> chunks; // the bytes sent back, in the pieces in which they arrive
        int delayMs = 5; // from the write of the command to the first piece
        int gapMs = 0; // between two pieces
    };

    struct Received
    {
        QByteArray command; // without its line feed
        qint64 atMs; // when it was written, on the device's clock (WrittenChunk::atMs)
        int sending; // 1 for the first time this text was written, 2 for the second, ...
    };

    // Answers every query the driver polls, and "*IDN?", with standardReply() after 5 ms;
    // set commands (and anything else) get no answer.
    explicit FakeInstrument(SerialRS232 *device, QObject *parent = nullptr);
    ~FakeInstrument() override;

    // The reply line of the standard table, without line feed; empty for unknown commands.
    static QByteArray standardReply(const QByteArray &command);
    // Commands of the poll cycle, in the order polled.
    static QList<QByteArray> pollCommands();

    void setAnswer(const QByteArray &command, const Answer &answer);
    // One line (a line feed is added) after delayMs.
    void setReply(const QByteArray &command, const QByteArray &line, int delayMs = 5);
    // The standard reply again, after delayMs.
    void setStandardReply(const QByteArray &command, int delayMs = 5);
    // No answer at all.
    void setSilent(const QByteArray &command);

    // Called in the device's thread for each command as it is written, before its answer is
    // looked up, so it may change the table for this very sending.
    std::function<void(const QByteArray &command, int sending)> onCommand;

    const QList<Received> &received() const { return log; }
    QList<QByteArray> commands() const; // every command received, in order
    int sendings(const QByteArray &command) const;
    // Index of the first command received at or after index from with this text; -1 if none.
    int indexOf(const QByteArray &command, int from = 0) const;
    // Drops the log and the sending counts, so that a long run keeps no growing record of its
    // own; a command written afterwards counts as sent for the first time. A line still being
    // received and the answer table stay.
    void forget();

signals:
    void commandReceived(const QByteArray &command, int sending);

private:
    void takeBytes(const QByteArray &bytes);
    void deliver(QList<QByteArray> chunks, int gapMs);

    QPointer<SerialRS232> device;
    QHash<QByteArray, Answer> table;
    QHash<QByteArray, int> counts;
    QList<Received> log;
    QByteArray pending;
};

#endif // MYDMM_FAKEINSTRUMENT_H
