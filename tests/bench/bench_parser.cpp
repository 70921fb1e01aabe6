// Throughput of cutting received bytes into lines and parsing them: bursts of short replies of
// 1 KiB and 1 MiB, fed through slotSerialDevRead as the device would deliver them.

#include "CmdDescription.h"
#include "MyDmm.h"
#include "MyDmmTestAccess.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QLoggingCategory>
#include <QtTest/QtTest>

#include <algorithm>
#include <functional>
#include <limits>

namespace {

// 8 bytes a line: 128 lines make 1 KiB, 1024 times as many make 1 MiB.
constexpr char replyLine[] = "12.3456\n";
constexpr int lineBytes = sizeof(replyLine) - 1;
constexpr int kibLines = 1024 / lineBytes;
constexpr int mibLines = 1024 * kibLines;

QByteArray burst(int lines)
{
    QByteArray bytes;
    bytes.reserve(lines * lineBytes);
    for (int i = 0; i < lines; ++i)
        bytes.append(replyLine, lineBytes);
    return bytes;
}

CmdDescription *measuredVoltageQuery(MyDmm &dmm)
{
    for (CmdDescription *record : MyDmmTestAccess::pollList(dmm)) {
        if (record->text == QLatin1String("MEASure:VOLTage?\n"))
            return record;
    }
    return nullptr;
}

// Only the first line after a sending is a reply. To parse every line of a burst as a reply,
// this driver arms the reply again before each line, as if the query had just been sent.
class RearmingDmm : public MyDmm
{
public:
    RearmingDmm() : query(measuredVoltageQuery(*this)) { }

    void processLine(const QByteArray &line) override
    {
        MyDmmTestAccess::expectReply(*this, query);
        MyDmm::processLine(line);
    }

    CmdDescription *const query;
};

// Lines arrive while the measured-voltage query is current but not sent: framed, logged,
// not parsed as replies.
void chooseWithoutSending(MyDmm &dmm)
{
    MyDmmTestAccess::setCurrent(dmm, measuredVoltageQuery(dmm));
}

qint64 bestOf(int runs, const std::function<void()> &run)
{
    qint64 best = std::numeric_limits<qint64>::max();
    QElapsedTimer timer;
    for (int i = 0; i < runs; ++i) {
        timer.start();
        run();
        best = std::min(best, timer.nsecsElapsed());
    }
    return best;
}

} // namespace

class bench_Parser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void burstOfIgnoredLines_data();
    void burstOfIgnoredLines();
    void burstOfReplies_data();
    void burstOfReplies();
    void repliesOneByOne_data();
    void repliesOneByOne();

    void linesPerSecondAndLinearity();

private:
    void sizes();
};

void bench_Parser::initTestCase()
{
    // The driver's debug lines off, as hosts run it: they are then not even formatted.
    QLoggingCategory::setFilterRules(QStringLiteral("mydmm.driver.debug=false"));
}

void bench_Parser::sizes()
{
    QTest::addColumn<int>("lines");
    QTest::newRow("1 KiB") << kibLines;
    QTest::newRow("1 MiB") << mibLines;
}

void bench_Parser::burstOfIgnoredLines_data()
{
    sizes();
}

void bench_Parser::burstOfIgnoredLines()
{
    QFETCH(int, lines);
    const QByteArray data = burst(lines);
    MyDmm dmm;
    chooseWithoutSending(dmm);

    QBENCHMARK
    {
        dmm.slotSerialDevRead(data);
    }
    QVERIFY(MyDmmTestAccess::rxBuffer(dmm).isEmpty());
    QCOMPARE(MyDmmTestAccess::dataList(dmm).first()->measVoltageText(), QStringLiteral("00.00"));
}

void bench_Parser::burstOfReplies_data()
{
    sizes();
}

void bench_Parser::burstOfReplies()
{
    QFETCH(int, lines);
    const QByteArray data = burst(lines);
    RearmingDmm dmm;

    QBENCHMARK
    {
        dmm.slotSerialDevRead(data);
    }
    QVERIFY(MyDmmTestAccess::rxBuffer(dmm).isEmpty());
    QCOMPARE(MyDmmTestAccess::dataList(dmm).first()->measVoltageText(), QStringLiteral("12.35"));
}

void bench_Parser::repliesOneByOne_data()
{
    sizes();
}

void bench_Parser::repliesOneByOne()
{
    // Without a driver subclass: the query is sent again before every single-line reply.
    QFETCH(int, lines);
    const QByteArray line(replyLine, lineBytes);
    MyDmm dmm;
    CmdDescription *query = measuredVoltageQuery(dmm);

    QBENCHMARK
    {
        for (int i = 0; i < lines; ++i) {
            MyDmmTestAccess::expectReply(dmm, query);
            dmm.slotSerialDevRead(line);
        }
    }
    QCOMPARE(MyDmmTestAccess::dataList(dmm).first()->measVoltageText(), QStringLiteral("12.35"));
}

void bench_Parser::linesPerSecondAndLinearity()
{
    // One 1 MiB burst against 1024 bursts of 1 KiB, the same bytes: with linear cost the two
    // take the same time. Best of several runs, to keep other load on the machine out.
    constexpr int runs = 7;
    const QByteArray kib = burst(kibLines);
    const QByteArray mib = burst(mibLines);

    struct Path
    {
        const char *name;
        std::function<std::unique_ptr<MyDmm>()> make;
    };
    const Path paths[] = {
        {"lines not taken as replies",
         [] {
             auto dmm = std::make_unique<MyDmm>();
             chooseWithoutSending(*dmm);
             return dmm;
         }},
        {"every line a reply", [] { return std::unique_ptr<MyDmm>(new RearmingDmm); }},
    };

    for (const Path &path : paths) {
        std::unique_ptr<MyDmm> dmm = path.make();
        const qint64 mibNs = bestOf(runs, [&] { dmm->slotSerialDevRead(mib); });
        const qint64 kibNs = bestOf(runs, [&] {
            for (int i = 0; i < 1024; ++i)
                dmm->slotSerialDevRead(kib);
        });
        QVERIFY(MyDmmTestAccess::rxBuffer(*dmm).isEmpty());

        const double linesPerSecond = mibLines * 1e9 / double(mibNs);
        qInfo("%s: 1 MiB burst %.2f ms, 1024 x 1 KiB %.2f ms, ratio %.3f, %.3g lines/s", path.name,
              mibNs / 1e6, kibNs / 1e6, double(mibNs) / double(kibNs), linesPerSecond);
    }
}

QTEST_GUILESS_MAIN(bench_Parser)
#include "bench_parser.moc"
