// Command records, the one-shot queue that the command operations fill, and the poll list.

#include "CmdDescription.h"
#include "DriverTestSupport.h"
#include "MyDmm.h"
#include "MyDmmTestAccess.h"
#include "Protocol.h"

#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

using Operation = std::function<void(MyDmm &)>;
// Lets an Operation travel in a QVariant, which the test data column and QFETCH need. The macro
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Operation)

namespace {

// Calls through the interface the host uses, so that the operation's place in IMyDmm counts.
IMyDmm &host(MyDmm &dmm)
{
    return dmm;
}

// Sees the channel operations that setVoltage and setCurrent must call virtually.
class ChannelSpyDmm : public MyDmm
{
public:
    // Records the call and then forwards it, so that the command is still queued and a test can
    // check both the virtual call and its result.
    void setChannelVoltage(uchar ch, double value) override
    {
        calls << QStringLiteral("voltage %1 %2").arg(int(ch)).arg(value);
        MyDmm::setChannelVoltage(ch, value);
    }
    void setChannelCurrent(uchar ch, double value) override
    {
        calls << QStringLiteral("current %1 %2").arg(int(ch)).arg(value);
        MyDmm::setChannelCurrent(ch, value);
    }

    QStringList calls;
};

QStringList texts(const QList<CmdDescription *> &records)
{
    QStringList out;
    for (const CmdDescription *record : records)
        out << record->text;
    return out;
}

// Whether Protocol::line accepts the command with an argument of type Value.
template<Protocol::Command C, typename Value, typename = void>
struct LineBuilds : std::false_type
{ };
// Chosen only when the call to Protocol::line is well formed; otherwise substitution fails quietly
// and the primary template answers false. This sees only rejections made during overload
// resolution: a static_assert inside the body of line would not turn the result to false.
template<Protocol::Command C, typename Value>
struct LineBuilds<C, Value,
                  std::void_t<decltype(Protocol::line(Protocol::typed<C>, std::declval<Value>()))>>
    : std::true_type
{ };

// Each argument kind takes exactly its own type; nothing that would only convert to it.
using Protocol::Command;
// Without exact types, an int would silently become ON or OFF and a double would lose its fraction
// as a setup number. A caller holding another type, such as a uchar for SaveSetup, has to convert
// it explicitly.
static_assert(LineBuilds<Command::Output, bool>::value);
static_assert(!LineBuilds<Command::Output, int>::value, "line(Output, 1) must not compile");
static_assert(!LineBuilds<Command::Output, double>::value);
static_assert(LineBuilds<Command::SaveSetup, int>::value);
static_assert(!LineBuilds<Command::SaveSetup, uchar>::value);
static_assert(!LineBuilds<Command::SaveSetup, bool>::value);
static_assert(!LineBuilds<Command::SaveSetup, double>::value);
static_assert(LineBuilds<Command::SetVoltage, double>::value);
static_assert(!LineBuilds<Command::SetVoltage, int>::value);
static_assert(!LineBuilds<Command::SetVoltage, bool>::value);
static_assert(!LineBuilds<Command::Identity, int>::value, "a query takes no argument");

} // namespace

// Each test builds its own driver and looks at its records through MyDmmTestAccess. Nothing is
// sent, so the queue keeps everything the operations put there.
class TstCommands : public QObject
{
    Q_OBJECT

private slots:
    void freshInstance();
    void pollList();
    void queuedCommand_data();
    void queuedCommand();
    void queuedCommandCommaLocale_data();
    void queuedCommandCommaLocale();
    void callOrderPreserved();
    void concurrentCallersKeepTheirOrder();
    void setVoltageAndCurrentCallChannelOperations();

private:
    void checkQueuedCommand();
};

void TstCommands::freshInstance()
{
    MyDmm dmm;
    const QList<CmdDescription *> queue = MyDmmTestAccess::queue(dmm);
    // Construction alone queues the identity query. The other tests rely on this: their queues
    // start with "*IDN?" and their counts include it.
    QCOMPARE(queue.size(), 1);
    CmdDescription *identity = queue.first();
    QCOMPARE(identity->text, QStringLiteral("*IDN?"));
    QVERIFY(identity->needReply);
    QVERIFY(!identity->param.isValid());
    QVERIFY(!identity->isMarker());

    // currentCmd starts at an empty record of its own, which expects no reply.
    CmdDescription *current = MyDmmTestAccess::current(dmm);
    QVERIFY(current);
    QVERIFY(current->text.isEmpty());
    QVERIFY(!current->needReply);
    QVERIFY(!current->param.isValid());
    QVERIFY(current != identity);
    QVERIFY(!MyDmmTestAccess::pollList(dmm).contains(current));
}

