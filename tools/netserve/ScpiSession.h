#ifndef MYDMM_SCPISESSION_H
#define MYDMM_SCPISESSION_H

#include "LineReader.h"
#include "ScpiParser.h"
#include "ServeTypes.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QQueue>
#include <QtCore/QString>

#include <functional>

namespace NetServe {

// One client's side of the SCPI server, without the socket: takes its bytes, answers its
// queries from the latest reading, hands its settings on as lines of the command language and
// keeps its own error queue and event status. The client's units run in their order; a unit
// that reports on earlier settings (SYSTem:ERRor?, *OPC?, *OPC, *WAI, *ESR?, *CLS) waits until
// each of them has its outcome, and the units after it wait with it.
class ScpiSession
{
public:
    // Longest line taken; a longer one is skipped and queues an input overrun.
    static constexpr int maxLineLength = 4096;
    // Entries of the error queue; one more replaces the last with a queue overflow.
    static constexpr int errorQueueLength = 16;
    // Settings of one client handed on and not yet ended; more wait.
    static constexpr int maxPendingSettings = 8;
    // Lines taken and not yet run; a line past it is refused (-363, once per run of them).
    static constexpr int maxWaitingLines = 1024;

    // Hands a command-language line on; its outcome comes back through complete() with the
    // same ticket.
    using Submit = std::function<void(quint64 ticket, const QString &line)>;

    ScpiSession(const ReadingSource &source, Submit submit, bool readOnly);

    // Takes bytes from the client; the units of complete lines are queued, not yet run.
    void feed(const char *data, qsizetype size);
    // Runs queued units, at most `budget` of them, until one must wait. Replies go to output().
    // True when units are left that could run now (the budget ran out).
    bool run(int budget);
    // The outcome of a setting handed on earlier, in any order: the errors are queued in the
    // order of the settings.
    void complete(quint64 ticket, const Outcome &outcome);

    bool waiting() const; // the next unit waits for outcomes
    bool hasUnits() const { return !m_units.isEmpty(); }
    // While held, the next supply setting waits (the units before it run): for a client whose
    // input has ended and who may have gone.
    void holdSettings(bool hold) { m_holding = hold; }
    // Lines taken and not yet run to their end, and lines refused for want of room so far.
    int waitingLines() const { return m_waitingLines; }
    qint64 refusedLines() const { return m_refusedLines; }
    int pendingSettings() const { return int(m_nextTicket - m_settled); }
    // Replies not yet taken by the socket.
    QByteArray takeOutput();
    int errorCount() const { return m_errors.size(); }

    // The text of a value in a reply: the number, or SCPI's not-a-number 9.91E37 for a value
    // the instrument has not sent.
    static QByteArray number(double value);
    // The reply to the whole-reading query FETCh?.
    static QByteArray fetchReply(const Snapshot &snapshot);

private:
    struct Queued
    {
        ScpiUnit unit;
        bool endsLine = false;
        bool overrun = false; // stands for lines refused for want of room
    };
    struct Error
    {
        int code;
        QByteArray detail;
    };

    void queueLine(const QVector<ScpiUnit> &units);
    bool mustWait(const ScpiUnit &unit) const;
    void execute(const ScpiUnit &unit);
    QByteArray answer(ScpiQuery query);
    QByteArray fromReading(ScpiQuery query);
    void applySetting(const ScpiUnit &unit);
    void pushError(int code, const QByteArray &detail = QByteArray());
    void settle(const Outcome &outcome);
    const Snapshot &snapshot();

    const ReadingSource &m_source;
    Submit m_submit;
    bool m_readOnly;
    LineReader m_reader {maxLineLength};
    QQueue<Queued> m_units;
    QQueue<Error> m_errors;
    QList<QByteArray> m_lineReplies; // of the line being run
    QByteArray m_output;
    quint64 m_nextTicket = 0; // of the next setting handed on
    quint64 m_settled = 0; // settings before this ticket have had their outcome queued
    QMap<quint64, Outcome> m_early; // outcomes that came before those of earlier settings
    quint8 m_eventStatus = 0;
    int m_waitingLines = 0;
    qint64 m_refusedLines = 0;
    bool m_overrunQueued = false; // the -363 of the lines being refused is queued
    bool m_holding = false;
    Snapshot m_snapshot;
    bool m_haveSnapshot = false;
    // Replies from the reading, each formatted once per reading (by ScpiQuery).
    QVector<QByteArray> m_replies;
    quint64 m_repliesOf = 0; // the published count they are of
    LinkState m_repliesLink = LinkState::PortGone;
    QString m_repliesIdentity;
    bool m_haveReplies = false;
};

} // namespace NetServe

#endif // MYDMM_SCPISESSION_H
