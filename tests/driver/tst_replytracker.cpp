// The reply rule step by step, on a clock run by hand: what each line is taken for, when the
// stream goes into doubt, and what brings it back in step. Each row is a script of sendings,
// lines and checks (see run()); the worker and the instrument around the rule are the business
// of tst_replymodel.

#include "Protocol.h"
#include "ReplyTracker.h"

#include <QtTest/QtTest>

namespace {

using Reads = ReplyTracker::ReadsAs;

const QString identityLine = QStringLiteral("KV,SIMPSU-1,SIM000001,V2.1");

ReplyTracker::Expect expectOf(const QString &command)
{
    const Protocol::CommandInfo *row = Protocol::answeredBy(command);
    switch (row ? row->reply : Protocol::Reply::None) {
    case Protocol::Reply::Identity:
        return ReplyTracker::Expect::Identity;
    case Protocol::Reply::StatusWord:
        return ReplyTracker::Expect::StatusWord;
    case Protocol::Reply::None:
        return ReplyTracker::Expect::Any;
    default:
        return ReplyTracker::Expect::Number;
    }
}

} // namespace

class TstReplyTracker : public QObject
{
    Q_OBJECT

private slots:
    void readsAs_data();
    void readsAs();
    void rule_data();
    void rule();
    void replyWaitFollowsLatency();
    void identitiesForgottenAfterTheirBound();
};

void TstReplyTracker::readsAs_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<unsigned>("reads");

    QTest::newRow("number") << QByteArray("12.50") << unsigned(Reads::AsNumber);
    QTest::newRow("hex word") << QByteArray("0A") << unsigned(Reads::AsStatusWord);
    QTest::newRow("both") << QByteArray("13") << unsigned(Reads::AsNumber | Reads::AsStatusWord);
    QTest::newRow("identity") << identityLine.toLatin1()
                              << unsigned(Reads::AsText | Reads::AsIdentity);
    QTest::newRow("five fields") << QByteArray("a,b,c,d,e")
                                 << unsigned(Reads::AsText | Reads::AsIdentity);
    QTest::newRow("garbage") << QByteArray("~#GARBAGE#~") << unsigned(Reads::AsText);
    QTest::newRow("comma number") << QByteArray("1,5") << unsigned(Reads::AsText);
    QTest::newRow("three fields") << QByteArray("KV,SIMPSU-1,SIM000001") << unsigned(Reads::AsText);
    QTest::newRow("zero byte in a number") << QByteArray("1.\0 234", 7) << unsigned(Reads::AsText);
    // Cut at the zero byte, as the parser reads text: the identity's fields are gone.
    QTest::newRow("zero byte in an identity")
        << QByteArray("KV,\0SIMPSU-1,SIM000001,V2.1", 27) << unsigned(Reads::AsText);
    QTest::newRow("blanks") << QByteArray(" \t") << unsigned(Reads::AsNothing);
    QTest::newRow("empty") << QByteArray() << unsigned(Reads::AsNothing);
}

void TstReplyTracker::readsAs()
{
    QFETCH(QByteArray, line);
    QFETCH(unsigned, reads);
    QCOMPARE(ReplyTracker::readsAs(line), reads);
}

