// Cutting the received bytes into lines, and reading each line as the reply to the current
// command: the values stored, the signals emitted in their order, and the reply event.

#include "CmdDescription.h"
#include "DmmRecord.h"
#include "DriverTestSupport.h"
#include "LogCapture.h"
#include "MyDmm.h"
#include "MyDmmTestAccess.h"
#include "Protocol.h"

#include <QtTest/QtTest>

#include <limits>

using drivertest::fieldsOf;
using drivertest::withChanges;

namespace {

// The spelling has to match the literals in the expected event lists, such as "updateOvp(false)",
// because events are compared as text.
QByteArray boolText(bool value)
{
    return value ? "true" : "false";
}

// Records every signal of a driver in the order emitted, through direct connections, and counts
// the signals that found replyEvent already set: the worker must be woken only after them.
class SignalRecorder
{
public:
    // Each signal is turned into one line of text that holds its name and arguments, so a test can
    // compare a whole sequence with one QCOMPARE. Construct the recorder after any preparatory
    // replies, as checkReplyCase does after prime, or their signals land in events too.
    explicit SignalRecorder(MyDmm &dmm) : dmm(dmm)
    {
        // A direct connection runs the lambda inside the emit. That is what makes the order, the
        // member values read by add and the check of the reply event those of the very moment of
        // emission; a queued call would arrive later, and only with an event loop running.
        const auto direct = Qt::DirectConnection;
        QObject::connect(
            &dmm, &MyDmm::updateVersion, &context,
            [this](const QString &v) { add("updateVersion(" + v.toUtf8() + ")"); }, direct);
        QObject::connect(
            &dmm, &MyDmm::updateIdn, &context,
            [this](const QString &v) { add("updateIdn(" + v.toUtf8() + ")"); }, direct);
        // QByteArray::number writes the uchar as digits; appended directly it would become one raw
        // character.
        QObject::connect(
            &dmm, &MyDmm::updateInstrument, &context,
            [this](uchar ch) { add("updateInstrument(" + QByteArray::number(ch) + ")"); }, direct);
        QObject::connect(
            &dmm, &MyDmm::updateOutput, &context,
            [this](bool on) { add("updateOutput(" + boolText(on) + ")"); }, direct);
        QObject::connect(
            &dmm, &MyDmm::updateOutputTrack, &context,
            [this](uchar t) { add("updateOutputTrack(" + QByteArray::number(t) + ")"); }, direct);
        // Channel first, then mode: the first signal of status word 13 is recorded as
        // "updateCx(1,1)".
        QObject::connect(
            &dmm, &MyDmm::updateCx, &context,
            [this](uchar ch, uchar mode) {
                add("updateCx(" + QByteArray::number(ch) + "," + QByteArray::number(mode) + ")");
            },
            direct);
        QObject::connect(
            &dmm, &MyDmm::updateOvp, &context,
            [this](bool on) { add("updateOvp(" + boolText(on) + ")"); }, direct);
        QObject::connect(
            &dmm, &MyDmm::updateOcp, &context,
            [this](bool on) { add("updateOcp(" + boolText(on) + ")"); }, direct);
        QObject::connect(
            &dmm, &MyDmm::updateStroeIndex, &context,
            [this](int index) { add("updateStroeIndex(" + QByteArray::number(index) + ")"); },
            direct);
        // The value is appended exactly as signalled, without quotes, so the text "1,5" for
        // channel 0 and type 1 is recorded as "updateSource(0,1,1,5)".
        QObject::connect(
            &dmm, &MyDmm::updateSource, &context,
            [this](uchar ch, uchar type, const QString &value) {
                add("updateSource(" + QByteArray::number(ch) + "," + QByteArray::number(type) + ","
                    + value.toUtf8() + ")");
            },
            direct);
        // Just the number of records is noted; tests that need their contents take them from a
        // QSignalSpy on the same signal.
        QObject::connect(
            &dmm, &MyDmm::updateData, &context,
            [this](const QList<DmmData *> &records) {
                add("updateData(" + QByteArray::number(records.size()) + ")");
            },
            direct);
        QObject::connect(
            &dmm, &Dmm::message, &context,
            [this](const QString &text) { add("message(" + text.toUtf8() + ")"); }, direct);
        QObject::connect(
            &dmm, &Dmm::display, &context, [this](const DmmData *) { add("display"); }, direct);
    }

    // One entry per signal, in the order of emission; tests compare the whole list, so an extra or
    // a missing signal fails as well.
    QByteArrayList events;
    // Tests that check this expect 0. Anything higher means a waiting thread could have been woken
    // before the receivers had been told.
    int eventSetEarly = 0;
    // Appends the status members as a receiver sees them at each signal.
    bool withState = false;

private:
    // The state is appended before the event is looked at, and both happen while the driver is
    // still inside its emit.
    void add(QByteArray event)
    {
        // With the state on, an entry reads like "updateCx(1,1) cx=1 ovp=0 ocp=0 out=0 idx=0"; the
        // flags come out as 0 or 1 because number takes them as integers.
        if (withState) {
            event += " cx=" + QByteArray::number(MyDmmTestAccess::cxMode(dmm))
                + " ovp=" + QByteArray::number(dmm.ovpStatus())
                + " ocp=" + QByteArray::number(dmm.ocpStatus())
                + " out=" + QByteArray::number(dmm.outputStatus())
                + " idx=" + QByteArray::number(MyDmmTestAccess::storeIndex(dmm));
        }
        events << event;
        // wait(0) only looks when the event is unset; if it was set, it is consumed and the
        // test's own check for the event fails as well.
        if (MyDmmTestAccess::replyEvent(dmm).wait(0))
            ++eventSetEarly;
    }

    // A reference, so the driver has to outlive the recorder. The tests get this by declaring the
    // driver first.
    MyDmm &dmm;
    // Receiver object of all the connections. As the last member it is destroyed first, which cuts
    // the connections before the event list they write to goes away.
    QObject context;
};

// Sees every line that the framing hands to processLine, and can deliver more bytes while a
// line is being handled, as a device that answers synchronously would.
class FramingProbe : public MyDmm
{
public:
    // Writes '+' and the line on entry and '-' and the line on exit, so the trace tells lines
    // handled one after another ("+a", "-a", "+b", "-b") from a line handled inside another one
    // ("+a", "+b", "-b", "-a").
    void processLine(const QByteArray &line) override
    {
        trace << '+' + line;
        lines << line;
        // The test for injectBytes comes first because injectAt is empty by default and would
        // match an empty line; without bytes to inject the probe just records.
        if (!injectBytes.isEmpty() && line == injectAt) {
            const QByteArray bytes = injectBytes;
            // Cleared before the nested call, so the bytes go in once even if a later line equals
            // injectAt again. That is also why they are copied first.
            injectBytes.clear();
            // Re-enters the framing while the outer call is still busy with this line. The bytes
            // must wait there until this line has been finished.
            slotSerialDevRead(bytes);
        }
        // The driver's own handling runs between the two trace entries, so anything it triggers
        // falls inside the pair.
        MyDmm::processLine(line);
        trace << '-' + line;
    }

    // Lines in the order handed over, without their line feed and before the driver interprets
    // them.
    QByteArrayList lines;
    QByteArrayList trace;
    // The line during which injectBytes are delivered; an empty value stands for an empty line.
    QByteArray injectAt;
    QByteArray injectBytes;
};

// The comparison covers the whole text, so the line feed that ends the poll queries has to be
// given as well. The result is the driver's own record, not a copy, and is null when no text
// matches.
CmdDescription *pollCommand(MyDmm &dmm, const char *text)
{
    for (CmdDescription *record : MyDmmTestAccess::pollList(dmm)) {
        if (record->text == QLatin1String(text))
            return record;
    }
    return nullptr;
}

// The order matters: a line that arrives while no reply is expected is logged and otherwise
// ignored. The bytes need their own line feed, or they stay in the receive buffer. The driver
// keeps the pointer as its current command, so the command has to live as long as it is in use
// there.
void feedReply(MyDmm &dmm, CmdDescription *command, const QByteArray &bytes)
{
    MyDmmTestAccess::expectReply(dmm, command);
    dmm.slotSerialDevRead(bytes);
}

// The cycle record's fields and the status members by name.
QVariantMap stateOf(MyDmm &dmm)
{
    // Reads the first record of the data list, which is the one the replies write to; the list
    // must not be empty.
    QVariantMap state = fieldsOf(*MyDmmTestAccess::dataList(dmm).first());
    state.insert(QStringLiteral("idn"), MyDmmTestAccess::idn(dmm));
    state.insert(QStringLiteral("version"), MyDmmTestAccess::version(dmm));
    // Converted to int because COMPARE_FIELDS compares the types of two values before the values,
    // and status() gives its expected mode as an int.
    state.insert(QStringLiteral("cxMode"), int(MyDmmTestAccess::cxMode(dmm)));
    state.insert(QStringLiteral("storeIndex"), MyDmmTestAccess::storeIndex(dmm));
    state.insert(QStringLiteral("ovpOn"), dmm.ovpStatus());
    state.insert(QStringLiteral("ocpOn"), dmm.ocpStatus());
    state.insert(QStringLiteral("outputOn"), dmm.outputStatus());
    return state;
}

// Gives every field and status member a value that no reply in these tests produces, so that
// every write shows, and so does every write that should not have happened.
// A second on the reply clock per sending and per line: lines fed at once would otherwise come
// closer than a duplicate does.
void useSteppingClock(MyDmm &dmm)
{
    // The counter is a static of the lambda, so all drivers in the process share it and installing
    // the clock again does not turn it back. runCycle relies on this when it is called twice for
    // one driver.
    MyDmmTestAccess::setReplyClock(dmm, [] {
        static qint64 at = 0;
        // The first call gives 1000, the next 2000, and so on.
        return at += 1000;
    });
}

// The record's fields are overwritten directly, while the status and identity members are brought
// to their values by two real replies. The set power is left as constructed. Tests take their
// snapshot and attach their recorder after this call.
void prime(MyDmm &dmm)
{
    useSteppingClock(dmm);
    DmmRecord *record = DmmRecord::of(MyDmmTestAccess::dataList(dmm).first());
    // No number formatting yields this text, so a text field that was written cannot be mistaken
    // for an untouched one.
    const QString unset = QStringLiteral("?");
    record->setTime(QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6)));
    record->setMode(1);
    record->setSrcVoltage(-99);
    record->setSrcCurrent(-99);
    record->setMeasVoltage(-99);
    record->setMeasCurrent(-99);
    record->setMeasPower(-99);
    record->setOvpValue(-99);
    record->setOcpValue(-99);
    record->setSrcVoltageText(unset);
    record->setSrcCurrentText(unset);
    record->setMeasVoltageText(unset);
    record->setMeasCurrentText(unset);
    record->setMeasPowerText(unset);
    record->setOvpText(unset);
    record->setOcpText(unset);
    // 1FF sets bits 0 to 8: mode 1, both protections on, output on, and store index 5 from the
    // highest slot bit. A later status word of 0 therefore changes each of these members.
    feedReply(dmm, pollCommand(dmm, "SYSTem:STATus?\n"), "1FF\n");
    // The first entry of the queue serves as the identity query here. The reply leaves the
    // identity "P,Q,R,S" and the version "S", the value that identity() takes as unchanged.
    feedReply(dmm, MyDmmTestAccess::queue(dmm).first(), "P,Q,R,S\n");
    // Both replies have set the event. Waiting with a timeout of 0 resets it, so that the first
    // check in a test sees just the replies fed by that test.
    MyDmmTestAccess::replyEvent(dmm).wait(0);
}

