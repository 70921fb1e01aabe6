/*
 * Tests the power supply model and the fault injector in memory, with no serial port and no
 * waiting. Command lines go into a model, which hands back replies; the tests compare those texts,
 * the status word and a few getters with fixed expectations. For faults, the same lines and
 * replies pass on through an injector, whose actions are turned into text and compared as one
 * ordered list. Most tests are table driven, and the tests share no model, so they may run in any
 * order. Within a test the order of lines matters, because set values, trips, store slots and
 * fault counters carry over from line to line.
 */
#include "FaultInjector.h"
#include "PsuModel.h"

#include <QtTest>

using PsuSim::FaultInjector;
using PsuSim::Faults;
using PsuSim::PsuModel;

// Lets Faults travel in a QVariant, which the addColumn<Faults> and QFETCH of the fault table rely
// on. The macro has to stand outside any namespace and ahead of that use.
Q_DECLARE_METATYPE(PsuSim::Faults)

namespace {

// Feeds lines that must not be answered; returns false if any produced a reply.
bool run(PsuModel &model, const QList<QByteArray> &lines)
{
    // Stops at the first line that is answered, so the lines after it are not fed. A rejected line
    // gives no reply either, so true does not prove that the model accepted the lines; a mistyped
    // command in a table shows up only in the values queried afterwards.
    for (const QByteArray &line : lines) {
        if (!model.handleLine(line).isEmpty())
            return false;
    }
    return true;
}

// Folds "no reply" and "several replies" into one text that equals no expected reply, so a
// comparison fails with a readable message instead of reading from an empty list.
QByteArray ask(PsuModel &model, const QByteArray &query)
{
    const QList<QByteArray> replies = model.handleLine(query);
    return replies.size() == 1 ? replies.constFirst() : QByteArray("<no single reply>");
}

// Runs the lines through a model and the injector; each action as text: "TAG bytes" for an
// event logged at once, "> TAG bytes" for a line written, ">> TAG bytes" for a line written
// that answers the query, with " +MS" when it is delayed and " held" when it waits for the
// next received line.
QByteArrayList inject(const Faults &faults, const QByteArrayList &lines)
{
    // One model and one injector serve the whole list. The "every Nth" counters, the cycling of
    // bad forms and the set values therefore run on from line to line, which the expected actions
    // depend on.
    PsuModel model;
    FaultInjector injector(faults);
    QByteArrayList actions;
    for (const QByteArray &line : lines) {
        // The model handles the line first and the injector gets the outcome, even when it is an
        // empty list: a set command has no reply but can still be echoed.
        for (const FaultInjector::Action &action : injector.handle(line, model.handleLine(line))) {
            const bool sent = action.kind == FaultInjector::Action::Send;
            QByteArray text = sent ? (action.answer ? ">> " : "> ") : "";
            text += QByteArray(action.tag) + ' ' + action.bytes;
            // number() writes up to six significant digits, so whole delays appear without
            // decimals ("+2600") and fractions survive ("+0.4"). A delay of 0 leaves no mark, and
            // logged events never show one.
            if (sent && action.delayMs > 0)
                text += " +" + QByteArray::number(action.delayMs);
            if (sent && action.held)
                text += " held";
            // The actions of all lines end up in one flat list, so the order across lines is
            // checked as well as the order within one.
            actions.append(text);
        }
    }
    return actions;
}

} // namespace

// QtTest runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name and is called before it. A column's name and type must match the
// QFETCH that reads it, or the test aborts at run time. The class has no fields: each test that
// needs a model builds its own.
class TestPsuModel : public QObject
{
    Q_OBJECT

private slots:
    void queriesOfFreshModel_data();
    void queriesOfFreshModel();
    void setThenQuery_data();
    void setThenQuery();
    void rejectedLinesChangeNothing_data();
    void rejectedLinesChangeNothing();
    void operatingPoint_data();
    void operatingPoint();
    void cvTurnsIntoCcWhenLoadWantsMore();
    void protectionTripsAndLatches_data();
    void protectionTripsAndLatches();
    void protectionHoldsAtItsLevel_data();
    void protectionHoldsAtItsLevel();
    void storeBits_data();
    void storeBits();
    void saveAndRecall();
    void recallOfArmedProtectionTrips();
    void statusWord_data();
    void statusWord();
    void noiseIsBoundedAndSeeded();
    void queryOf_data();
    void queryOf();
    void faults_data();
    void faults();
    void badFormsCycle_data();
    void badFormsCycle();
};

// The expected replies pin down the power-on state that later tables build on: 5 V and 1 A set,
// output off, 10 ohm load, protection disarmed. Changing one of these defaults shifts the
// arithmetic in many other rows.
void TestPsuModel::queriesOfFreshModel_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("identity") << QByteArray("*IDN?") << QByteArray("KV,SIMPSU-1,SIM000001,V2.1");
    QTest::newRow("set voltage") << QByteArray("VOLTage?") << QByteArray("5.00");
    QTest::newRow("set current") << QByteArray("CURRent?") << QByteArray("1.000");
    // The three readings are zero although 5 V is set, because they describe the output terminals
    // and not the set values.
    QTest::newRow("measured voltage, output off")
        << QByteArray("MEASure:VOLTage?") << QByteArray("0.00");
    QTest::newRow("measured current, output off")
        << QByteArray("MEASure:CURRent?") << QByteArray("0.000");
    QTest::newRow("measured power, output off")
        << QByteArray("MEASure:POWEr?") << QByteArray("0.00");
    QTest::newRow("ovp level") << QByteArray("OVP:VALUE?") << QByteArray("32.00");
    QTest::newRow("ocp level") << QByteArray("OCP:VALUE?") << QByteArray("5.200");
    // Bit 0 stands for constant voltage and is set even while the output is off, so an idle unit
    // reports 01 and not 00.
    QTest::newRow("status: CV only") << QByteArray("SYSTem:STATus?") << QByteArray("01");
    QTest::newRow("load") << QByteArray("SIM:LOAD?") << QByteArray("10.000");
    QTest::newRow("trip") << QByteArray("SIM:TRIP?") << QByteArray("NONE");
    // The driver sends long forms; a real unit also takes short forms in any case.
    QTest::newRow("short form, lower case") << QByteArray("meas:volt?") << QByteArray("0.00");
    QTest::newRow("leading colon") << QByteArray(":VOLT?") << QByteArray("5.00");
    QTest::newRow("long form, upper case") << QByteArray("SYSTEM:STATUS?") << QByteArray("01");
    QTest::newRow("common command, lower case")
        << QByteArray("*idn?") << QByteArray("KV,SIMPSU-1,SIM000001,V2.1");
    // Blanks on both sides and a carriage return are stripped before matching, so a client that
    // ends its lines with CR LF is understood too.
    QTest::newRow("carriage return and blanks")
        << QByteArray("  CURRent? \r") << QByteArray("1.000");
}

