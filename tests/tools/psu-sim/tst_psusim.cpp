// The psu-sim program on a pseudo-terminal: replies, fault options, unplugging and coming
// back, options, signals.

#include "SimHarness.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <limits>

using SimHarness::Line;
using SimHarness::Simulator;

namespace {

// The identity that the simulator reports unless --idn or --identity-after-return changes it. It
// has 26 bytes, so a reply with its line feed has 27; several tests add their read lengths up from
// identity.size().
const QByteArray identity("KV,SIMPSU-1,SIM000001,V2.1");

// One transcript line, cut at its first space: the stamp before it becomes time, the rest becomes
// text. For ANSWER lines the second stamp is taken out of text, so that tests can compare text
// with fixed strings although the stamps differ from run to run.
struct Event
{
    QDateTime time;
    QByteArray text; // tag and bytes; of an ANSWER, "ANSWER <query> <reply>"
    QByteArray received; // of an ANSWER, the time stamp of its query
};

// Parses both the stamp that opens a transcript line and the one inside an ANSWER. Text that is
// not an ISO date and time gives an invalid QDateTime rather than an error, so a caller that
// relies on the time has to check isValid().
QDateTime stampTime(const QByteArray &stamp)
{
    return QDateTime::fromString(QString::fromLatin1(stamp), Qt::ISODateWithMs);
}

// A transcript file, one event per line.
QList<Event> readTranscript(const QString &path)
{
    QList<Event> events;
    QFile file(path);
    // An unreadable file gives an empty list, the same as an empty file. The callers notice it
    // because they compare the events with a list that is not empty or count them.
    if (!file.open(QIODevice::ReadOnly))
        return events;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const int space = raw.indexOf(' ');
        // Skips the empty piece that split() leaves after the last line feed, and a line with no
        // stamp in front of a space.
        if (space <= 0)
            continue;
        Event event {stampTime(raw.left(space)), raw.mid(space + 1), QByteArray()};
        // "ANSWER STAMP VOLTage? 5.00" becomes received "STAMP" and text "ANSWER VOLTage? 5.00".
        // The stamp starts at index 7, just after "ANSWER ", and mid(end) keeps the space before
        // the query. With nothing after the stamp, end is -1: received takes the whole rest and
        // text is the bare tag.
        if (event.text.startsWith("ANSWER ")) {
            const int end = event.text.indexOf(' ', 7);
            event.received = event.text.mid(7, end < 0 ? -1 : end - 7);
            event.text = "ANSWER" + (end < 0 ? QByteArray() : event.text.mid(end));
        }
        events.append(event);
    }
    return events;
}