// Builds the two changes that one numeric reply causes. The value passes through a double
// parameter, so a literal 5 is stored as a double, the type that the record's field has; an int
// would count as a difference.
QVariantMap number(const char *field, double value, const char *textField, const char *text)
{
    return {{QLatin1String(field), value}, {QLatin1String(textField), QLatin1String(text)}};
}

// The default version is the primed one, for replies that replace the identity but leave the
// version as it was.
QVariantMap identity(const QString &idn, const QString &version = QStringLiteral("S"))
{
    return {{QStringLiteral("idn"), idn}, {QStringLiteral("version"), version}};
}

// The expected members after a readable status word: number("...") rows list what changed, this
// one always lists all five. For example, word 8C gives status(0, true, true, false, 4).
QVariantMap status(int cx, bool ovp, bool ocp, bool out, int index)
{
    return {{QStringLiteral("cxMode"), cx},
            {QStringLiteral("ovpOn"), ovp},
            {QStringLiteral("ocpOn"), ocp},
            {QStringLiteral("outputOn"), out},
            {QStringLiteral("storeIndex"), index}};
}

// The signals of one status reply in their order; no store index signal without a slot.
QByteArrayList statusEvents(int cx, bool ovp, bool ocp, bool out, int index)
{
    // The order here is the order the driver must emit in: mode, over-voltage, over-current,
    // output. The channel is written as 1 in every case.
    QByteArrayList events {"updateCx(1," + QByteArray::number(cx) + ")",
                           "updateOvp(" + boolText(ovp) + ")", "updateOcp(" + boolText(ocp) + ")",
                           "updateOutput(" + boolText(out) + ")"};
    if (index > 0)
        events << "updateStroeIndex(" + QByteArray::number(index) + ")";
    return events;
}

// The explicit size lets the data contain zero bytes; a QByteArray made from the bare literal
// would end at the first one. The size leaves out the literal's own terminator but counts the line
// feed.
QByteArray bytes(const char *data, int size)
{
    return QByteArray(data, size);
}

// The states in which an arriving line must not be taken as a reply;
// lineWithoutExpectedReplyOnlyLogged sets up each of them in its switch.
enum class Situation { NoCurrent, CommandWithoutReply, Marker, ChosenNotYetSent, AlreadyAnswered };

} // namespace

// Lets the type be used as a column of test data. It stands at global scope because the macro
// specializes a template of Qt.
Q_DECLARE_METATYPE(Situation)
using ReplyTableType = QHash<QString, QByteArray>;
// The macro takes a single argument, and the comma between the two template arguments would split
// it in two; hence the alias.
Q_DECLARE_METATYPE(ReplyTableType)

class TstParser : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests in the order declared. A slot whose name ends in
    // _data fills the table first, and its partner then runs once per row.
    void framing_data();
    void framing();
    void bytesDeliveredWhileHandlingALine_data();
    void bytesDeliveredWhileHandlingALine();

    void numberReader_data();
    void numberReader();
    void statusReader_data();
    void statusReader();
    void replyCases_data();
    void replyCases();
    void replyCasesCommaLocale_data();
    void replyCasesCommaLocale();
    void statusMembersStoredJustBeforeTheirSignals();
    void emptyLinesIgnoredCompletely_data();
    void emptyLinesIgnoredCompletely();
    void lineWithoutExpectedReplyOnlyLogged_data();
    void lineWithoutExpectedReplyOnlyLogged();
    void onlyFirstLineAfterSendingAnswers();
    void overlongLineDoesNotDisturbNextReply();
    void echoIsNoReply();
    void lateReplyIsNotTakenForTheNextCommand();
    void pollCycleFillsRecord_data();
    void pollCycleFillsRecord();
    void fieldsWithoutReadableReplyPublishedMissing_data();
    void fieldsWithoutReadableReplyPublishedMissing();
    void fieldTextsAsPrintfWritesThem_data();
    void fieldTextsAsPrintfWritesThem();

private:
    // Not a slot, so it is not run as a test by itself. Its QFETCH calls read the current row of
    // whichever test called it.
    void checkReplyCase();
};

// The third column needs one entry per chunk: what is still unfinished after that chunk. The last
// column counts the messages about dropped lines.
void TstParser::framing_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArrayList>("pendingAfterEachChunk");
    QTest::addColumn<int>("drops");

    // After "12." nothing is complete; "5\n3" completes "12.5" and leaves "3"; ".0\n" completes
    // "3.0" and leaves nothing.
    QTest::newRow("line split over three chunks")
        << QByteArrayList {"12.", "5\n3", ".0\n"} << QByteArrayList {"12.5", "3.0"}
        << QByteArrayList {"12.", "3", ""} << 0;
    QTest::newRow("several lines in one chunk")
        << QByteArrayList {"a\nb\nc\n"} << QByteArrayList {"a", "b", "c"} << QByteArrayList {""}
        << 0;
    QTest::newRow("byte by byte") << QByteArrayList {"1", "2", "\n"} << QByteArrayList {"12"}
                                  << QByteArrayList {"1", "12", ""} << 0;
    QTest::newRow("unfinished line waits")
        << QByteArrayList {"x\ny"} << QByteArrayList {"x"} << QByteArrayList {"y"} << 0;
    QTest::newRow("empty chunk") << QByteArrayList {""} << QByteArrayList {} << QByteArrayList {""}
                                 << 0;
    // The framing hands empty lines on. Ignoring them is left to the line handling, which
    // emptyLinesIgnoredCompletely covers.
    QTest::newRow("two line feeds give two empty lines")
        << QByteArrayList {"\n\n"} << QByteArrayList {"", ""} << QByteArrayList {""} << 0;
    // Framing cuts at the line feed alone; a carriage return at the end is removed later, when the
    // line is read as a reply.
    QTest::newRow("carriage return stays in the line")
        << QByteArrayList {"1.5\r\n"} << QByteArrayList {"1.5\r"} << QByteArrayList {""} << 0;
    QTest::newRow("carriage return alone ends nothing")
        << QByteArrayList {"\r", "\n"} << QByteArrayList {"\r"} << QByteArrayList {"\r", ""} << 0;
    // Five bytes: the first three form a line with a zero in the middle, and the zero after the
    // line feed waits as the start of the next line.
    QTest::newRow("zero bytes are framed like any other")
        << QByteArrayList {bytes("a\0b\n\0", 5)} << QByteArrayList {bytes("a\0b", 3)}
        << QByteArrayList {bytes("\0", 1)} << 0;

    // The bound on a line that never ends.
    const QByteArray limit(64 * 1024, 'x');
    // 65536 pending bytes are still within the bound, and the line feed that follows turns them
    // into an ordinary line.
    QTest::newRow("64 KiB without line feed still wait")
        << QByteArrayList {limit, "\n"} << QByteArrayList {limit} << QByteArrayList {limit, ""}
        << 0;
    // At 65537 bytes the pending part is thrown away. The "yy" that follows still belongs to that
    // line, so it must not surface as a line of its own; "ab" is the first one after it.
    QTest::newRow("one byte more is dropped up to its line feed")
        << QByteArrayList {limit + 'x', "yy\nab\n"} << QByteArrayList {"ab"}
        << QByteArrayList {"", ""} << 1;
    // The bound applies to the sum: 65536 waiting bytes plus one new byte are too many, although
    // neither the buffer nor the chunk is by itself.
    QTest::newRow("pending bytes and a new chunk cross the bound")
        << QByteArrayList {limit, "y", "\nz\n"} << QByteArrayList {"z"}
        << QByteArrayList {limit, "", ""} << 1;
    const QByteArray piece(40000, 'x');
    // The first 40000 bytes wait; with the second piece it is 80000, so they are dropped. "xx" is
    // discarded without being buffered or reported again, which keeps the count at 1, and "ab"
    // starts the next line after the line feed.
    QTest::newRow("overlong line in pieces")
        << QByteArrayList {piece, piece, "xx", "x\nab"} << QByteArrayList {}
        << QByteArrayList {piece, "", "", "ab"} << 1;
    QTest::newRow("complete lines before an overlong tail are kept")
        << QByteArrayList {"a\n" + QByteArray(70000, 'x'), "\nb\n"} << QByteArrayList {"a", "b"}
        << QByteArrayList {"", ""} << 1;
    // The length of a line decides, not how it arrived: 65537 bytes with their line feed in the
    // same chunk are refused just as they would be in pieces.
    QTest::newRow("overlong line complete in one chunk is dropped too")
        << QByteArrayList {"a\n" + limit + "x\nb\n"} << QByteArrayList {"a", "b"}
        << QByteArrayList {""} << 1;
    QTest::newRow("a line of exactly 64 KiB in one chunk is kept")
        << QByteArrayList {limit + "\nb\n"} << QByteArrayList {limit, "b"} << QByteArrayList {""}
        << 0;
    QByteArray manyLines;
    QByteArrayList manyExpected;
    // 7000 lines of 10 bytes make 70000 bytes in one chunk, more than the bound of 65536. All of
    // them must come through, since no single line is long.
    for (int i = 0; i < 7000; ++i) {
        manyLines += "123456789\n";
        manyExpected << "123456789";
    }
    QTest::newRow("bound counts the unfinished line only")
        << QByteArrayList {manyLines + "tail"} << manyExpected << QByteArrayList {"tail"} << 0;
}