void TestPsuModel::queriesOfFreshModel()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, reply);
    PsuModel model;
    QString diagnostic;
    // Comparing the whole list also proves that there is exactly one reply. The diagnostic must
    // stay empty, as it is the sign of a rejected line.
    QCOMPARE(model.handleLine(query, &diagnostic), QList<QByteArray> {reply});
    QVERIFY2(diagnostic.isEmpty(), qPrintable(diagnostic));
}

// Each expected reply differs from what a fresh model answers to the same query. A command that
// was silently ignored would therefore fail its row.
void TestPsuModel::setThenQuery_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("reply");

    // Number formats as the driver writes them ('g', six digits).
    QTest::newRow("12.5 V") << QByteArray("VOLTage 12.5") << QByteArray("VOLTage?")
                            << QByteArray("12.50");
    // The upper end of the range itself is accepted; the row for 31 V shows that anything above is
    // brought back to this value.
    QTest::newRow("30 V") << QByteArray("VOLTage 30") << QByteArray("VOLTage?")
                          << QByteArray("30.00");
    QTest::newRow("six digits") << QByteArray("VOLTage 1.23457") << QByteArray("VOLTage?")
                                << QByteArray("1.23");
    QTest::newRow("exponent") << QByteArray("VOLTage 1e-05") << QByteArray("VOLTage?")
                              << QByteArray("0.00");
    // 1.23457e+06 is a valid finite number, so it is clamped to 30 V and not rejected, unlike
    // "inf" in the table of rejected lines.
    QTest::newRow("big exponent clamps")
        << QByteArray("VOLTage 1.23457e+06") << QByteArray("VOLTage?") << QByteArray("30.00");
    // A negative set value is clamped to 0, whereas a negative load is rejected outright.
    QTest::newRow("negative clamps to 0")
        << QByteArray("VOLTage -1.5") << QByteArray("VOLTage?") << QByteArray("0.00");
    QTest::newRow("above range clamps")
        << QByteArray("VOLTage 31") << QByteArray("VOLTage?") << QByteArray("30.00");
    QTest::newRow("current") << QByteArray("CURRent 0.1") << QByteArray("CURRent?")
                             << QByteArray("0.100");
    // Currents carry three decimals and are rounded, not cut off: 1.23456 becomes 1.235, where
    // truncation would give 1.234.
    QTest::newRow("current rounds to mA")
        << QByteArray("CURRent 1.23456") << QByteArray("CURRent?") << QByteArray("1.235");
    QTest::newRow("current clamps")
        << QByteArray("CURRent 9") << QByteArray("CURRent?") << QByteArray("5.000");
    QTest::newRow("ovp level") << QByteArray("OVP:SETting 30") << QByteArray("OVP:VALUE?")
                               << QByteArray("30.00");
    // The protection levels reach beyond the set ranges: 33 V against 30 V, and 5.5 A against 5 A.
    // A level can thus lie above anything the output can be set to.
    QTest::newRow("ovp level clamps")
        << QByteArray("OVP:SETting 40") << QByteArray("OVP:VALUE?") << QByteArray("33.00");
    QTest::newRow("ocp level") << QByteArray("OCP:SETting 1.23457") << QByteArray("OCP:VALUE?")
                               << QByteArray("1.235");
    QTest::newRow("ocp level clamps")
        << QByteArray("OCP:SETting 6") << QByteArray("OCP:VALUE?") << QByteArray("5.500");
    // Arming adds one bit to the idle word: 01 + 04 = 05 for OVP, and 01 + 08 = 09 for OCP in the
    // next row. The output is off, so nothing can trip.
    QTest::newRow("ovp armed") << QByteArray("OVP:STATus ON") << QByteArray("SYSTem:STATus?")
                               << QByteArray("05");
    QTest::newRow("ocp armed") << QByteArray("OCP:STATus ON") << QByteArray("SYSTem:STATus?")
                               << QByteArray("09");
    // 5 V into 10 ohm draws 0.5 A, below the 1 A limit, so the constant voltage bit stays and the
    // output bit joins it: 01 + 02 = 03.
    QTest::newRow("output on") << QByteArray("OUTPut ON") << QByteArray("SYSTem:STATus?")
                               << QByteArray("03");
    QTest::newRow("output on as 1")
        << QByteArray("OUTPut 1") << QByteArray("SYSTem:STATus?") << QByteArray("03");
    QTest::newRow("load") << QByteArray("SIM:LOAD 2.5") << QByteArray("SIM:LOAD?")
                          << QByteArray("2.500");
}

void TestPsuModel::setThenQuery()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, reply);
    PsuModel model;
    // An empty result alone would also fit a rejected command; the query that follows is what
    // shows that the value was taken.
    QVERIFY2(model.handleLine(command).isEmpty(), "a set command must not be answered");
    QCOMPARE(ask(model, query), reply);
}