// Polls in slices of up to 200 ms, because a hang-up is noticed while reading: without readSome()
// in the loop hungUp would not change. Gives up after about 10 seconds and then returns false,
// which the callers turn into a test failure.
bool waitForHangUp(Line &line)
{
    QElapsedTimer clock;
    clock.start();
    while (!line.hungUp && clock.elapsed() < 10000)
        line.readSome(200);
    return line.hungUp;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the table of
// rows for the slot of the same name. Each test starts a simulator process of its own, so no
// settings, fault counters or ports carry over and the order of the tests does not matter. Most
// tests go through Simulator and Line; those that expect no port, or that use --exec, run the
// program with a plain QProcess.
class TestPsuSim : public QObject
{
    Q_OBJECT

private slots:
    void answersIdentityAndMeasurement();
    void faults_data();
    void faults();
    void splitWritesChunks();
    void trickledIdentity_data();
    void trickledIdentity();
    void identityChangesOnReturn();
    void muteAfterStopsAnswering();
    void vanishHangsUpAndRemovesLink();
    void vanishOnRequest();
    void returnsOnNewPty_data();
    void returnsOnNewPty();
    void vanishEveryRepeats();
    void descriptorsStayFlat_data();
    void descriptorsStayFlat();
    void transcriptRecordsTheExchange();
    void transcriptAnswers();
    void transcriptTagsFaults();
    void badOptions_data();
    void badOptions();
    void help();
    void signalEndsCleanly_data();
    void signalEndsCleanly();
    void execRunsChildWithPort_data();
    void execRunsChildWithPort();
    void signalEndsChild();
};

// Walks from output off (0.00 V measured) to a loaded output. At 12.5 V the 10 ohm load would draw
// 1.25 A, which is above the 1 A limit, so the unit regulates current and the voltage settles at 1
// A x 10 ohm = 10.00 V. Status 02 is that state without the 04 that armed overvoltage protection
// adds in returnsOnNewPty().
void TestPsuSim::answersIdentityAndMeasurement()
{
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--quiet")}));
    Line line;
    QVERIFY2(line.open(sim.slavePath), qPrintable(sim.slavePath));
    QCOMPARE(line.query("*IDN?"), identity + '\n');
    QCOMPARE(line.query("MEASure:VOLTage?"), QByteArray("0.00\n"));
    // Set commands bring no reply, so there is nothing to read here. The next query follows them
    // on the same line and is handled after them, which makes its answer reflect both.
    QVERIFY(line.send("VOLTage 12.5\nOUTPut ON\n"));
    QCOMPARE(line.query("MEASure:VOLTage?"), QByteArray("10.00\n")); // CC: 1 A into 10 ohm
    QCOMPARE(line.query("MEASure:CURRent?"), QByteArray("1.000\n"));
    QCOMPARE(line.query("SYSTem:STATus?"), QByteArray("02\n"));
}

// Each row gives the options, the bytes sent in one write, the exact bytes that must come back,
// the bytes that a following marker query brings, and a least delay. The expected values rest on
// the start-up state: 5.00 V, 1.000 A, an overvoltage limit of 32.00 V, a load of 10.000 ohm,
// output off.
void TestPsuSim::faults_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    // After the replies a marker query ("SIM:TRIP?") is sent: what it brings shows that
    // nothing else followed, and that the fault counters went on counting.
    QTest::addColumn<QByteArray>("afterMarker");
    // 0 turns the timing check off for the row.
    QTest::addColumn<int>("minDelayMs");

    // Five queries with five different replies, so that the replies which arrive show which ones
    // were dropped.
    const QByteArray five("*IDN?\nVOLTage?\nCURRent?\nOVP:VALUE?\nSIM:LOAD?\n");
    QTest::newRow("no fault") << QStringList() << QByteArray("*IDN?\nVOLTage?\n")
                              << identity + "\n5.00\n"
                              << QByteArray("NONE\n") << 0;
    // The carriage return has to be stripped before a command is matched; otherwise "*IDN?\r"
    // would be unknown and stay unanswered.
    QTest::newRow("CR LF from the client")
        << QStringList() << QByteArray("*IDN?\r\nVOLTage?\r\n") << identity + "\n5.00\n"
        << QByteArray("NONE\n") << 0;
    // VOLTage? at the end proves two things: the set command took effect (7.00 instead of 5.00),
    // and neither the set commands nor the unknown query put a line in front of its reply.
    QTest::newRow("set and unknown commands are not answered")
        << QStringList() << QByteArray("VOLTage 7\nOUTPut ON\nBOGUS?\nVOLTage?\n")
        << QByteArray("7.00\n") << QByteArray("NONE\n") << 0;
    // Changes the line end of replies only; the queries still end in a bare line feed. The
    // marker's reply gets the same ending.
    QTest::newRow("--crlf") << QStringList {QStringLiteral("--crlf")}
                            << QByteArray("*IDN?\nVOLTage?\n") << identity + "\r\n5.00\r\n"
                            << QByteArray("NONE\r\n") << 0;
    // Replies 2 and 4 (5.00 and 32.00) are lost, replies 1, 3 and 5 arrive. The marker is query 6
    // and is lost as well, hence the empty last column.
    QTest::newRow("--drop-every 2")
        << QStringList {QStringLiteral("--drop-every"), QStringLiteral("2")} << five
        << identity + "\n1.000\n10.000\n"
        << QByteArray() << 0;
    QTest::newRow("--drop-every 1")
        << QStringList {QStringLiteral("--drop-every"), QStringLiteral("1")} << five << QByteArray()
        << QByteArray() << 0;
    // The garbage line goes in front of the second reply, which is still sent. The third is plain,
    // and the marker's reply, being the fourth, has garbage before it again.
    QTest::newRow("--garbage-every 2")
        << QStringList {QStringLiteral("--garbage-every"), QStringLiteral("2")}
        << QByteArray("*IDN?\nVOLTage?\nCURRent?\n") << identity + "\n~#GARBAGE#~\n5.00\n1.000\n"
        << QByteArray("~#GARBAGE#~\nNONE\n") << 0;
    QTest::newRow("--silent") << QStringList {QStringLiteral("--silent")} << five << QByteArray()
                              << QByteArray() << 0;
    // The reply itself is unchanged; the 300 in the last column makes faults() check how long it
    // took.
    QTest::newRow("--delay 300") << QStringList {QStringLiteral("--delay"), QStringLiteral("300")}
                                 << QByteArray("VOLTage?\n") << QByteArray("5.00\n")
                                 << QByteArray("NONE\n") << 300;
    // Faults must not disturb each other. The third reply (32.00) is dropped and the fourth
    // (10.000) arrives; the marker is the fifth and gets through. Splitting into chunks of 2
    // changes the timing but not the bytes.
    QTest::newRow("faults combined")
        << QStringList {QStringLiteral("--crlf"), QStringLiteral("--split"),
                        QStringLiteral("2"),      QStringLiteral("--split-gap"),
                        QStringLiteral("1"),      QStringLiteral("--drop-every"),
                        QStringLiteral("3")}
        << QByteArray("VOLTage?\nCURRent?\nOVP:VALUE?\nSIM:LOAD?\n")
        << QByteArray("5.00\r\n1.000\r\n10.000\r\n") << QByteArray("NONE\r\n") << 0;
    // The prompt third reply waits for the late second one: the unit answers in order.
    QTest::newRow("--late 300 --late-every 2")
        << QStringList {QStringLiteral("--late"), QStringLiteral("300"),
                        QStringLiteral("--late-every"), QStringLiteral("2")}
        << QByteArray("VOLTage?\nCURRent?\nOVP:VALUE?\n") << QByteArray("5.00\n1.000\n32.00\n")
        << QByteArray("NONE\n") << 300;
    // The set command is echoed too, although it has no reply. The marker shows up twice over:
    // first its echo, then its answer.
    QTest::newRow("--echo") << QStringList {QStringLiteral("--echo")}
                            << QByteArray("VOLTage 7\nVOLTage?\n")
                            << QByteArray("VOLTage 7\nVOLTage?\n7.00\n")
                            << QByteArray("SIM:TRIP?\nNONE\n") << 0;
    // What was sent comes back and no query is answered, so the marker brings its own text instead
    // of NONE.
    QTest::newRow("--echo-only") << QStringList {QStringLiteral("--echo-only")}
                                 << QByteArray("VOLTage?\n*IDN?\n")
                                 << QByteArray("VOLTage?\n*IDN?\n") << QByteArray("SIM:TRIP?\n")
                                 << 0;
    // The length 13 is needed because QByteArray would otherwise stop at the NUL: 7 bytes of
    // number, CR LF, 2 bytes of status, CR LF. The space after \0 belongs to the reply and also
    // keeps the digits 234 out of the octal escape. Status and trip replies are not numbers and
    // stay intact.
    QTest::newRow("--bad-number nul --crlf")
        << QStringList {QStringLiteral("--bad-number"), QStringLiteral("nul"),
                        QStringLiteral("--crlf")}
        << QByteArray("VOLTage?\nSYSTem:STATus?\n") << QByteArray("1.\0 234\r\n01\r\n", 13)
        << QByteArray("NONE\r\n") << 0;
    // The literal is split after \xff because a hex escape takes as many hex digits as follow:
    // joined, the 1 of 1.25 would become part of it. The second number is garbled; NONE is not a
    // number and passes unchanged.
    QTest::newRow("--bad-number-every 2, invalid UTF-8")
        << QStringList {QStringLiteral("--bad-number-every"), QStringLiteral("2"),
                        QStringLiteral("--bad-number"), QStringLiteral("utf8")}
        << QByteArray("VOLTage?\nCURRent?\n")
        << QByteArray("5.00\n\xff"
                      "1.25\xfe\n")
        << QByteArray("NONE\n") << 0;
    // Replies 2 and 4 are garbled, and in different forms: with no --bad-status given, the forms
    // take turns. The marker does not ask for the status, so it is answered normally.
    QTest::newRow("--bad-status-every 2")
        << QStringList {QStringLiteral("--bad-status-every"), QStringLiteral("2")}
        << QByteArray("SYSTem:STATus?\nSYSTem:STATus?\nSYSTem:STATus?\nSYSTem:STATus?\n")
        << QByteArray("01\nZZ\n01\n13h\n") << QByteArray("NONE\n") << 0;
    // The second reply is sent twice in a row, the third once. The marker is the fourth query, so
    // NONE comes twice.
    QTest::newRow("--duplicate-every 2")
        << QStringList {QStringLiteral("--duplicate-every"), QStringLiteral("2")}
        << QByteArray("VOLTage?\nCURRent?\nOVP:VALUE?\n")
        << QByteArray("5.00\n1.000\n1.000\n32.00\n") << QByteArray("NONE\nNONE\n") << 0;
    // Each line waits for the next one received: the marker brings the last reply.
    QTest::newRow("--hold-replies")
        << QStringList {QStringLiteral("--hold-replies")} << QByteArray("VOLTage?\nCURRent?\n")
        << QByteArray("5.00\n") << QByteArray("1.000\n") << 0;
    // A reply still on its way when the next line came waits for a line after it: both
    // queries came before their replies were due, so only the marker lets them through.
    QTest::newRow("--hold-replies --delay 300")
        << QStringList {QStringLiteral("--hold-replies"), QStringLiteral("--delay"),
                        QStringLiteral("300")}
        << QByteArray("VOLTage?\nCURRent?\n") << QByteArray() << QByteArray("5.00\n1.000\n") << 0;
    // The option may be repeated, and case does not count: "ovp:value?" mutes OVP:VALUE?, and
    // "ocp:value?" on the line is muted by OCP:VALUE?. The other queries are answered as usual.
    QTest::newRow("--mute-query twice")
        << QStringList {QStringLiteral("--mute-query"), QStringLiteral("OCP:VALUE?"),
                        QStringLiteral("--mute-query"), QStringLiteral("ovp:value?")}
        << QByteArray("OCP:VALUE?\nVOLTage?\nOVP:VALUE?\nocp:value?\nCURRent?\n")
        << QByteArray("5.00\n1.000\n") << QByteArray("NONE\n") << 0;
}

