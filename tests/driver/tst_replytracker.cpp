// Which line answers which sending, with time run by hand: a worker with the driver's pacing
// (pause, reply wait, three tries) talks to an instrument that answers in order, late, slowly,
// never, or not at all for a while, and every line the tracker takes as a reply must be the
// reply to the command it is taken for.

#include "ReplyTracker.h"

#include <QtTest/QtTest>

#include <algorithm>
#include <map>

namespace {

constexpr int pauseMs = 100;
constexpr int replyWaitMs = 2000;
constexpr int tries = 3;

const QStringList pollCommands {
    QStringLiteral("SYSTem:STATus?"),   QStringLiteral("VOLTage?"),
    QStringLiteral("CURRent?"),         QStringLiteral("MEASure:VOLTage?"),
    QStringLiteral("MEASure:CURRent?"), QStringLiteral("MEASure:POWEr?"),
    QStringLiteral("OVP:VALUE?"),       QStringLiteral("OCP:VALUE?"),
};
const QString identity = QStringLiteral("*IDN?");

// The far end: answers each query after a delay, in the order asked, so that a reply behind a
// late one follows it at once. Its reply names the query, so a reply taken for another shows.
struct Instrument
{
    int delayMs = 5;
    int lateEvery = 0; // every Nth reply this much later
    int lateMs = 0;
    QString muted; // never answered
    int dropEvery = 0; // every Nth query not answered
    int identityBusyMs = 0; // the identity reply takes this long on the line (trickles)
    qint64 silentUntilMs = 0; // queries that arrive before are not answered
    qint64 promptFromMs = -1; // from then on every reply comes after 5 ms

    qint64 lineFreeAt = 0;
    int queries = 0;
    int replies = 0;
    int drops = 0;

    // When the reply line is complete, or -1 for none.
    qint64 answer(const QString &query, qint64 at)
    {
        if (query == muted)
            return -1;
        ++queries;
        if (dropEvery && queries % dropEvery == 0) {
            ++drops;
            return -1;
        }
        if (at < silentUntilMs)
            return -1;
        ++replies;
        const bool prompt = promptFromMs >= 0 && at >= promptFromMs;
        const int delay = prompt ? 5 : delayMs;
        const qint64 ready
            = at + delay + (!prompt && lateEvery && replies % lateEvery == 0 ? lateMs : 0);
        const qint64 start = std::max(ready, lineFreeAt);
        lineFreeAt = start + (query == identity ? identityBusyMs : 0);
        return lineFreeAt;
    }
};

QString replyTo(const QString &query)
{
    return QStringLiteral("value of ") + query;
}

struct Outcome
{
    QStringList shifted; // replies taken for another command
    int lateLines = 0;
    int giveUps = 0; // of queries other than the muted one
    // Sendings beyond the first of each query other than the muted one, in the cycles that
    // begin at or after the given time.
    int extraSendings = 0;
    int cyclesChecked = 0;
};

// Runs the worker for durationMs: the identity once, then the poll cycle over and over.
Outcome run(Instrument instrument, qint64 durationMs, qint64 checkFromMs)
{
    qint64 now = 0;
    ReplyTracker tracker([&now] { return now; });
    tracker.setTimings(replyWaitMs, pauseMs);
    std::multimap<qint64, QString> lines; // completion time, text; equal times in order
    QString lastSent;
    Outcome outcome;

    // Hands every line complete by `until` to the tracker in order; stops at a reply to the
    // sending awaited, if waiting for one.
    const auto deliver =
        [&](qint64 until, bool waiting) {
            while (!lines.empty() && lines.begin()->first <= until) {
                now = std::max(now, lines.begin()->first);
                const QString text = lines.begin()->second;
                lines.erase(lines.begin());
                const ReplyTracker::Verdict verdict = tracker.lineArrived(text);
                if (verdict == ReplyTracker::Verdict::Late)
                    ++outcome.lateLines;
                if (verdict != ReplyTracker::Verdict::Reply)
                    continue;
                if (text != replyTo(lastSent))
                    outcome.shifted
                        << QStringLiteral("%1 taken for %2 at %3 ms").arg(text, lastSent).arg(now);
                if (waiting)
                    return true;
            }
            now = std::max(now, until);
            return false;
        };

    QStringList script {identity};
    int position = 0;
    int timeouts = 0;
    bool checking = false;
    while (now < durationMs) {
        if (script.isEmpty()) {
            // A new cycle begins.
            script = pollCommands;
            checking = now >= checkFromMs;
            if (checking)
                ++outcome.cyclesChecked;
        }
        const QString command = script.at(position);
        deliver(now + pauseMs, false);
        // The worker's hold: no query while another command's reply may still come.
        for (qint64 until = tracker.holdUntil(command); now < until;
             until = tracker.holdUntil(command))
            deliver(std::min(until, now + 25), false);
        tracker.sent(command, true);
        lastSent = command;
        const qint64 sentAt = now;
        if (timeouts > 0 && checking && command != instrument.muted)
            ++outcome.extraSendings;
        const qint64 replyAt = instrument.answer(command, now);
        if (replyAt >= 0)
            lines.emplace(replyAt, replyTo(command));
        bool advance = true;
        if (deliver(sentAt + tracker.replyWaitMs(), true)) {
            timeouts = 0;
        } else if (++timeouts < tries) {
            advance = false;
        } else {
            timeouts = 0;
            if (command != instrument.muted && command != identity)
                ++outcome.giveUps;
        }
        if (advance && ++position >= script.size()) {
            script.clear();
            position = 0;
        }
    }
    return outcome;
}

} // namespace