// These lines must leave no trace in the model and still be reported. They cover unknown headers,
// wrong forms of known ones, and arguments that are malformed or out of range where clamping does
// not apply.
void TestPsuModel::rejectedLinesChangeNothing_data()
{
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("unknown command") << QByteArray("BOGUS 1");
    QTest::newRow("unknown query") << QByteArray("SYSTem:VERSion?");
    // A node may be written in its short or long form, but letters beyond the long form must not
    // be ignored as a harmless tail.
    QTest::newRow("node too long") << QByteArray("MEAS:VOLTAGEX?");
    QTest::newRow("query with argument") << QByteArray("VOLTage? 5");
    QTest::newRow("query form missing ?") << QByteArray("MEASure:VOLTage");
    QTest::newRow("not a number") << QByteArray("VOLTage abc");
    QTest::newRow("decimal comma") << QByteArray("VOLTage 1,5");
    QTest::newRow("unit suffix") << QByteArray("CURRent 1.5A");
    // Qt's number parser accepts "nan", so a successful conversion is not enough. Clamping would
    // not catch it either, since every ordering comparison with NaN is false.
    QTest::newRow("nan") << QByteArray("VOLTage nan");
    // Infinity also parses, and clamping it would quietly set the highest level. It has to be
    // rejected before the clamp.
    QTest::newRow("infinity") << QByteArray("OVP:SETting inf");
    QTest::newRow("missing argument") << QByteArray("VOLTage");
    QTest::newRow("bad switch") << QByteArray("OUTPut MAYBE");
    // Slots run from 1 to 5, so 0 and 6 are the nearest values outside on either side. Slot
    // numbers are not clamped, as that would overwrite or recall a slot nobody asked for.
    QTest::newRow("slot 0") << QByteArray("*SAV 0");
    QTest::newRow("slot 6") << QByteArray("*SAV 6");
    QTest::newRow("recall slot 255") << QByteArray("*RCL 255");
    QTest::newRow("slot not an integer") << QByteArray("*RCL 1.5");
    // Clamping this to 0 ohm would turn a typing error into a short circuit.
    QTest::newRow("negative load") << QByteArray("SIM:LOAD -1");
}

void TestPsuModel::rejectedLinesChangeNothing()
{
    QFETCH(QByteArray, line);
    PsuModel model;
    const PsuSim::Setup before = model.setup();
    const quint32 statusBefore = model.statusWord();
    QString diagnostic;
    // The wire shows no difference between a rejected line and an accepted set command, as both
    // give no reply. Only the diagnostic tells them apart.
    QCOMPARE(model.handleLine(line, &diagnostic), QList<QByteArray>());
    QVERIFY2(!diagnostic.isEmpty(), "a rejected line must be reported");
    // Several views are compared because no single one covers everything: the setup, the status
    // word with its output and slot bits, the last slot used (0 means none yet) and the load.
    QVERIFY(model.setup() == before);
    QCOMPARE(model.statusWord(), statusBefore);
    QCOMPARE(model.storeSlot(), 0);
    QCOMPARE(model.loadOhms(), 10.0);
}

// The output holds the set voltage while the load draws no more than the current limit; otherwise
// it holds the limit, and the voltage falls to limit times load. Rows that set neither voltage nor
// load start from 5 V into 10 ohm.
void TestPsuModel::operatingPoint_data()
{
    QTest::addColumn<QList<QByteArray>>("commands");
    QTest::addColumn<QByteArray>("voltage");
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<QByteArray>("power");
    QTest::addColumn<bool>("constantVoltage");

    QTest::newRow("CV into 10 ohm") << QList<QByteArray> {"OUTPut ON"} << QByteArray("5.00")
                                    << QByteArray("0.500") << QByteArray("2.50") << true;
    // The load wants 5 / 10 = 0.5 A but gets 0.2 A, which leaves 0.2 * 10 = 2 V at the output and
    // 2 * 0.2 = 0.4 W.
    QTest::newRow("CC into 10 ohm")
        << QList<QByteArray> {"CURRent 0.2", "OUTPut ON"} << QByteArray("2.00")
        << QByteArray("0.200") << QByteArray("0.40") << false;
    // The draw equals the limit here. The comparison must be strict, or the mode would flip to
    // constant current at a point where the set voltage is still reached.
    QTest::newRow("exactly at the limit stays CV")
        << QList<QByteArray> {"CURRent 0.5", "OUTPut ON"} << QByteArray("5.00")
        << QByteArray("0.500") << QByteArray("2.50") << true;
    // No finite current brings 0 ohm up to 5 V, so the limit applies: 1 A flows at 0 V, and the
    // power is 0 W.
    QTest::newRow("short circuit")
        << QList<QByteArray> {"SIM:LOAD 0", "OUTPut ON"} << QByteArray("0.00")
        << QByteArray("1.000") << QByteArray("0.00") << false;
    // Dividing 0 V by 0 ohm would give NaN. The expected result is no current and constant
    // voltage, since 0 V is already reached.
    QTest::newRow("short circuit at 0 V")
        << QList<QByteArray> {"SIM:LOAD 0", "VOLTage 0", "OUTPut ON"} << QByteArray("0.00")
        << QByteArray("0.000") << QByteArray("0.00") << true;
    // 12 V into 1e9 ohm is 12 nA, which shows as 0.000 with three decimals.
    QTest::newRow("open circuit") << QList<QByteArray> {"SIM:LOAD 1e9", "VOLTage 12", "OUTPut ON"}
                                  << QByteArray("12.00") << QByteArray("0.000")
                                  << QByteArray("0.00") << true;
    QTest::newRow("output switched off again")
        << QList<QByteArray> {"OUTPut ON", "OUTPut OFF"} << QByteArray("0.00")
        << QByteArray("0.000") << QByteArray("0.00") << true;
}

void TestPsuModel::operatingPoint()
{
    QFETCH(QList<QByteArray>, commands);
    QFETCH(QByteArray, voltage);
    QFETCH(QByteArray, current);
    QFETCH(QByteArray, power);
    QFETCH(bool, constantVoltage);
    PsuModel model;
    QVERIFY(run(model, commands));
    QCOMPARE(ask(model, "MEASure:VOLTage?"), voltage);
    QCOMPARE(ask(model, "MEASure:CURRent?"), current);
    QCOMPARE(ask(model, "MEASure:POWEr?"), power);
    // The status reply is bare hexadecimal, hence base 16. The mask picks out the mode bit, so
    // this check does not depend on the output bit.
    QCOMPARE(bool(ask(model, "SYSTem:STATus?").toUInt(nullptr, 16) & PsuSim::StatusConstantVoltage),
             constantVoltage);
}

