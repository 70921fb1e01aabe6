// Fuzz target for the driver's receive path: the framing of received bytes into lines and the
// reading of each line as the reply to the current command.
//
// Every input is run on one driver instance, reset between runs: cut into the chunks the input
// chooses, in one chunk, and, for streams up to 512 bytes, in single bytes. One input in 16,
// picked by its hash, is run once more on a fresh instance, which must end the same way.
// Checked on every run, besides the sanitizers:
//   - the lines handed to processLine and the bytes left in the receive buffer are those of a
//     plain reference framer fed the same chunks;
//   - the receive buffer never holds more than the line bound plus one chunk, and no more than
//     the line bound between chunks;
//   - a line is taken as a reply (replyEvent set) only when a reply is awaited and its text
//     (without a carriage return before the line feed) is not empty, and always when moreover
//     no earlier sending can still owe a reply, the line is no echo of one of the last
//     commands sent and the stream has shown no doubt yet (a line while none is awaited, a
//     reply that reads as no value of its query, a query sent again before its reply); any
//     other line changes no field and emits no signal, and a reply changes only what its
//     command fills;
//   - a reply to a numeric query changes its field only when the whole text, blanks around it
//     aside, is a finite decimal number, and then to that number; otherwise nothing changes
//     (no 0 from unreadable input); a status word changes the status members only when it is
//     hexadecimal digits within int range, and then to its bits;
//   - at the end of the cycle every numeric field that no readable reply filled is published
//     as NaN with an empty text, every other one with its value (or, once the stream has shown
//     a doubt, missing: a field taken before a doubt may be withdrawn);
//   - the text fields have the shape of their formats and match their numbers; the status
//     members and signals stay in range; signals that the receive path never emits stay silent.
// Across the runs: with no line past the bound all runs see the same lines, and runs that see
// the same lines end with the same fields, signals and receive buffer.
//
// Input layout (bytes past the end count as 0):
//   [0]    bits 0-3: the command made current first, mod 12: the eight poll commands in poll
//          order, "*IDN?", a set command without reply, an uninterpreted query, none;
//          bit 4: make it current without awaiting a reply, as for a stray line
//   [1]    re-arm mask: after line k the command is sent again when bit k % 8 is set, except
//          after a line without text once 256 sendings have followed the last line with text
//          (more only repeat what the bound on owed replies does, at a cost per sending)
//   [2]    step: each re-arm first moves the command on by this many places, mod 12
//   [3]    fill length: a run of one byte put into the stream, so that lines past the 64 KiB
//          bound are within reach of small inputs: below 192 it is 8 bytes per unit, from 192
//          on it lies around the bound, 65536 - 128 + (v - 192) * 4 bytes
//   [4]    the fill byte
//   [5,6]  the fill offset into the stream, little endian, mod the stream length + 1
//   [7]    n = [7] % 8 + 1 chunk sizes follow, taken in turn: below 128 a size in bytes (0 feeds
//          an empty chunk), from 128 on (v - 127) * 512 bytes
//   rest   the received bytes

#include "MyDmm.h"
#include "MyDmmTestAccess.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtCore/QVector>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The driver drops an unfinished line once it is longer than this.
constexpr int lineBound = 64 * 1024;
// Far beyond anything the fuzzer makes; keeps every length an int.
constexpr size_t maxInputSize = 64 << 20;
// A plan with this many chunks takes the rest of the stream in one, so that empty chunks
// cannot make a run take ages.
constexpr int maxChunks = 100000;
// Streams up to this length are also fed byte by byte.
constexpr int fineSplitLimit = 512;
// One input in this many is also run on a fresh instance.
constexpr quint32 freshEvery = 16;
constexpr int commandChoices = 12;
// Re-arms after lines without text, counted from the last line with text; well past the bound
// on owed replies.
constexpr int maxSendingsWithoutText = 256;

[[noreturn]] void fail(const char *what, const QByteArray &detail = QByteArray())
{
    std::fprintf(stderr, "fuzz_receive: %s%s%s\n", what, detail.isEmpty() ? "" : ": ",
                 detail.constData());
    std::fflush(stderr);
    std::abort();
}

