// End to end: a host that knows only the public headers loads the built plug-in with
// QPluginLoader, attaches a serial device object of libMyDmmSerial and drives psu-sim on a
// listed port. Every CTest entry runs this binary under its own simulator (see CMakeLists.txt):
// the simulator's options decide the port (plain or USB) and the faults, the test function
// named on the command line decides what the host does. The simulator starts at its power-on
// state (5.00 V, 1.000 A, output off, OVP 32.00 V and OCP 5.200 A disarmed) with a 10 ohm load.

#include "E2eHost.h"

#include <IDmm.h>
#include <IMyDmm.h>
#include <ISerialDevice.h>
#include <MyDmmSignals.h>
#include <PortWatch.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtTest>

#include <cmath>

#include <limits>
#include <optional>

using HostKit::PortKind;

namespace {

constexpr double loadOhms = 10.0;
// Records compared after the state was first seen.
constexpr int checkedRecords = 4;

// What the host can know of the instrument after one poll cycle.
struct State
{
    double setVoltage;
    double setCurrent;
    double measVoltage;
    double measCurrent;
    double measPower;
    double ovpLevel;
    double ocpLevel;
    bool constantVoltage;
    bool output;
    bool ovpArmed;
    bool ocpArmed;
};

const State powerOn {5.0, 1.0, 0, 0, 0, 32.0, 5.2, true, false, false, false};

// What a host with load R expects once the output is on: the supply regulates the voltage
// while V/R stays within the current limit, else it limits the current.
State outputOn(double voltage, double current, double ovpLevel = 32.0, double ocpLevel = 5.2,
               bool ovpArmed = false, bool ocpArmed = false)
{
    const bool cv = voltage <= current * loadOhms;
    const double v = cv ? voltage : current * loadOhms;
    const double i = cv ? voltage / loadOhms : current;
    return {voltage, current, v, i, v * i, ovpLevel, ocpLevel, cv, true, ovpArmed, ocpArmed};
}

// The rows name the device object's class; the kit makes it from the kind of port.
PortKind portKind(const QString &deviceClass)
{
    return deviceClass == QLatin1String("SerialRS232Vir") ? PortKind::Usb : PortKind::Named;
}

bool same(double a, double b)
{
    return qAbs(a - b) < 1e-6;
}

QString describe(const Reading &r)
{
    return QStringLiteral("set %1 V %2 A, meas %3 V %4 A %5 W, ovp %6 V, ocp %7 A, %8, output %9, "
                          "ovp %10, ocp %11")
        .arg(r.srcVoltage.text, r.srcCurrent.text, r.measVoltage.text, r.measCurrent.text,
             r.measPower.text, r.ovpLevel.text, r.ocpLevel.text,
             r.modeText().isEmpty() ? QStringLiteral("mode unknown") : r.modeText())
        .arg(Reading::shownState(r.output), Reading::shownState(r.ovpArmed),
             Reading::shownState(r.ocpArmed));
}

// Empty when the reading shows the state, else what differs.
QStringList differences(const Reading &r, const State &s)
{
    QStringList out;
    const auto number = [&out](const char *what, double got, double want) {
        if (!same(got, want))
            out << QStringLiteral("%1 %2 (want %3)").arg(QLatin1String(what)).arg(got).arg(want);
    };
    // A state not reported yet is not the state wanted, whatever that is.
    const auto flag = [&out](const char *what, std::optional<bool> got, bool want) {
        if (got != want)
            out << QStringLiteral("%1 %2 (want %3)")
                       .arg(QLatin1String(what), got ? QString::number(*got) : QStringLiteral("--"))
                       .arg(want);
    };
    number("set voltage", r.srcVoltage.value, s.setVoltage);
    number("set current", r.srcCurrent.value, s.setCurrent);
    number("measured voltage", r.measVoltage.value, s.measVoltage);
    number("measured current", r.measCurrent.value, s.measCurrent);
    // The simulator answers the power with two decimals.
    number("measured power", r.measPower.value, qRound(s.measPower * 100) / 100.0);
    number("OVP level", r.ovpLevel.value, s.ovpLevel);
    number("OCP level", r.ocpLevel.value, s.ocpLevel);
    flag("CV mode",
         r.modeKnown() ? std::optional<bool>(r.mode == Reading::Mode::ConstantVoltage)
                       : std::nullopt,
         s.constantVoltage);
    flag("output", r.output, s.output);
    flag("OVP armed", r.ovpArmed, s.ovpArmed);
    flag("OCP armed", r.ocpArmed, s.ocpArmed);
    return out;
}

QString portName()
{
    return qEnvironmentVariable("PSU_SIM_PORT");
}

// Index of the last record of the run that the last successful waitForState() saw.
size_t lastMatch = 0;

// Waits until `consecutive` records published from now on in a row show the state. On failure,
// *why says what the last record showed.
bool waitForState(E2eHost &host, const State &state, int consecutive, int timeoutMs, QString *why)
{
    QDeadlineTimer deadline(timeoutMs);
    size_t next = host.readings.size();
    int run = 0;
    *why = QStringLiteral("no record within %1 ms").arg(timeoutMs);
    while (!deadline.hasExpired()) {
        QTest::qWait(20);
        for (; next < host.readings.size(); ++next) {
            const QStringList diff = differences(host.readings[next], state);
            run = diff.isEmpty() ? run + 1 : 0;
            *why = describe(host.readings[next]);
            if (!diff.isEmpty())
                *why += QStringLiteral(": ") + diff.join(QStringLiteral(", "));
            if (run >= consecutive) {
                lastMatch = next;
                return true;
            }
        }
    }
    return false;
}

// The lines the simulator received, from the transcript the entry in CMakeLists.txt names.
QByteArrayList receivedLines()
{
    QFile file(qEnvironmentVariable("E2E_TRANSCRIPT"));
    QByteArrayList lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &entry : file.readAll().split('\n')) {
        const int at = entry.indexOf(" RX ");
        if (at >= 0)
            lines << entry.mid(at + 4);
    }
    return lines;
}