// Walks one model through both mode changes and back, so each step starts from the state the
// previous one left. The mode has to be worked out afresh whenever the limit or the load changes,
// not only when the output is switched on.
void TestPsuModel::cvTurnsIntoCcWhenLoadWantsMore()
{
    PsuModel model;
    QVERIFY(run(model, {"VOLTage 12", "CURRent 2", "OUTPut ON"}));
    QCOMPARE(ask(model, "SYSTem:STATus?"), QByteArray("03"));
    QCOMPARE(ask(model, "MEASure:VOLTage?"), QByteArray("12.00"));
    QCOMPARE(ask(model, "MEASure:CURRent?"), QByteArray("1.200"));

    QVERIFY(run(model, {"CURRent 1"})); // 12 V / 10 ohm = 1.2 A > 1 A
    // Output on without the constant voltage bit is how constant current reads; it has no bit of
    // its own. At 1 A the 10 ohm load leaves 10 V of the 12 V set.
    QCOMPARE(ask(model, "SYSTem:STATus?"), QByteArray("02"));
    QCOMPARE(ask(model, "MEASure:CURRent?"), QByteArray("1.000"));
    QCOMPARE(ask(model, "MEASure:VOLTage?"), QByteArray("10.00"));

    QVERIFY(run(model, {"SIM:LOAD 24"})); // 0.5 A: regulates voltage again
    QCOMPARE(ask(model, "SYSTem:STATus?"), QByteArray("03"));
    QCOMPARE(ask(model, "MEASure:VOLTage?"), QByteArray("12.00"));
    QCOMPARE(ask(model, "MEASure:CURRent?"), QByteArray("0.500"));

    QVERIFY(run(model, {"SIM:LOAD 4"})); // would be 3 A: limited to 1 A at 4 V
    QCOMPARE(ask(model, "SYSTem:STATus?"), QByteArray("02"));
    QCOMPARE(ask(model, "MEASure:VOLTage?"), QByteArray("4.00"));
    QCOMPARE(ask(model, "MEASure:CURRent?"), QByteArray("1.000"));
    QCOMPARE(ask(model, "MEASure:POWEr?"), QByteArray("4.00"));
    QCOMPARE(ask(model, "VOLTage?"), QByteArray("12.00")); // the set value stays
}

// Each row needs a setup that runs without tripping, one command that pushes the output past an
// armed level, and one that brings it back. If the remedy did not remove the cause, the final
// switch-on would trip again.
void TestPsuModel::protectionTripsAndLatches_data()
{
    QTest::addColumn<QList<QByteArray>>("setup");
    QTest::addColumn<QByteArray>("cause");
    QTest::addColumn<QByteArray>("trip");
    QTest::addColumn<QByteArray>("remedy");

    // The limit is raised to 2 A for a reason: at the default 1 A, "VOLTage 12" into 10 ohm would
    // stop at 10 V in constant current, which is the level itself and does not trip. With 2 A the
    // output reaches 12 V.
    const QList<QByteArray> ovpArmedAt10 {"CURRent 2", "OVP:SETting 10", "OVP:STATus ON",
                                          "OUTPut ON"};
    // The limit must lie above the OCP level, or the current could never exceed it. With 2 ohm the
    // load wants 2.5 A, is limited to 2 A, and that is above 1 A.
    const QList<QByteArray> ocpArmedAt1 {"CURRent 2", "OCP:SETting 1", "OCP:STATus ON",
                                         "OUTPut ON"};

    QTest::newRow("OVP: voltage set above the level")
        << ovpArmedAt10 << QByteArray("VOLTage 12") << QByteArray("OVP") << QByteArray("VOLTage 9");
    QTest::newRow("OVP: level lowered below the output")
        << QList<QByteArray> {"OVP:STATus ON", "OUTPut ON"} << QByteArray("OVP:SETting 4")
        << QByteArray("OVP") << QByteArray("OVP:SETting 6");
    QTest::newRow("OVP: armed while above")
        << QList<QByteArray> {"OVP:SETting 4", "OUTPut ON"} << QByteArray("OVP:STATus ON")
        << QByteArray("OVP") << QByteArray("OVP:STATus OFF");
    // Protection looks at the actual output, not the set value: 20 V is set, yet 0.5 A into 10 ohm
    // gives only 5 V. At 30 ohm the same 0.5 A makes 15 V, above the 10 V level.
    QTest::newRow("OVP: load rises in CC")
        << QList<QByteArray> {"VOLTage 20", "CURRent 0.5", "OVP:SETting 10", "OVP:STATus ON",
                              "OUTPut ON"}
        << QByteArray("SIM:LOAD 30") << QByteArray("OVP") << QByteArray("SIM:LOAD 10");
    QTest::newRow("OCP: load drops") << ocpArmedAt1 << QByteArray("SIM:LOAD 2") << QByteArray("OCP")
                                     << QByteArray("SIM:LOAD 10");
    // At 1 ohm the load wants 5 A, so the current follows the limit: 0.5 A passes, 1.5 A exceeds
    // the 1 A level, and the remedy of 0.8 A is below it again.
    QTest::newRow("OCP: limit raised in CC")
        << QList<QByteArray> {"SIM:LOAD 1", "CURRent 0.5", "OCP:SETting 1", "OCP:STATus ON",
                              "OUTPut ON"}
        << QByteArray("CURRent 1.5") << QByteArray("OCP") << QByteArray("CURRent 0.8");
}

void TestPsuModel::protectionTripsAndLatches()
{
    QFETCH(QList<QByteArray>, setup);
    QFETCH(QByteArray, cause);
    QFETCH(QByteArray, trip);
    QFETCH(QByteArray, remedy);
    PsuModel model;
    QVERIFY(run(model, setup));
    // Without this check a setup that tripped by itself would pass the checks below and prove
    // nothing about the cause.
    QVERIFY2(model.outputOn(), "the setup alone must not trip");
    QCOMPARE(ask(model, "SIM:TRIP?"), QByteArray("NONE"));

    QVERIFY(run(model, {cause}));
    QVERIFY(!model.outputOn());
    QCOMPARE(ask(model, "SIM:TRIP?"), trip);
    // The status word and the readings must agree with outputOn(), since a client on the serial
    // line sees only those.
    QCOMPARE(ask(model, "SYSTem:STATus?").toUInt(nullptr, 16) & PsuSim::StatusOutputOn, 0u);
    QCOMPARE(ask(model, "MEASure:VOLTage?"), QByteArray("0.00"));
    QCOMPARE(ask(model, "MEASure:CURRent?"), QByteArray("0.000"));

    // Switching on while the cause persists trips again at once.
    QVERIFY(run(model, {"OUTPut ON"}));
    QVERIFY(!model.outputOn());
    // The failed attempt must leave the trip cause readable, so switching on may clear it only if
    // the output really stays on.
    QCOMPARE(ask(model, "SIM:TRIP?"), trip);

    // Latched: removing the cause does not switch the output back on ...
    QVERIFY(run(model, {remedy}));
    QVERIFY(!model.outputOn());
    // ... "OUTPut ON" does.
    QVERIFY(run(model, {"OUTPut ON"}));
    QVERIFY(model.outputOn());
    QCOMPARE(ask(model, "SIM:TRIP?"), QByteArray("NONE"));
    // The restored voltage differs from row to row, for example 9 V after "VOLTage 9" and 5 V
    // after raising the OVP level, so only "not zero" is checked.
    QVERIFY(ask(model, "MEASure:VOLTage?") != QByteArray("0.00"));
}