// Runs one row of faults_data(): sends the input, reads just as many bytes as expected, then sends
// the marker and compares again. The marker catches what a plain length check would miss, such as
// a reply too many or a fault counter that stopped.
void TestPsuSim::faults()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, afterMarker);
    QFETCH(int, minDelayMs);
    Simulator sim;
    QVERIFY(sim.start(arguments << QStringLiteral("--quiet")));
    Line line;
    QVERIFY(line.open(sim.slavePath));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(line.send(input));
    // Where nothing is expected, one byte is asked for during 500 ms: a stray byte makes the
    // comparison fail, and silence costs half a second instead of five.
    const QByteArray got
        = line.readBytes(expected.isEmpty() ? 1 : expected.size(), expected.isEmpty() ? 500 : 5000);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(got, expected);
    // Allows 20 ms less than the nominal delay, so 300 passes from 280 ms on. There is no upper
    // bound, since a busy machine may be slow.
    if (minDelayMs > 0)
        QVERIFY2(elapsed >= minDelayMs - 20, qPrintable(QString::number(elapsed)));

    // SIM:TRIP? is used because its answer, NONE, differs from the replies the rows expect, so a
    // leftover reply cannot be taken for it.
    QVERIFY(line.send("SIM:TRIP?\n"));
    QCOMPARE(line.readBytes(afterMarker.isEmpty() ? 1 : afterMarker.size(),
                            afterMarker.isEmpty() ? 500 : 5000),
             afterMarker);
    // A last 100 ms of silence, so that extra bytes after the marker's reply fail the row too.
    QCOMPARE(line.readBytes(1, 100), QByteArray());
}

// The 27 bytes leave as seven chunks (six of 4 and one of 3) with six gaps, about 240 ms in all.
// The reader may find several chunks waiting and get them in one read, so the test asks for at
// least two reads, not seven.
void TestPsuSim::splitWritesChunks()
{
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--split"), QStringLiteral("4"),
                       QStringLiteral("--split-gap"), QStringLiteral("40")}));
    Line line;
    QVERIFY(line.open(sim.slavePath));
    QVERIFY(line.send("*IDN?\n"));
    QCOMPARE(line.readBytes(identity.size() + 1, 5000), identity + '\n');
    // 27 bytes in chunks of 4, 40 ms apart: a reader cannot get them in one piece.
    QVERIFY2(line.reads >= 2, qPrintable(QString::number(line.reads)));
}

// --split 1 with a gap lets a reply trickle in: a 62-byte identity, 62 gaps between its first
// byte and the line feed (24.8 ms at 0.4 ms): a fraction of a millisecond is kept, not cut to
// nothing. The bounds leave room for a first byte read late.
void TestPsuSim::trickledIdentity_data()
{
    // The gap stays text so that "0.4" reaches the option exactly as written.
    QTest::addColumn<QString>("gap");
    QTest::addColumn<int>("minMs");
    // 62 gaps of 35 ms make 2170 ms; the bound of 2000 leaves 170 ms for a first byte that was
    // read late.
    QTest::newRow("35 ms") << QStringLiteral("35") << 2000;
    // 62 gaps of 0.4 ms make 24.8 ms. If the fraction were cut to 0, the reply would arrive almost
    // at once and miss the 20 ms.
    QTest::newRow("0.4 ms") << QStringLiteral("0.4") << 20;
}

// Measures from the first byte read to the line feed, not from the sending of the query, so that
// the time the simulator takes to react does not count as trickling.
void TestPsuSim::trickledIdentity()
{
    QFETCH(QString, gap);
    QFETCH(int, minMs);
    const QByteArray longIdentity
        = "KV,SIMPSU-1 WITH A LONG MODEL NAME,SIM0000000000000001,V2.1.10";
    // Both bounds in the table are worked out from 62 bytes. If the text is edited, this fails
    // first and points to the bounds that need new values.
    QCOMPARE(longIdentity.size(), 62);
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--idn"), QString::fromLatin1(longIdentity),
                       QStringLiteral("--split"), QStringLiteral("1"),
                       QStringLiteral("--split-gap"), gap, QStringLiteral("--quiet")}));
    Line line;
    QVERIFY(line.open(sim.slavePath));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(line.send("*IDN?\n"));
    QCOMPARE(line.readBytes(1, 5000), longIdentity.left(1));
    const qint64 first = clock.nsecsElapsed();
    // Asks for 62 bytes again: the 61 left of the identity and the line feed.
    QCOMPARE(line.readBytes(longIdentity.size(), 10000), longIdentity.mid(1) + '\n');
    // Timers are never early.
    const qint64 trickledMs = (clock.nsecsElapsed() - first) / 1000000;
    QVERIFY2(trickledMs >= minMs, qPrintable(QString::number(trickledMs)));
}

// Unplugs three times and asks for the identity on each new line. The default comes first, then
// the other one, and the third round shows that a further return neither changes it back nor logs
// the change again.
void TestPsuSim::identityChangesOnReturn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("psu"));
    const QString transcript = dir.filePath(QStringLiteral("transcript.txt"));
    const QByteArray other("KV,SIMPSU-2,SIM000002,V3.0");
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--link"), link, QStringLiteral("--return-after"),
                       QStringLiteral("100"), QStringLiteral("--identity-after-return"),
                       QString::fromLatin1(other), QStringLiteral("--transcript"), transcript,
                       QStringLiteral("--quiet")}));
    // The line is declared inside the loop so that it is closed before the next round opens the
    // link afresh.
    for (const QByteArray &expected : {identity, other, other}) {
        Line line;
        QVERIFY(line.open(link));
        QCOMPARE(line.query("*IDN?"), expected + '\n');
        QVERIFY(line.send("SIM:VANISH\n"));
        QVERIFY2(waitForHangUp(line), "the line did not hang up");
        // Waits for the new port to be announced. Opening the link earlier could fail, as it is
        // removed while the port is away.
        QVERIFY(!sim.nextPty(10000).isEmpty());
    }
    // The transcript is read after the process has ended, when nothing more can be added to it.
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));
    // The change is logged once, between the first unplug and its return.
    QByteArrayList events;
    for (const Event &event : readTranscript(transcript)) {
        if (event.text == "VANISH" || event.text.startsWith("IDENTITY"))
            events.append(event.text);
    }
    // The third VANISH may follow in the list, so just the first three entries are compared; the
    // count below covers the rest.
    QCOMPARE(events.mid(0, 3), (QByteArrayList {"VANISH", "IDENTITY " + other, "VANISH"}));
    QCOMPARE(events.count("IDENTITY " + other), 1);
}