// What is wrong with a reading that may lack quantities: a quantity it has must be the state's.
QStringList knownDifferences(const Reading &r, const State &s)
{
    QStringList out;
    const auto number = [&out](const char *what, const HostKit::Quantity &q, double want) {
        if (q.isKnown() && !same(q.value, want))
            out << QStringLiteral("%1 %2 (want %3)")
                       .arg(QLatin1String(what))
                       .arg(q.value)
                       .arg(want);
        if (!q.isKnown() && !q.text.isEmpty())
            out << QStringLiteral("%1 missing with text %2").arg(QLatin1String(what), q.text);
    };
    number("set voltage", r.srcVoltage, s.setVoltage);
    number("set current", r.srcCurrent, s.setCurrent);
    number("measured voltage", r.measVoltage, s.measVoltage);
    number("measured current", r.measCurrent, s.measCurrent);
    number("measured power", r.measPower, qRound(s.measPower * 100) / 100.0);
    number("OVP level", r.ovpLevel, s.ovpLevel);
    number("OCP level", r.ocpLevel, s.ocpLevel);
    return out;
}

QStringList missingIn(const Reading &r)
{
    QStringList out;
    const std::pair<const char *, const HostKit::Quantity *> quantities[] = {
        {"srcVoltage", &r.srcVoltage},
        {"srcCurrent", &r.srcCurrent},
        {"measVoltage", &r.measVoltage},
        {"measCurrent", &r.measCurrent},
        {"measPower", &r.measPower},
        {"ovp", &r.ovpLevel},
        {"ocp", &r.ocpLevel},
    };
    for (const auto &q : quantities) {
        if (!q.second->isKnown())
            out << QLatin1String(q.first);
    }
    return out;
}

} // namespace

class TstE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void powerOnState_data();
    void powerOnState();
    void openMatchesListedPort_data();
    void openMatchesListedPort();
    void cvTurnsToCc();
    void protectionTrips_data();
    void protectionTrips();
    void vanishingPortCloses();
    void faultsKeepCycleRunning_data();
    void faultsKeepCycleRunning();
    void openCloseCycles();
    void misbehavingInstrument_data();
    void misbehavingInstrument();
    void silentInstrument();
    void commandsAcrossAVanishedPort();
};