// A level is a value the output may reach but not exceed. The comparison needs a small tolerance
// besides being strict, because a product of current and load can land a rounding error above the
// level.
void TestPsuModel::protectionHoldsAtItsLevel_data()
{
    QTest::addColumn<QList<QByteArray>>("commands");

    QTest::newRow("OVP level equal to the output")
        << QList<QByteArray> {"OVP:SETting 5", "OVP:STATus ON", "OUTPut ON"};
    // 0.1 A into 100 ohm is 10.000000000000002 V in binary floating point.
    QTest::newRow("OVP level equal to I*R in CC")
        << QList<QByteArray> {"VOLTage 20",     "CURRent 0.1",   "SIM:LOAD 100",
                              "OVP:SETting 10", "OVP:STATus ON", "OUTPut ON"};
    // 5 V into 10 ohm draws exactly the 0.5 A of the level.
    QTest::newRow("OCP level equal to the current")
        << QList<QByteArray> {"OCP:SETting 0.5", "OCP:STATus ON", "OUTPut ON"};
    // The output stands at 5 V, five times the level, and must stay on, since a level has no
    // effect until its protection is armed.
    QTest::newRow("disarmed OVP far below") << QList<QByteArray> {"OVP:SETting 1", "OUTPut ON"};
    QTest::newRow("disarmed OCP far below") << QList<QByteArray> {"OCP:SETting 0.01", "OUTPut ON"};
}

void TestPsuModel::protectionHoldsAtItsLevel()
{
    QFETCH(QList<QByteArray>, commands);
    PsuModel model;
    QVERIFY(run(model, commands));
    QVERIFY(model.outputOn());
    QCOMPARE(ask(model, "SIM:TRIP?"), QByteArray("NONE"));
}

void TestPsuModel::storeBits_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<quint32>("bits");

    // Saving and recalling mark the slot in the same way. Slot n sets bit 3 + n, so slot 1 gives
    // 0x10 and slot 5 gives 0x100.
    for (int slot = 1; slot <= PsuSim::Limits::storeSlots; ++slot) {
        const QByteArray n = QByteArray::number(slot);
        QTest::newRow(("*SAV " + n).constData()) << QByteArray("*SAV " + n) << (1u << (3 + slot));
        QTest::newRow(("*RCL " + n).constData()) << QByteArray("*RCL " + n) << (1u << (3 + slot));
    }
}

void TestPsuModel::storeBits()
{
    QFETCH(QByteArray, command);
    QFETCH(quint32, bits);
    PsuModel model;
    // The mask 0x1f0 covers bits 4 to 8, one for each of the five slots, and leaves out mode,
    // output and protection bits. A fresh model shows no slot.
    QCOMPARE(ask(model, "SYSTem:STATus?").toUInt(nullptr, 16) & 0x1f0u, 0u);
    QVERIFY(run(model, {command}));
    QCOMPARE(ask(model, "SYSTem:STATus?").toUInt(nullptr, 16) & 0x1f0u, bits);
    // Only the last slot shows; an ignored slot number leaves it.
    QVERIFY(model.handleLine("*SAV 9").isEmpty());
    QCOMPARE(ask(model, "SYSTem:STATus?").toUInt(nullptr, 16) & 0x1f0u, bits);
}

// Covers what a slot holds (both set values, both levels and both arming switches) and what it
// leaves alone, which is the output switch.
void TestPsuModel::saveAndRecall()
{
    PsuModel model;
    const PsuSim::Setup powerOn = model.setup();
    QVERIFY(run(model,
                {"VOLTage 12.5", "CURRent 0.25", "OVP:SETting 20", "OVP:STATus ON", "OCP:SETting 2",
                 "OCP:STATus ON", "*SAV 2"}));
    const PsuSim::Setup saved = model.setup();
    // Guards the test itself: if the commands had changed nothing, the comparisons after the
    // recall would succeed without a recall.
    QVERIFY(!(saved == powerOn));

    // Each of the six stored values is changed, so a recall that forgot one of them would be
    // noticed. The output goes on to show later that recalling does not switch it off.
    QVERIFY(run(model,
                {"VOLTage 3", "CURRent 3", "OVP:SETting 30", "OVP:STATus OFF", "OCP:SETting 5",
                 "OCP:STATus OFF", "OUTPut ON"}));
    QVERIFY(run(model, {"*RCL 2"}));
    // Protection is armed again by the recall, but the output settles at 0.25 A * 10 ohm = 2.5 V,
    // well below the levels of 20 V and 2 A, so it stays on.
    QVERIFY(model.setup() == saved);
    QCOMPARE(ask(model, "VOLTage?"), QByteArray("12.50"));
    QCOMPARE(ask(model, "CURRent?"), QByteArray("0.250"));
    QCOMPARE(ask(model, "OVP:VALUE?"), QByteArray("20.00"));
    QCOMPARE(ask(model, "OCP:VALUE?"), QByteArray("2.000"));
    QVERIFY2(model.outputOn(), "recall does not switch the output");
    // 12.5 V into 10 ohm wants 1.25 A: limited to 0.25 A, OVP and OCP armed, slot 2.
    QCOMPARE(ask(model, "SYSTem:STATus?"), QByteArray("2E"));

    // A slot never saved holds the power-on setup.
    QVERIFY(run(model, {"*RCL 4"}));
    QVERIFY(model.setup() == powerOn);
    // A recall counts as use of a slot even if nothing was ever saved there.
    QCOMPARE(model.storeSlot(), 4);
}