// --mute-after: answers until then, none after, also on the line of a return.
void TestPsuSim::muteAfterStopsAnswering()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("psu"));
    const QString transcript = dir.filePath(QStringLiteral("transcript.txt"));
    // 800 ms has to be long enough to open the line and get one answer, while the instrument still
    // replies.
    Simulator sim;
    QVERIFY(
        sim.start({QStringLiteral("--link"), link, QStringLiteral("--mute-after"),
                   QStringLiteral("800"), QStringLiteral("--return-after"), QStringLiteral("100"),
                   QStringLiteral("--transcript"), transcript, QStringLiteral("--quiet")}));
    {
        Line line;
        QVERIFY(line.open(link));
        QCOMPARE(line.query("VOLTage?"), QByteArray("5.00\n"));
        // Waits for the program's own message instead of sleeping, so the queries that follow are
        // sure to arrive after the silence has begun.
        QVERIFY(sim.awaitError("psu-sim: instrument silent", 1, 10000));
        QVERIFY(line.send("VOLTage?\nCURRent?\n"));
        QCOMPARE(line.readBytes(1, 500), QByteArray());
        // Muting holds back replies but does not stop commands from being carried out: the unplug
        // still works on a silent instrument.
        QVERIFY(line.send("SIM:VANISH\n"));
        QVERIFY2(waitForHangUp(line), "the line did not hang up");
    }
    const QString back = sim.nextPty(10000);
    QVERIFY(!back.isEmpty());
    Line line;
    QVERIFY(line.open(link));
    QVERIFY(line.send("*IDN?\n"));
    // The return does not start the 800 ms again; the new line is silent from its beginning.
    QCOMPARE(line.readBytes(1, 500), QByteArray());
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));
    QByteArrayList events;
    for (const Event &event : readTranscript(transcript)) {
        // Leaves out the received lines, the opening and the final signal, so that the list shows
        // what became of each reply and when the port went and came.
        if (!event.text.startsWith("RX") && !event.text.startsWith("OPEN")
            && !event.text.startsWith("SIGNAL"))
            events.append(event.text);
    }
    // A reply held back is still worked out and logged under MUTE with its text, while one that
    // was sent has ANSWER and TX. The last entry belongs to the query made after the return.
    QCOMPARE(
        events,
        (QByteArrayList {"ANSWER VOLTage? 5.00", "TX 5.00", "SILENT", "MUTE 5.00", "MUTE 1.000",
                         "VANISH", "BACK PTY " + back.toLocal8Bit(), "MUTE " + identity}));
}

// Without --return-after the port stays away for good. The line must hang up, the link must go,
// and the process must live on until it is terminated, then end with code 0.
void TestPsuSim::vanishHangsUpAndRemovesLink()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("psu"));
    Simulator sim;
    QVERIFY(sim.start(
        {QStringLiteral("--link"), link, QStringLiteral("--vanish-after"), QStringLiteral("500")}));
    QCOMPARE(QFile::symLinkTarget(link), sim.slavePath);
    Line line;
    QVERIFY(line.open(link));
    // Has to be answered within the 500 ms before the unplug; it shows that the line worked before
    // it hung up.
    QCOMPARE(line.query("VOLTage?"), QByteArray("5.00\n"));
    QElapsedTimer clock;
    clock.start();
    while (!line.hungUp && clock.elapsed() < 10000)
        line.readSome(200);
    QVERIFY2(line.hungUp, "the line did not hang up");
    // exists() follows a link and is false for one whose target is gone, so it would miss a
    // dangling link. isSymLink() looks at the link itself.
    QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
    // The process keeps running until it is told to stop.
    QCOMPARE(sim.process.state(), QProcess::Running);
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));
    QCOMPARE(sim.process.exitCode(), 0);
}

// The same unplug, but triggered by a command on the line instead of a timer.
void TestPsuSim::vanishOnRequest()
{
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--quiet")}));
    Line line;
    QVERIFY(line.open(sim.slavePath));
    QCOMPARE(line.query("*IDN?"), identity + '\n');
    // Like a real unplug, this loses what is still on the way: read the reply first.
    QVERIFY(line.send("SIM:VANISH\n"));
    QElapsedTimer clock;
    clock.start();
    while (!line.hungUp && clock.elapsed() < 10000)
        line.readSome(200);
    QVERIFY(line.hungUp);
}

// The return has to work alike for both causes of an unplug; byRequest tells the test whether it
// must send SIM:VANISH itself.
void TestPsuSim::returnsOnNewPty_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("byRequest");
    QTest::newRow("SIM:VANISH") << QStringList() << true;
    // One second leaves time to open the line, set the state and read the status before the port
    // goes.
    QTest::newRow("--vanish-after")
        << QStringList {QStringLiteral("--vanish-after"), QStringLiteral("1000")} << false;
}

// Sets up a state, has the port vanish and return, and checks that the new line has another path,
// that the link follows it and that the instrument kept its settings. The first line is kept open
// throughout, which the comparison of the two paths depends on.
void TestPsuSim::returnsOnNewPty()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, byRequest);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("psu"));
    const QString transcript = dir.filePath(QStringLiteral("transcript.txt"));
    Simulator sim;
    QVERIFY(sim.start(arguments << QStringLiteral("--return-after") << QStringLiteral("300")
                                << QStringLiteral("--link") << link
                                << QStringLiteral("--transcript") << transcript
                                << QStringLiteral("--quiet")));
    Line line;
    QVERIFY(line.open(link));
    // A state that must survive the unplug: values set, output on, protection armed.
    QVERIFY(line.send("VOLTage 12.5\nCURRent 0.5\nOVP:SETting 20\nOVP:STATus ON\nOUTPut ON\n"));
    // Also makes sure that the five commands have been carried out before the port vanishes. 12.5
    // V into 10 ohm would draw 1.25 A, the limit is 0.5 A, so the unit is in CC at 5 V, well below
    // the 20 V at which protection would trip.
    QCOMPARE(line.query("SYSTem:STATus?"), QByteArray("06\n")); // CC, output on, OVP armed
    if (byRequest)
        QVERIFY(line.send("SIM:VANISH\n"));
    QVERIFY2(waitForHangUp(line), "the line did not hang up");

    const QString second = sim.nextPty(10000);
    QVERIFY2(!second.isEmpty(), "no second PTY line");
    // The old slave is still open here, so its number cannot have been handed out again.
    QVERIFY2(second != sim.slavePath, qPrintable(second));
    QCOMPARE(QFile::symLinkTarget(link), second);
    Line again;
    QVERIFY(again.open(link));
    QCOMPARE(again.query("*IDN?"), identity + '\n');
    QCOMPARE(again.query("VOLTage?"), QByteArray("12.50\n"));
    QCOMPARE(again.query("CURRent?"), QByteArray("0.500\n"));
    QCOMPARE(again.query("OVP:VALUE?"), QByteArray("20.00\n"));
    QCOMPARE(again.query("SYSTem:STATus?"), QByteArray("06\n"));
    // 0.5 A x 10 ohm: the output is still on and still limited by current. Had it been switched
    // off by the unplug, this would read 0.00.
    QCOMPARE(again.query("MEASure:VOLTage?"), QByteArray("5.00\n"));
    // The old line stays dead.
    QVERIFY(!line.send("*IDN?\n") || line.readLine(300).isEmpty());

    // The message on standard error may arrive after the announcement of the port, so it is waited
    // for before the order of the two messages is compared.
    QVERIFY(sim.awaitError("psu-sim: port back\n", 1, 5000));
    QVERIFY2(sim.errors.indexOf("psu-sim: port vanished\n")
                 < sim.errors.indexOf("psu-sim: port back\n"),
             sim.errors.constData());
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));
    QCOMPARE(sim.process.exitCode(), 0);
    QByteArrayList events;
    for (const Event &event : readTranscript(transcript)) {
        if (event.text == "VANISH" || event.text.startsWith("BACK"))
            events.append(event.text);
    }
    // Exactly one unplug and one return, and the return names the same path that was announced.
    QCOMPARE(events, (QByteArrayList {"VANISH", "BACK PTY " + QFile::encodeName(second)}));
}