void TstCommands::pollList()
{
    struct Expected
    {
        const char *text;
        bool needReply;
        bool marker;
    };
    // Order matters here, as the list is compared by position. The poll texts carry their line
    // feed already, unlike the queued one-shot commands, and only the two markers have a
    // parameter.
    const Expected expected[] = {
        {"BEGIN", false, true},
        {"SYSTem:STATus?\n", true, false},
        {"VOLTage?\n", true, false},
        {"CURRent?\n", true, false},
        {"MEASure:VOLTage?\n", true, false},
        {"MEASure:CURRent?\n", true, false},
        {"MEASure:POWEr?\n", true, false},
        {"OVP:VALUE?\n", true, false},
        {"OCP:VALUE?\n", true, false},
        {"END", false, true},
    };

    MyDmm dmm;
    const QList<CmdDescription *> list = MyDmmTestAccess::pollList(dmm);
    // A wrong size ends the test here, so the loop cannot index past the end of `expected`.
    QCOMPARE(list.size(), int(std::size(expected)));
    for (int i = 0; i < list.size(); ++i) {
        const CmdDescription *record = list.at(i);
        const QByteArray where = "position " + QByteArray::number(i + 1);
        QVERIFY2(record->text == QLatin1String(expected[i].text), where.constData());
        QVERIFY2(record->needReply == expected[i].needReply, where.constData());
        QVERIFY2(record->isMarker() == expected[i].marker, where.constData());
        if (expected[i].marker)
            QVERIFY2(record->param == QVariant(1), where.constData());
        else
            QVERIFY2(!record->param.isValid(), where.constData());
    }

    // The worker reads copies; they hold the very records of the list.
    QCOMPARE(dmm.loopCommands(), list);
    // The comparison is by pointer: the identity query is a one-shot record and must not be
    // repeated with the poll cycle.
    QVERIFY(!list.contains(MyDmmTestAccess::queue(dmm).first()));
    // Each instance owns records of its own.
    MyDmm other;
    for (CmdDescription *record : MyDmmTestAccess::pollList(other))
        QVERIFY(!list.contains(record));
}