Q_DECLARE_METATYPE(Instrument)

class TstReplyTracker : public QObject
{
    Q_OBJECT

private slots:
    void instruments_data();
    void instruments();
    void echoOfARecentCommandIsNoReply();
    void openSendingKeptByLatency();
    void lineThatCouldBelongToAnotherCommandIsDropped();
    void reopen_data();
    void reopen();
};

void TstReplyTracker::instruments_data()
{
    QTest::addColumn<Instrument>("instrument");
    QTest::addColumn<int>("checkFromMs"); // cycles that begin from then on are checked
    QTest::addColumn<bool>("noExtraSendings"); // in those cycles, but for the muted query
    QTest::addColumn<bool>("noGiveUps"); // but for the muted query
    QTest::addColumn<bool>("lateLines"); // some line was dropped as late

    Instrument prompt;
    QTest::newRow("prompt") << prompt << 0 << true << true << false;

    Instrument late;
    late.delayMs = 2500;
    QTest::newRow("every reply 2.5 s late") << late << 0 << false << true << true;

    Instrument trickle;
    trickle.delayMs = 150;
    trickle.identityBusyMs = 2200;
    QTest::newRow("identity trickles over 2.2 s") << trickle << 12000 << true << true << true;

    Instrument mute;
    mute.muted = QStringLiteral("OCP:VALUE?");
    QTest::newRow("one query never answered") << mute << 0 << true << true << false;

    Instrument slowMute = mute;
    slowMute.delayMs = 300;
    QTest::newRow("one query never answered, replies after 300 ms")
        << slowMute << 0 << true << true << false;

    Instrument lateMute = mute;
    lateMute.delayMs = 2500;
    QTest::newRow("one query never answered, the others 2.5 s late")
        << lateMute << 0 << false << true << true;

    Instrument someLate;
    someLate.lateEvery = 5;
    someLate.lateMs = 2500;
    // The late reply comes during the next try and is taken for the first; the reply to the
    // second try is dropped.
    QTest::newRow("every 5th reply 2.5 s late") << someLate << 0 << false << true << true;

    Instrument drops;
    drops.dropEvery = 9;
    drops.delayMs = 200;
    QTest::newRow("every 9th query unanswered, replies after 200 ms")
        << drops << 0 << false << true << false;

    Instrument recovers = late;
    recovers.promptFromMs = 60000;
    QTest::newRow("replies 2.5 s late, then prompt") << recovers << 70000 << true << true << true;

    Instrument silentFirst;
    silentFirst.silentUntilMs = 30000;
    // Deaf neither for ever nor long: the cycles from 45 s on cost nothing extra.
    QTest::newRow("silent for 30 s, then answering")
        << silentFirst << 45000 << true << false << false;
}