void TstE2e::misbehavingInstrument_data()
{
    QTest::addColumn<int>("records"); // checked
    QTest::addColumn<int>("timeoutMs"); // for them
    QTest::addColumn<QString>("alwaysMissing"); // a quantity missing from every record
    QTest::addColumn<bool>("someMissing"); // some record misses some quantity
    QTest::addColumn<bool>("someUnreadable"); // some cycle counts an unreadable reply
    QTest::addColumn<bool>("stopsAnswering"); // answeringChanged(false) is seen
    QTest::addColumn<bool>("missingMayVary"); // someMissing is not checked

    // The entries in CMakeLists.txt run each row under the simulator options of its name.
    QTest::newRow("good") << 4 << 30000 << QString() << false << false << false << false;
    // Every reply 2.5 s after the 2 s wait began: each query takes two sendings, a cycle
    // about 21 s.
    QTest::newRow("late") << 2 << 100000 << QString() << false << false << false << false;
    // A byte every 35 ms: the identity takes more than 2 s.
    QTest::newRow("trickle") << 4 << 60000 << QString() << false << false << false << false;
    QTest::newRow("echo") << 4 << 30000 << QString() << false << false << false << false;
    QTest::newRow("bad-number") << 4 << 60000 << QString() << true << true << false << false;
    QTest::newRow("bad-status") << 4 << 60000 << QString() << false << true << false << false;
    QTest::newRow("mute") << 3 << 60000 << QStringLiteral("ocp") << false << false << true << false;
    // The simulator's latency changes during the run (--latency-plan): the replies of a
    // supply that turns slow, by 1.25 or 2.25 reply waits, or is 4.5 waits late from the start,
    // or turns prompt again, land in their own fields or are missing, never in another.
    QTest::newRow("turning-slow-1.25x")
        << 6 << 150000 << QString() << false << false << false << true;
    QTest::newRow("turning-slow-2.25x")
        << 5 << 200000 << QString() << false << false << false << true;
    QTest::newRow("back-to-prompt") << 8 << 120000 << QString() << false << false << false << true;
    // The identity's three tries go unanswered before its first reply comes.
    QTest::newRow("slow-4.5x") << 1 << 240000 << QString() << false << false << true << true;
    // The garbage line is taken for the reply it comes before, which is then missing.
    QTest::newRow("garbage") << 4 << 40000 << QString() << true << true << false << false;
}

// The instrument misbehaves as the row says; every published quantity is either missing or
// what the instrument holds, the status signals never show a state it is not in, the link
// state and the counts say what happened, and the host's commands reach it once.
void TstE2e::misbehavingInstrument()
{
    QFETCH(int, records);
    QFETCH(int, timeoutMs);
    QFETCH(QString, alwaysMissing);
    QFETCH(bool, someMissing);
    QFETCH(bool, someUnreadable);
    QFETCH(bool, stopsAnswering);
    QFETCH(bool, missingMayVary);
    E2eHost host;
    const QString error = host.setUp(PortKind::Usb);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Queued before the open: they go out right after the identity, before the first cycle.
    host.psu->setVoltage(12);
    host.psu->setCurrent(0.5);
    host.psu->setOutput(true);
    QVERIFY(host.open(portName()));
    QVERIFY2(host.waitForRecords(records, timeoutMs),
             qPrintable(QStringLiteral("%1 records").arg(host.readings.size())));

    const State expected = outputOn(12, 0.5);
    bool missing = false;
    for (int i = 0; i < records; ++i) {
        const Reading &r = host.readings[size_t(i)];
        const QStringList wrong = knownDifferences(r, expected);
        QVERIFY2(wrong.isEmpty(),
                 qPrintable(QStringLiteral("record %1: %2: %3")
                                .arg(i)
                                .arg(describe(r), wrong.join(QStringLiteral(", ")))));
        const QStringList absent = missingIn(r);
        if (!alwaysMissing.isEmpty())
            QVERIFY2(absent.contains(alwaysMissing), qPrintable(absent.join(QLatin1Char(' '))));
        missing = missing || absent.size() > (alwaysMissing.isEmpty() ? 0 : 1);
    }
    if (!missingMayVary)
        QCOMPARE(missing, someMissing);
    // The status signals only ever told the state the supply is in: output on, current limited.
    QVERIFY(!host.outputs.isEmpty());
    QVERIFY2(!host.outputs.contains(false), "updateOutput(false) while the output is on");
    for (const auto &cx : qAsConst(host.cx))
        QCOMPARE(cx, qMakePair(1, 0));
    QVERIFY(host.psu->outputStatus());

    // One count per record, right before it, over the eight poll queries: in time, unanswered,
    // unreadable and late.
    QVERIFY(host.counts.size() >= records);
    int unreadable = 0;
    for (int i = 0; i < records; ++i) {
        const QList<int> &c = host.counts.at(i);
        QVERIFY(c.at(3) >= 0 && c.at(4) >= 0);
        QCOMPARE(c.at(0) + c.at(1) + c.at(2) + c.at(3), 8);
        unreadable += c.at(2);
        if (!alwaysMissing.isEmpty())
            QVERIFY(c.at(1) >= 1);
    }
    QCOMPARE(unreadable > 0, someUnreadable);
    QCOMPARE(host.answering.contains(false), stopsAnswering);
    QCOMPARE(host.dmm->object()->property("answering").toBool(),
             host.answering.isEmpty() || host.answering.constLast());

    QVERIFY2(!host.versions.isEmpty() && host.versions.constFirst() == QLatin1String("V2.1"),
             qPrintable(host.versions.join(QLatin1Char('|'))));
    // Each host command reached the supply once.
    const QByteArrayList received = receivedLines();
    for (const char *command : {"VOLTage 12", "CURRent 0.5", "OUTPut ON"})
        QVERIFY2(received.count(command) == 1, command);
    QVERIFY(host.notDelivered.isEmpty());
    QVERIFY(host.dmm->close());
}