void check(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

struct Script
{
    int command = 0;
    bool awaitFirst = true;
    uint8_t rearmMask = 0;
    int step = 0;
    QVector<int> chunkSizes;
    QByteArray stream;
};

Script parseScript(const uint8_t *data, size_t size)
{
    const auto byteAt = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
    Script script;
    script.command = (byteAt(0) & 0x0f) % commandChoices;
    script.awaitFirst = !(byteAt(0) & 0x10);
    script.rearmMask = byteAt(1);
    script.step = byteAt(2) % commandChoices;
    const int fillUnits = byteAt(3);
    const int fillLength
        = fillUnits < 192 ? fillUnits * 8 : lineBound - 128 + (fillUnits - 192) * 4;
    const char fillByte = char(byteAt(4));
    const size_t fillOffset = size_t(byteAt(5)) | size_t(byteAt(6)) << 8;
    const int sizeCount = byteAt(7) % 8 + 1;
    size_t pos = 8;
    for (int i = 0; i < sizeCount; ++i, ++pos) {
        const uint8_t v = byteAt(pos);
        script.chunkSizes.append(v < 128 ? v : (v - 127) * 512);
    }
    if (pos < size)
        script.stream = QByteArray(reinterpret_cast<const char *>(data) + pos, int(size - pos));
    if (fillLength > 0) {
        const int at = int(fillOffset % size_t(script.stream.size() + 1));
        script.stream.insert(at, QByteArray(fillLength, fillByte));
    }
    return script;
}

// Chunk boundaries: the sizes taken in turn until the stream is covered. Without a size above
// zero, or after maxChunks chunks, the rest of the stream is one chunk.
class ChunkPlan
{
public:
    ChunkPlan(const QVector<int> &sizes, int total) : sizes(sizes), total(total)
    {
        for (int size : sizes)
            progress = progress || size > 0;
    }

    // The next chunk's size, or -1 once the stream is covered.
    int next()
    {
        if (pos == total && (count > 0 || total > 0))
            return -1;
        int size = total - pos;
        if (progress && count < maxChunks)
            size = qMin(sizes.at(count % sizes.size()), size);
        ++count;
        pos += size;
        return size;
    }

private:
    QVector<int> sizes;
    int total;
    bool progress = false;
    int pos = 0;
    int count = 0;
};

// The lines seen, each after its length, in one buffer: appending a line costs no allocation of
// its own, and two logs are equal exactly when they hold the same lines.
class LineLog
{
public:
    void append(const char *data, int size)
    {
        bytes.append(reinterpret_cast<const char *>(&size), sizeof size);
        bytes.append(data, size);
        ++count;
    }
    void append(const QByteArray &line) { append(line.constData(), line.size()); }
    void clear()
    {
        bytes.clear();
        count = 0;
    }
    bool operator==(const LineLog &other) const
    {
        return count == other.count && bytes == other.bytes;
    }
    bool operator!=(const LineLog &other) const { return !(*this == other); }

    // The first lines, for messages.
    QList<QByteArray> first(int n) const
    {
        QList<QByteArray> out;
        for (int at = 0; at < bytes.size() && out.size() < n;) {
            int size = 0;
            std::memcpy(&size, bytes.constData() + at, sizeof size);
            at += int(sizeof size);
            out.append(bytes.mid(at, size));
            at += size;
        }
        return out;
    }

    int count = 0;

private:
    QByteArray bytes;
};

// Framing as the driver documents it, written for clarity rather than speed: a line ends at a
// line feed; a line longer than the bound is dropped, whether it is complete in one chunk or
// exceeds the bound unfinished at the end of a chunk (then the rest of it up to its line feed
// is skipped as well).
class ReferenceFramer
{
public:
    void feed(const char *data, int size)
    {
        int i = 0;
        if (skipping) {
            const void *lf = std::memchr(data, '\n', size_t(size));
            if (!lf)
                return;
            skipping = false;
            i = int(static_cast<const char *>(lf) - data) + 1;
        }
        while (i < size) {
            const void *lf = std::memchr(data + i, '\n', size_t(size - i));
            const int end = lf ? int(static_cast<const char *>(lf) - data) : size;
            pending.append(data + i, end - i);
            if (lf) {
                if (pending.size() <= lineBound)
                    lines.append(pending);
                pending.clear();
            }
            i = end + 1;
        }
        if (pending.size() > lineBound) {
            pending.clear();
            skipping = true;
        }
    }

    LineLog lines;
    QByteArray pending;

private:
    bool skipping = false;
};

struct TextField
{
    const char *name;
    double (DmmData::*number)() const;
    QString (DmmData::*text)() const;
    int decimals;
};

const TextField textFields[] = {
    {"srcVoltage", &DmmData::srcVoltage, &DmmData::srcVoltageText, 2},
    {"srcCurrent", &DmmData::srcCurrent, &DmmData::srcCurrentText, 3},
    {"srcPower", &DmmData::srcPower, &DmmData::srcPowerText, 1},
    {"measVoltage", &DmmData::measVoltage, &DmmData::measVoltageText, 2},
    {"measCurrent", &DmmData::measCurrent, &DmmData::measCurrentText, 3},
    {"measPower", &DmmData::measPower, &DmmData::measPowerText, 1},
    {"ovp", &DmmData::ovpValue, &DmmData::ovpText, 2},
    {"ocp", &DmmData::ocpValue, &DmmData::ocpText, 2},
};

const DmmData &constructionDefaults()
{
    static const DmmRecord defaults;
    return defaults;
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// True if text has the shape that "%05.<decimals>f" gives a finite value: an optional minus,
// integer digits zero-padded to a width of five and no further, a point, exactly `decimals`
// digits; and if it reads back as value within rounding.
bool hasFormatShape(const QString &text, int decimals, double value)
{
    const int n = text.size();
    if (n < 5)
        return false;
    const bool negative = text.at(0) == QLatin1Char('-');
    const int intStart = negative ? 1 : 0;
    int i = intStart;
    while (i < n && isDigit(text.at(i)))
        ++i;
    const int intDigits = i - intStart;
    if (intDigits == 0 || i == n || text.at(i) != QLatin1Char('.'))
        return false;
    ++i;
    const int fracStart = i;
    while (i < n && isDigit(text.at(i)))
        ++i;
    if (i != n || i - fracStart != decimals)
        return false;
    if (n > 5 && intDigits > 1 && text.at(intStart) == QLatin1Char('0'))
        return false;
    const double readBack = text.toDouble();
    if (negative && !std::signbit(value))
        return false;
    if (!negative && std::signbit(value) && readBack != 0)
        return false;
    const double halfStep = 0.5 * std::pow(10.0, -decimals);
    return std::fabs(readBack - value) <= halfStep * (1 + 1e-9) + std::fabs(value) * 1e-15;
}

// The reply text as the driver reads it: without a carriage return before the line feed.
QByteArray withoutCr(const QByteArray &line)
{
    return line.endsWith('\r') ? line.left(line.size() - 1) : line;
}

QByteArray withoutBlanks(QByteArray text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove(0, 1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// Written apart from the driver's reader, from the documented rule.
bool readsAsNumber(const QByteArray &line, double *value)
{
    static const QRegularExpression decimal(
        QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    const QByteArray text = withoutBlanks(withoutCr(line));
    if (text.contains('\0') || !decimal.match(QString::fromLatin1(text)).hasMatch())
        return false;
    errno = 0;
    *value = std::strtod(text.constData(), nullptr);
    // Digits that are not all zero but lie below the smallest double read as 0: no value the
    // instrument sent, hence unreadable, as one beyond the largest double is.
    if (*value == 0 && errno == ERANGE)
        return false;
    return std::isfinite(*value);
}

bool readsAsStatus(const QByteArray &line, long long *value)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{1,}$"));
    const QByteArray text = withoutBlanks(withoutCr(line));
    if (text.contains('\0') || !hex.match(QString::fromLatin1(text)).hasMatch())
        return false;
    bool ok = false;
    *value = text.toLongLong(&ok, 16);
    return ok && *value <= INT_MAX;
}

QByteArray describe(const LineLog &lines)
{
    QByteArray out = QByteArray::number(lines.count) + " lines:";
    for (const QByteArray &line : lines.first(8))
        out += " [" + line.left(40).toPercentEncoding() + ']';
    return out;
}

// Everything a line can change, in groups: one per numeric field (its number and its text),
// the identity, the version, and the status members.
enum Group : quint32 {
    numberGroups = 0xff,
    idnGroup = 1u << 8,
    versionGroup = 1u << 9,
    statusGroup = 1u << 10,
};

struct Snapshot
{
    double numbers[8] = {};
    QString texts[8];
    QString idn;
    QString version;
    int cxMode = 0;
    int storeIndex = 0;
    bool output = false;
    bool ovp = false;
    bool ocp = false;
};

bool sameNumber(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// The groups in which a and b differ.
quint32 differences(const Snapshot &a, const Snapshot &b)
{
    quint32 out = 0;
    for (int i = 0; i < 8; ++i) {
        if (!sameNumber(a.numbers[i], b.numbers[i]) || a.texts[i] != b.texts[i])
            out |= 1u << i;
    }
    if (a.idn != b.idn)
        out |= idnGroup;
    if (a.version != b.version)
        out |= versionGroup;
    if (a.cxMode != b.cxMode || a.storeIndex != b.storeIndex || a.output != b.output
        || a.ovp != b.ovp || a.ocp != b.ocp)
        out |= statusGroup;
    return out;
}

// For messages only.
QByteArray toText(const Snapshot &s)
{
    QByteArray out;
    const auto text = [&](const QString &t) {
        const QByteArray utf8 = t.toUtf8();
        out += QByteArray::number(utf8.size()) + ':' + utf8 + ' ';
    };
    for (int i = 0; i < 8; ++i) {
        out += QByteArray(textFields[i].name) + '=' + QByteArray::number(s.numbers[i], 'g', 17)
            + ' ';
        text(s.texts[i]);
    }
    text(s.idn);
    text(s.version);
    out += QByteArray::number(s.cxMode) + ' ' + QByteArray::number(s.storeIndex) + ' '
        + QByteArray::number(s.output) + QByteArray::number(s.ovp) + QByteArray::number(s.ocp);
    return out;
}

struct Outcome
{
    LineLog lines;
    QByteArray signalLog;
    Snapshot finalFields;
    QByteArray finalRx;
};

// A driver that records every line and signal and checks each line's effect as it happens. It
// re-arms the awaited reply after lines, so that this happens at the same line positions
// whatever the chunks. One instance serves every run: begin() resets it.
class ProbeDmm : public MyDmm
{
public:
    ProbeDmm()
    {
        for (CmdDescription *cmd : MyDmmTestAccess::pollList(*this)) {
            if (!cmd->isMarker())
                commands.append(cmd);
        }
        check(commands.size() == 8, "the poll list does not hold eight commands");
        commands << &identity << &setVoltage << &uninterpreted << nullptr;
        connectRecorder();
    }

    // Starts a run of script. Unless fresh, the driver is first brought back to how
    // construction left it.
    void begin(const Script &run, bool fresh)
    {
        if (!fresh)
            MyDmmTestAccess::resetReceiveState(*this);
        script = &run;
        outcome = Outcome();
        chunkSize = 0;
        awaited = nullptr;
        awaitedIndex = -1;
        superseded = false;
        doubted = false;
        sentTexts.clear();
        std::fill(std::begin(filled), std::end(filled), false);
        lineNumber = 0;
        sendingsSinceText = 0;
        signalCount = 0;

        MyDmmTestAccess::setReplyClock(*this, [] { return qint64(0); });
        slotLoopCommandBegin();
        settled = snapshot();

        commandIndex = script->command;
        if (script->awaitFirst) {
            await(commandIndex);
        } else {
            MyDmmTestAccess::setCurrent(*this, commands.at(commandIndex));
            awaited = nullptr;
        }
    }

    void processLine(const QByteArray &line) override
    {
        outcome.lines.append(line);
        check(MyDmmTestAccess::rxBuffer(*this).size() <= lineBound + chunkSize,
              "receive buffer past the line bound plus the chunk");

        // The reply text ends at the first zero byte; the UTF-8 decoder drops a leading BOM.
        // Only a line that starts like one is decoded to tell whether it has text; the text
        // itself is looked at only where it can decide the outcome.
        const QByteArray bytes = withoutCr(line);
        const int textBytes = int(qstrnlen(bytes.constData(), uint(bytes.size())));
        QString text;
        const auto decode = [&] {
            if (text.isNull() && textBytes > 0)
                text = QString::fromUtf8(bytes.constData(), textBytes);
            return text;
        };
        const bool mayBeBom = textBytes > 0 && uchar(bytes.at(0)) == 0xef;
        const bool hasText = mayBeBom ? !decode().isEmpty() : textBytes > 0;
        // An echo matters only while a reply is awaited.
        const bool isEcho = hasText && awaited && sentTexts.contains(decode());
        const bool mustReply = awaited && hasText && !isEcho && !superseded && !doubted;
        const int signalsBefore = signalCount;
        const auto lineText = [&line] { return line.left(80).toPercentEncoding(); };
        // Lines without text are not looked at one by one (a long run of line feeds would make
        // that slow): whatever they changed shows at the next line with text or at the end. A
        // field changed outside a reply shows after the next line with text, as a change by a
        // line that is no reply or by a reply outside the fields it may fill; an event set
        // outside a reply shows after the next line as well, unless that line may be a reply.
        if (hasText && awaited)
            check(!MyDmmTestAccess::replyEvent(*this).wait(0),
                  "replyEvent set outside a reply, before a line");

        MyDmm::processLine(line);

        const bool replied = hasText && MyDmmTestAccess::replyEvent(*this).wait(0);
        if (replied && (!awaited || isEcho))
            fail("a line that is no reply signalled replyEvent", lineText());
        if (mustReply && !replied)
            fail("a reply did not signal replyEvent", lineText());
        if (replied) {
            const Snapshot now = snapshot();
            const quint32 changed = differences(settled, now);
            if (changed & ~mayChange(awaitedIndex))
                fail("a reply changed what it does not fill",
                     lineText() + " changed 0x" + QByteArray::number(changed, 16));
            if (!checkReply(line, now, changed, signalCount - signalsBefore))
                doubted = true;
            awaited = nullptr;
            checkFields(now);
            settled = now;
        } else {
            if (signalCount != signalsBefore)
                fail("a line that is no reply emitted a signal", lineText());
            if (hasText && differences(settled, snapshot()) != 0)
                fail("a line that is no reply changed a field", lineText());
        }

        if (hasText && !isEcho && (!awaited || superseded) && !replied)
            doubted = true;
        if (hasText)
            sendingsSinceText = 0;
        if ((script->rearmMask & (1u << (lineNumber++ % 8)))
            && (hasText || sendingsSinceText < maxSendingsWithoutText)) {
            ++sendingsSinceText;
            commandIndex = (commandIndex + script->step) % commandChoices;
            await(commandIndex);
        }
    }

    void finish()
    {
        check(!MyDmmTestAccess::replyEvent(*this).wait(0), "replyEvent set outside a reply");
        const Snapshot before = snapshot();
        if (differences(settled, before) != 0)
            fail("a field changed outside a reply",
                 "settled " + toText(settled) + " / now " + toText(before));
        checkFields(before);
        publishing = true;
        slotLoopCommandEnd();
        publishing = false;
        checkMissing();
        outcome.finalFields = snapshot();
        outcome.finalRx = MyDmmTestAccess::rxBuffer(*this);
    }

    Outcome outcome;
    int chunkSize = 0; // of the chunk being handed over

private:
    void await(int index)
    {
        CmdDescription *cmd = commands.at(index);
        // A sending that goes unanswered may still be owed a reply.
        if (awaited)
            superseded = true;
        MyDmmTestAccess::expectReply(*this, cmd);
        if (cmd) {
            sentTexts.append(cmd->text.trimmed());
            while (sentTexts.size() > ReplyTracker::echoHistory)
                sentTexts.removeFirst();
        }
        // A set command between a query and its late reply leaves that reply the query's, as
        // the driver keeps it.
        if (!cmd || cmd->needReply) {
            awaited = cmd;
            awaitedIndex = index;
        }
    }

    // The poll field a reply to the command at index fills, or -1.
    static int fieldOf(int index)
    {
        static const int fields[] = {-1, 0, 1, 3, 4, 5, 6, 7};
        return index >= 1 && index < 8 ? fields[index] : -1;
    }

    // The groups a reply to the command at index may change.
    static quint32 mayChange(int index)
    {
        if (index == 0)
            return statusGroup;
        if (fieldOf(index) >= 0)
            return 1u << fieldOf(index);
        if (index == 8)
            return idnGroup | versionGroup;
        return 0;
    }

    // Whether the reply read as a value of its query; numbers and status words only.
    bool checkReply(const QByteArray &line, const Snapshot &now, quint32 changed,
                    int signalsEmitted)
    {
        const int field = fieldOf(awaitedIndex);
        if (field >= 0) {
            double value = 0;
            if (readsAsNumber(line, &value)) {
                if (now.numbers[field] != value)
                    fail("a readable number was not stored as read", line.toPercentEncoding());
                filled[field] = true;
                return true;
            }
            if (changed != 0)
                fail("a reply that is no number changed a field", line.toPercentEncoding());
            return false;
        }
        if (awaitedIndex == 0) {
            long long word = 0;
            if (readsAsStatus(line, &word)) {
                if (now.cxMode != (word & 1) || now.output != bool(word & 2)
                    || now.ovp != bool(word & 4) || now.ocp != bool(word & 8))
                    fail("a status word was not stored as read", line.toPercentEncoding());
                return true;
            }
            if (changed != 0 || signalsEmitted != 0)
                fail("a reply that is no status word changed something", line.toPercentEncoding());
            return false;
        }
        // The identity and the uninterpreted query: whether the line proves anything is the
        // tracker's business; the oracle stops expecting replies.
        return false;
    }

    // The published record: fields filled by a readable reply hold a value, the others are
    // missing; the set power, which nothing fills, keeps its construction values.
    void checkMissing()
    {
        const DmmData *record = MyDmmTestAccess::dataList(*this).first();
        const DmmData &defaults = constructionDefaults();
        for (int i = 0; i < int(sizeof(textFields) / sizeof(textFields[0])); ++i) {
            const TextField &f = textFields[i];
            const double value = (record->*f.number)();
            const QString text = (record->*f.text)();
            if (i == 2) {
                check(value == (defaults.*f.number)() && text == (defaults.*f.text)(),
                      "the set power changed");
            } else if (filled[i]) {
                const bool missing = std::isnan(value) && text.isEmpty();
                if (!(doubted && missing) && (!std::isfinite(value) || text.isEmpty()))
                    fail("a filled field published as missing", f.name);
            } else if (!std::isnan(value) || !text.isEmpty()) {
                fail("a field without a readable reply not published as missing",
                     QByteArray(f.name) + " = " + QByteArray::number(value, 'g', 17));
            }
        }
    }

    void note(const QByteArray &event)
    {
        ++signalCount;
        outcome.signalLog += event;
        outcome.signalLog += '\n';
    }

    void connectRecorder()
    {
        connect(this, &MyDmm::updateVersion, this, [this](const QString &ver) {
            note("version " + ver.toUtf8().toPercentEncoding());
        });
        connect(this, &MyDmm::updateOutput, this,
                [this](bool on) { note("output " + QByteArray::number(on)); });
        connect(this, &MyDmm::updateCx, this, [this](uchar ch, uchar mode) {
            check(ch == 1 && mode <= 1, "updateCx out of range");
            note("cx " + QByteArray::number(mode));
        });
        connect(this, &MyDmm::updateOvp, this,
                [this](bool on) { note("ovp " + QByteArray::number(on)); });
        connect(this, &MyDmm::updateOcp, this,
                [this](bool on) { note("ocp " + QByteArray::number(on)); });
        connect(this, &MyDmm::updateStroeIndex, this, [this](int idx) {
            check(idx >= 1 && idx <= 5, "updateStroeIndex outside 1 to 5");
            note("store " + QByteArray::number(idx));
        });
        connect(this, &MyDmm::updateSource, this, [this](uchar ch, uchar type, const QString &v) {
            check(ch == 0 && type <= 1, "updateSource out of range");
            note("source " + QByteArray::number(type) + ' ' + v.toUtf8().toPercentEncoding());
        });
        connect(this, &MyDmm::updateIdn, this, [] { fail("updateIdn emitted"); });
        connect(this, &MyDmm::updateInstrument, this, [] { fail("updateInstrument emitted"); });
        connect(this, &MyDmm::updateOutputTrack, this, [] { fail("updateOutputTrack emitted"); });
        connect(this, &MyDmm::updateData, this, [this] {
            if (!publishing)
                fail("updateData emitted by the receive path");
        });
    }

    Snapshot snapshot()
    {
        const DmmData *record = MyDmmTestAccess::dataList(*this).first();
        Snapshot s;
        static_assert(std::size(textFields) == std::size(s.numbers));
        double *number = s.numbers;
        QString *text = s.texts;
        for (const TextField &field : textFields) {
            *number++ = (record->*field.number)();
            *text++ = (record->*field.text)();
        }
        s.idn = MyDmmTestAccess::idn(*this);
        s.version = MyDmmTestAccess::version(*this);
        s.cxMode = MyDmmTestAccess::cxMode(*this);
        s.storeIndex = MyDmmTestAccess::storeIndex(*this);
        s.output = outputStatus();
        s.ovp = ovpStatus();
        s.ocp = ocpStatus();
        return s;
    }

    // Changed fields only: a field that no reply changed was checked when it last changed.
    void checkFields(const Snapshot &now)
    {
        const DmmData &defaults = constructionDefaults();
        for (int i = 0; i < 8; ++i) {
            const TextField &field = textFields[i];
            const double value = now.numbers[i];
            const QString &text = now.texts[i];
            if (!std::isfinite(value))
                continue;
            if (value == (defaults.*field.number)() && text == (defaults.*field.text)())
                continue;
            if (!hasFormatShape(text, field.decimals, value))
                fail("a text field does not have its format's shape",
                     QByteArray(field.name) + " = " + QByteArray::number(value, 'g', 17) + " as \""
                         + text.toUtf8() + '"');
        }
        check(now.cxMode <= 1, "cxMode not 0 or 1");
        check(now.storeIndex >= 0 && now.storeIndex <= 5, "storeIndex outside 0 to 5");
    }

    const Script *script = nullptr;
    CmdDescription identity {QStringLiteral("*IDN?\n"), true};
    CmdDescription setVoltage {QStringLiteral("VOLTage 5\n"), false};
    CmdDescription uninterpreted {QStringLiteral("SYSTem:VERSion?\n"), true};
    QList<CmdDescription *> commands;
    // The texts of the last sendings, newest last: a line that reads as one is an echo.
    QStringList sentTexts;
    int commandIndex = 0;
    CmdDescription *awaited = nullptr;
    int awaitedIndex = -1;
    bool superseded = false; // a sending was followed by another before its reply
    bool doubted = false; // the stream has shown that it may be out of step
    bool filled[8] = {};
    bool publishing = false;
    int lineNumber = 0;
    int sendingsSinceText = 0;
    int signalCount = 0;
    Snapshot settled; // the fields as the last reply left them
};

Outcome run(ProbeDmm &dmm, const Script &script, const QVector<int> &chunkSizes, bool fresh)
{
    ChunkPlan plan(chunkSizes, script.stream.size());
    dmm.begin(script, fresh);
    ReferenceFramer reference;
    const char *data = script.stream.constData();
    int pos = 0;
    for (int size = plan.next(); size >= 0; size = plan.next()) {
        dmm.chunkSize = size;
        dmm.slotSerialDevRead(QByteArray::fromRawData(data + pos, size));
        reference.feed(data + pos, size);
        pos += size;
        check(MyDmmTestAccess::rxBuffer(dmm).size() <= lineBound,
              "receive buffer past the line bound between chunks");
    }
    check(pos == script.stream.size(), "chunk plan does not cover the stream");
    if (dmm.outcome.lines != reference.lines)
        fail("lines differ from the reference framing",
             "driver " + describe(dmm.outcome.lines) + "; reference " + describe(reference.lines));
    if (MyDmmTestAccess::rxBuffer(dmm) != reference.pending)
        fail("receive buffer differs from the reference framing");
    dmm.finish();
    return std::move(dmm.outcome);
}

// The two texts from their first difference on, shortened.
QByteArray difference(const QByteArray &a, const QByteArray &b)
{
    int at = 0;
    while (at < a.size() && at < b.size() && a.at(at) == b.at(at))
        ++at;
    const int from = qMax(0, at - 20);
    return "at " + QByteArray::number(at) + ": \"" + a.mid(from, 120).toPercentEncoding(" ")
        + "\" / \"" + b.mid(from, 120).toPercentEncoding(" ") + '"';
}

void compareRuns(const Outcome &a, const Outcome &b, const char *what)
{
    if (a.lines != b.lines)
        fail(what, "lines differ: " + describe(a.lines) + " / " + describe(b.lines));
    if (a.signalLog != b.signalLog)
        fail(what, "signals differ " + difference(a.signalLog, b.signalLog));
    if (differences(a.finalFields, b.finalFields) != 0)
        fail(what,
             "final state differs " + difference(toText(a.finalFields), toText(b.finalFields)));
    if (a.finalRx != b.finalRx)
        fail(what, "final receive buffer differs " + difference(a.finalRx, b.finalRx));
}

// FNV-1a: picks the inputs that are also run on a fresh instance, the same ones in every run.
quint32 inputHash(const uint8_t *data, size_t size)
{
    quint32 h = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Qt is given its own arguments: the fuzzer's flags are none of its business.
    static int argc = 1;
    static char name[] = "fuzz_receive";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    Q_UNUSED(app);
    // The driver logs every line at debug level; that would drown the fuzzer's output.
    QLoggingCategory::setFilterRules(
        QStringLiteral("default.debug=false\nmydmm.driver.debug=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > maxInputSize)
        fail("input larger than 64 MiB", QByteArray::number(qulonglong(size)));
    // Constructing a driver costs more than most inputs; one instance is reset between runs.
    static ProbeDmm *const dmm = new ProbeDmm;
    const Script script = parseScript(data, size);
    const int total = script.stream.size();

    const Outcome chosen = run(*dmm, script, script.chunkSizes, false);
    const Outcome whole = run(*dmm, script, {total}, false);
    // Long lines are dropped however the bytes are cut, so every split sees the same lines.
    compareRuns(chosen, whole, "chosen chunks against one chunk");
    if (total <= fineSplitLimit) {
        const Outcome fine = run(*dmm, script, {1}, false);
        compareRuns(chosen, fine, "chosen chunks against single bytes");
    }
    // A state the reset misses would make runs depend on the inputs before them.
    if (inputHash(data, size) % freshEvery == 0) {
        ProbeDmm fresh;
        compareRuns(chosen, run(fresh, script, script.chunkSizes, true),
                    "reused instance against a fresh one");
    }
    // Left as construction leaves it, the instance holds as many allocations after each input
    // as before it, so that the fuzzer's leak check does not rerun inputs.
    MyDmmTestAccess::resetReceiveState(*dmm);
    return 0;
}