void TstParser::framing()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArrayList, pendingAfterEachChunk);
    QFETCH(int, drops);
    // The loop below indexes both lists with the same counter, so a row with unequal lengths has
    // to stop here.
    QCOMPARE(chunks.size(), pendingAfterEachChunk.size());

    // No command is current in this driver, so the lines are recorded by the probe but not
    // interpreted as replies.
    FramingProbe dmm;
    LogCapture log;
    for (int i = 0; i < chunks.size(); ++i) {
        dmm.slotSerialDevRead(chunks.at(i));
        // Checked after each chunk and not just at the end, so that a wrongly kept or lost byte
        // shows at the chunk that caused it.
        QCOMPARE(MyDmmTestAccess::rxBuffer(dmm), pendingAfterEachChunk.at(i));
    }
    QCOMPARE(dmm.lines, lines);
    // An overlong line must be reported once, however many chunks it is spread over.
    const QStringList dropped = log.messages().filter(QStringLiteral("dropped"));
    QCOMPARE(dropped.size(), drops);
}

// A trace in which a second '+' came before the '-' of the first line would mean nested handling,
// which no row allows.
void TstParser::bytesDeliveredWhileHandlingALine_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QByteArray>("injectAt");
    QTest::addColumn<QByteArray>("injectBytes");
    QTest::addColumn<QByteArrayList>("trace");
    QTest::addColumn<QByteArray>("pending");

    // Every line is handled completely before the next one starts, in the order received.
    QTest::newRow("after the lines already received")
        << QByteArray("a\nc\n") << QByteArray("a") << QByteArray("b\n")
        << QByteArrayList {"+a", "-a", "+c", "-c", "+b", "-b"} << QByteArray();
    // The injected bytes bring one complete line and the start of another: "b" is handled after
    // "a" has finished, and "c" stays pending.
    QTest::newRow("during the last line")
        << QByteArray("a\n") << QByteArray("a") << QByteArray("b\nc")
        << QByteArrayList {"+a", "-a", "+b", "-b"} << QByteArray("c");
    // While "a" is handled, "x" is already waiting. The injected "y\n" has to be joined to it,
    // giving "xy" and not a line "y" ahead of it.
    QTest::newRow("completing the unfinished line")
        << QByteArray("a\nx") << QByteArray("a") << QByteArray("y\n")
        << QByteArrayList {"+a", "-a", "+xy", "-xy"} << QByteArray();
    // The empty injectAt matches the empty first line, whose trace entries are a bare "+" and "-".
    QTest::newRow("during an empty line")
        << QByteArray("\nq\n") << QByteArray("") << QByteArray("r\n")
        << QByteArrayList {"+", "-", "+q", "-q", "+r", "-r"} << QByteArray();
}

void TstParser::bytesDeliveredWhileHandlingALine()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QByteArray, injectAt);
    QFETCH(QByteArray, injectBytes);
    QFETCH(QByteArrayList, trace);
    QFETCH(QByteArray, pending);

    FramingProbe dmm;
    dmm.injectAt = injectAt;
    dmm.injectBytes = injectBytes;
    dmm.slotSerialDevRead(chunk);
    QCOMPARE(dmm.trace, trace);
    QCOMPARE(MyDmmTestAccess::rxBuffer(dmm), pending);
    // The probe empties this when it injects, so the check proves that the injection took place
    // and the row tested what it claims.
    QVERIFY(dmm.injectBytes.isEmpty());

    // The framing is usable again afterwards.
    dmm.slotSerialDevRead("z\n");
    // Bytes left pending come first in the next line: in the row with "c" pending, the line is now
    // "cz".
    QCOMPARE(dmm.lines.last(), pending + 'z');
    QVERIFY(MyDmmTestAccess::rxBuffer(dmm).isEmpty());
}

// For unreadable texts the value column is a filler and is not compared.
void TstParser::numberReader_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<double>("value");

    // What the instrument sends: fixed point, zero-padded, maybe signed or in exponent form.
    QTest::newRow("zero-padded") << QByteArray("05.00") << true << 5.0;
    QTest::newRow("integer") << QByteArray("12") << true << 12.0;
    QTest::newRow("negative") << QByteArray("-1.5") << true << -1.5;
    QTest::newRow("plus sign") << QByteArray("+2.5") << true << 2.5;
    QTest::newRow("no integer part") << QByteArray(".5") << true << 0.5;
    QTest::newRow("no fraction digits") << QByteArray("5.") << true << 5.0;
    QTest::newRow("exponent") << QByteArray("1.25E+01") << true << 12.5;
    QTest::newRow("negative exponent") << QByteArray("1e-3") << true << 0.001;
    QTest::newRow("blanks around") << QByteArray(" \t3.5 ") << true << 3.5;
    // The comparison treats -0.0 and 0.0 as equal, so this row does not check the sign of zero.
    QTest::newRow("minus zero") << QByteArray("-0.00") << true << 0.0;
    // A result flushed to zero would not compare equal here. Together with the row for 2.91e-40013
    // it fixes the border: what a double can still hold is read, anything smaller is unreadable
    // and not 0.
    QTest::newRow("smallest subnormal") << QByteArray("5e-324") << true << 5e-324;

    // Each of these has a reading a careless parser would make of it.
    QTest::newRow("two points") << QByteArray("12.3.4") << false << 0.0;
    QTest::newRow("hexadecimal") << QByteArray("0x10") << false << 0.0;
    QTest::newRow("decimal comma") << QByteArray("1,5") << false << 0.0;
    QTest::newRow("suffix") << QByteArray("12abc") << false << 0.0;
    QTest::newRow("unit") << QByteArray("12.5V") << false << 0.0;
    // The size of 7 keeps the zero byte and what follows it in the text. A reader that stopped at
    // the zero would see "1." and return 1.
    QTest::newRow("zero byte inside") << QByteArray("1.\0 234", 7) << false << 0.0;
    QTest::newRow("zero byte after") << QByteArray("1.5\0", 4) << false << 0.0;
    // The literal is in two parts because a hexadecimal escape takes in all hexadecimal digits
    // that follow; "\xff1" would not be the byte ff followed by the digit 1.
    QTest::newRow("invalid UTF-8 around") << QByteArray("\xff"
                                                        "1.25\xfe")
                                          << false << 0.0;
    QTest::newRow("blank inside") << QByteArray("1 5") << false << 0.0;
    QTest::newRow("nan") << QByteArray("nan") << false << 0.0;
    QTest::newRow("inf") << QByteArray("inf") << false << 0.0;
    // Too large for a double is refused, not turned into infinity, just as the texts "inf" and
    // "nan" are.
    QTest::newRow("overflow") << QByteArray("1e999") << false << 0.0;
    QTest::newRow("below the smallest double") << QByteArray("2.91e-40013") << false << 0.0;
    QTest::newRow("sign only") << QByteArray("-") << false << 0.0;
    QTest::newRow("point only") << QByteArray(".") << false << 0.0;
    QTest::newRow("exponent without digits") << QByteArray("1e") << false << 0.0;
    QTest::newRow("two signs") << QByteArray("--1") << false << 0.0;
    QTest::newRow("blanks only") << QByteArray("  ") << false << 0.0;
    QTest::newRow("empty") << QByteArray() << false << 0.0;
    // A command sent back by the device must not pass for a value.
    QTest::newRow("echo") << QByteArray("MEASure:CURRent?") << false << 0.0;
    QTest::newRow("garbage") << QByteArray("~#GARBAGE#~") << false << 0.0;
}

void TstParser::numberReader()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, readable);
    QFETCH(double, value);

    const std::optional<double> read = Protocol::readNumber(text);
    QCOMPARE(read.has_value(), readable);
    // An unreadable text gives an empty optional, which must not be dereferenced.
    if (readable)
        QCOMPARE(*read, value);
}