void TestPsuModel::recallOfArmedProtectionTrips()
{
    PsuModel model;
    // Saved with the output off, so the armed level below the voltage does not trip yet.
    QVERIFY(run(
        model,
        {"VOLTage 5", "OVP:SETting 3", "OVP:STATus ON", "*SAV 1", "OVP:STATus OFF", "OUTPut ON"}));
    QVERIFY(model.outputOn());
    // The recall brings back the 3 V level together with its armed state while 5 V is at the
    // output. Protection must be judged after a recall just as after a single set command.
    QVERIFY(run(model, {"*RCL 1"}));
    QVERIFY(!model.outputOn());
    QCOMPARE(ask(model, "SIM:TRIP?"), QByteArray("OVP"));
}

// Checks the bits in combination: 01 constant voltage, 02 output on, 04 OVP armed, 08 OCP armed,
// and the slot bits from 10 upwards. Slot 4 with both protections armed and the output off is 80 +
// 08 + 04 + 01 = 8D.
void TestPsuModel::statusWord_data()
{
    QTest::addColumn<QList<QByteArray>>("commands");
    QTest::addColumn<QByteArray>("status");

    QTest::newRow("power-on") << QList<QByteArray> {} << QByteArray("01");
    QTest::newRow("on, CV, slot 1")
        << QList<QByteArray> {"*SAV 1", "OUTPut ON"} << QByteArray("13");
    QTest::newRow("on, CC") << QList<QByteArray> {"CURRent 0.1", "OUTPut ON"} << QByteArray("02");
    QTest::newRow("off, all armed, slot 4")
        << QList<QByteArray> {"OVP:STATus ON", "OCP:STATus ON", "*SAV 4"} << QByteArray("8D");
    QTest::newRow("on, CV, all armed")
        << QList<QByteArray> {"OVP:STATus ON", "OCP:STATus ON", "OUTPut ON"} << QByteArray("0F");
    // The word has at least two hexadecimal digits and grows when needed: 100 for slot 5 plus 01
    // gives 101. A client must not assume a fixed width.
    QTest::newRow("slot 5 needs three digits") << QList<QByteArray> {"*RCL 5"} << QByteArray("101");
    // A trip clears the output bit but leaves the protection armed, and with the output off the
    // mode reads as constant voltage again: 04 + 01 = 05.
    QTest::newRow("tripped: off, armed")
        << QList<QByteArray> {"OVP:SETting 1", "OVP:STATus ON", "OUTPut ON"} << QByteArray("05");
}

void TestPsuModel::statusWord()
{
    QFETCH(QList<QByteArray>, commands);
    QFETCH(QByteArray, status);
    PsuModel model;
    QVERIFY(run(model, commands));
    QCOMPARE(ask(model, "SYSTem:STATus?"), status);
}

// Two models with the same seed must give the same noisy readings, so a simulator run can be
// repeated. The set value must show no noise at all.
void TestPsuModel::noiseIsBoundedAndSeeded()
{
    PsuModel::Options options;
    options.noise = 0.01;
    options.seed = 42;
    PsuModel first(options);
    PsuModel second(options);
    // 20 V into 10 ohm draws 2 A, so the 5 A limit keeps the output in constant voltage and the
    // readings scatter around 20 V.
    QVERIFY(run(first, {"VOLTage 20", "CURRent 5", "OUTPut ON"}));
    QVERIFY(run(second, {"VOLTage 20", "CURRent 5", "OUTPut ON"}));
    bool varied = false;
    QByteArray previous;
    for (int i = 0; i < 50; ++i) {
        const QByteArray reply = ask(first, "MEASure:VOLTage?");
        // Both models get the same queries in the same order. An extra query to only one of them
        // could draw from its noise sequence and put the two out of step.
        QCOMPARE(ask(second, "MEASure:VOLTage?"), reply);
        const double volts = reply.toDouble();
        // A noise of 0.01 means at most 1 % of the value: 20 V give or take 0.2 V. The extra 0.005
        // allows for rounding the reply to two decimals.
        QVERIFY2(volts >= 19.8 - 0.005 && volts <= 20.2 + 0.005, reply.constData());
        varied = varied || (!previous.isEmpty() && reply != previous);
        previous = reply;
    }
    // A model that ignored the noise option would pass the bounds and the comparison of the two;
    // this is the check that catches it.
    QVERIFY2(varied, "noise enabled but every reading was the same");
    // Set values and protection decisions stay exact.
    QCOMPARE(ask(first, "VOLTage?"), QByteArray("20.00"));
}

// A query in any accepted spelling maps to one pattern in its full spelling, with the kind of
// reply it gets. Lines that are not valid queries give an empty pattern and the kind None, set
// commands included.
void TestPsuModel::queryOf_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<int>("kind");

    using PsuSim::ReplyKind;
    QTest::newRow("identity") << QByteArray("*IDN?") << QByteArray("*IDN?") << int(ReplyKind::Text);
    QTest::newRow("short form") << QByteArray("ocp:value?") << QByteArray("OCP:VALUE?")
                                << int(ReplyKind::Number);
    QTest::newRow("measured power, blanks")
        << QByteArray(" MEAS:POWE? ") << QByteArray("MEASure:POWEr?") << int(ReplyKind::Number);
    QTest::newRow("status") << QByteArray("SYSTem:STATus?") << QByteArray("SYSTem:STATus?")
                            << int(ReplyKind::Status);
    QTest::newRow("set command") << QByteArray("VOLTage 5") << QByteArray() << int(ReplyKind::None);
    QTest::newRow("set header alone")
        << QByteArray("OUTPut") << QByteArray() << int(ReplyKind::None);
    QTest::newRow("query with argument")
        << QByteArray("VOLTage? 5") << QByteArray() << int(ReplyKind::None);
    QTest::newRow("unknown") << QByteArray("SYSTem:VERSion?") << QByteArray()
                             << int(ReplyKind::None);
}

void TestPsuModel::queryOf()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, pattern);
    QFETCH(int, kind);
    // Starts from a kind that is wrong for the rows without a match, so queryOf() has to write
    // None itself and cannot just leave the variable alone.
    PsuSim::ReplyKind got = PsuSim::ReplyKind::Text;
    QCOMPARE(QByteArray(PsuModel::queryOf(line, &got)), pattern);
    QCOMPARE(int(got), kind);
}