// A script, one step per word:
//   +N         the clock advances N ms
//   >Q         the query Q is sent (its reply kind from the protocol table); >>C a set command
//   <TEXT=V    the line TEXT arrives and is taken as V: R reply, U unreadable, D dropped,
//              S stray (none awaited), E echo; a trailing ! says it proves the stream in step, ^
//              that it withdraws the fields taken since the last proof. "ID" stands for the
//              identity line.
//   doubt, step  the stream is (not) in doubt now
//   close, reopen
void TstReplyTracker::rule_data()
{
    QTest::addColumn<QString>("script");

    QTest::newRow("clean") << ">VOLTage? <12.50=R >SYSTem:STATus? <02=R step";
    QTest::newRow("a set command between a query and its reply")
        << ">VOLTage? >>OUTPut_ON <12.50=R step";
    // The garbage is taken for the reply (no value); the real one that follows may belong to
    // it or be shifted: dropped, and the identity settles it.
    QTest::newRow("garbage before a reply")
        << ">MEASure:VOLTage? <~#GARBAGE#~=U doubt <8.00=S >*IDN? <12.50=D <ID=R! step";
    QTest::newRow("garbage after a reply")
        << ">MEASure:VOLTage? <8.00=R <~#GARBAGE#~=S doubt >*IDN? <ID=R! step";
    QTest::newRow("a duplicate at once is dropped") << ">VOLTage? <12.50=R <12.50=S step";
    QTest::newRow("a duplicate later withdraws the fields since the last proof")
        << ">VOLTage? <12.50=R +100 <12.50=S^ doubt >*IDN? <12.50=D <ID=R! step";
    QTest::newRow("a number for the status word")
        << ">SYSTem:STATus? <12.50=U^ doubt >*IDN? <02=D <ID=R!";
    QTest::newRow("an identity for a number") << ">VOLTage? <ID=U^ doubt";
    QTest::newRow("a line while nothing is awaited") << ">>VOLTage_3 <5.00=S^ doubt";
    QTest::newRow("an echo is no doubt") << ">>VOLTage_3 <VOLTage_3=E >VOLTage? <3.00=R step";
    // Sent again after its wait: a reply of its kind is its own, whichever try it answers.
    QTest::newRow("the tries of one query share their replies")
        << ">VOLTage? +2100 >VOLTage? <12.50=R step +100 <12.50=S doubt >*IDN? <ID=R! step";
    QTest::newRow("another query after a retry goes into doubt")
        << ">VOLTage? +2100 >VOLTage? <12.50=R >*IDN? doubt <12.50=D <ID=R! step";
    QTest::newRow("a query given up, its late reply dropped")
        << ">OVP:VALUE? +2100 >OVP:VALUE? +2100 >OVP:VALUE? +2100 >*IDN? doubt <29.50=D +100 "
           "<ID=R! >OCP:VALUE? <4.44=R";
    // Identity queries are answered oldest first: the reply to a second try proves nothing.
    QTest::newRow("two identity tries, one reply each")
        << ">*IDN? +2100 >*IDN? <ID=R! step >VOLTage? +100 <ID=D <12.50=R step";
    QTest::newRow("a stale identity proves nothing")
        << ">*IDN? +2100 >*IDN? <ID=R! >VOLTage? <5.00=R +100 <5.00=S^ doubt >*IDN? +100 <ID=D "
           "doubt "
           "+100 <ID=R! "
           "step";
    QTest::newRow("a query sent in doubt voids the identity queries before it")
        << ">>X <1.00=S^ doubt >*IDN? >VOLTage? +2100 >*IDN? <ID=D +100 <ID=R!";
    // A duplicate comes at once; taken for the answer to the second try, it would let the
    // next identity query pass for answered while the second try's answer is still to come.
    QTest::newRow("an identity line at once after another is its duplicate")
        << ">*IDN? +2100 >*IDN? <ID=R! <ID=S step >VOLTage? <5.00=R >>Y +100 <5.00=S^ >*IDN? +100 "
           "<ID=D doubt +100 <ID=R!";
    QTest::newRow("lines in doubt are dropped") << "<1=S^ doubt >VOLTage? <12.50=D doubt";
    QTest::newRow("reopen with nothing owed") << ">VOLTage? <12.50=R close reopen step";
    QTest::newRow("reopen while a reply is owed")
        << ">VOLTage? close reopen doubt >*IDN? <12.50=D <ID=R! step";
}

void TstReplyTracker::rule()
{
    QFETCH(QString, script);
    qint64 now = 0;
    ReplyTracker tracker([&now] { return now; });
    tracker.setTimings(2000, 100);
    const QStringList steps = script.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int i = 0; i < steps.size(); ++i) {
        QString step = steps.at(i);
        step.replace(QLatin1Char('_'), QLatin1Char(' '));
        const QByteArray where = QStringLiteral("step %1 (%2)").arg(i).arg(step).toLatin1();
        if (step.startsWith(QLatin1Char('+'))) {
            now += step.midRef(1).toInt();
        } else if (step.startsWith(QLatin1String(">>"))) {
            tracker.sent(step.mid(2), false);
        } else if (step.startsWith(QLatin1Char('>'))) {
            const QString query = step.mid(1);
            tracker.sent(query, true, expectOf(query));
        } else if (step.startsWith(QLatin1Char('<'))) {
            const int equals = step.lastIndexOf(QLatin1Char('='));
            QString text = step.mid(1, equals - 1);
            if (text == QLatin1String("ID"))
                text = identityLine;
            const QString expected = step.mid(equals + 1);
            const ReplyTracker::Result result
                = tracker.lineArrived(text, ReplyTracker::readsAs(text.toLatin1()));
            const char verdict = "RUDSE"[int(result.verdict)];
            QVERIFY2(verdict == expected.at(0).toLatin1(),
                     where + " gave " + QByteArray(1, verdict));
            QVERIFY2(result.proof == expected.contains(QLatin1Char('!')), where);
            QVERIFY2(result.retract == expected.contains(QLatin1Char('^')), where);
        } else if (step == QLatin1String("doubt") || step == QLatin1String("step")) {
            QVERIFY2(tracker.inDoubt() == (step == QLatin1String("doubt")), where);
            QCOMPARE(tracker.doubtFlag().load(), tracker.inDoubt());
        } else if (step == QLatin1String("close")) {
            tracker.closed();
        } else if (step == QLatin1String("reopen")) {
            tracker.reopened();
        } else {
            QFAIL(where);
        }
    }
}