void TstParser::statusReader_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<int>("storeSlot"); // of the word read
    QTest::addColumn<bool>("output");

    // 13 is binary 1 0011: bit 4 selects slot 1 and bit 1 is the output.
    QTest::newRow("two digits") << QByteArray("13") << true << 1 << true;
    QTest::newRow("one digit") << QByteArray("2") << true << 0 << true;
    // 8c is binary 1000 1100: bit 7 selects slot 4, and bit 1 is clear, so the output is off.
    QTest::newRow("lower case") << QByteArray("8c") << true << 4 << false;
    // Slots 1 to 5 belong to bits 4 to 8, so the fifth one needs a third digit.
    QTest::newRow("bit 8, slot 5") << QByteArray("103") << true << 5 << true;
    QTest::newRow("blanks around") << QByteArray(" 13 ") << true << 1 << true;
    // Leading zeros add no value, so eight digits are fine here, while the nine digits of
    // 100000000 below do not fit.
    QTest::newRow("leading zeros") << QByteArray("00000013") << true << 1 << true;
    QTest::newRow("largest int") << QByteArray("7FFFFFFF") << true << 5 << true;

    QTest::newRow("letters") << QByteArray("ZZ") << false << 0 << false;
    QTest::newRow("suffix") << QByteArray("13h") << false << 0 << false;
    QTest::newRow("blank inside") << QByteArray("1 3") << false << 0 << false;
    QTest::newRow("33 bits") << QByteArray("100000000") << false << 0 << false;
    // This one fits into 32 bits but is one more than the largest int, 7FFFFFFF, which is still
    // read.
    QTest::newRow("beyond int") << QByteArray("80000000") << false << 0 << false;
    QTest::newRow("negative") << QByteArray("-1") << false << 0 << false;
    QTest::newRow("plus sign") << QByteArray("+13") << false << 0 << false;
    QTest::newRow("0x prefix") << QByteArray("0x13") << false << 0 << false;
    // The literal is split because "\03" would be a single octal escape; apart, the parts give the
    // three bytes '1', zero and '3'.
    QTest::newRow("zero byte") << QByteArray("1\0"
                                             "3",
                                             3)
                               << false << 0 << false;
    QTest::newRow("empty") << QByteArray() << false << 0 << false;
    QTest::newRow("decimal point") << QByteArray("1.3") << false << 0 << false;
}

void TstParser::statusReader()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, readable);
    QFETCH(int, storeSlot);
    QFETCH(bool, output);

    const std::optional<Protocol::StatusWord> read = Protocol::StatusWord::read(text);
    QCOMPARE(read.has_value(), readable);
    // The slot and the output can be asked only of a word that was read; for the other rows these
    // columns are fillers.
    if (readable) {
        QCOMPARE(read->storeSlot(), storeSlot);
        QCOMPARE(read->output(), output);
    }
}