// Lets the timer unplug the port again and again, uses each new line once, and afterwards checks
// the intervals from the stamps in the transcript. Those are taken by the simulator itself, so
// delays in this process do not blur them.
void TestPsuSim::vanishEveryRepeats()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString transcript = dir.filePath(QStringLiteral("transcript.txt"));
    constexpr int everyMs = 500;
    constexpr int returnMs = 150;
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--vanish-every"), QString::number(everyMs),
                       QStringLiteral("--return-after"), QString::number(returnMs),
                       QStringLiteral("--transcript"), transcript, QStringLiteral("--quiet")}));
    constexpr int returns = 3;
    // start() has taken the first announcement, so nextPty() gives the ports that follow. Opening
    // and querying each one has to fit into the 500 ms before the next unplug.
    for (int i = 0; i < returns; ++i) {
        const QString path = sim.nextPty(10000);
        QVERIFY2(!path.isEmpty(), qPrintable(QString::number(i)));
        Line line;
        QVERIFY(line.open(path));
        QCOMPARE(line.query("*IDN?"), identity + '\n');
    }
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));

    // Each unplug comes everyMs after the port (re)appeared, each return returnMs after the
    // unplug. Only lower bounds: timers may be late on a busy machine, never much early.
    const QList<Event> events = readTranscript(transcript);
    // The time of the last change, be it the port appearing or vanishing. It stays invalid until
    // the first OPEN, so an unplug logged before that fails.
    QDateTime since;
    int backs = 0;
    for (const Event &event : events) {
        const bool opened = event.text.startsWith("OPEN") || event.text.startsWith("BACK");
        if (event.text == "VANISH") {
            QVERIFY2(since.isValid(), "an unplug without a port");
            // Eight tenths of the nominal time: 400 ms of 500 here, and 120 ms of 150 for a return
            // below.
            QVERIFY2(since.msecsTo(event.time) >= everyMs * 8 / 10,
                     qPrintable(QString::number(since.msecsTo(event.time))));
            since = event.time;
        } else if (opened) {
            // OPEN is the first appearance and has no unplug to be measured from; it just starts
            // the clock.
            if (event.text.startsWith("BACK")) {
                ++backs;
                QVERIFY2(since.msecsTo(event.time) >= returnMs * 8 / 10,
                         qPrintable(QString::number(since.msecsTo(event.time))));
            }
            since = event.time;
        }
    }
    // At least three, not exactly: another cycle may finish before the process gets the signal.
    QVERIFY2(backs >= returns, qPrintable(QString::number(backs)));
}

// Runs the check for both kinds of port, since each opens and closes descriptors in its own way.
// The second column is the beginning of the line that start() must wait for, which differs between
// them.
void TestPsuSim::descriptorsStayFlat_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("announcement");
    QTest::newRow("pty") << QStringList() << QByteArray("PTY /dev/");
    QTest::newRow("listed") << QStringList {QStringLiteral("--listed"), QStringLiteral("auto"),
                                            QStringLiteral("--usb"), QStringLiteral(MYDMM_USB_ID)}
                            << QByteArray("LISTED /dev/ttyACM");
}

// Makes the port vanish and return every few milliseconds and compares the number of open
// descriptors early on with the number some 50 cycles later. A steady number means that each cycle
// closes what it opened.
void TestPsuSim::descriptorsStayFlat()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, announcement);
    Simulator sim;
    QVERIFY(sim.start(arguments << QStringLiteral("--vanish-every") << QStringLiteral("5")
                                << QStringLiteral("--return-after") << QStringLiteral("5")
                                << QStringLiteral("--quiet"),
                      announcement));
    // The fewest descriptors seen while the port comes and goes `cycles` times, from the
    // return numbered `from` on. The fewest: opening a new port briefly holds one more.
    const QByteArray back("psu-sim: port back\n");
    // Returns -1 when the simulator ends or takes more than 30 seconds, because QVERIFY contains a
    // plain return and cannot be used in a lambda that returns a value. The caller checks for
    // values above 0.
    const auto fewest = [&sim, &back](int from, int cycles) {
        if (!sim.awaitError(back, from, 30000))
            return -1;
        QElapsedTimer clock;
        clock.start();
        int least = std::numeric_limits<int>::max();
        // Cycles are counted by the "port back" lines in sim.errors, so the loop has to add new
        // output to it itself. With from = 5 and cycles = 5 it ends at the tenth return.
        while (sim.errors.count(back) < from + cycles) {
            least = std::min(least, sim.descriptorCount());
            if (sim.process.state() != QProcess::Running || clock.elapsed() > 30000)
                return -1;
            // Waits 1 ms at most, which gives several samples per cycle; the lowest of them is
            // then likely to fall outside the moment when a new port is being opened.
            sim.process.waitForReadyRead(1);
            sim.errors += sim.process.readAllStandardError();
        }
        return least;
    };
    // The first five returns are skipped so that descriptors opened once and then kept are already
    // included in the early number.
    const int early = fewest(5, 5); // after a warm-up
    const int late = fewest(60, 5);
    QVERIFY2(early > 0 && late > 0, sim.errors.right(500).constData());
    qInfo("descriptors: %d after warm-up, %d after 50 more cycles", early, late);
    // A descriptor lost per cycle would show as 50 more.
    QVERIFY2(late <= early + 1, qPrintable(QStringLiteral("%1 -> %2").arg(early).arg(late)));
}