// An instrument that never answers: the host learns it stopped answering within the tries of
// the first query, and nothing it published holds a value.
void TstE2e::silentInstrument()
{
    E2eHost host;
    const QString error = host.setUp(PortKind::Usb);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(host.open(portName()));
    QTRY_VERIFY_WITH_TIMEOUT(host.answering.contains(false), 10000);
    QCOMPARE(host.answering, QList<bool> {false});
    QCOMPARE(host.dmm->object()->property("answering").toBool(), false);
    for (const Reading &r : host.readings)
        QCOMPARE(missingIn(r).size(), 7);
    QVERIFY(host.versions.isEmpty());
    QVERIFY(host.dmm->close());
}

// Run with the port vanishing once and coming back with another identity: a set command every
// 100 ms, the host reopening at the first moment the host kit's watch finds the port listed
// again (no fallback timer), as psuctl and the panel do. Each command reaches the supply once
// or is reported once, and the identity is read again after the return.
void TstE2e::commandsAcrossAVanishedPort()
{
    E2eHost host;
    const QString error = host.setUp(PortKind::Usb);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(host.open(portName()));

    QByteArrayList queued;
    int reopened = 0;
    HostKit::PortWatch watch;
    watch.setFallbackInterval(0);
    QObject::connect(&watch, &HostKit::PortWatch::lookAgain, [&] {
        if (host.kit.portListed(portName()) && host.open(portName())) {
            ++reopened;
            watch.stop();
        }
    });
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const double value = 1 + queued.size() / 1000.0;
        host.psu->setVoltage(value);
        queued << "VOLTage " + QByteArray::number(value, 'g', 6);
        if (!host.dmm->isOpen() && !watch.isActive() && reopened == 0)
            watch.start();
    });
    ticker.start(100);
    // Until the supply that came back has answered on the reopened port: its new identity is
    // read first after an open. The one vanish is over then, and the watch is stopped: a
    // second removal or a second reopen would have come before.
    QTRY_VERIFY_WITH_TIMEOUT(reopened > 0 && !host.versions.isEmpty()
                                 && host.versions.constLast() == QLatin1String("V9.9"),
                             30000);
    ticker.stop();
    QCOMPARE(host.removedCount, 1);
    QVERIFY(host.dmm->isOpen());
    QCOMPARE(reopened, 1);
    // What was queued drains, every other record now that polling has its share of the line:
    // the driver says when the last one is written or reported.
    QSignalSpy drained(host.kit.instance(), MyDmmSignals::commandsDrained);
    QVERIFY(drained.wait(60000));
    // Written is on its way: the simulator logs it once it has read it.
    QTRY_VERIFY_WITH_TIMEOUT(
        receivedLines().contains(queued.constLast())
            || host.notDelivered.contains(QString::fromLatin1(queued.constLast())),
        5000);

    const QByteArrayList received = receivedLines();
    QStringList wrong;
    QByteArrayList lost;
    int onWire = 0;
    for (const QByteArray &command : qAsConst(queued)) {
        const int sent = received.count(command);
        const int told = host.notDelivered.count(QString::fromLatin1(command));
        if (sent + told > 1)
            wrong << QStringLiteral("%1: %2 on the wire, %3 reported")
                         .arg(QLatin1String(command))
                         .arg(sent)
                         .arg(told);
        if (sent + told == 0)
            lost << command;
        onWire += sent;
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
    // The system takes a write into its buffer until it notices that the line hung up, and
    // the bytes then go nowhere: a command written in that moment is the only one that may be
    // lost, the one after the last received before the port went.
    if (!lost.isEmpty()) {
        QCOMPARE(lost.size(), 1);
        const QByteArray vanished = QByteArrayLiteral("VANISH");
        QFile file(qEnvironmentVariable("E2E_TRANSCRIPT"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray lastBefore;
        for (const QByteArray &entry : file.readAll().split('\n')) {
            if (entry.contains(" " + vanished))
                break;
            const int at = entry.indexOf(" RX VOLTage ");
            if (at >= 0)
                lastBefore = entry.mid(at + 4);
        }
        const int next = queued.indexOf(lastBefore) + 1;
        QVERIFY2(next > 0 && next < queued.size() && queued.at(next) == lost.first(),
                 lost.first() + " lost, after " + lastBefore);
    }
    QCOMPARE(onWire + host.notDelivered.size() + lost.size(), queued.size());
    QVERIFY(onWire > 0);
    // The supply came back as another one with the same USB ids, and the host was told.
    QVERIFY2(host.versions.size() >= 2 && host.versions.constLast() == QLatin1String("V9.9"),
             qPrintable(host.versions.join(QLatin1Char('|'))));
    QVERIFY(host.dmm->close());
}

// Hundreds of opens and closes on the real line, each landing somewhere else in the poll cycle:
// every one succeeds, closes the port and ends the worker, and afterwards the instance still
// polls correctly.
void TstE2e::openCloseCycles()
{
    E2eHost host;
    const QString error = host.setUp(PortKind::Usb);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QRandomGenerator random(5);
    for (int cycle = 0; cycle < 150; ++cycle) {
        QVERIFY2(host.open(portName()), qPrintable(QString::number(cycle)));
        QTest::qWait(int(random.bounded(0, 300)));
        QVERIFY(host.dmm->close());
        QVERIFY(!host.device->isOpen());
    }
    QCOMPARE(host.closedCount, 150);

    const size_t before = host.readings.size();
    QVERIFY(host.open(portName()));
    QVERIFY2(host.waitForRecords(int(before) + 2, 20000), "the instance stopped polling");
    const Reading &last = host.readings.back();
    const QStringList diff = differences(last, powerOn);
    QVERIFY2(diff.isEmpty(),
             qPrintable(describe(last) + QStringLiteral(": ") + diff.join(QStringLiteral(", "))));
    QVERIFY(host.dmm->close());
}

void TstE2e::initTestCase()
{
    // The driver logs every line it sends and receives; QT_LOGGING_RULES brings it back.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QVERIFY2(!portName().isEmpty(),
             "PSU_SIM_PORT is not set: run this test under psu-sim --listed NAME --exec, as "
             "ctest -L e2e does");
    QVERIFY2(QFileInfo::exists(QStringLiteral(MYDMM_PLUGIN_PATH)), MYDMM_PLUGIN_PATH);
}

void TstE2e::powerOnState_data()
{
    QTest::addColumn<QString>("deviceClass");
    // The simulator lists the port with the supply's USB ids or as a plain port; the entry in
    // CMakeLists.txt picks the row that fits.
    QTest::newRow("SerialRS232Vir") << QStringLiteral("SerialRS232Vir");
    QTest::newRow("SerialRS232") << QStringLiteral("SerialRS232");
}

void TstE2e::powerOnState()
{
    QFETCH(QString, deviceClass);
    const QDateTime started = QDateTime::currentDateTime();
    E2eHost host;
    const QString error = host.setUp(portKind(deviceClass));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(host.open(portName()));
    QVERIFY(host.dmm->isOpen());
    QVERIFY(host.device->isOpen());
    QVERIFY2(host.waitForRecords(2, 20000), "fewer than two cycles published in 20 s");

    for (size_t i = 0; i < 2; ++i) {
        const Reading &r = host.readings[i];
        const QStringList diff = differences(r, powerOn);
        QVERIFY2(diff.isEmpty(),
                 qPrintable(describe(r) + QStringLiteral(": ") + diff.join(QStringLiteral(", "))));
        QCOMPARE(host.recordsInList.at(int(i)), 1);
        QCOMPARE(r.srcVoltage.text, QStringLiteral("05.00"));
        QCOMPARE(r.srcCurrent.text, QStringLiteral("1.000"));
        QCOMPARE(r.measVoltage.text, QStringLiteral("00.00"));
        QCOMPARE(r.measCurrent.text, QStringLiteral("0.000"));
        QCOMPARE(r.measPower.text, QStringLiteral("000.0"));
        QCOMPARE(r.ovpLevel.text, QStringLiteral("32.00"));
        QCOMPARE(r.ocpLevel.text, QStringLiteral("05.20"));
        // The supply has no set power; the record keeps its defaults.
        QCOMPARE(r.srcPower.value, 0.0);
        QCOMPARE(r.srcPower.text, QStringLiteral("000.0"));
        QVERIFY(r.time.isValid());
        QVERIFY(r.time >= started.addMSecs(-1));
        QVERIFY(r.time <= QDateTime::currentDateTime());
    }
    QVERIFY(host.readings[1].time > host.readings[0].time);
    // The identity is asked once per instance.
    QCOMPARE(host.versions, QStringList {QStringLiteral("V2.1")});
    QVERIFY(!host.psu->outputStatus());
    QVERIFY(!host.psu->ovpStatus());
    QVERIFY(!host.psu->ocpStatus());
    QVERIFY(!host.cx.isEmpty());
    QCOMPARE(host.cx.constLast(), qMakePair(1, 1));
    QVERIFY(!host.outputs.isEmpty());
    QVERIFY(!host.outputs.contains(true));
    QCOMPARE(host.closedCount, 0);

    QVERIFY(host.dmm->close());
    QVERIFY(!host.dmm->isOpen());
    QVERIFY(!host.device->isOpen());
    QCOMPARE(host.closedCount, 1);
    QVERIFY(!host.dmm->close());
}

void TstE2e::openMatchesListedPort_data()
{
    QTest::addColumn<QString>("deviceClass");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opens");

    // Run under a plain listed port: no USB ids.
    QTest::newRow("listed name") << QStringLiteral("SerialRS232") << portName() << true;
    QTest::newRow("name in other case")
        << QStringLiteral("SerialRS232") << portName().toUpper() << false;
    QTest::newRow("name not listed")
        << QStringLiteral("SerialRS232") << QStringLiteral("ttyUSB99") << false;
    QTest::newRow("empty name") << QStringLiteral("SerialRS232") << QString() << false;
    QTest::newRow("virtual port without USB ids")
        << QStringLiteral("SerialRS232Vir") << portName() << false;
}

void TstE2e::openMatchesListedPort()
{
    QFETCH(QString, deviceClass);
    QFETCH(QString, name);
    QFETCH(bool, opens);
    E2eHost host;
    const QString error = host.setUp(portKind(deviceClass));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(host.open(name), opens);
    QCOMPARE(host.dmm->isOpen(), opens);
    QCOMPARE(host.device->isOpen(), opens);
    if (opens)
        QVERIFY2(host.waitForRecords(1, 20000), "no cycle published in 20 s");
}

void TstE2e::cvTurnsToCc()
{
    E2eHost host;
    const QString error = host.setUp(PortKind::Usb);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(host.open(portName()));
    QVERIFY2(host.waitForRecords(1, 20000), "no cycle published in 20 s");

    // 12 V into 10 ohm needs 1.2 A: within a 2 A limit the supply regulates the voltage.
    host.psu->setVoltage(12);
    host.psu->setCurrent(2);
    host.psu->setOutput(true);
    QString why;
    QVERIFY2(waitForState(host, outputOn(12, 2), 2, 30000, &why), qPrintable(why));
    const Reading cv = host.readings[lastMatch];
    QCOMPARE(cv.measVoltage.text, QStringLiteral("12.00"));
    QCOMPARE(cv.measCurrent.text, QStringLiteral("1.200"));
    QCOMPARE(cv.measPower.text, QStringLiteral("014.4"));
    QCOMPARE(cv.mode, Reading::Mode::ConstantVoltage);
    QCOMPARE(host.cx.constLast(), qMakePair(1, 1));
    QCOMPARE(host.outputs.constLast(), true);
    QVERIFY(host.psu->outputStatus());

    // A 0.5 A limit below V/R: the supply limits the current and the voltage drops to I*R.
    const int cxBefore = host.cx.size();
    const size_t recordsBefore = host.readings.size();
    host.psu->setCurrent(0.5);
    QVERIFY2(waitForState(host, outputOn(12, 0.5), 2, 30000, &why), qPrintable(why));
    const Reading cc = host.readings[lastMatch];
    QCOMPARE(cc.measVoltage.text, QStringLiteral("05.00"));
    QCOMPARE(cc.measCurrent.text, QStringLiteral("0.500"));
    QCOMPARE(cc.measPower.text, QStringLiteral("002.5"));
    QCOMPARE(cc.srcCurrent.text, QStringLiteral("0.500"));
    QCOMPARE(cc.mode, Reading::Mode::ConstantCurrent);
    QCOMPARE(host.cx.constLast(), qMakePair(1, 0));
    QVERIFY(host.psu->outputStatus());

    // The mode turned once, from CV to CC, in the status signals and in the records alike.
    const QList<QPair<int, int>> after = host.cx.mid(cxBefore);
    for (int i = 0; i < after.size(); ++i) {
        QCOMPARE(after[i].first, 1);
        if (i > 0)
            QVERIFY2(after[i].second <= after[i - 1].second, "updateCx went back from CC to CV");
    }
    int recordTurns = 0;
    for (size_t i = recordsBefore; i < host.readings.size(); ++i) {
        if (host.readings[i].mode != host.readings[i - 1].mode) {
            QCOMPARE(host.readings[i - 1].mode, Reading::Mode::ConstantVoltage);
            QCOMPARE(host.readings[i].mode, Reading::Mode::ConstantCurrent);
            ++recordTurns;
        }
    }
    QCOMPARE(recordTurns, 1);
}

void TstE2e::protectionTrips_data()
{
    QTest::addColumn<bool>("overVoltage"); // else over-current
    QTest::addColumn<double>("level");
    QTest::addColumn<bool>("trips");

    // Each row sets every value it relies on: rows share one simulator. 12 V into 10 ohm with
    // a 2 A limit: 12 V and 1.2 A.
    QTest::newRow("OVP below the voltage") << true << 10.0 << true;
    QTest::newRow("OVP at the voltage") << true << 12.0 << false;
    QTest::newRow("OCP below the current") << false << 1.0 << true;
    QTest::newRow("OCP at the current") << false << 1.2 << false;
}

void TstE2e::protectionTrips()
{
    QFETCH(bool, overVoltage);
    QFETCH(double, level);
    QFETCH(bool, trips);
    E2eHost host;
    const QString error = host.setUp(PortKind::Usb);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(host.open(portName()));
    QVERIFY2(host.waitForRecords(1, 20000), "no cycle published in 20 s");

    const double ovpLevel = overVoltage ? level : 32.0;
    const double ocpLevel = overVoltage ? 5.2 : level;
    host.psu->setOutput(false);
    host.psu->setVoltage(12);
    host.psu->setCurrent(2);
    host.psu->setOvpValue(ovpLevel);
    host.psu->setOcpValue(ocpLevel);
    host.psu->setOvpStatus(overVoltage);
    host.psu->setOcpStatus(!overVoltage);
    host.psu->setOutput(true);

    State expected = outputOn(12, 2, ovpLevel, ocpLevel, overVoltage, !overVoltage);
    if (trips) {
        // Switched off by the protection: nothing flows, and the status reads CV while off.
        expected.output = false;
        expected.measVoltage = expected.measCurrent = expected.measPower = 0;
        expected.constantVoltage = true;
    }
    QString why;
    // Two cycles in a row: the second was read wholly after the commands went out.
    QVERIFY2(waitForState(host, expected, 2, 30000, &why), qPrintable(why));
    QCOMPARE(host.outputs.constLast(), !trips);
    QCOMPARE(host.psu->outputStatus(), !trips);
    QCOMPARE(host.psu->ovpStatus(), overVoltage);
    QCOMPARE(host.psu->ocpStatus(), !overVoltage);
    if (!trips)
        return;

    // The trip latches until the next "output on"; with the level raised the output comes
    // back, which also shows that the first "output on" did reach the supply.
    const double raised = level * 1.5;
    if (overVoltage)
        host.psu->setOvpValue(raised);
    else
        host.psu->setOcpValue(raised);
    host.psu->setOutput(true);
    QVERIFY2(waitForState(host,
                          outputOn(12, 2, overVoltage ? raised : 32.0, overVoltage ? 5.2 : raised,
                                   overVoltage, !overVoltage),
                          2, 30000, &why),
             qPrintable(why));
    QCOMPARE(host.outputs.constLast(), true);
    QVERIFY(host.psu->outputStatus());
}

void TstE2e::vanishingPortCloses()
{
    // Run with --vanish-after: the simulator unplugs the port a few seconds after it started.
    E2eHost host;
    const QString error = host.setUp(PortKind::Usb);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(host.open(portName()));
    QVERIFY2(host.waitForRecords(1, 20000), "no cycle published in 20 s");

    QTRY_VERIFY_WITH_TIMEOUT(!host.dmm->isOpen(), 20000);
    QCOMPARE(host.removedCount, 1);
    QCOMPARE(host.deviceClosedCount, 1);
    QCOMPARE(host.closedCount, 1);
    QVERIFY(!host.device->isOpen());
    // Closed already: a second close has nothing to do.
    QVERIFY(!host.dmm->close());

    // The end of a cycle that the worker announced before it was stopped may still be
    // delivered after the close; nothing else follows.
    const size_t seen = host.readings.size();
    QTest::qWait(2500);
    QVERIFY2(
        host.readings.size() <= seen + 1,
        qPrintable(QStringLiteral("%1 records after the close").arg(host.readings.size() - seen)));
    QCOMPARE(host.closedCount, 1);

    // The port has left the system's list: the device cannot be opened again.
    QVERIFY(!host.open(portName()));
    QVERIFY(!host.dmm->isOpen());
}

void TstE2e::faultsKeepCycleRunning_data()
{
    QTest::addColumn<int>("minClean"); // of the records after the state was first seen
    QTest::addColumn<bool>("corrupts"); // some of those records show a wrong value
    QTest::addColumn<int>("shortestGapMs"); // every cycle takes at least this long
    QTest::addColumn<int>("longestGapMs"); // some cycle takes at least this long

    // The entries in CMakeLists.txt run each row under the simulator option of its name.
    // An unanswered query costs a 2 s time-out before the driver asks again.
    QTest::newRow("drop-every") << checkedRecords << false << 0 << 2000;
    // 10 steps of 100 ms and 8 replies 200 ms late: 2.6 s a cycle.
    QTest::newRow("delay") << checkedRecords << false << 2000 << 0;
    QTest::newRow("split") << checkedRecords << false << 0 << 0;
    // A garbage line before every 16th reply is taken as that reply, which reads as no value:
    // one field of every other cycle is missing (NaN, which differs from every state), and the
    // next cycle is whole again.
    QTest::newRow("garbage-every") << 1 << true << 0 << 0;
    QTest::newRow("crlf") << checkedRecords << false << 0 << 0;
}

void TstE2e::faultsKeepCycleRunning()
{
    QFETCH(int, minClean);
    QFETCH(bool, corrupts);
    QFETCH(int, shortestGapMs);
    QFETCH(int, longestGapMs);
    E2eHost host;
    const QString error = host.setUp(PortKind::Usb);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(host.open(portName()));

    host.psu->setVoltage(12);
    host.psu->setCurrent(0.5);
    host.psu->setOutput(true);
    const State expected = outputOn(12, 0.5);
    QString why;
    QVERIFY2(waitForState(host, expected, 1, 60000, &why), qPrintable(why));
    const size_t first = lastMatch + 1;
    QVERIFY2(host.waitForRecords(int(first) + checkedRecords, 60000),
             "the poll cycle stopped running");

    int clean = 0;
    QStringList wrong;
    qint64 shortest = std::numeric_limits<qint64>::max();
    qint64 longest = 0;
    for (size_t i = first; i < first + checkedRecords; ++i) {
        const Reading &r = host.readings[i];
        const QStringList diff = differences(r, expected);
        if (diff.isEmpty())
            ++clean;
        else
            wrong << describe(r) + QStringLiteral(": ") + diff.join(QStringLiteral(", "));
        const qint64 gap = host.readings[i - 1].time.msecsTo(r.time);
        shortest = qMin(shortest, gap);
        longest = qMax(longest, gap);
    }
    const QString report = QStringLiteral("%1 of %2 records right, cycles %3 to %4 ms; wrong: %5")
                               .arg(clean)
                               .arg(checkedRecords)
                               .arg(shortest)
                               .arg(longest)
                               .arg(wrong.join(QStringLiteral("; ")));
    QVERIFY2(clean >= minClean, qPrintable(report));
    QVERIFY2(corrupts == !wrong.isEmpty(), qPrintable(report));
    // The fault was there: the cycle times show the simulator's delays.
    QVERIFY2(shortest >= shortestGapMs, qPrintable(report));
    QVERIFY2(longest >= longestGapMs, qPrintable(report));
    QVERIFY2(!host.versions.isEmpty()
                 && host.versions.constFirst().startsWith(QLatin1String("V2.1")),
             qPrintable(host.versions.join(QLatin1Char('|'))));
    QVERIFY(host.dmm->isOpen());
}

QTEST_GUILESS_MAIN(TstE2e)
#include "tst_e2e.moc"