// A row names the command, the replies, the changes to the primed state and the signals. Because
// checkReplyCase compares the complete state, a row must list every member that a reply changes,
// and an empty list of changes claims that nothing was touched.
void TstParser::replyCases_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArrayList>("chunks"); // each one fed right after the command was sent
    QTest::addColumn<QVariantMap>("changes"); // from the primed state; nothing else may change
    QTest::addColumn<QByteArrayList>("events");

    const QVariantMap none;
    const QByteArrayList noEvents;

    // Identity: the whole reply is kept, the fourth of exactly four fields is the version.
    QTest::newRow("identity, four fields")
        << "*IDN?" << QByteArrayList {"A,B,C,D\n"}
        << identity(QStringLiteral("A,B,C,D"), QStringLiteral("D"))
        << QByteArrayList {"updateVersion(D)"};
    // Empty fields count: "A,B,,D" still has four, so D is the version.
    QTest::newRow("identity, empty third field")
        << "*IDN?" << QByteArrayList {"A,B,,D\n"}
        << identity(QStringLiteral("A,B,,D"), QStringLiteral("D"))
        << QByteArrayList {"updateVersion(D)"};
    // An empty version is stored and signalled like any other, replacing the primed "S".
    QTest::newRow("identity, empty fourth field")
        << "*IDN?" << QByteArrayList {"A,B,C,\n"} << identity(QStringLiteral("A,B,C,"), QString())
        << QByteArrayList {"updateVersion()"};
    // Fewer fields are no identity: noise must not become the identity an instrument reports.
    QTest::newRow("identity, three fields are taken for noise")
        << "*IDN?" << QByteArrayList {"A,B,C\n"} << none << noEvents;
    // The identity is replaced, but the fourth field of five is not taken as the version: it stays
    // "S" and no signal is sent.
    QTest::newRow("identity, five fields keep the version")
        << "*IDN?" << QByteArrayList {"A,B,C,D,E\n"} << identity(QStringLiteral("A,B,C,D,E"))
        << noEvents;
    QTest::newRow("identity, carriage return before the line feed is no part of it")
        << "*IDN?" << QByteArrayList {"A,B,C,D\r\n"}
        << identity(QStringLiteral("A,B,C,D"), QStringLiteral("D"))
        << QByteArrayList {"updateVersion(D)"};
    QTest::newRow("identity, carriage return inside stays")
        << "*IDN?" << QByteArrayList {"A,B,C\r,D\n"}
        << identity(QStringLiteral("A,B,C\r,D"), QStringLiteral("D"))
        << QByteArrayList {"updateVersion(D)"};
    QTest::newRow("identity, UTF-8")
        << "*IDN?" << QByteArrayList {"\xc3\x85,B,C,1.0\n"}
        << identity(QString::fromUtf8("\xc3\x85,B,C,1.0"), QStringLiteral("1.0"))
        << QByteArrayList {"updateVersion(1.0)"};
    // The eleven bytes are seven of text, the zero, ",E" and the line feed. If the part after the
    // zero counted, there would be five fields and no version.
    QTest::newRow("identity, text ends at the first zero byte")
        << "*IDN?" << QByteArrayList {bytes("A,B,C,D\0,E\n", 11)}
        << identity(QStringLiteral("A,B,C,D"), QStringLiteral("D"))
        << QByteArrayList {"updateVersion(D)"};
    QTest::newRow("identity, command as sent with line feed")
        << "*IDN?\n"
        << QByteArrayList {"A,B,C,D\n"} << identity(QStringLiteral("A,B,C,D"), QStringLiteral("D"))
        << QByteArrayList {"updateVersion(D)"};

    // Set values: stored, and the reply text itself is signalled.
    QTest::newRow("set voltage 5")
        << "VOLTage?\n"
        << QByteArrayList {"5\n"} << number("srcVoltage", 5, "srcVoltageText", "05.00")
        << QByteArrayList {"updateSource(0,0,5)"};
    // The first number of the signal is the channel and the second the type, 0 for voltage and 1
    // for current. The signal carries "1.5" as received, while the record's text is formatted to
    // "1.500".
    QTest::newRow("set current 1.5")
        << "CURRent?\n"
        << QByteArrayList {"1.5\n"} << number("srcCurrent", 1.5, "srcCurrentText", "1.500")
        << QByteArrayList {"updateSource(0,1,1.5)"};
    // One-shot queries carry no line feed in their text, and their replies must be recognised just
    // like those of the poll queries.
    QTest::newRow("set voltage, one-shot query without line feed")
        << "VOLTage?" << QByteArrayList {"2.25\n"}
        << number("srcVoltage", 2.25, "srcVoltageText", "02.25")
        << QByteArrayList {"updateSource(0,0,2.25)"};
    QTest::newRow("set voltage negative")
        << "VOLTage?\n"
        << QByteArrayList {"-1.5\n"} << number("srcVoltage", -1.5, "srcVoltageText", "-1.50")
        << QByteArrayList {"updateSource(0,0,-1.5)"};
    QTest::newRow("set current, CRLF")
        << "CURRent?\n"
        << QByteArrayList {"1.5\r\n"} << number("srcCurrent", 1.5, "srcCurrentText", "1.500")
        << QByteArrayList {"updateSource(0,1,1.5)"};
    // Reading the number skips the blanks, but the signal passes them on, hence " 3.5 " in the
    // event.
    QTest::newRow("set voltage, blanks around the number")
        << "VOLTage?\n"
        << QByteArrayList {" 3.5 \n"} << number("srcVoltage", 3.5, "srcVoltageText", "03.50")
        << QByteArrayList {"updateSource(0,0, 3.5 )"};
    // A reply that is no number changes no field; the text still goes out as received.
    QTest::newRow("set voltage, not a number")
        << "VOLTage?\n"
        << QByteArrayList {"abc\n"} << none << QByteArrayList {"updateSource(0,0,abc)"};
    // The last two parts of the event, "1" and "5", are the one text "1,5". Were the comma
    // accepted, or the reading stopped at it, the set current would change.
    QTest::newRow("set current, decimal comma is not a number")
        << "CURRent?\n"
        << QByteArrayList {"1,5\n"} << none << QByteArrayList {"updateSource(0,1,1,5)"};
    // Two rules meet here: the number is read from all the bytes and refused because of the zero,
    // while the text signalled ends at the zero and so looks like a proper "1.5".
    QTest::newRow("set voltage, a zero byte makes it unreadable")
        << "VOLTage?\n"
        << QByteArrayList {bytes("1.5\0junk\n", 9)} << none
        << QByteArrayList {"updateSource(0,0,1.5)"};

    // Measured values: stored, no signal until the end of the cycle.
    QTest::newRow("measured voltage rounds")
        << "MEASure:VOLTage?\n"
        << QByteArrayList {"123.456\n"}
        << number("measVoltage", 123.456, "measVoltageText", "123.46") << noEvents;
    // The width of five counts the sign, so -1.5 gives "-1.50" without a padding zero.
    QTest::newRow("measured voltage negative")
        << "MEASure:VOLTage?\n"
        << QByteArrayList {"-1.5\n"} << number("measVoltage", -1.5, "measVoltageText", "-1.50")
        << noEvents;
    QTest::newRow("measured current")
        << "MEASure:CURRent?\n"
        << QByteArrayList {"0.5\n"} << number("measCurrent", 0.5, "measCurrentText", "0.500")
        << noEvents;
    // The exponent form does not reach the record's text; 0.001 is written in fixed point with
    // three decimals.
    QTest::newRow("measured current in exponent form")
        << "MEASure:CURRent?\n"
        << QByteArrayList {"1e-3\n"} << number("measCurrent", 0.001, "measCurrentText", "0.001")
        << noEvents;
    // Power has one decimal and is padded to five characters: 12.6 becomes "012.6".
    QTest::newRow("measured power")
        << "MEASure:POWEr?\n"
        << QByteArrayList {"12.6\n"} << number("measPower", 12.6, "measPowerText", "012.6")
        << noEvents;
    // Unlike an unreadable set value, this one sends no signal either; it just ends the wait for
    // the reply.
    QTest::newRow("measured power, not a number") << "MEASure:POWEr?\n"
                                                  << QByteArrayList {"OFF\n"} << none << noEvents;
    // After a reply that is no value the replies may be out of step: the next line is dropped
    // until the identity query has brought them back in step.
    QTest::newRow("measured current, unreadable then a number")
        << "MEASure:CURRent?\n"
        << QByteArrayList {"12abc\n", "0.25\n"} << none << noEvents;
    // The measurement is told apart by words inside the command. One that names neither current
    // nor power ends up in the voltage fields.
    QTest::newRow("other measurement counts as voltage")
        << "MEASure:TEMPerature?\n"
        << QByteArrayList {"7\n"} << number("measVoltage", 7, "measVoltageText", "07.00")
        << noEvents;
    // The word may stand anywhere in the command, so the longer form with more parts is recognised
    // too.
    QTest::newRow("measurement chosen by substring")
        << "MEASure:SCALar:CURRent:DC?" << QByteArrayList {"2\n"}
        << number("measCurrent", 2, "measCurrentText", "2.000") << noEvents;
    // With both words present the voltage is stored, whichever comes first in the text.
    QTest::newRow("VOLTage wins over CURRent")
        << "MEASure:CURRent:VOLTage?\n"
        << QByteArrayList {"3\n"} << number("measVoltage", 3, "measVoltageText", "03.00")
        << noEvents;

    // Protection levels, both with two decimals.
    QTest::newRow("over-voltage level")
        << "OVP:VALUE?\n"
        << QByteArrayList {"30\n"} << number("ovpValue", 30, "ovpText", "30.00") << noEvents;
    QTest::newRow("over-voltage level, not a number")
        << "OVP:VALUE?\n"
        << QByteArrayList {"--\n"} << none << noEvents;
    // Over-current uses the format of the over-voltage level, so 1.5 becomes "01.50" and not
    // "1.500" as a current would.
    QTest::newRow("over-current level")
        << "OCP:VALUE?\n"
        << QByteArrayList {"1.5\n"} << number("ocpValue", 1.5, "ocpText", "01.50") << noEvents;
    QTest::newRow("over-current level negative")
        << "OCP:VALUE?\n"
        << QByteArrayList {"-1.5\n"} << number("ocpValue", -1.5, "ocpText", "-1.50") << noEvents;

    // Status word; the primed state has every status bit set and store index 5.
    const QString statusQuery = QStringLiteral("SYSTem:STATus?\n");
    // 13 is binary 1 0011: mode bit and output bit set, both protection bits clear, slot bit 4
    // giving index 1.
    QTest::newRow("status 13") << statusQuery << QByteArrayList {"13\n"}
                               << status(1, false, false, true, 1)
                               << QByteArrayList {"updateCx(1,1)", "updateOvp(false)",
                                                  "updateOcp(false)", "updateOutput(true)",
                                                  "updateStroeIndex(1)"};
    // 8C is binary 1000 1100: bits 2 and 3 are the over-voltage and over-current protection, and
    // bit 7 gives index 4.
    QTest::newRow("status 8C") << statusQuery << QByteArrayList {"8C\n"}
                               << status(0, true, true, false, 4)
                               << QByteArrayList {"updateCx(1,0)", "updateOvp(true)",
                                                  "updateOcp(true)", "updateOutput(false)",
                                                  "updateStroeIndex(4)"};
    QTest::newRow("status 8c, lower case")
        << statusQuery << QByteArrayList {"8c\n"} << status(0, true, true, false, 4)
        << statusEvents(0, true, true, false, 4);
    QTest::newRow("status 100, bit 8")
        << statusQuery << QByteArrayList {"100\n"} << status(0, false, false, false, 5)
        << statusEvents(0, false, false, false, 5);
    // Bits 4 to 8 are all set; the highest, bit 8, decides and gives index 5.
    QTest::newRow("status 1F0, highest bit counts")
        << statusQuery << QByteArrayList {"1F0\n"} << status(0, false, false, false, 5)
        << statusEvents(0, false, false, false, 5);
    QTest::newRow("status 20") << statusQuery << QByteArrayList {"20\n"}
                               << status(0, false, false, false, 2)
                               << statusEvents(0, false, false, false, 2);
    // Bits 4 and 5 are both set, so the result is the same index 2 as for 20.
    QTest::newRow("status 30") << statusQuery << QByteArrayList {"30\n"}
                               << status(0, false, false, false, 2)
                               << statusEvents(0, false, false, false, 2);
    // 74 is binary 111 0100: bit 2 alone among the low four switches over-voltage protection on,
    // and of slot bits 4, 5 and 6 the highest gives index 3.
    QTest::newRow("status 74") << statusQuery << QByteArrayList {"74\n"}
                               << status(0, true, false, false, 3)
                               << statusEvents(0, true, false, false, 3);
    QTest::newRow("status FFF, bits 9 and up unused")
        << statusQuery << QByteArrayList {"FFF\n"} << status(1, true, true, true, 5)
        << statusEvents(1, true, true, true, 5);
    QTest::newRow("status 13 with CRLF")
        << statusQuery << QByteArrayList {"13\r\n"} << status(1, false, false, true, 1)
        << statusEvents(1, false, false, true, 1);
    // No store slot among bits 4 to 8: index 0, and receivers (which expect 1 to 5) are not told.
    QTest::newRow("status 0") << statusQuery << QByteArrayList {"0\n"}
                              << status(0, false, false, false, 0)
                              << QByteArrayList {"updateCx(1,0)", "updateOvp(false)",
                                                 "updateOcp(false)", "updateOutput(false)"};
    // Mode and output are on but no slot bit is set, so statusEvents leaves out the store index
    // signal.
    QTest::newRow("status 3") << statusQuery << QByteArrayList {"3\n"}
                              << status(1, false, false, true, 0)
                              << statusEvents(1, false, false, true, 0);
    // Bits 9 to 11 are set in E0F, yet they name no slot; the index drops from the primed 5 to 0.
    QTest::newRow("status E0F, only unused high bits")
        << statusQuery << QByteArrayList {"E0F\n"} << status(1, true, true, true, 0)
        << statusEvents(1, true, true, true, 0);
    // A status word that does not read as one changes no member and emits nothing.
    QTest::newRow("status zz, not hexadecimal")
        << statusQuery << QByteArrayList {"zz\n"} << none << noEvents;
    // Nine hexadecimal digits need 33 bits here. Cutting the value down to int would store wrong
    // states instead of none.
    QTest::newRow("status beyond int range")
        << statusQuery << QByteArrayList {"123456789\n"} << none << noEvents;
    QTest::newRow("status with suffix")
        << statusQuery << QByteArrayList {"13h\n"} << none << noEvents;
    // "1 3" is handled but stores nothing and leaves the replies in doubt, so the readable "8" is
    // dropped. Had it been taken, the mode and the output would have changed from their primed
    // values.
    QTest::newRow("status, unreadable then a word")
        << statusQuery << QByteArrayList {"1 3\n", "8\n"} << none << noEvents;
    QTest::newRow("status one-shot query without line feed")
        << "SYSTem:STATus?" << QByteArrayList {"8\n"} << status(0, false, true, false, 0)
        << statusEvents(0, false, true, false, 0);
    // Signals are sent for each reply and not just for changes, so receivers cannot take a signal
    // as proof that something changed.
    QTest::newRow("same status twice emits twice")
        << statusQuery << QByteArrayList {"13\n", "13\n"} << status(1, false, false, true, 1)
        << statusEvents(1, false, false, true, 1) + statusEvents(1, false, false, true, 1);

    // Queries not interpreted, and near misses: only the reply event.
    QTest::newRow("version query") << "SYSTem:VERSion?\n"
                                   << QByteArrayList {"1.0\n"} << none << noEvents;
    // The reply still ends the wait, because the command expects one; it is the interpretation
    // that depends on the exact spelling.
    QTest::newRow("case matters") << "voltage?\n" << QByteArrayList {"5\n"} << none << noEvents;
    // The blank before the line feed is enough to make this a different command.
    QTest::newRow("VOLTage? must match whole") << "VOLTage? \n"
                                               << QByteArrayList {"5\n"} << none << noEvents;
    QTest::newRow("MEASure without question mark") << "MEASure:VOLTage\n"
                                                   << QByteArrayList {"5\n"} << none << noEvents;
}