// With every second reply dropped, *IDN? is answered, VOLTage? is not, and CURRent?, the third
// query, is. BOGUS has no reply and does not count; otherwise CURRent? would be the fourth and be
// dropped.
void TestPsuSim::transcriptRecordsTheExchange()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("transcript.txt"));
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--transcript"), path, QStringLiteral("--drop-every"),
                       QStringLiteral("2"), QStringLiteral("--quiet")}));
    Line line;
    QVERIFY(line.open(sim.slavePath));
    QVERIFY(line.send("*IDN?\nVOLTage?\nBOGUS\r\nCURRent?\n"));
    // The 7 stands for "\n1.000\n": two line feeds and five characters.
    QCOMPARE(line.readBytes(identity.size() + 7, 5000), identity + "\n1.000\n");
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));

    const QList<Event> events = readTranscript(path);
    QByteArrayList texts;
    QByteArray lastReceived;
    for (const Event &event : events) {
        // Each event is stamped with an ISO date and time.
        QVERIFY2(event.time.isValid(), event.text.constData());
        // Written back in the format of the transcript, so it can be compared as bytes with the
        // stamp inside the ANSWER line.
        if (event.text.startsWith("RX "))
            lastReceived = event.time.toString(Qt::ISODateWithMs).toLatin1();
        // A reply names when its query came: here the line just before it.
        if (event.text.startsWith("ANSWER"))
            QCOMPARE(event.received, lastReceived);
        texts.append(event.text);
    }
    // value(0) gives an empty text when there are no events, so the test fails with a message
    // instead of crashing.
    QVERIFY2(texts.value(0).startsWith("OPEN PTY /dev/"), texts.value(0).constData());
    // The fixed order is part of the check: a received line, then what became of it. ANSWER comes
    // before TX, as it is logged with the first byte and TX once the reply is out.
    QCOMPARE(texts.mid(1, 10),
             (QByteArrayList {"RX *IDN?", "ANSWER *IDN? " + identity, "TX " + identity,
                              "RX VOLTage?", "DROP 5.00", "RX BOGUS", "NOTE unknown command",
                              "RX CURRent?", "ANSWER CURRent? 1.000", "TX 1.000"}));
    // 15 is SIGTERM, which terminate() sends. Being last, it shows that the transcript is written
    // right up to the end.
    QCOMPARE(texts.constLast(), QByteArray("SIGNAL 15"));
}

// ANSWER: one line per reply that goes out, when its first byte does, naming its query as
// received and the reply as sent, garbled or not; none for a dropped query, an echo or a set
// command, two for a reply sent twice.
void TestPsuSim::transcriptAnswers()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("transcript.txt"));
    Simulator sim;
    QVERIFY(sim.start(
        {QStringLiteral("--transcript"), path, QStringLiteral("--split"), QStringLiteral("2"),
         QStringLiteral("--split-gap"), QStringLiteral("60"), QStringLiteral("--drop-every"),
         QStringLiteral("3"), QStringLiteral("--bad-number-every"), QStringLiteral("2"),
         QStringLiteral("--bad-number"), QStringLiteral("nul"), QStringLiteral("--duplicate-every"),
         QStringLiteral("3"), QStringLiteral("--echo"), QStringLiteral("--quiet")}));
    Line line;
    QVERIFY(line.open(sim.slavePath));
    // The length is given because the reply holds a NUL, at which the constructor would stop
    // otherwise.
    const QByteArray nul("1.\0 234", 7);
    // The third query, OVP:VALUE?, is dropped and does not count for the other faults. So CURRent?
    // is the second number and garbled, *IDN? is the third reply sent and doubled, and MEAS:VOLT?
    // is the third number and left intact. The blanks around VOLTage? test how the transcript
    // writes them.
    QVERIFY(line.send(" VOLTage? \nCURRent?\nOVP:VALUE?\n*IDN?\nOUTPut ON\nMEAS:VOLT?\n"));
    // What the line must carry: an echo of each command as received, blanks included, with its
    // reply after it. The last value is 5.00 because the output is on by then and 5 V into 10 ohm
    // draws 0.5 A, below the limit.
    const QByteArray wire = " VOLTage? \n5.00\nCURRent?\n" + nul + "\nOVP:VALUE?\n*IDN?\n"
        + identity + '\n' + identity + "\nOUTPut ON\nMEAS:VOLT?\n5.00\n";
    // The gaps of 60 ms between chunks of 2 bytes add up, hence the longer time allowed.
    QCOMPARE(line.readBytes(wire.size(), 15000), wire);
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));

    QByteArrayList answers;
    QMap<QByteArray, QDateTime> receivedAt; // the lines as the transcript writes them
    QDateTime nulAnswered;
    for (const Event &event : readTranscript(path)) {
        if (event.text.startsWith("RX "))
            receivedAt.insert(event.text.mid(3), event.time);
        if (event.text.startsWith("ANSWER ")) {
            answers.append(event.text.mid(7));
            // The query runs to the first space after the tag. That works because the blanks at
            // its ends are written as \x20 in an ANSWER line.
            const QByteArray query = event.text.mid(7, event.text.indexOf(' ', 7) - 7);
            // RX lines keep plain blanks, so \x20 is turned back before the lookup. A query that
            // was never logged as received gives an invalid time, which does not equal a valid
            // stamp.
            QCOMPARE(stampTime(event.received),
                     receivedAt.value(QByteArray(query).replace("\\x20", " ")));
            if (query == "CURRent?")
                nulAnswered = event.time;
        }
        // Its four chunks took three gaps: the answer was logged at the first.
        if (event.text == "BADNUMBER 1.\\x00 234")
            QVERIFY2(nulAnswered.msecsTo(event.time) >= 3 * 60 - 20,
                     qPrintable(QString::number(nulAnswered.msecsTo(event.time))));
    }
    // Fails if no ANSWER was logged for CURRent?, the query whose reply the timing check above
    // measures from.
    QVERIFY(nulAnswered.isValid());
    // The identity is listed twice because it was sent twice. OVP:VALUE? is absent, as its reply
    // was dropped, and so is OUTPut ON, which has none.
    QCOMPARE(answers,
             (QByteArrayList {"\\x20VOLTage?\\x20 5.00", "CURRent? 1.\\x00 234",
                              "*IDN? " + identity, "*IDN? " + identity, "MEAS:VOLT? 5.00"}));
}

// Every reply is accounted for by its tag; the bytes on the line keep the order of the queries.
void TestPsuSim::transcriptTagsFaults()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("transcript.txt"));
    Simulator sim;
    QVERIFY(sim.start(
        {QStringLiteral("--transcript"), path, QStringLiteral("--echo"), QStringLiteral("--late"),
         QStringLiteral("50"), QStringLiteral("--late-every"), QStringLiteral("2"),
         QStringLiteral("--bad-number-every"), QStringLiteral("3"), QStringLiteral("--bad-status"),
         QStringLiteral("letters"), QStringLiteral("--mute-query"), QStringLiteral("OCP:VALUE?"),
         QStringLiteral("--quiet")}));
    Line line;
    QVERIFY(line.open(sim.slavePath));
    // OCP:VALUE? is muted and not counted by the other faults. That leaves VOLTage?, CURRent?, the
    // status and OVP:VALUE? as replies 1 to 4, of which 2 and 4 are late, and three numbers, of
    // which the last, 12.3.4, is garbled.
    QVERIFY(line.send("VOLTage?\nOCP:VALUE?\nCURRent?\nSYSTem:STATus?\nOVP:VALUE?\n"));
    const QByteArray expected("VOLTage?\n5.00\nOCP:VALUE?\nCURRent?\n1.000\nSYSTem:STATus?\nZZ\n"
                              "OVP:VALUE?\n12.3.4\n");
    QCOMPARE(line.readBytes(expected.size(), 5000), expected);
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));

    // Events logged at once and lines logged when written interleave as the reads fall: compare
    // per tag.
    QMap<QByteArray, QByteArrayList> byTag;
    for (const Event &event : readTranscript(path)) {
        const int space = event.text.indexOf(' ');
        const QByteArray tag = event.text.left(space);
        // Opening, received lines and the signal say nothing about the fate of a reply and would
        // just add noise to the comparison.
        if (tag != "OPEN" && tag != "RX" && tag != "SIGNAL")
            byTag[tag].append(space < 0 ? QByteArray() : event.text.mid(space + 1));
    }
    // A late reply appears under LATE and again under the tag for what was written: 1.000 also
    // under TX, 12.3.4 also under BADNUMBER. The muted query has an ECHO but no ANSWER.
    const QMap<QByteArray, QByteArrayList> wanted {
        {"ANSWER", {"VOLTage? 5.00", "CURRent? 1.000", "SYSTem:STATus? ZZ", "OVP:VALUE? 12.3.4"}},
        {"ECHO", {"VOLTage?", "OCP:VALUE?", "CURRent?", "SYSTem:STATus?", "OVP:VALUE?"}},
        {"TX", {"5.00", "1.000"}},
        {"MUTE", {"5.200"}},
        {"LATE", {"1.000", "12.3.4"}},
        {"BADSTATUS", {"ZZ"}},
        {"BADNUMBER", {"12.3.4"}},
    };
    QCOMPARE(byTag, wanted);
}

