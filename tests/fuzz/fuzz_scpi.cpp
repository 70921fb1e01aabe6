// Fuzz target for the SCPI server's reading of a client's bytes: what any peer allowed to
// connect may send, in pieces as the socket hands them over.
//
// Input layout: [0] the size of the pieces (1 to 256), [1] how outcomes come back (bit 0: each
// setting is settled at once, else every fourth unit; bits 1-2: written, refused, not
// delivered, not run), the rest the bytes of the stream. Checked, besides the sanitizers:
//   - the line reader gives the same lines in pieces as whole, none longer than its bound, a
//     line too long as one report without text, and holds no more than the bound;
//   - every setting handed on is one line of the command language that its parser takes back
//     as exactly one setting for the supply, or refuses on range only;
//   - replies are whole lines of printable ASCII; the error queue never grows past its length;
//     a client never has more settings in flight than its bound.

#include <CommandLanguage.h>
#include <LineReader.h>
#include <ScpiParser.h>
#include <ScpiSession.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace NetServe;

namespace {

[[noreturn]] void fail(const char *what, const QByteArray &text)
{
    std::fprintf(stderr, "fuzz_scpi: %s: %s\n", what, text.toPercentEncoding().constData());
    std::abort();
}

class Source : public ReadingSource
{
public:
    Source()
    {
        HostKit::Reading r;
        r.time = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        r.srcVoltage = {12, QStringLiteral("12.00")};
        r.measCurrent = {0.5, QStringLiteral("0.500")};
        r.mode = HostKit::Reading::Mode::ConstantVoltage;
        r.output = true;
        s.reading = r;
        s.identity = QStringLiteral("KV,SIMPSU-1,SIM000001,V2.1");
    }
    Snapshot snapshot() const override { return s; }
    Snapshot s;
};

QVector<LineReader::Line> lines(const QByteArray &stream, int piece, qsizetype *maxHeld)
{
    LineReader reader(ScpiSession::maxLineLength);
    QVector<LineReader::Line> out;
    for (int at = 0; at < stream.size(); at += piece) {
        reader.feed(stream.constData() + at, std::min<qsizetype>(piece, stream.size() - at), &out);
        *maxHeld = std::max(*maxHeld, reader.held());
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int piece = data[0] + 1;
    const bool atOnce = data[1] & 1;
    const int outcome = (data[1] >> 1) & 3;
    const QByteArray stream(reinterpret_cast<const char *>(data + 2), int(size - 2));

    qsizetype held = 0;
    const QVector<LineReader::Line> inPieces = lines(stream, piece, &held);
    qsizetype heldWhole = 0;
    const QVector<LineReader::Line> whole = lines(stream, int(stream.size()) + 1, &heldWhole);
    if (inPieces.size() != whole.size())
        fail("lines differ in pieces", stream.left(200));
    for (int i = 0; i < whole.size(); ++i) {
        if (inPieces.at(i).text != whole.at(i).text
            || inPieces.at(i).tooLong != whole.at(i).tooLong)
            fail("line differs in pieces", whole.at(i).text.left(200));
        if (whole.at(i).text.size() > ScpiSession::maxLineLength)
            fail("line past the bound", whole.at(i).text.left(200));
        if (whole.at(i).tooLong && !whole.at(i).text.isEmpty())
            fail("too long with text", whole.at(i).text.left(200));
        if (whole.at(i).text.contains('\n'))
            fail("line feed inside a line", whole.at(i).text.left(200));
    }
    if (held > ScpiSession::maxLineLength + 1)
        fail("reader holds more than its bound", stream.left(200));

    Source source;
    const HostKit::CommandLanguage language;
    QList<quint64> tickets;
    ScpiSession session(
        source,
        [&](quint64 ticket, const QString &line) {
            const HostKit::CommandLanguage::Line parsed = language.parse(line);
            if (parsed.ok()
                && (parsed.commands.size() != 1 || !parsed.commands.constFirst().isForSupply()))
                fail("handed on more or less than one setting", line.toUtf8());
            if (!parsed.ok() && !parsed.error.contains(QLatin1String("number from")))
                fail("handed on a line the language does not know", line.toUtf8());
            tickets.append(ticket);
        },
        false);
    const auto settle = [&] {
        static const Outcome outcomes[]
            = {Outcome::written(),
               Outcome::refused(Outcome::Reason::OutOfRange, QStringLiteral("x\"y")),
               {Outcome::Kind::NotDelivered, Outcome::Reason::None, QString()},
               {Outcome::Kind::NotRun, Outcome::Reason::None, QString()}};
        // Newest first, to mix up the order.
        while (!tickets.isEmpty())
            session.complete(tickets.takeLast(), outcomes[outcome]);
    };
    QByteArray replies;
    for (int at = 0; at < stream.size(); at += piece) {
        session.feed(stream.constData() + at, std::min<qsizetype>(piece, stream.size() - at));
        int turns = 0;
        while (session.run(4) || (session.waiting() && turns < 1000)) {
            if (session.pendingSettings() > ScpiSession::maxPendingSettings)
                fail("too many settings in flight", stream.left(200));
            if (atOnce || ++turns % 4 == 0 || session.waiting())
                settle();
        }
        if (session.errorCount() > ScpiSession::errorQueueLength)
            fail("error queue past its length", stream.left(200));
        replies += session.takeOutput();
    }
    if (!replies.isEmpty() && !replies.endsWith('\n'))
        fail("reply without its line end", replies.right(200));
    for (const char c : qAsConst(replies)) {
        if (c != '\n' && (uchar(c) < 0x20 || uchar(c) > 0x7e))
            fail("reply byte not printable", replies.left(200));
    }
    return 0;
}