// The order of the setup counts: prime first, then the snapshot, then the recorder, so that
// neither the priming values nor their signals are taken for effects of the replies under test.
void TstParser::checkReplyCase()
{
    QFETCH(QString, command);
    QFETCH(QByteArrayList, chunks);
    QFETCH(QVariantMap, changes);
    QFETCH(QByteArrayList, events);

    // The second argument says that a reply is expected. The command is declared before the driver
    // so that it is destroyed after it, as the driver keeps a pointer to it.
    CmdDescription query(command, true);
    MyDmm dmm;
    prime(dmm);
    const QVariantMap before = stateOf(dmm);
    SignalRecorder recorder(dmm);
    platform::AutoResetEvent &replyEvent = MyDmmTestAccess::replyEvent(dmm);

    for (const QByteArray &chunk : qAsConst(chunks)) {
        // Read before feeding, since an unreadable reply puts the driver in doubt while it is
        // being handled: that reply still sets the event, but the next one does not.
        const bool inStep = !MyDmmTestAccess::inDoubt(dmm);
        feedReply(dmm, &query, chunk);
        // In doubt, a line is dropped: no reply.
        QVERIFY2(replyEvent.wait(0) == inStep, "a handled reply signals the reply event");
        // The wait above has reset the event, so a second success would mean that one reply had
        // set it twice.
        QVERIFY2(!replyEvent.wait(0), "once");
    }
    QCOMPARE(recorder.events, events);
    QCOMPARE(recorder.eventSetEarly, 0);
    // Compares all fields and members, including those the row does not mention, so a reply stored
    // in the wrong place is found too.
    COMPARE_FIELDS(stateOf(dmm), withChanges(before, changes));
    QCOMPARE(MyDmmTestAccess::dataList(dmm).size(), 1);
    // Handling a reply leaves the command current.
    QCOMPARE(MyDmmTestAccess::current(dmm), &query);
    QVERIFY(MyDmmTestAccess::rxBuffer(dmm).isEmpty());
}

void TstParser::replyCases()
{
    checkReplyCase();
}

// Shares the table, so a new row is checked under both locales.
void TstParser::replyCasesCommaLocale_data()
{
    replyCases_data();
}

void TstParser::replyCasesCommaLocale()
{
    // Switched before the driver is constructed and kept until the function returns. The guard's
    // destructor also restores the locales when a failed check leaves the function early.
    drivertest::CommaLocale locale;
    VERIFY_COMMA_LOCALE(locale);
    // The expected texts keep their decimal points and "1,5" stays unreadable: neither reading nor
    // formatting may follow the locale.
    checkReplyCase();
}

void TstParser::statusMembersStoredJustBeforeTheirSignals()
{
    MyDmm dmm;
    CmdDescription *statusQuery = pollCommand(dmm, "SYSTem:STATus?\n");
    // Brings all five members to 0 first, so each of them visibly changes with the next word.
    feedReply(dmm, statusQuery, "0\n");
    // Resets the event as well; left set, it would be counted as early at the first recorded
    // signal.
    QVERIFY(MyDmmTestAccess::replyEvent(dmm).wait(0));
    SignalRecorder recorder(dmm);
    recorder.withState = true;

    // 1F sets bits 0 to 4: mode, output and both protections on, and index 1.
    feedReply(dmm, statusQuery, "1F\n");
    // A direct receiver sees its own member new and the ones stored after it still old.
    QCOMPARE(recorder.events,
             (QByteArrayList {"updateCx(1,1) cx=1 ovp=0 ocp=0 out=0 idx=0",
                              "updateOvp(true) cx=1 ovp=1 ocp=0 out=0 idx=0",
                              "updateOcp(true) cx=1 ovp=1 ocp=1 out=0 idx=0",
                              "updateOutput(true) cx=1 ovp=1 ocp=1 out=1 idx=0",
                              "updateStroeIndex(1) cx=1 ovp=1 ocp=1 out=1 idx=1"}));
    QCOMPARE(recorder.eventSetEarly, 0);
}

void TstParser::emptyLinesIgnoredCompletely_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::newRow("empty line") << QByteArray("\n");
    QTest::newRow("two line feeds") << QByteArray("\n\n");
    // The text of a line ends at its first zero byte, so this line counts as empty although it
    // holds one byte.
    QTest::newRow("zero byte") << bytes("\0\n", 2);
    // Five bytes; "abc" stands after the zero and must not be taken as a reply either.
    QTest::newRow("zero byte then text") << bytes("\0abc\n", 5);
}

void TstParser::emptyLinesIgnoredCompletely()
{
    QFETCH(QByteArray, chunk);

    CmdDescription query(QStringLiteral("VOLTage?\n"), true);
    MyDmm dmm;
    prime(dmm);
    const QVariantMap before = stateOf(dmm);
    SignalRecorder recorder(dmm);
    platform::AutoResetEvent &replyEvent = MyDmmTestAccess::replyEvent(dmm);

    {
        // The capture covers just this one chunk. An empty line leaves no message, unlike a line
        // that arrives while no reply is expected.
        LogCapture log;
        feedReply(dmm, &query, chunk);
        QCOMPARE(log.messages(), QStringList());
    }
    QVERIFY(!replyEvent.wait(0));
    QCOMPARE(recorder.events, QByteArrayList());
    COMPARE_FIELDS(stateOf(dmm), before);

    // Such a line is no answer: the next one still is.
    dmm.slotSerialDevRead("5\n");
    // The reply is still expected after the empty line, without the command having been marked as
    // sent again.
    QVERIFY(replyEvent.wait(0));
    QCOMPARE(recorder.events, QByteArrayList {"updateSource(0,0,5)"});
}

// Each row differs only in how the driver came to expect no reply; the line fed and the checks are
// the same.
void TstParser::lineWithoutExpectedReplyOnlyLogged_data()
{
    QTest::addColumn<Situation>("situation");
    QTest::newRow("no current command, as after close") << Situation::NoCurrent;
    QTest::newRow("command without reply") << Situation::CommandWithoutReply;
    QTest::newRow("marker") << Situation::Marker;
    QTest::newRow("query chosen, not yet sent") << Situation::ChosenNotYetSent;
    QTest::newRow("query already answered") << Situation::AlreadyAnswered;
}

void TstParser::lineWithoutExpectedReplyOnlyLogged()
{
    QFETCH(Situation, situation);

    CmdDescription query(QStringLiteral("SYSTem:STATus?\n"), true);
    CmdDescription setting(QStringLiteral("VOLTage 5"), false);
    MyDmm dmm;
    prime(dmm);
    platform::AutoResetEvent &replyEvent = MyDmmTestAccess::replyEvent(dmm);
    switch (situation) {
    case Situation::NoCurrent:
        MyDmmTestAccess::setCurrent(dmm, nullptr);
        break;
    case Situation::CommandWithoutReply:
        // The second constructor argument of this command is false, so marking it as sent must not
        // make the next line a reply.
        MyDmmTestAccess::expectReply(dmm, &setting);
        break;
    case Situation::Marker:
        MyDmmTestAccess::expectReply(dmm, MyDmmTestAccess::pollList(dmm).first());
        break;
    case Situation::ChosenNotYetSent:
        // Makes the query current without marking it as sent, which sets it apart from the call of
        // expectReply in the neighbouring cases.
        MyDmmTestAccess::setCurrent(dmm, &query);
        break;
    case Situation::AlreadyAnswered:
        // The word repeats the primed one, so this answer changes no member; it just uses up the
        // reply.
        feedReply(dmm, &query, "1FF\n");
        // Resets the event, or the check below would see the one set by this answer.
        QVERIFY(replyEvent.wait(0));
        break;
    }
    // Taken after the switch, so that whatever the situation itself did is not counted as an
    // effect of the stray line.
    const QVariantMap before = stateOf(dmm);
    SignalRecorder recorder(dmm);
    LogCapture log;

    // A status word would change every status member, were it taken.
    dmm.slotSerialDevRead("0\n");
    // The list is searched for a message that consists of exactly the quoted line.
    QVERIFY(log.messages().contains(QStringLiteral("\"0\"")));
    QCOMPARE(recorder.events, QByteArrayList());
    QVERIFY(!replyEvent.wait(0));
    COMPARE_FIELDS(stateOf(dmm), before);
    QVERIFY(MyDmmTestAccess::rxBuffer(dmm).isEmpty());
}

void TstParser::onlyFirstLineAfterSendingAnswers()
{
    CmdDescription query(QStringLiteral("VOLTage?\n"), true);
    MyDmm dmm;
    SignalRecorder recorder(dmm);
    platform::AutoResetEvent &replyEvent = MyDmmTestAccess::replyEvent(dmm);
    LogCapture log;

    // Both lines come in one chunk, so the second is handled before a test or worker could mark
    // anything as sent again.
    feedReply(dmm, &query, "1\n2\n");
    QCOMPARE(recorder.events, QByteArrayList {"updateSource(0,0,1)"});
    QCOMPARE(MyDmmTestAccess::dataList(dmm).first()->srcVoltage(), 1.0);
    QVERIFY(replyEvent.wait(0));
    // The second line must not set the event too, or a worker would end its next wait before that
    // reply was there.
    QVERIFY(!replyEvent.wait(0));
    QVERIFY(log.messages().contains(QStringLiteral("\"2\"")));

    // The second line shows that the replies may be out of step: the next query's reply is
    // dropped until the identity query has brought them back in step.
    QVERIFY(MyDmmTestAccess::inDoubt(dmm));
    // The query is marked as sent properly, yet "3" is dropped, since it may belong to an earlier
    // sending.
    feedReply(dmm, &query, "3\n");
    QVERIFY(!replyEvent.wait(0));
    // An identity reply has four fields and cannot be confused with a number, which is why it can
    // show that query and reply belong together again.
    feedReply(dmm, MyDmmTestAccess::probe(dmm), "Maker,PSU,SN1,V1\n");
    QVERIFY(replyEvent.wait(0));
    feedReply(dmm, &query, "4\n");
    QCOMPARE(MyDmmTestAccess::dataList(dmm).first()->srcVoltage(), 4.0);
    QVERIFY(replyEvent.wait(0));
}