// Each row gives the faults, the lines received and the actions expected in order. An event such
// as LATE or DROP is logged ahead of the line it concerns. The rows with several faults matter
// most, as they fix which fault is applied first and what each one counts.
void TestPsuModel::faults_data()
{
    QTest::addColumn<Faults>("faults");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArrayList>("actions");

    const QByteArrayList numbers {"VOLTage?", "CURRent?", "OVP:VALUE?", "OCP:VALUE?"};
    const QByteArrayList mixed {"*IDN?", "VOLTage 7", "VOLTage?", "SYSTem:STATus?", "CURRent?"};
    const QByteArray idn("KV,SIMPSU-1,SIM000001,V2.1");

    // Five lines give four actions: "VOLTage 7" is not answered and leaves no action of its own,
    // only the new value in the next reply.
    QTest::newRow("none") << Faults() << mixed
                          << QByteArrayList {">> TX " + idn, ">> TX 7.00", ">> TX 01",
                                             ">> TX 1.000"};
    {
        // The two delays add up, 100 + 2500 = 2600 ms. The set command between the queries is not
        // counted and is not logged as late.
        Faults f;
        f.delayMs = 100;
        f.lateMs = 2500;
        f.lateEvery = 1;
        QTest::newRow("every reply late, on top of --delay")
            << f << QByteArrayList {"VOLTage?", "VOLTage 3", "CURRent?"}
            << QByteArrayList {"LATE 5.00", ">> TX 5.00 +2600", "LATE 1.000", ">> TX 1.000 +2600"};
    }
    {
        // 0.15 + 0.25 = 0.4 ms, so delays must not be held as whole milliseconds, which would turn
        // both into 0.
        Faults f;
        f.delayMs = 0.15;
        f.lateMs = 0.25;
        f.lateEvery = 2;
        QTest::newRow("fractions of a millisecond kept")
            << f << QByteArrayList {"VOLTage?", "CURRent?"}
            << QByteArrayList {">> TX 5.00 +0.15", "LATE 1.000", ">> TX 1.000 +0.4"};
    }
    {
        // The garbage line takes on the delay of the reply it belongs to. Sent at once, it would
        // arrive long before the reply and no longer directly ahead of it.
        Faults f;
        f.lateMs = 3000;
        f.lateEvery = 3;
        f.garbageEvery = 3;
        QTest::newRow("every third late, its garbage line too")
            << f << numbers << QByteArrayList {">> TX 5.00",        ">> TX 1.000",
                                               "LATE 32.00",        "> GARBAGE ~#GARBAGE#~ +3000",
                                               ">> TX 32.00 +3000", ">> TX 5.200"};
    }
    {
        // The second and fourth replies are dropped. Of those sent, 5.00 is the first and 32.00
        // the second, so 32.00 is the late one.
        Faults f;
        f.lateMs = 500;
        f.lateEvery = 2;
        f.dropEvery = 2;
        // Dropped replies are not sent, so they are not counted as late ones.
        QTest::newRow("late counts replies sent")
            << f << numbers
            << QByteArrayList {">> TX 5.00", "DROP 1.000", "LATE 32.00", ">> TX 32.00 +500",
                               "DROP 5.200"};
    }
    {
        // The echo repeats the line as it was received, so "volt?" is not expanded to its full
        // spelling, and it goes out without the delay that the reply gets.
        Faults f;
        f.echo = true;
        f.delayMs = 50;
        QTest::newRow("echo before the reply, set commands too")
            << f << QByteArrayList {"VOLTage 7", "volt?"}
            << QByteArrayList {"> ECHO VOLTage 7", "> ECHO volt?", ">> TX 7.00 +50"};
    }
    {
        // The drop fault is set for every reply, yet no DROP is logged: with an echo in its place
        // there is no reply left to drop.
        Faults f;
        f.echoOnly = true;
        f.dropEvery = 1;
        QTest::newRow("echo instead of the reply")
            << f << QByteArrayList {"VOLTage?", "OUTPut ON", "*IDN?"}
            << QByteArrayList {"> ECHO VOLTage?", "> ECHO OUTPut ON", "> ECHO *IDN?"};
    }
    {
        // Only numeric replies count. VOLTage? is the first, CURRent? the second and bad,
        // OVP:VALUE? the third and OCP:VALUE? the fourth and bad; identity, status and trip
        // replies pass in between uncounted. The form moves on with each bad reply, not with each
        // query.
        Faults f;
        f.badNumberEvery = 2;
        QTest::newRow("bad number every second numeric reply")
            << f << QByteArrayList {"VOLTage?",  "*IDN?",      "CURRent?",   "SYSTem:STATus?",
                                    "SIM:TRIP?", "OVP:VALUE?", "OCP:VALUE?", "MEAS:VOLT?"}
            << QByteArrayList {">> TX 5.00", ">> TX " + idn, ">> BADNUMBER 12.3.4", ">> TX 01",
                               ">> TX NONE", ">> TX 32.00",  ">> BADNUMBER 0x10",   ">> TX 0.00"};
    }
    {
        // The two chosen forms take turns, so the third status query gets "wide" again. The
        // voltage reply in between does not move the turn on.
        Faults f;
        f.badStatusEvery = 1;
        f.badStatusForms = {"wide", "letters"};
        QTest::newRow("bad status, chosen forms in their order")
            << f << QByteArrayList {"SYSTem:STATus?", "VOLTage?", "SYST:STAT?", "syst:stat?"}
            << QByteArrayList {">> BADSTATUS 100000000", ">> TX 5.00", ">> BADSTATUS ZZ",
                               ">> BADSTATUS 100000000"};
    }
    {
        // The muted query is named by its full pattern and recognised in lower case as well. It
        // still logs the reply that was withheld.
        Faults f;
        f.mutedQueries = {"OCP:VALUE?"};
        f.dropEvery = 2;
        // The muted query counts for no other fault: the drop still hits every second one.
        QTest::newRow("muted query, in any spelling")
            << f
            << QByteArrayList {"VOLTage?", "OCP:VALUE?", "CURRent?", "ocp:value?", "OVP:VALUE?"}
            << QByteArrayList {">> TX 5.00", "MUTE 5.200", "DROP 1.000", "MUTE 5.200",
                               ">> TX 32.00"};
    }
    {
        // Silence holds back the reply only; the echo is sent regardless, and the withheld reply
        // is logged as MUTE.
        Faults f;
        f.silent = true;
        f.echo = true;
        QTest::newRow("silent still echoes")
            << f << QByteArrayList {"VOLTage?"} << QByteArrayList {"> ECHO VOLTage?", "MUTE 5.00"};
    }
    {
        // The reply is replaced before its lateness is decided, so the LATE event already shows
        // the bad text. The line keeps the BADNUMBER tag.
        Faults f;
        f.badNumberEvery = 1;
        f.badNumberForms = {"suffix"};
        f.lateMs = 2500;
        f.lateEvery = 1;
        QTest::newRow("a late bad number")
            << f << QByteArrayList {"CURRent?"}
            << QByteArrayList {"LATE 12abc", ">> BADNUMBER 12abc +2500"};
    }
    {
        // 5.00, 1.000, 5.200 and 0.000 are the replies sent, so the second and the fourth are
        // doubled. 32.00 and 0.00 are the third and sixth replies and are dropped.
        Faults f;
        f.duplicateEvery = 2;
        f.dropEvery = 3;
        // Replies sent are counted, not queries: the dropped third query moves the count on
        // by none, and the copy of a reply counts for nothing.
        QTest::newRow("every second reply twice")
            << f << numbers + QByteArrayList {"MEAS:CURR?", "MEAS:VOLT?"}
            << QByteArrayList {">> TX 5.00",  "DUPLICATE 1.000", ">> TX 1.000",     ">> TX 1.000",
                               "DROP 32.00",  ">> TX 5.200",     "DUPLICATE 0.000", ">> TX 0.000",
                               ">> TX 0.000", "DROP 0.00"};
    }
    {
        // Both events are logged first, then the two identical lines follow with the same tag and
        // delay, so the copy does not overtake the original.
        Faults f;
        f.duplicateEvery = 1;
        f.lateMs = 700;
        f.lateEvery = 1;
        f.badNumberEvery = 1;
        f.badNumberForms = {"comma"};
        QTest::newRow("a late bad number twice, the copy as late")
            << f << QByteArrayList {"OVP:VALUE?"}
            << QByteArrayList {"LATE 1,5", "DUPLICATE 1,5", ">> BADNUMBER 1,5 +700",
                               ">> BADNUMBER 1,5 +700"};
    }
    {
        // Each held line has its own HELD event just before it. The echo of the set command is
        // held as well. For the last query the order is echo, garbage, reply, since CURRent? gives
        // the second reply and so triggers the garbage.
        Faults f;
        f.holdReplies = true;
        f.echo = true;
        f.garbageEvery = 2;
        // The bridge holds whatever the unit sends; a set command sends nothing to hold.
        QTest::newRow("held: replies, echoes and garbage")
            << f << QByteArrayList {"VOLTage?", "OUTPut ON", "CURRent?"}
            << QByteArrayList {"HELD VOLTage?",    "> ECHO VOLTage? held",
                               "HELD 5.00",        ">> TX 5.00 held",
                               "HELD OUTPut ON",   "> ECHO OUTPut ON held",
                               "HELD CURRent?",    "> ECHO CURRent? held",
                               "HELD ~#GARBAGE#~", "> GARBAGE ~#GARBAGE#~ held",
                               "HELD 1.000",       ">> TX 1.000 held"};
    }
}