void TstReplyTracker::instruments()
{
    QFETCH(Instrument, instrument);
    QFETCH(int, checkFromMs);
    QFETCH(bool, noExtraSendings);
    QFETCH(bool, noGiveUps);
    QFETCH(bool, lateLines);

    const Outcome outcome = run(instrument, 180000, checkFromMs);
    QVERIFY2(outcome.shifted.isEmpty(), qPrintable(outcome.shifted.join(QStringLiteral("; "))));
    QVERIFY(outcome.cyclesChecked >= 5);
    if (noExtraSendings)
        QCOMPARE(outcome.extraSendings, 0);
    if (noGiveUps)
        QCOMPARE(outcome.giveUps, 0);
    QCOMPARE(outcome.lateLines > 0, lateLines);
}

void TstReplyTracker::echoOfARecentCommandIsNoReply()
{
    qint64 now = 0;
    ReplyTracker tracker([&now] { return now; });
    tracker.setTimings(replyWaitMs, pauseMs);
    tracker.sent(QStringLiteral("VOLTage 5"), false);
    now += 100;
    tracker.sent(QStringLiteral("VOLTage?"), true);
    now += 5;
    QCOMPARE(tracker.lineArrived(QStringLiteral("VOLTage 5")), ReplyTracker::Verdict::Echo);
    QCOMPARE(tracker.lineArrived(QStringLiteral("VOLTage?")), ReplyTracker::Verdict::Echo);
    QVERIFY(tracker.awaitingReply());
    QCOMPARE(tracker.lineArrived(QStringLiteral("5.00")), ReplyTracker::Verdict::Reply);
    QCOMPARE(tracker.lineArrived(QStringLiteral("5.00")), ReplyTracker::Verdict::Unexpected);
}

void TstReplyTracker::openSendingKeptByLatency()
{
    qint64 now = 0;
    ReplyTracker tracker([&now] { return now; });
    tracker.setTimings(replyWaitMs, pauseMs);
    // Nothing heard yet: a sending stays open for the longest time, and a query of another
    // command is held that long.
    QCOMPARE(tracker.keepMs(), ReplyTracker::maxLatenessWaits * replyWaitMs);
    tracker.sent(QStringLiteral("A?"), true);
    QCOMPARE(tracker.holdUntil(QStringLiteral("B?")), tracker.keepMs());
    QCOMPARE(tracker.holdUntil(QStringLiteral("A?")), 0); // sent again: no hold
    now = 2500;
    // After its wait, but the only open sending: taken, and late.
    QCOMPARE(tracker.lineArrived(QStringLiteral("a")), ReplyTracker::Verdict::Reply);
    QVERIFY(tracker.lastReplyLate());
    // Learned from the late line: kept for three times its latency, waited for half as long
    // again.
    QCOMPARE(tracker.keepMs(), 7500);
    QCOMPARE(tracker.replyWaitMs(), 3750);

    // Prompt lines bring both back to the driver's timings once the late one has left.
    for (int i = 0; i < ReplyTracker::latencySamples; ++i) {
        tracker.sent(QStringLiteral("C?"), true);
        now += 5;
        QCOMPARE(tracker.lineArrived(QStringLiteral("c")), ReplyTracker::Verdict::Reply);
        QVERIFY(!tracker.lastReplyLate());
        now += pauseMs;
    }
    QCOMPARE(tracker.keepMs(), replyWaitMs + pauseMs / 2);
    QCOMPARE(tracker.replyWaitMs(), replyWaitMs);

    // A query never answered, sent three times: open until its last sending's keep has passed,
    // which is before the next query goes out.
    for (int i = 0; i < 3; ++i) {
        tracker.sent(QStringLiteral("M?"), true);
        now += replyWaitMs + pauseMs;
    }
    QVERIFY(tracker.holdUntil(QStringLiteral("N?")) <= now);
    tracker.sent(QStringLiteral("N?"), true);
    QCOMPARE(tracker.owedCount(), 0);
    now += 5;
    QCOMPARE(tracker.lineArrived(QStringLiteral("n")), ReplyTracker::Verdict::Reply);
}