void TstParser::echoIsNoReply()
{
    MyDmm dmm;
    SignalRecorder recorder(dmm);
    platform::AutoResetEvent &replyEvent = MyDmmTestAccess::replyEvent(dmm);
    CmdDescription setting(QStringLiteral("VOLTage 5"), false);
    // This command is sent without expecting a reply, but its echo can still arrive while the wait
    // for the following query is on.
    MyDmmTestAccess::expectReply(dmm, &setting);
    // The bytes hold the echoes of both commands, the first with a carriage return. Neither may
    // use up the expected reply or leave the driver in doubt.
    feedReply(dmm, pollCommand(dmm, "VOLTage?\n"), "VOLTage 5\r\nVOLTage?\n");
    QVERIFY(!replyEvent.wait(0));
    QCOMPARE(recorder.events, QByteArrayList());

    // Taken without sending the query again, which shows that the wait survived both echoes.
    dmm.slotSerialDevRead("5.00\n");
    QVERIFY(replyEvent.wait(0));
    QCOMPARE(recorder.events, QByteArrayList {"updateSource(0,0,5.00)"});
    QCOMPARE(MyDmmTestAccess::dataList(dmm).first()->srcVoltage(), 5.0);
}

void TstParser::lateReplyIsNotTakenForTheNextCommand()
{
    MyDmm dmm;
    platform::AutoResetEvent &replyEvent = MyDmmTestAccess::replyEvent(dmm);
    DmmRecord *record = DmmRecord::of(MyDmmTestAccess::dataList(dmm).first());
    // The set voltage was asked and its wait ended without a reply; the worker moved on.
    MyDmmTestAccess::expectReply(dmm, pollCommand(dmm, "VOLTage?\n"));
    // Marking the second query as sent while the first is unanswered is what makes the next line
    // ambiguous.
    MyDmmTestAccess::expectReply(dmm, pollCommand(dmm, "CURRent?\n"));
    LogCapture log;
    // As a plain number it would pass for a set current too; nothing in the line itself shows that
    // it belongs to the voltage query.
    dmm.slotSerialDevRead("12.5\n");
    QVERIFY2(!replyEvent.wait(0), "a late reply ends no wait");
    QCOMPARE(MyDmmTestAccess::lateLines(dmm), quint64(1));
    QVERIFY(!log.messages().filter(QStringLiteral("may answer another sending")).isEmpty());
    // Until the identity query has brought the replies back in step, the next line may be the
    // late one's too.
    dmm.slotSerialDevRead("1.25\n");
    QVERIFY(!replyEvent.wait(0));
    feedReply(dmm, MyDmmTestAccess::probe(dmm), "Maker,PSU,SN1,V1\n");
    QVERIFY(replyEvent.wait(0));
    // Asked again after the identity reply, the same value is accepted.
    feedReply(dmm, pollCommand(dmm, "CURRent?\n"), "1.25\n");
    QVERIFY(replyEvent.wait(0));
    QCOMPARE(record->srcCurrent(), 1.25);
    QCOMPARE(record->srcVoltage(), 0.0); // as constructed: the late reply filled nothing
}

void TstParser::overlongLineDoesNotDisturbNextReply()
{
    CmdDescription query(QStringLiteral("VOLTage?\n"), true);
    MyDmm dmm;
    SignalRecorder recorder(dmm);
    platform::AutoResetEvent &replyEvent = MyDmmTestAccess::replyEvent(dmm);

    MyDmmTestAccess::expectReply(dmm, &query);
    // More than the bound of 65536 bytes without a line feed, so the pending bytes are discarded
    // while the reply is still expected.
    dmm.slotSerialDevRead(QByteArray(70000, '7'));
    QVERIFY(MyDmmTestAccess::rxBuffer(dmm).size() <= 64 * 1024);
    // This line feed just ends the discarded line; it must not count as a reply.
    dmm.slotSerialDevRead("\n");
    QVERIFY(!replyEvent.wait(0));
    // The query is not marked as sent again: the overlong line has not used up its reply.
    dmm.slotSerialDevRead("12.5\n");
    QCOMPARE(recorder.events, QByteArrayList {"updateSource(0,0,12.5)"});
    QCOMPARE(MyDmmTestAccess::dataList(dmm).first()->srcVoltageText(), QStringLiteral("12.50"));
    QVERIFY(replyEvent.wait(0));
    QVERIFY(MyDmmTestAccess::rxBuffer(dmm).isEmpty());
}

void TstParser::pollCycleFillsRecord_data()
{
    QTest::addColumn<bool>("commaLocale");
    QTest::newRow("C locale") << false;
    QTest::newRow("comma locale") << true;
}

void TstParser::pollCycleFillsRecord()
{
    QFETCH(bool, commaLocale);
    // Held through a pointer so that the switch depends on the row and still lasts until the end
    // of the function.
    std::unique_ptr<drivertest::CommaLocale> locale;
    if (commaLocale) {
        locale = std::make_unique<drivertest::CommaLocale>();
        VERIFY_COMMA_LOCALE(*locale);
    }

    const QHash<QString, QByteArray> replies {
        {QStringLiteral("SYSTem:STATus?\n"), "3\n"},
        {QStringLiteral("VOLTage?\n"), "12\n"},
        {QStringLiteral("CURRent?\n"), "1.5\n"},
        {QStringLiteral("MEASure:VOLTage?\n"), "11.98\n"},
        {QStringLiteral("MEASure:CURRent?\n"), "1.234\n"},
        {QStringLiteral("MEASure:POWEr?\n"), "14.8\n"},
        {QStringLiteral("OVP:VALUE?\n"), "13.2\n"},
        {QStringLiteral("OCP:VALUE?\n"), "2\n"},
    };

    MyDmm dmm;
    QSignalSpy spy(&dmm, &MyDmm::updateData);
    // Walks the driver's own poll list in its order. The two markers are not sent; they stand for
    // the calls that open and close the cycle.
    for (CmdDescription *record : MyDmmTestAccess::pollList(dmm)) {
        if (record->text == QLatin1String("BEGIN")) {
            dmm.slotLoopCommandBegin();
        } else if (record->text == QLatin1String("END")) {
            dmm.slotLoopCommandEnd();
        } else {
            // A query added to the poll list without an entry in the table fails here with its
            // text, so the table has to grow with the list.
            QVERIFY2(replies.contains(record->text), qPrintable(record->text));
            feedReply(dmm, record, replies.value(record->text));
            QVERIFY(MyDmmTestAccess::replyEvent(dmm).wait(0));
        }
    }

    // The values are published once per cycle, at its end, and not per reply.
    QCOMPARE(spy.count(), 1);
    const QList<DmmData *> records = spy.first().first().value<QList<DmmData *>>();
    QCOMPARE(records.size(), 1);
    QVariantMap fields = fieldsOf(*records.first());
    // take also removes the time from the fields. The actual moment cannot be predicted, so the
    // test just asks that it is set.
    QVERIFY(!fields.take(QStringLiteral("time")).toDateTime().isNull());
    // Starts from the constructed record, so fields without a query, such as the set power, are
    // checked to be untouched.
    QVariantMap expected
        = withChanges(drivertest::constructionFields(),
                      {{QStringLiteral("srcVoltage"), 12.0},
                       {QStringLiteral("srcVoltageText"), QStringLiteral("12.00")},
                       {QStringLiteral("srcCurrent"), 1.5},
                       {QStringLiteral("srcCurrentText"), QStringLiteral("1.500")},
                       {QStringLiteral("measVoltage"), 11.98},
                       {QStringLiteral("measVoltageText"), QStringLiteral("11.98")},
                       {QStringLiteral("measCurrent"), 1.234},
                       {QStringLiteral("measCurrentText"), QStringLiteral("1.234")},
                       {QStringLiteral("measPower"), 14.8},
                       {QStringLiteral("measPowerText"), QStringLiteral("014.8")},
                       {QStringLiteral("ovpValue"), 13.2},
                       {QStringLiteral("ovpText"), QStringLiteral("13.20")},
                       {QStringLiteral("ocpValue"), 2.0},
                       {QStringLiteral("ocpText"), QStringLiteral("02.00")},
                       {QStringLiteral("mode"), 1}});
    // Removed on this side too, otherwise the comparison would report the time as missing.
    expected.remove(QStringLiteral("time"));
    COMPARE_FIELDS(fields, expected);
    // Status word 3 has bits 0 and 1 set: mode 1 in the record, and the output on.
    QVERIFY(dmm.outputStatus());
}

using ReplyTable = QHash<QString, QByteArray>;