// Each row is a command line that must be refused, with a part of the message that names the
// reason. Most give just the option's name; a few give the whole sentence, which fixes its range
// and wording.
void TestPsuSim::badOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown option")
        << QStringList {QStringLiteral("--bogus")} << QStringLiteral("bogus");
    QTest::newRow("drop-every 0") << QStringList {QStringLiteral("--drop-every"),
                                                  QStringLiteral("0")}
                                  << QStringLiteral(
                                         "--drop-every needs a whole number from 1 to 1000000, "
                                         "not '0'");
    QTest::newRow("delay not a number")
        << QStringList {QStringLiteral("--delay"), QStringLiteral("soon")}
        << QStringLiteral("--delay");
    // 0.0001 ms is a tenth of a microsecond. It is above 0, yet too short to be kept as a delay,
    // so it is refused like --late 0 further down.
    QTest::newRow("late under a microsecond")
        << QStringList {QStringLiteral("--late"), QStringLiteral("0.0001")}
        << QStringLiteral("--late");
    QTest::newRow("split 0") << QStringList {QStringLiteral("--split"), QStringLiteral("0")}
                             << QStringLiteral("--split");
    QTest::newRow("negative load")
        << QStringList {QStringLiteral("--load"), QStringLiteral("-1")} << QStringLiteral("--load");
    QTest::newRow("noise too big") << QStringList {QStringLiteral("--noise"), QStringLiteral("2")}
                                   << QStringLiteral("--noise");
    QTest::newRow("value missing")
        << QStringList {QStringLiteral("--garbage-every")} << QStringLiteral("garbage-every");
    QTest::newRow("usb without listed")
        << QStringList {QStringLiteral("--usb"), QStringLiteral(MYDMM_USB_ID)}
        << QStringLiteral("--usb needs --listed");
    QTest::newRow("bad usb ids") << QStringList {QStringLiteral("--listed"),
                                                 QStringLiteral("ttyACM0"), QStringLiteral("--usb"),
                                                 QStringLiteral("483-5740")}
                                 << QStringLiteral("VID:PID");
    QTest::newRow("pty and listed")
        << QStringList {QStringLiteral("--pty"), QStringLiteral("--listed"),
                        QStringLiteral("ttyACM0")}
        << QStringLiteral("exclude");
    QTest::newRow("link with listed")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyACM0"),
                        QStringLiteral("--link"), QStringLiteral("/tmp/x")}
        << QStringLiteral("--link applies to --pty only");
    QTest::newRow("auto with a bad prefix")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("auto:tty0")}
        << QStringLiteral("is not auto:PREFIX");
    QTest::newRow("auto with no prefix")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("auto:")}
        << QStringLiteral("is not auto:PREFIX");
    QTest::newRow("port name with slash")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("../ttyACM0")}
        << QStringLiteral("not a port name");
    QTest::newRow("identity with line feed")
        << QStringList {QStringLiteral("--idn"), QStringLiteral("A,B\n,C,D")}
        << QStringLiteral("control characters");
    QTest::newRow("argument without --exec")
        << QStringList {QStringLiteral("stray")} << QStringLiteral("unexpected argument");
    QTest::newRow("--exec without command")
        << QStringList {QStringLiteral("--exec")} << QStringLiteral("needs a command");
    // A port that does not come back cannot vanish a second time, so repeating makes no sense
    // without a return.
    QTest::newRow("--vanish-every without --return-after")
        << QStringList {QStringLiteral("--vanish-every"), QStringLiteral("100")}
        << QStringLiteral("--vanish-every needs --return-after");
    QTest::newRow("--vanish-every 0")
        << QStringList {QStringLiteral("--vanish-every"), QStringLiteral("0"),
                        QStringLiteral("--return-after"), QStringLiteral("10")}
        << QStringLiteral("--vanish-every");
    QTest::newRow("--late-every without --late")
        << QStringList {QStringLiteral("--late-every"), QStringLiteral("2")}
        << QStringLiteral("--late-every needs --late");
    QTest::newRow("--late 0") << QStringList {QStringLiteral("--late"), QStringLiteral("0")}
                              << QStringLiteral("--late");
    // The message also lists the forms that are known, and the row checks the beginning of that
    // list.
    QTest::newRow("unknown number form")
        << QStringList {QStringLiteral("--bad-number"), QStringLiteral("roman")}
        << QStringLiteral("unknown form \"roman\" (known: dots,");
    // "dots" is a form of --bad-number, so this shows that the two options keep separate lists.
    QTest::newRow("unknown status form")
        << QStringList {QStringLiteral("--bad-status"), QStringLiteral("dots")}
        << QStringLiteral("--bad-status: unknown form");
    QTest::newRow("--duplicate-every 0")
        << QStringList {QStringLiteral("--duplicate-every"), QStringLiteral("0")}
        << QStringLiteral("--duplicate-every");
    QTest::newRow("--hold-replies with a value")
        << QStringList {QStringLiteral("--hold-replies=1")} << QStringLiteral("hold-replies");
    QTest::newRow("--bad-status-every 0")
        << QStringList {QStringLiteral("--bad-status-every"), QStringLiteral("0")}
        << QStringLiteral("--bad-status-every");
    // A set command has no reply that could be muted, so the option takes queries alone and says
    // so.
    QTest::newRow("mute a set command")
        << QStringList {QStringLiteral("--mute-query"), QStringLiteral("VOLTage")}
        << QStringLiteral("not a query psu-sim answers");
    QTest::newRow("mute an unknown query")
        << QStringList {QStringLiteral("--mute-query"), QStringLiteral("OCP:STATus?")}
        << QStringLiteral("not a query psu-sim answers");
    QTest::newRow("--identity-after-return without --return-after")
        << QStringList {QStringLiteral("--identity-after-return"), QStringLiteral("A,B,C,D")}
        << QStringLiteral("needs --return-after");
    QTest::newRow("empty --identity-after-return")
        << QStringList {QStringLiteral("--identity-after-return"), QString(),
                        QStringLiteral("--return-after"), QStringLiteral("10")}
        << QStringLiteral("one line of text");
    QTest::newRow("negative --mute-after")
        << QStringList {QStringLiteral("--mute-after"), QStringLiteral("-1")}
        << QStringLiteral("--mute-after needs milliseconds from 0 to 86400000, not '-1'");
    // 4294967296 is 2 to the power of 32. Cut to 32 bits it would become 0 and pass for a valid
    // seed.
    QTest::newRow("seed beyond int")
        << QStringList {QStringLiteral("--seed"), QStringLiteral("4294967296")}
        << QStringLiteral("--seed needs a whole number of 0 or more, not '4294967296'");
    // Each step of a latency plan: a pair of whole milliseconds, later than the one before.
    QTest::newRow("latency steps not ascending")
        << QStringList {QStringLiteral("--latency-plan"), QStringLiteral("0:0,5000:10,5000:20")}
        << QStringLiteral("expected ascending MS:DELAY steps");
    QTest::newRow("latency delay too long")
        << QStringList {QStringLiteral("--latency-plan"), QStringLiteral("0:600001")}
        << QStringLiteral("--latency-plan");
    QTest::newRow("latency step without delay")
        << QStringList {QStringLiteral("--latency-plan"), QStringLiteral("0:0,4000")}
        << QStringLiteral("--latency-plan");
    // Delays such as --split-gap accept fractions of a millisecond, but a step of the plan does
    // not.
    QTest::newRow("latency step in fractions")
        << QStringList {QStringLiteral("--latency-plan"), QStringLiteral("0:2.5")}
        << QStringLiteral("--latency-plan");
    QTest::newRow("negative --return-after")
        << QStringList {QStringLiteral("--return-after"), QStringLiteral("-5")}
        << QStringLiteral("--return-after");
}

