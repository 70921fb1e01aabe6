/*
 * Cuts the bytes written to a serial double into command lines and plays a scripted answer to each
 * from timers. The constructor hooks takeBytes() into the device's onWrite; takeBytes() counts and
 * logs each line, tells onCommand and the signal's receivers, and only then looks up the answer,
 * which deliver() feeds back piece by piece. The setters all end in setAnswer(), so the last one
 * called for a command wins.
 */
#include "FakeInstrument.h"

#include <QtCore/QTimer>

FakeInstrument::FakeInstrument(SerialRS232 *device, QObject *parent)
    : QObject(parent), device(device)
{
    const QList<QByteArray> queries = pollCommands() << QByteArrayLiteral("*IDN?");
    for (const QByteArray &command : queries)
        setStandardReply(command);
    device->onWrite = [this](const QByteArray &bytes) { takeBytes(bytes); };
}

FakeInstrument::~FakeInstrument()
{
    // The hook holds a bare this, so a device that outlives the instrument must lose it, or its
    // next write would call into a destroyed object.
    if (device)
        device->onWrite = nullptr;
}

QByteArray FakeInstrument::standardReply(const QByteArray &command)
{
    // Each value differs from every other, so a reply stored in the wrong field shows.
    static const QHash<QByteArray, QByteArray> replies {
        {"*IDN?", "Maker,PSU-1,SN0001,V1.23"},
        {"SYSTem:STATus?", "0"},
        {"VOLTage?", "11.5"},
        {"CURRent?", "1.25"},
        {"MEASure:VOLTage?", "11.25"},
        {"MEASure:CURRent?", "1.125"},
        {"MEASure:POWEr?", "12.5"},
        {"OVP:VALUE?", "31.5"},
        {"OCP:VALUE?", "3.25"},
    };
    return replies.value(command);
}

QList<QByteArray> FakeInstrument::pollCommands()
{
    return {"SYSTem:STATus?",   "VOLTage?",       "CURRent?",   "MEASure:VOLTage?",
            "MEASure:CURRent?", "MEASure:POWEr?", "OVP:VALUE?", "OCP:VALUE?"};
}

void FakeInstrument::setAnswer(const QByteArray &command, const Answer &answer)
{
    table.insert(command, answer);
}

void FakeInstrument::setReply(const QByteArray &command, const QByteArray &line, int delayMs)
{
    Answer answer;
    answer.chunks = {line + '\n'};
    answer.delayMs = delayMs;
    setAnswer(command, answer);
}

void FakeInstrument::setStandardReply(const QByteArray &command, int delayMs)
{
    // A command without a standard reply gets an empty line here, not silence; setSilent() gives
    // that.
    setReply(command, standardReply(command), delayMs);
}

void FakeInstrument::setSilent(const QByteArray &command)
{
    // A default Answer has no chunks, which takeBytes() treats like a command missing from the
    // table.
    setAnswer(command, Answer());
}

QList<QByteArray> FakeInstrument::commands() const
{
    QList<QByteArray> result;
    for (const Received &entry : log)
        result.append(entry.command);
    return result;
}

int FakeInstrument::sendings(const QByteArray &command) const
{
    return counts.value(command);
}

int FakeInstrument::indexOf(const QByteArray &command, int from) const
{
    for (int i = qMax(0, from); i < log.size(); ++i) {
        if (log.at(i).command == command)
            return i;
    }
    return -1;
}

void FakeInstrument::forget()
{
    log.clear();
    counts.clear();
}

void FakeInstrument::takeBytes(const QByteArray &bytes)
{
    // An unfinished line waits here for the next write: "VOLT" and then "age?\n" make one command.
    pending += bytes;
    for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        const QByteArray command = pending.left(end);
        pending.remove(0, end + 1);
        const int sending = ++counts[command];
        const qint64 at = device && !device->writes.isEmpty() ? device->writes.last().atMs : -1;
        log.append({command, at, sending});
        if (onCommand)
            onCommand(command, sending);
        emit commandReceived(command, sending);

        const Answer answer = table.value(command);
        if (answer.chunks.isEmpty())
            continue;
        // Copied for the timer, so table changes made after this point leave an answer under way
        // as it was.
        const QList<QByteArray> chunks = answer.chunks;
        const int gapMs = answer.gapMs;
        // Precise: a coarse timer may be 5 % off, which would move a late reply from one
        // side of the driver's time-out to the other.
        QTimer::singleShot(answer.delayMs, Qt::PreciseTimer, this,
                           [this, chunks, gapMs] { deliver(chunks, gapMs); });
    }
}

void FakeInstrument::deliver(QList<QByteArray> chunks, int gapMs)
{
    if (!device || chunks.isEmpty())
        return;
    // The rest travels by value to the next timer: three chunks with delayMs 5 and gapMs 10 arrive
    // at about 5, 15 and 25 ms.
    device->receive(chunks.takeFirst());
    if (!chunks.isEmpty())
        QTimer::singleShot(gapMs, Qt::PreciseTimer, this,
                           [this, chunks, gapMs] { deliver(chunks, gapMs); });
}