// Runs one poll cycle in which each poll query gets the reply of the table, none when the table
// has no entry for it; returns the record published.
DmmData *runCycle(MyDmm &dmm, const ReplyTable &replies)
{
    // Lines fed in a tight loop would otherwise carry nearly the same time and could be taken for
    // duplicates.
    useSteppingClock(dmm);
    QSignalSpy spy(&dmm, &MyDmm::updateData);
    for (CmdDescription *record : MyDmmTestAccess::pollList(dmm)) {
        if (record->text == QLatin1String("BEGIN"))
            dmm.slotLoopCommandBegin();
        else if (record->text == QLatin1String("END"))
            dmm.slotLoopCommandEnd();
        else if (replies.contains(record->text)) {
            // As the worker does: the identity query first while the replies may be out of step.
            if (!MyDmmTestAccess::maySend(dmm, record))
                feedReply(dmm, MyDmmTestAccess::probe(dmm), "Maker,PSU,SN1,V1\n");
            // A query without an entry is not marked as sent at all, so it leaves no open reply
            // that would put the following ones in doubt.
            feedReply(dmm, record, replies.value(record->text));
        }
    }
    // Null unless exactly one record was published, which lets callers check the cycle with a
    // plain QVERIFY. The pointer comes from the driver's signal and is used while the driver still
    // exists.
    return spy.count() == 1 ? spy.first().first().value<QList<DmmData *>>().first() : nullptr;
}

// goodFields holds the values these replies lead to; change the two together. Rows copy the table
// and alter single entries.
const ReplyTable goodReplies {
    {QStringLiteral("SYSTem:STATus?\n"), "3\n"},
    {QStringLiteral("VOLTage?\n"), "12\n"},
    {QStringLiteral("CURRent?\n"), "1.5\n"},
    {QStringLiteral("MEASure:VOLTage?\n"), "11.98\n"},
    {QStringLiteral("MEASure:CURRent?\n"), "1.234\n"},
    {QStringLiteral("MEASure:POWEr?\n"), "14.8\n"},
    {QStringLiteral("OVP:VALUE?\n"), "13.2\n"},
    {QStringLiteral("OCP:VALUE?\n"), "2\n"},
};

// Status word 3 accounts for the mode of 1, and the texts show each quantity's own format: 14.8 as
// power becomes "014.8", 2 as over-current level "02.00".
QVariantMap goodFields()
{
    return withChanges(drivertest::constructionFields(),
                       {{QStringLiteral("srcVoltage"), 12.0},
                        {QStringLiteral("srcVoltageText"), QStringLiteral("12.00")},
                        {QStringLiteral("srcCurrent"), 1.5},
                        {QStringLiteral("srcCurrentText"), QStringLiteral("1.500")},
                        {QStringLiteral("measVoltage"), 11.98},
                        {QStringLiteral("measVoltageText"), QStringLiteral("11.98")},
                        {QStringLiteral("measCurrent"), 1.234},
                        {QStringLiteral("measCurrentText"), QStringLiteral("1.234")},
                        {QStringLiteral("measPower"), 14.8},
                        {QStringLiteral("measPowerText"), QStringLiteral("014.8")},
                        {QStringLiteral("ovpValue"), 13.2},
                        {QStringLiteral("ovpText"), QStringLiteral("13.20")},
                        {QStringLiteral("ocpValue"), 2.0},
                        {QStringLiteral("ocpText"), QStringLiteral("02.00")},
                        {QStringLiteral("mode"), 1}});
}

// A missing value is NaN with an empty text. A plain comparison would never find two NaN equal;
// COMPARE_FIELDS does.
QVariantMap missing(const char *field, const char *textField)
{
    return {{QLatin1String(field), std::numeric_limits<double>::quiet_NaN()},
            {QLatin1String(textField), QString()}};
}

// Where both maps have a key, the value of b wins. Unlike withChanges it also accepts keys that a
// does not have, which is needed to join two sets of changes.
QVariantMap merged(QVariantMap a, const QVariantMap &b)
{
    for (auto it = b.cbegin(); it != b.cend(); ++it)
        a.insert(it.key(), it.value());
    return a;
}

void TstParser::fieldsWithoutReadableReplyPublishedMissing_data()
{
    QTest::addColumn<ReplyTable>("firstCycle"); // to have values that must not carry over
    QTest::addColumn<ReplyTable>("secondCycle");
    QTest::addColumn<QVariantMap>("changes"); // from the good record
    QTest::addColumn<bool>("outputOn"); // after the second cycle

    // A copy of the table; taking out the entry leaves goodReplies as it is for the other rows.
    ReplyTable noOcp = goodReplies;
    noOcp.remove(QStringLiteral("OCP:VALUE?\n"));
    QTest::newRow("over-current level unanswered")
        << goodReplies << noOcp << missing("ocpValue", "ocpText") << true;

    ReplyTable badCurrent = goodReplies;
    // Eight bytes with the zero and the line feed. Read up to the zero, the reply would be the
    // number 1 and the field would not be missing.
    badCurrent.insert(QStringLiteral("MEASure:CURRent?\n"), QByteArray("1.\0 234\n", 8));
    QTest::newRow("measured current with a zero byte")
        << goodReplies << badCurrent << missing("measCurrent", "measCurrentText") << true;

    // Both unreadable replies put the driver in doubt, so runCycle answers the identity query
    // before going on. Mode and output keep what word 3 of the first cycle gave; there is no
    // missing value for a state.
    ReplyTable badStatus = goodReplies;
    badStatus.insert(QStringLiteral("SYSTem:STATus?\n"), "ZZ\n");
    badStatus.insert(QStringLiteral("VOLTage?\n"), "~#GARBAGE#~\n");
    QTest::newRow("status word and set voltage unreadable: states kept")
        << goodReplies << badStatus << missing("srcVoltage", "srcVoltageText") << true;

    // Word 0 instead of 3 makes the first cycle end with mode 0 and the output off, so the kept
    // states differ from those of the good record.
    ReplyTable statusOff = goodReplies;
    statusOff.insert(QStringLiteral("SYSTem:STATus?\n"), "0\n");
    QTest::newRow("all silent after a cycle with values")
        << statusOff << ReplyTable()
        << merged(merged(missing("srcVoltage", "srcVoltageText"),
                         merged(missing("srcCurrent", "srcCurrentText"),
                                missing("measVoltage", "measVoltageText"))),
                  merged(merged(missing("measCurrent", "measCurrentText"),
                                missing("measPower", "measPowerText")),
                         merged(missing("ovpValue", "ovpText"), missing("ocpValue", "ocpText"))))
        << false;
}

void TstParser::fieldsWithoutReadableReplyPublishedMissing()
{
    QFETCH(ReplyTable, firstCycle);
    QFETCH(ReplyTable, secondCycle);
    QFETCH(QVariantMap, changes);
    QFETCH(bool, outputOn);

    MyDmm dmm;
    // A first cycle that published nothing would make the test pointless, since there would be no
    // old values to carry over.
    QVERIFY(runCycle(dmm, firstCycle));
    DmmData *record = runCycle(dmm, secondCycle);
    QVERIFY(record);
    QVariantMap fields = fieldsOf(*record);
    QVERIFY(!fields.take(QStringLiteral("time")).toDateTime().isNull());
    // The changes come second so that they replace the good values.
    QVariantMap expected = merged(goodFields(), changes);
    // The mode bit is the last one received.
    expected.insert(QStringLiteral("mode"), int(MyDmmTestAccess::cxMode(dmm)));
    expected.remove(QStringLiteral("time"));
    COMPARE_FIELDS(fields, expected);
    QCOMPARE(dmm.outputStatus(), outputOn);
}

// Provides main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TstParser)
#include "tst_parser.moc"

void TstParser::fieldTextsAsPrintfWritesThem_data()
{
    // The rows are built from two lists, so that every format meets every number.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("format"); // what hosts have always been given
    QTest::addColumn<QByteArray>("reply");

    // One command for each number of decimals: two for voltage, three for current, one for power.
    // The formats pad with zeros to five characters.
    const struct
    {
        const char *command, *field, *format;
    } fields[] = {
        {"VOLTage?\n", "srcVoltageText", "%05.2f"},
        {"CURRent?\n", "srcCurrentText", "%05.3f"},
        {"MEASure:POWEr?\n", "measPowerText", "%05.1f"},
    };
    // Ties that round away from zero, negative zero, padding after the sign, values wider than
    // the width, the smallest and largest doubles.
    const char *replies[]
        = {"0.125",      "1.25",  "0.0005", "-0",     "-0.05",   "-1.5",
           "99.995",     "2.675", "1e20",   "5e-324", "-1e-300", "1.7976931348623157e308",
           "123456.789", "0.05"};
    // Three commands and fourteen replies make 42 rows, named after the field and the reply, such
    // as "measPowerText -1.5".
    for (const auto &f : fields)
        for (const char *reply : replies)
            QTest::addRow("%s %s", f.field, reply)
                << QString::fromLatin1(f.command) << QString::fromLatin1(f.field)
                << QString::fromLatin1(f.format) << QByteArray(reply);
}

// The driver is not primed: a reply that was not stored would leave the constructed text, which
// can equal the expected one for values that round to zero.
void TstParser::fieldTextsAsPrintfWritesThem()
{
    QFETCH(QString, command);
    QFETCH(QString, field);
    QFETCH(QString, format);
    QFETCH(QByteArray, reply);

    CmdDescription query(command, true);
    MyDmm dmm;
    feedReply(dmm, &query, reply + '\n');
    // Computed from the same reply text instead of being written out. For example, -1.5 gives
    // "-1.50" with two decimals but "-01.5" with one, as the padding goes behind the sign.
    const QString expected = QString::asprintf(format.toLatin1().constData(), reply.toDouble());
    QCOMPARE(stateOf(dmm).value(field).toString(), expected);
}