// Each row holds one operation, the text it must queue and whether a reply is expected. The
// lambdas are wrapped in Operation because the type of a value must match its column exactly; Qt
// Test stores the string literals as QString.
void TstCommands::queuedCommand_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("needReply");

    // Numbers go out as 'g' with six significant digits, point as decimal separator.
    QTest::newRow("setVoltage(12.5)")
        << Operation([](MyDmm &d) { host(d).setVoltage(12.5); }) << "VOLTage 12.5" << false;
    QTest::newRow("setOvpValue(30)")
        << Operation([](MyDmm &d) { host(d).setOvpValue(30); }) << "OVP:SETting 30" << false;
    QTest::newRow("setOcpValue(1.23456789) rounds to six digits")
        << Operation([](MyDmm &d) { host(d).setOcpValue(1.23456789); }) << "OCP:SETting 1.23457"
        << false;
    // 'g' changes to exponent form when the decimal exponent is below -4 or not below the
    // precision. So 0.00001 (exponent -5) becomes 1e-05, while 0.0001 in the next row stays fixed.
    QTest::newRow("setVoltage(0.00001) exponent below -4")
        << Operation([](MyDmm &d) { host(d).setVoltage(0.00001); }) << "VOLTage 1e-05" << false;
    QTest::newRow("setVoltage(0.0001) still fixed")
        << Operation([](MyDmm &d) { host(d).setVoltage(0.0001); }) << "VOLTage 0.0001" << false;
    // The sign passes through to the device text: the driver does no range check on a set value.
    QTest::newRow("setVoltage(-1.5) unchecked")
        << Operation([](MyDmm &d) { host(d).setVoltage(-1.5); }) << "VOLTage -1.5" << false;
    // Exponent 6 is not below the precision of 6, so the number goes out in exponent form, rounded
    // from 1.234567 to 1.23457.
    QTest::newRow("setCurrent(1234567) exponent 6")
        << Operation([](MyDmm &d) { host(d).setCurrent(1234567); }) << "CURRent 1.23457e+06"
        << false;
    QTest::newRow("setCurrent(0.1)")
        << Operation([](MyDmm &d) { host(d).setCurrent(0.1); }) << "CURRent 0.1" << false;
    QTest::newRow("setOvpValue(0)")
        << Operation([](MyDmm &d) { host(d).setOvpValue(0); }) << "OVP:SETting 0" << false;

    // The channel is accepted and ignored.
    QTest::newRow("setChannelVoltage(3, 5)")
        << Operation([](MyDmm &d) { d.setChannelVoltage(3, 5); }) << "VOLTage 5" << false;
    QTest::newRow("setChannelCurrent(255, 2.5)")
        << Operation([](MyDmm &d) { d.setChannelCurrent(255, 2.5); }) << "CURRent 2.5" << false;
    QTest::newRow("queryChannelCurrent(2)")
        << Operation([](MyDmm &d) { d.queryChannelCurrent(2); }) << "CURRent?" << true;
    QTest::newRow("queryChannelVoltage(7)")
        << Operation([](MyDmm &d) { d.queryChannelVoltage(7); }) << "VOLTage?" << true;
    // A query already waiting is not merged with the new one, so the queue then holds two "*IDN?"
    // records.
    QTest::newRow("queryIdn() again")
        << Operation([](MyDmm &d) { d.queryIdn(); }) << "*IDN?" << true;

    // Integers in base 10, no sign, no leading zeros.
    QTest::newRow("saveSetup(0)") << Operation([](MyDmm &d) { host(d).saveSetup(0); }) << "*SAV 0"
                                  << false;
    QTest::newRow("recallSetup(255)")
        << Operation([](MyDmm &d) { host(d).recallSetup(255); }) << "*RCL 255" << false;
    QTest::newRow("setOutputTrack(2)")
        << Operation([](MyDmm &d) { host(d).setOutputTrack(2); }) << "OUTPut:TRACK 2" << false;

    // Booleans as ON and OFF.
    QTest::newRow("setOutput(true)")
        << Operation([](MyDmm &d) { host(d).setOutput(true); }) << "OUTPut ON" << false;
    QTest::newRow("setOutput(false)")
        << Operation([](MyDmm &d) { host(d).setOutput(false); }) << "OUTPut OFF" << false;
    QTest::newRow("setOvpStatus(true)")
        << Operation([](MyDmm &d) { host(d).setOvpStatus(true); }) << "OVP:STATus ON" << false;
    QTest::newRow("setOvpStatus(false)")
        << Operation([](MyDmm &d) { host(d).setOvpStatus(false); }) << "OVP:STATus OFF" << false;
    QTest::newRow("setOcpStatus(true)")
        << Operation([](MyDmm &d) { host(d).setOcpStatus(true); }) << "OCP:STATus ON" << false;
    QTest::newRow("setOcpStatus(false)")
        << Operation([](MyDmm &d) { host(d).setOcpStatus(false); }) << "OCP:STATus OFF" << false;
}

// Shared by the tests with and without the comma locale; QFETCH reads the row of whichever test is
// running. A failed check returns only from this helper, so callers should have nothing after the
// call that depends on its success.
void TstCommands::checkQueuedCommand()
{
    QFETCH(Operation, operation);
    QFETCH(QString, line);
    QFETCH(bool, needReply);

    MyDmm dmm;
    // Both pointers are taken before the operation runs, so that the checks below can tell an
    // untouched record from an equal replacement.
    CmdDescription *identity = MyDmmTestAccess::queue(dmm).first();
    CmdDescription *current = MyDmmTestAccess::current(dmm);
    operation(dmm);

    const QList<CmdDescription *> queue = MyDmmTestAccess::queue(dmm);
    // Exactly one record may be added. This also shows that setVoltage, which goes through
    // setChannelVoltage, does not queue its command twice.
    QCOMPARE(queue.size(), 2);
    QCOMPARE(queue.first(), identity);
    QCOMPARE(identity->text, QStringLiteral("*IDN?"));
    const CmdDescription *queued = queue.last();
    QCOMPARE(queued->text, line); // without line feed: slotWrite adds it when sending
    QCOMPARE(queued->needReply, needReply);
    QVERIFY(!queued->param.isValid());
    // Queuing sends nothing and leaves the current command alone.
    QCOMPARE(MyDmmTestAccess::current(dmm), current);
}

void TstCommands::queuedCommand()
{
    checkQueuedCommand();
}

void TstCommands::queuedCommandCommaLocale_data()
{
    // The same rows with the same expected texts: if a number were formatted by the locale,
    // "VOLTage 12.5" would come out as "VOLTage 12,5" and fail.
    queuedCommand_data();
}

void TstCommands::queuedCommandCommaLocale()
{
    // The guard has to live until the check is over, since its destructor restores both locales.
    // It does so on an early return from a failed check too, so later tests are not affected.
    drivertest::CommaLocale locale;
    VERIFY_COMMA_LOCALE(locale);
    checkQueuedCommand();
}