void TstReplyTracker::lineThatCouldBelongToAnotherCommandIsDropped()
{
    qint64 now = 0;
    ReplyTracker tracker([&now] { return now; });
    tracker.setTimings(replyWaitMs, pauseMs);
    tracker.sent(QStringLiteral("A?"), true);
    now += 2500;
    QCOMPARE(tracker.lineArrived(QStringLiteral("a")), ReplyTracker::Verdict::Reply);
    // A sent twice, answered once so far: the second reply may still come.
    tracker.sent(QStringLiteral("A?"), true);
    now += replyWaitMs + pauseMs;
    // Only across a close do two commands meet; without the hold it is the same.
    tracker.sent(QStringLiteral("B?"), true);
    now += 400;
    // A's or B's: dropped, and taken for the oldest, A's.
    QCOMPARE(tracker.lineArrived(QStringLiteral("a or b")), ReplyTracker::Verdict::Late);
    QVERIFY(tracker.awaitingReply());
    now += 100;
    QCOMPARE(tracker.lineArrived(QStringLiteral("b")), ReplyTracker::Verdict::Reply);
    QCOMPARE(tracker.lineArrived(QStringLiteral("b")), ReplyTracker::Verdict::Unexpected);
}

void TstReplyTracker::reopen_data()
{
    QTest::addColumn<int>("latencyMs"); // of the instrument before the close, -1: none heard
    QTest::addColumn<int>("reopenAfterMs"); // from the sending awaited at the close
    QTest::addColumn<bool>("debtKept");

    QTest::newRow("prompt, reopened at once") << 5 << 1 << false;
    QTest::newRow("prompt, reopened after a second") << 5 << 1000 << false;
    QTest::newRow("2.5 s late, reopened at once") << 2500 << 1 << true;
    QTest::newRow("2.5 s late, reopened after 8 s") << 2500 << 8000 << false;
    QTest::newRow("nothing heard, reopened at once") << -1 << 1 << true;
}

void TstReplyTracker::reopen()
{
    QFETCH(int, latencyMs);
    QFETCH(int, reopenAfterMs);
    QFETCH(bool, debtKept);

    qint64 now = 0;
    ReplyTracker tracker([&now] { return now; });
    tracker.setTimings(replyWaitMs, pauseMs);
    if (latencyMs >= 0) {
        tracker.sent(QStringLiteral("A?"), true);
        now += latencyMs;
        QCOMPARE(tracker.lineArrived(QStringLiteral("a")), ReplyTracker::Verdict::Reply);
    }
    const QString identity = QStringLiteral("*IDN?");
    tracker.sent(QStringLiteral("B?"), true);
    now += 1;
    tracker.closed(); // while B's reply is awaited
    QVERIFY(!tracker.awaitingReply());
    now += reopenAfterMs - 1;
    tracker.reopened();
    const bool held = tracker.holdUntil(identity) > now + pauseMs;
    QCOMPARE(held, debtKept);
    if (debtKept)
        return;
    // The identity goes out after the pause and its prompt reply is its own.
    now += pauseMs;
    tracker.sent(identity, true);
    QCOMPARE(tracker.owedCount(), 0);
    now += 5;
    QCOMPARE(tracker.lineArrived(QStringLiteral("maker,model,serial,version")),
             ReplyTracker::Verdict::Reply);
}

QTEST_GUILESS_MAIN(TstReplyTracker)
#include "tst_replytracker.moc"