void TestPsuModel::faults()
{
    QFETCH(Faults, faults);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArrayList, actions);
    // The lists are compared as a whole, so an additional action or a changed order fails the row
    // just like a wrong text.
    QCOMPARE(inject(faults, lines), actions);
}

void TestPsuModel::badFormsCycle_data()
{
    QTest::addColumn<bool>("status");
    QTest::newRow("numbers") << false;
    QTest::newRow("status words") << true;
}

// Every form comes out once per round, in the table's order, and then again; none is a
// value that reads as one in the C locale.
void TestPsuModel::badFormsCycle()
{
    QFETCH(bool, status);
    const QList<PsuSim::BadForm> &table
        = status ? FaultInjector::badStatusWords() : FaultInjector::badNumbers();
    // The lists of chosen forms stay empty, which makes the injector go through the whole table.
    Faults faults;
    (status ? faults.badStatusEvery : faults.badNumberEvery) = 1;
    const QByteArray query = status ? "SYSTem:STATus?" : "MEASure:CURRent?";
    QByteArrayList queries;
    // Two full rounds are asked for, so the second shows that the cycle starts over at the first
    // form.
    for (int i = 0; i < 2 * table.size(); ++i)
        queries.append(query);
    const QByteArrayList got = inject(faults, queries);
    // Each query must give exactly one action; this also keeps the index below in step with the
    // table.
    QCOMPARE(got.size(), 2 * table.size());
    for (int i = 0; i < got.size(); ++i) {
        const PsuSim::BadForm &form = table.at(i % table.size());
        QCOMPARE(got.at(i), QByteArray(status ? ">> BADSTATUS " : ">> BADNUMBER ") + form.text);
        bool ok = false;
        if (status) {
            // A form may still parse as hexadecimal if it does not fit in 32 bits, as 100000000
            // does by one digit. The 64-bit conversion is what allows telling "too wide" from "not
            // a number".
            const qulonglong word = form.text.toULongLong(&ok, 16);
            QVERIFY2(!ok || word > 0xffffffffull, form.name);
        } else {
            // "nan" and "inf" convert successfully, so a form counts as bad if it either fails to
            // parse or is not finite.
            const double value = form.text.toDouble(&ok);
            QVERIFY2(!ok || !std::isfinite(value), form.name);
        }
    }
    // Only names missing from the table come back: the first form's own name is recognised,
    // "bogus" is not.
    QCOMPARE(FaultInjector::unknownForms(table, {table.first().name, "bogus"}),
             QByteArrayList {"bogus"});
}

// No application object is created, and none is needed: delays are only numbers in the actions, so
// nothing here waits or runs an event loop. The moc output has to be included below because the
// Q_OBJECT class is declared in a source file.
QTEST_APPLESS_MAIN(TestPsuModel)
#include "tst_psumodel.moc"