// The wait follows the median latency, half as long again, between the reply wait and its cap;
// a reply taken for one of several tries teaches the latency of the try it answered, which
// shows once the stream is proven in step: another line of its kind came (the first try was
// late), or none (the first reply was lost).
void TstReplyTracker::replyWaitFollowsLatency()
{
    qint64 now = 0;
    ReplyTracker tracker([&now] { return now; });
    tracker.setTimings(2000, 100);
    QCOMPARE(tracker.replyWaitMs(), 2000);
    const QString query = QStringLiteral("VOLTage?");
    for (int i = 0; i < ReplyTracker::latencySamples; ++i) {
        tracker.sent(query, true, ReplyTracker::Expect::Number);
        now += 3000;
        QCOMPARE(tracker.lineArrived(QStringLiteral("1.00"), Reads::AsNumber).verdict,
                 ReplyTracker::Verdict::Reply);
    }
    QCOMPARE(tracker.replyWaitMs(), 4500);

    for (int i = 0; i < ReplyTracker::latencySamples; ++i) {
        tracker.sent(query, true, ReplyTracker::Expect::Number);
        now += 20000;
        tracker.lineArrived(QStringLiteral("1.00"), Reads::AsNumber);
    }
    QCOMPARE(tracker.replyWaitMs(), ReplyTracker::maxLatenessWaits * 2000);

    // Lost first replies: each second try answered at once. Once proven, the last try counts.
    for (int i = 0; i < ReplyTracker::latencySamples; ++i) {
        tracker.sent(query, true, ReplyTracker::Expect::Number);
        now += 2100;
        tracker.sent(query, true, ReplyTracker::Expect::Number);
        now += 5;
        QCOMPARE(tracker.lineArrived(QStringLiteral("1.00"), Reads::AsNumber).verdict,
                 ReplyTracker::Verdict::Reply);
        tracker.sent(QStringLiteral("*IDN?"), true, ReplyTracker::Expect::Identity);
        now += 5;
        QVERIFY(tracker.lineArrived(identityLine, Reads::AsText | Reads::AsIdentity).proof);
    }
    QCOMPARE(tracker.replyWaitMs(), 2000);
}

// An identity query unanswered for its bound is taken as lost: the next identity line is the
// reply to a later one. Within the bound the oldest takes it, and one sent before another
// query proves nothing.
void TstReplyTracker::identitiesForgottenAfterTheirBound()
{
    qint64 now = 0;
    ReplyTracker tracker([&now] { return now; });
    tracker.setTimings(2000, 100);
    const unsigned identity = Reads::AsText | Reads::AsIdentity;
    tracker.sent(QStringLiteral("*IDN?"), true, ReplyTracker::Expect::Identity); // lost
    now += 2000;
    tracker.sent(QStringLiteral("VOLTage?"), true, ReplyTracker::Expect::Number);
    QVERIFY(tracker.inDoubt());
    tracker.sent(QStringLiteral("*IDN?"), true, ReplyTracker::Expect::Identity);
    now += 10;
    QVERIFY(!tracker.lineArrived(identityLine, identity).proof);
    QVERIFY(tracker.inDoubt());

    now += qint64(ReplyTracker::identityForgetWaits) * 2000 + 1;
    tracker.sent(QStringLiteral("*IDN?"), true, ReplyTracker::Expect::Identity);
    now += 10;
    QVERIFY(tracker.lineArrived(identityLine, identity).proof);
    QVERIFY(!tracker.inDoubt());
}

QTEST_GUILESS_MAIN(TstReplyTracker)
#include "tst_replytracker.moc"