// Uses a plain QProcess because no port is announced that the harness could wait for. The program
// has to end by itself with code 2, and standard output has to stay empty so that a script reading
// it does not mistake an error for a port.
void TestPsuSim::badOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess process;
    process.start(SimHarness::simulatorPath(), arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    const QString error = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY2(process.readAllStandardOutput().isEmpty(), "no port may be announced");
}

// Help is a success, not an error: it goes to standard output and the code is 0. The list holds
// options, transcript tags and sample values that the text has to mention; a failure prints the
// one that is missing.
void TestPsuSim::help()
{
    QProcess process;
    process.start(SimHarness::simulatorPath(), {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    const QByteArray text = process.readAllStandardOutput();
    for (const char *needle : {"--drop-every",
                               "--listed",
                               "--vanish-after",
                               "--vanish-every",
                               "--return-after",
                               "SYSTem:STATus?",
                               "Status word",
                               "--exec",
                               "--late",
                               "--late-every",
                               "--echo",
                               "--echo-only",
                               "--bad-number-every",
                               "--bad-number",
                               "--bad-status-every",
                               "--bad-status",
                               "--mute-query",
                               "--mute-after",
                               "SILENT",
                               "--identity-after-return",
                               "12.3.4",
                               "100000000",
                               "BADNUMBER",
                               "--duplicate-every",
                               "--hold-replies",
                               "ANSWER <received> <query> <reply>",
                               "DUPLICATE",
                               "HELD",
                               "--split-gap MS"})
        QVERIFY2(text.contains(needle), needle);
}

void TestPsuSim::signalEndsCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// The signal must be handled, not just suffered: a normal exit with code 0, and the link cleaned
// up on the way out.
void TestPsuSim::signalEndsCleanly()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("psu"));
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--link"), link}));
    QVERIFY(QFileInfo(link).isSymLink());
    // Sent with kill() because QProcess::terminate() can send SIGTERM but not SIGINT.
    QCOMPARE(::kill(pid_t(sim.process.processId()), signalNumber), 0);
    QVERIFY(sim.process.waitForFinished(5000));
    QCOMPARE(sim.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process.exitCode(), 0);
    // Asks for the link itself, since its target goes away with the process and a leftover link
    // would be dangling.
    QVERIFY2(!QFileInfo(link).isSymLink(), "the link must be removed");
}

void TestPsuSim::execRunsChildWithPort_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("exitCode");

    // The child finds the port in PSU_SIM_PORT and talks to the simulator through it.
    QTest::newRow("child exit code")
        << QStringList {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("test -c \"$PSU_SIM_PORT\" "
                                       "&& exit 7")}
        << 7;
    // The shell opens the port for reading and writing as descriptor 3, sends a query and compares
    // the answer. It exits with 0 only if a whole line came back and reads 5.00.
    QTest::newRow("child talks to the port")
        << QStringList {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("exec 3<>\"$PSU_SIM_PORT\"; printf 'VOLTage?\\n' >&3; "
                                       "read -r reply <&3; test \"$reply\" = 5.00")}
        << 0;
    // A child ended by signal 9 is reported in the way shells do it, as 128 + 9 = 137.
    QTest::newRow("child killed by a signal")
        << QStringList {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("kill -9 $$")}
        << 128 + 9;
    // 127 is the code that shells use for a command that cannot be found.
    QTest::newRow("command not found")
        << QStringList {QStringLiteral("/nonexistent/command")} << 127;
}

void TestPsuSim::execRunsChildWithPort()
{
    QFETCH(QStringList, command);
    QFETCH(int, exitCode);
    QProcess process;
    // The "--" ends the simulator's own options, so that the child's arguments, such as -c, are
    // passed on and not parsed here.
    process.start(SimHarness::simulatorPath(),
                  QStringList {QStringLiteral("--exec"), QStringLiteral("--")} + command);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    // With --exec the announcement goes to standard error: standard output is the child's.
    QVERIFY(process.readAllStandardOutput().isEmpty());
    // The announcement is not required when the command cannot be started.
    if (exitCode != 127)
        QVERIFY(process.readAllStandardError().contains("PTY /dev/"));
}

// A signal to the simulator must also end its child. The child would sleep for 60 seconds, so an
// end within 10 shows that it did not simply run out.
void TestPsuSim::signalEndsChild()
{
    QProcess process;
    // "exec sleep" replaces the shell, so the process that the simulator started is the sleep
    // itself and no shell stands in between.
    process.start(SimHarness::simulatorPath(),
                  {QStringLiteral("--exec"), QStringLiteral("--"), QStringLiteral("/bin/sh"),
                   QStringLiteral("-c"), QStringLiteral("echo started; exec sleep 60")});
    QVERIFY(process.waitForStarted(10000));
    QElapsedTimer clock;
    clock.start();
    // Waits until the child has written its word; a signal sent sooner could arrive before there
    // is a child to end.
    while (!process.readAllStandardOutput().contains("started") && clock.elapsed() < 10000)
        process.waitForReadyRead(200);
    QCOMPARE(::kill(pid_t(process.processId()), SIGTERM), 0);
    QVERIFY2(process.waitForFinished(10000), "the child was not ended");
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // 128 + 15 = 143: the simulator itself exits normally and passes on how its child ended.
    QCOMPARE(process.exitCode(), 128 + SIGTERM);
}

// The guiless form creates a QCoreApplication, which gives QProcess its event loop without needing
// a display. The .moc file is included because the class with Q_OBJECT is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestPsuSim)
#include "tst_psusim.moc"