void TstCommands::callOrderPreserved()
{
    // Mixes number, boolean, query and integer commands to show that they share one queue, in call
    // order, behind the identity query.
    MyDmm dmm;
    host(dmm).setVoltage(1);
    host(dmm).setOutput(true);
    dmm.queryChannelCurrent(0);
    host(dmm).saveSetup(3);
    QCOMPARE(texts(MyDmmTestAccess::queue(dmm)),
             (QStringList {QStringLiteral("*IDN?"), QStringLiteral("VOLTage 1"),
                           QStringLiteral("OUTPut ON"), QStringLiteral("CURRent?"),
                           QStringLiteral("*SAV 3")}));
    // The poll list is not touched by queuing.
    QCOMPARE(MyDmmTestAccess::pollList(dmm).size(), 10);
}

void TstCommands::concurrentCallersKeepTheirOrder()
{
    // The operations may be called from any thread; each caller's commands keep their order
    // and none is lost.
    constexpr int perThread = 1000;
    // One command kind per thread, so that the prefix of a queued text tells which thread it came
    // from. The values stay plain integers only up to 999999, as 1000000 would be written 1e+06;
    // perThread must not exceed 1000000.
    const std::function<void(IMyDmm &, int)> callers[] = {
        [](IMyDmm &d, int i) { d.setVoltage(i); },
        [](IMyDmm &d, int i) { d.setCurrent(i); },
        [](IMyDmm &d, int i) { d.setOvpValue(i); },
        [](IMyDmm &d, int i) { d.setOcpValue(i); },
    };
    const QString prefixes[] = {QStringLiteral("VOLTage "), QStringLiteral("CURRent "),
                                QStringLiteral("OVP:SETting "), QStringLiteral("OCP:SETting ")};

    MyDmm dmm;
    std::vector<std::unique_ptr<QThread>> threads;
    for (const auto &caller : callers) {
        // The caller is copied into the thread, but the driver is shared by reference, which is
        // the point of the test. The driver must therefore outlive the threads.
        threads.emplace_back(QThread::create([&dmm, caller] {
            for (int i = 0; i < perThread; ++i)
                caller(host(dmm), i);
        }));
    }
    // Threads start only after all have been created, which makes their calls more likely to
    // overlap.
    for (auto &thread : threads)
        thread->start();
    // The queue is read only after every thread has ended, so the list below is complete.
    for (auto &thread : threads)
        QVERIFY(thread->wait(30000));

    const QStringList queued = texts(MyDmmTestAccess::queue(dmm));
    QCOMPARE(queued.size(), 1 + int(std::size(callers)) * perThread);
    QCOMPARE(queued.first(), QStringLiteral("*IDN?"));
    // next[p] is the number expected next from thread p. Threads may interleave freely: "VOLTage
    // 0", "CURRent 0", "VOLTage 1" is fine, but "VOLTage 2" straight after "VOLTage 0" fails as
    // lost or out of order.
    int next[std::size(prefixes)] = {};
    for (const QString &text : queued.mid(1)) {
        bool known = false;
        for (size_t p = 0; p < std::size(prefixes); ++p) {
            if (text.startsWith(prefixes[p])) {
                QCOMPARE(text.mid(prefixes[p].size()), QString::number(next[p]++));
                known = true;
            }
        }
        // A text with none of the prefixes, such as a damaged one, would otherwise pass unnoticed
        // by the counters.
        QVERIFY2(known, qPrintable(text));
    }
    // Catches commands missing at the end of a thread's sequence, which the running comparison
    // cannot see.
    for (int count : next)
        QCOMPARE(count, perThread);
}

// A subclass that overrides only the channel operations must also receive the plain ones, which
// pass channel 0.
void TstCommands::setVoltageAndCurrentCallChannelOperations()
{
    ChannelSpyDmm dmm;
    host(dmm).setVoltage(2.5);
    host(dmm).setCurrent(0.5);
    QCOMPARE(dmm.calls,
             (QStringList {QStringLiteral("voltage 0 2.5"), QStringLiteral("current 0 0.5")}));
    // The forwarded calls leave one command each, in the same order as the recorded calls.
    QCOMPARE(texts(MyDmmTestAccess::queue(dmm)),
             (QStringList {QStringLiteral("*IDN?"), QStringLiteral("VOLTage 2.5"),
                           QStringLiteral("CURRent 0.5")}));
}

QTEST_GUILESS_MAIN(TstCommands)
#include "tst_commands.moc"
