// CommandLanguage: the lines that psuctl reads from --commands and --sequence, each checked
// whole before anything is queued. One table: lines that hold commands, blank lines, each kind
// of bad line, and values beyond the safety limits, also as the driver would round them; then
// the kind of each refusal, and the ranges of the supply's profile.

#include <CommandLanguage.h>

#include <QtTest>

using HostKit::Command;
using HostKit::CommandLanguage;
using HostKit::Refusal;
using HostKit::SafetyLimits;
using HostKit::SupplyProfile;

// Lets Refusal travel in a QVariant, which the test table needs for addColumn<Refusal>() and
// QFETCH(Refusal, ...). The macro specialises a Qt template, so it stays at global scope, outside
// any namespace, and takes the fully qualified name.
Q_DECLARE_METATYPE(HostKit::Refusal)

namespace {

// Marks a limit the row leaves unset. The test functions compare with it exactly and then skip the
// setter, so a row can't use -1 as a real limit.
constexpr double none = -1; // no limit of this kind

} // namespace

// Qt Test runs the private slots and pairs each test with the slot of the same name plus _data.
// The _data slot fills a table, and the test runs once per row, so renaming one without the other
// breaks the pair.
class TstCommandLanguage : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void rampStaysWithinItsEnds_data();
    void rampStaysWithinItsEnds();
    // What kind of refusal each bad line is, and the simulated supply's own ranges.
    void refusals_data();
    void refusals();
};

// Each row gives a line, the limits in force, and what must come out: either commands with their
// wire texts, or one error text.
void TstCommandLanguage::parse_data()
{
    // Column names and types must match the QFETCH calls in parse(), and good and bad must stream
    // their values in this same order.
    QTest::addColumn<double>("voltageLimit");
    QTest::addColumn<double>("currentLimit");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("commands"); // Command::text() of each, in order
    QTest::addColumn<QStringList>("wire"); // Command::wireText() of each
    QTest::addColumn<QString>("error"); // empty: the line is good

    // Streams an empty error, which is how parse() knows that the line must be accepted. Both
    // limits default to none, so most rows name neither.
    const auto good
        = [](const char *name, const QString &line, const QStringList &commands,
             const QStringList &wire, double voltageLimit = none, double currentLimit = none) {
              QTest::newRow(name) << voltageLimit << currentLimit << line << commands << wire
                                  << QString();
          };
    // Expects empty lists along with the error, so a refused line must not leave behind the
    // commands that came before its fault.
    const auto bad = [](const char *name, const QString &line, const QString &error,
                        double voltageLimit = none, double currentLimit = none) {
        QTest::newRow(name) << voltageLimit << currentLimit << line << QStringList()
                            << QStringList() << error;
    };
    // Reads up to the terminating NUL, so a literal can't carry one into a line; the NUL rows
    // below add QChar(0) separately.
    const auto s = [](const char *text) { return QString::fromUtf8(text); };

    // Every command, as the driver writes it.
    good("voltage", s("voltage 12"), {s("voltage 12")}, {s("VOLTage 12")});
    good("current", s("current 0.5"), {s("current 0.5")}, {s("CURRent 0.5")});
    good("output on", s("output on"), {s("output on")}, {s("OUTPut ON")});
    good("output off", s("output off"), {s("output off")}, {s("OUTPut OFF")});
    good("ovp on", s("ovp on"), {s("ovp on")}, {s("OVP:STATus ON")});
    good("ovp level", s("ovp-level 13"), {s("ovp-level 13")}, {s("OVP:SETting 13")});
    good("ocp off", s("ocp off"), {s("ocp off")}, {s("OCP:STATus OFF")});
    good("ocp level", s("ocp-level 1.1"), {s("ocp-level 1.1")}, {s("OCP:SETting 1.1")});
    good("save", s("save 3"), {s("save 3")}, {s("*SAV 3")});
    good("recall", s("recall 255"), {s("recall 255")}, {s("*RCL 255")});
    // A wait is a command without a wire text: nothing goes to the supply for it. The same holds
    // for quit, and parse() checks this against isForSupply().
    good("wait", s("wait 2.5"), {s("wait 2.5")}, {QString()});
    good("wait in seconds", s("wait 2.5s"), {s("wait 2.5")}, {QString()});
    // Command::text() gives seconds whatever unit was typed: 250 ms comes back as 0.25.
    good("wait in milliseconds", s("wait 250ms"), {s("wait 0.25")}, {QString()});
    good("quit", s("quit"), {s("quit")}, {QString()});
    // Spelling people use: any case, blanks around and between, 1 and 0, C-locale numbers.
    good("upper case and blanks", s("  VOLTAGE \t 1.5e1  "), {s("voltage 15")}, {s("VOLTage 15")});
    good("1 for on", s("output 1"), {s("output on")}, {s("OUTPut ON")});
    // More digits than the driver sends: the wire text is what goes out.
    good("rounded on the wire", s("voltage 12.3456789"), {s("voltage 12.3456789")},
         {s("VOLTage 12.3457")});
    // A line without commands is still good, not an error: ok() must be true with both lists
    // empty. The same goes for blanks alone and for a comment, even one with a valid command after
    // its mark.
    good("blank line", QString(), {}, {});
    good("only blanks", s(" \t "), {}, {});
    good("comment", s("# voltage 99"), {}, {});
    // A ramp: each setting followed by its dwell, the last one at TO exactly.
    good("ramp up", s("ramp voltage 0 1 0.4 0.2s"),
         {s("voltage 0"), s("wait 0.2"), s("voltage 0.4"), s("wait 0.2"), s("voltage 0.8"),
          s("wait 0.2"), s("voltage 1"), s("wait 0.2")},
         {s("VOLTage 0"), QString(), s("VOLTage 0.4"), QString(), s("VOLTage 0.8"), QString(),
          s("VOLTage 1"), QString()});
    // The step is given as a positive size even for a falling ramp; the direction follows from
    // FROM and TO. Here 1, 0.75 and 0.5 are set, each held for 0.1 s.
    good("ramp down", s("ramp current 1 0.5 0.25 100ms"),
         {s("current 1"), s("wait 0.1"), s("current 0.75"), s("wait 0.1"), s("current 0.5"),
          s("wait 0.1")},
         {s("CURRent 1"), QString(), s("CURRent 0.75"), QString(), s("CURRent 0.5"), QString()});
    // 0.1 does not add up to 0.3 exactly in binary; the ramp still ends at 0.3, once.
    good("ramp with inexact steps", s("ramp voltage 0 0.3 0.1 0"),
         {s("voltage 0"), s("wait 0"), s("voltage 0.1"), s("wait 0"), s("voltage 0.2"), s("wait 0"),
          s("voltage 0.3"), s("wait 0")},
         {s("VOLTage 0"), QString(), s("VOLTage 0.1"), QString(), s("VOLTage 0.2"), QString(),
          s("VOLTage 0.3"), QString()});
    // With FROM equal to TO the start is also the end, so it must be set once, not twice.
    good("ramp of one value", s("ramp voltage 5 5 1 1"), {s("voltage 5"), s("wait 1")},
         {s("VOLTage 5"), QString()});
    // The limit is inclusive: the ramp may end at 12 V under a limit of 12 V.
    good("ramp up to the limit", s("ramp voltage 11 12 0.5 0"),
         {s("voltage 11"), s("wait 0"), s("voltage 11.5"), s("wait 0"), s("voltage 12"),
          s("wait 0")},
         {s("VOLTage 11"), QString(), s("VOLTage 11.5"), QString(), s("VOLTage 12"), QString()},
         12);
    good("at the limit", s("voltage 12"), {s("voltage 12")}, {s("VOLTage 12")}, 12);
    good("limit of the other kind", s("current 3"), {s("current 3")}, {s("CURRent 3")}, 5);

    // Each kind of bad line.
    bad("unknown command", s("volts 12"), s("unknown command 'volts'"));
    // The 0 in the message is the number of values found, not a value.
    bad("value missing", s("voltage"), s("voltage takes one value, not 0"));
    bad("two values", s("current 1 2"), s("current takes one value, not 2"));
    bad("quit with a value", s("quit now"), s("quit takes no value"));
    bad("not a number", s("voltage twelve"),
        s("voltage needs a number from 0 to 1000, not 'twelve'"));
    // The comma doesn't split the word, so the line has one value that isn't a number, rather than
    // two values.
    bad("comma decimal", s("voltage 1,5"), s("voltage needs a number from 0 to 1000, not '1,5'"));
    bad("negative", s("current -0.1"), s("current needs a number from 0 to 1000, not '-0.1'"));
    bad("beyond the range", s("ovp-level 1001"),
        s("ovp-level needs a number from 0 to 1000, not '1001'"));
    bad("not finite", s("voltage nan"), s("voltage needs a number from 0 to 1000, not 'nan'"));
    bad("infinite", s("voltage inf"), s("voltage needs a number from 0 to 1000, not 'inf'"));
    bad("unit on a setting", s("voltage 12V"),
        s("voltage needs a number from 0 to 1000, not '12V'"));
    bad("on or off", s("output maybe"), s("output needs on or off, not 'maybe'"));
    // One past the highest slot; the "recall" row above shows that 255 itself is accepted.
    bad("slot too high", s("save 256"), s("save needs a slot number from 0 to 255, not '256'"));
    bad("slot not whole", s("recall 1.5"),
        s("recall needs a slot number from 0 to 255, not '1.5'"));
    bad("negative wait", s("wait -1"), s("wait needs seconds from 0 to 2147483, not '-1'"));
    // Exponents are read as numbers here too: 3e6 is 3000000, refused for its size and not for its
    // spelling. The message quotes it as typed.
    bad("wait too long", s("wait 3e6"), s("wait needs seconds from 0 to 2147483, not '3e6'"));
    bad("unit alone", s("wait ms"), s("wait needs seconds from 0 to 2147483, not 'ms'"));
    // One character over the maximum. The digits are no command either, so the expected error also
    // fixes the order: length is checked before the command word is looked up.
    bad("too long", QString(1025, QLatin1Char('1')), s("the line is longer than 1024 characters"));
    // A NUL would end the line early for anything that reads it as a C string.
    bad("NUL before the command", QString(QChar(0)) + s("voltage 6"),
        s("the line holds the control byte 0x00 at column 1"));
    // Columns count from 1: "voltage 6" fills columns 1 to 9, so the NUL is at 10. Read as a C
    // string, this line would be "voltage 6" instead of being refused.
    bad("NUL after the value", s("voltage 6") + QChar(0) + s("0"),
        s("the line holds the control byte 0x00 at column 10"));
    bad("escape", s("output \x1b[2Jon"), s("the line holds the control byte 0x1b at column 8"));
    bad("carriage return inside", s("voltage 1\r2"),
        s("the line holds the control byte 0x0d at column 10"));
    // 0x7f lies above the printable ASCII characters, so a check for codes below the space alone
    // would miss it.
    bad("delete", s("save 1\x7f"), s("the line holds the control byte 0x7f at column 7"));
    bad("ramp short", s("ramp voltage 0 12 1"),
        s("ramp takes: ramp voltage|current FROM TO STEP DWELL"));
    bad("ramp of something else", s("ramp power 0 1 1 1"),
        s("ramp needs voltage or current, not 'power'"));
    // A step of 0 would never bring the ramp closer to TO.
    bad("ramp with zero step", s("ramp voltage 0 12 0 1"),
        s("ramp needs a step above 0 and up to 1000, not '0'"));
    bad("ramp with a bad end", s("ramp voltage 0 x 1 1"),
        s("ramp needs a voltage from 0 to 1000, not 'x'"));
    bad("ramp with a bad dwell", s("ramp voltage 0 1 1 soon"),
        s("ramp needs a dwell of seconds from 0 to 2147483, not 'soon'"));
    // 1000 / 0.001 is 1000000 steps, and the starting value makes 1000001 settings. The count
    // covers settings only, not the waits between them.
    bad("ramp of too many steps", s("ramp voltage 0 1000 0.001 0"),
        s("ramp of 1000001 settings is more than 10000"));

    // Safety limits: refused before anything is queued, also for a part of a ramp.
    bad("voltage above its limit", s("voltage 12.5"),
        s("voltage 12.5 V is above the voltage limit of 12 V"), 12);
    // The voltage limit bounds the protection level as well as the output setting; the current
    // limit does the same for ocp-level.
    bad("OVP level above the voltage limit", s("ovp-level 13"),
        s("OVP level 13 V is above the voltage limit of 12 V"), 12);
    // The voltage limit comes first in the parameter list, so none has to be written out to reach
    // the current limit.
    bad("current above its limit", s("current 0.6"),
        s("current 0.6 A is above the current limit of 0.5 A"), none, 0.5);
    bad("OCP level above the current limit", s("ocp-level 1.1"),
        s("OCP level 1.1 A is above the current limit of 0.5 A"), none, 0.5);
    // A recall names only a slot, so there is no value to compare. One limit of either kind is
    // enough to refuse it: here the current limit, in refusals_data() the voltage limit.
    bad("recall under a limit", s("recall 3"),
        s("recall refused: the setup it loads cannot be checked against the voltage or current "
          "limit"),
        none, 0.5);
    // The settings from 0 to 12 would pass and only the last, 13, is too high, yet the whole ramp
    // must be refused with no commands left.
    bad("ramp past its limit", s("ramp voltage 0 13 1 0"),
        s("ramp refused: voltage 13 V is above the voltage limit of 12 V"), 12);
    // Within the limit as typed, above it as the driver writes it (six significant digits).
    bad("rounded up past the limit", s("voltage 1.2345651"),
        s("voltage 1.2345651 goes out as 1.23457: voltage 1.23457 V is above the voltage limit "
          "of 1.2345652 V"),
        1.2345652);
}

void TstCommandLanguage::parse()
{
    QFETCH(double, voltageLimit);
    QFETCH(double, currentLimit);
    QFETCH(QString, line);
    QFETCH(QStringList, commands);
    QFETCH(QStringList, wire);
    QFETCH(QString, error);

    SafetyLimits limits;
    // The setter's result is checked because a rejected limit would leave the row running without
    // one.
    if (voltageLimit != none)
        QVERIFY(limits.setVoltageLimit(voltageLimit));
    if (currentLimit != none)
        QVERIFY(limits.setCurrentLimit(currentLimit));
    const CommandLanguage::Line parsed = CommandLanguage(limits).parse(line);
    // Compared first because a failing QCOMPARE leaves the function: the report then shows the
    // unexpected error text rather than a difference in the lists.
    QCOMPARE(parsed.error, error);
    QCOMPARE(parsed.ok(), error.isEmpty());
    QStringList texts;
    QStringList wireTexts;
    for (const Command &command : parsed.commands) {
        texts << command.text();
        wireTexts << command.wireText();
        // What is said to the supply is exactly what a wire text exists for.
        QCOMPARE(command.isForSupply(), !command.wireText().isEmpty());
        // The text is itself a line of the language that gives the same command back.
        const CommandLanguage::Line again = CommandLanguage(limits).parse(command.text());
        // The size check also guards constFirst() below. For example, "wait 250ms" gives the text
        // "wait 0.25", which must parse to one command again, under the same limits.
        QVERIFY2(again.ok() && again.commands.size() == 1, qPrintable(command.text()));
        QCOMPARE(again.commands.constFirst().wireText(), command.wireText());
    }
    QCOMPARE(texts, commands);
    QCOMPARE(wireTexts, wire);
}

// The rows hold only the ends and the step; the test works out the limit and checks properties of
// the settings instead of a written list.
void TstCommandLanguage::rampStaysWithinItsEnds_data()
{
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<double>("step");
    QTest::newRow("up by a tenth") << 0.0 << 12.0 << 0.1;
    QTest::newRow("down by a tenth") << 12.0 << 0.0 << 0.1;
    // The last step is cut short: 1, 1.7, then 2 and not 2.4.
    QTest::newRow("step past the end") << 1.0 << 2.0 << 0.7;
    QTest::newRow("step longer than the ramp") << 2.0 << 1.0 << 5.0;
    // 9.999 / 0.001 is 9999 steps, with the start 10000 settings, exactly the maximum.
    QTest::newRow("at the most steps") << 0.0 << 9.999 << 0.001;
}

void TstCommandLanguage::rampStaysWithinItsEnds()
{
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(double, step);
    // The limit is the higher end itself: no setting may pass it, by rounding or otherwise.
    SafetyLimits limits;
    QVERIFY(limits.setVoltageLimit(std::max(from, to)));
    // QString::number() writes six significant digits by default, so a row's values must fit in
    // six or the comparisons with from and to below would fail.
    const QString line
        = QStringLiteral("ramp voltage %1 %2 %3 0.1")
              .arg(QString::number(from), QString::number(to), QString::number(step));
    const CommandLanguage::Line parsed = CommandLanguage(limits).parse(line);
    QVERIFY2(parsed.ok(), qPrintable(parsed.error));
    QVector<double> values;
    for (const Command &command : parsed.commands) {
        if (command.kind == Command::Kind::Voltage)
            values << command.value;
    }
    QVERIFY(values.size() >= 2 || from == to || std::abs(to - from) < step);
    // QCOMPARE on doubles allows a relative difference, which vanishes at zero: an end of 0 must
    // be met exactly.
    QCOMPARE(values.constFirst(), from);
    QCOMPARE(values.constLast(), to);
    // Turns the moves of a falling ramp positive, so one check serves both directions: from 12 to
    // 11.9 is -0.1 times -1.
    const double direction = to >= from ? 1 : -1;
    for (int i = 0; i < values.size(); ++i) {
        // Compared without tolerance on purpose: a setting just above 12 through rounding would
        // already be past the limit.
        QVERIFY(values.at(i) >= std::min(from, to) && values.at(i) <= std::max(from, to));
        QVERIFY(limits.allows(HostKit::SafetyLimits::Setting::Voltage, values.at(i)));
        if (i > 0) {
            // Monotonic, no step longer than asked, and no setting twice.
            const double moved = (values.at(i) - values.at(i - 1)) * direction;
            // The factor leaves room for binary rounding in the difference: 0.8 - 0.7 comes out
            // slightly above 0.1. The strict lower bound catches an end value set twice.
            QVERIFY2(
                moved > 0 && moved <= step * (1 + 1e-9),
                qPrintable(QStringLiteral("%1 -> %2").arg(values.at(i - 1)).arg(values.at(i))));
        }
    }
}

void TstCommandLanguage::refusals_data()
{
    QTest::addColumn<bool>("simulated"); // the simulated supply's profile, else the generic one
    QTest::addColumn<double>("voltageLimit");
    QTest::addColumn<QString>("line");
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<QString>("error");

    // Rows that expect Refusal::None can leave out the error and the limit. Only a voltage limit
    // can be given here; a current limit would need another column.
    const auto row = [](const char *name, bool simulated, const char *line, Refusal refusal,
                        const char *error = "", double voltageLimit = none) {
        QTest::newRow(name) << simulated << voltageLimit << QString::fromUtf8(line) << refusal
                            << QString::fromUtf8(error);
    };
    const bool sim = true;
    const bool generic = false;
    // The supply's range, each kind at its top and past it.
    row("voltage at the top", sim, "voltage 30", Refusal::None);
    row("voltage past the top", sim, "voltage 99", Refusal::OutOfRange,
        "voltage 99 V is above the supply's 30 V range");
    row("current past the top", sim, "current 5.001", Refusal::OutOfRange,
        "current 5.001 A is above the supply's 5 A range");
    // Protection levels have their own range, reaching above the 30 V allowed for the output
    // setting.
    row("OVP level at the top", sim, "ovp-level 33", Refusal::None);
    row("OVP level past the top", sim, "ovp-level 33.5", Refusal::OutOfRange,
        "OVP level 33.5 V is above the supply's 33 V range");
    row("OCP level past the top", sim, "ocp-level 5.6", Refusal::OutOfRange,
        "OCP level 5.6 A is above the supply's 5.5 A range");
    row("first slot", sim, "recall 1", Refusal::None);
    row("last slot", sim, "save 5", Refusal::None);
    // Slot 0 is valid in the language's own range of 0 to 255, so it is the profile that refuses
    // it, with a different message.
    row("slot 0", sim, "recall 0", Refusal::OutOfRange,
        "recall 0 is outside the supply's slots 1 to 5");
    row("slot past the last", sim, "save 9", Refusal::OutOfRange,
        "save 9 is outside the supply's slots 1 to 5");
    row("ramp past the top", sim, "ramp voltage 28 31 1 0", Refusal::OutOfRange,
        "ramp refused: voltage 31 V is above the supply's 30 V range");
    // An unknown model takes what any supply may take.
    row("unknown model, high voltage", generic, "voltage 99", Refusal::None);
    row("unknown model, slot 9", generic, "save 9", Refusal::None);
    row("past any supply", generic, "voltage 1001", Refusal::OutOfRange,
        "voltage needs a number from 0 to 1000, not '1001'");
    row("negative", generic, "current -1", Refusal::OutOfRange,
        "current needs a number from 0 to 1000, not '-1'");
    row("slot past any supply", generic, "save 256", Refusal::OutOfRange,
        "save needs a slot number from 0 to 255, not '256'");
    // The supply's range comes first; a limit below it still bounds.
    row("within the range, above the limit", sim, "voltage 20", Refusal::AboveLimit,
        "voltage 20 V is above the voltage limit of 12 V", 12);
    row("above both", sim, "voltage 40", Refusal::OutOfRange,
        "voltage 40 V is above the supply's 30 V range", 12);
    // Slot 2 is within the profile's slots, so the limit alone causes this refusal. It has its own
    // kind because no value was found to be above anything.
    row("recall under a limit", sim, "recall 2", Refusal::Protected,
        "recall refused: the setup it loads cannot be checked against the voltage or current "
        "limit",
        12);
    // Not a setting as written.
    row("not a number", sim, "voltage twelve", Refusal::Malformed,
        "voltage needs a number from 0 to 1000, not 'twelve'");
    // The wording is the same as for "save 256", but the kind differs: this is no number at all,
    // that one is a number out of range. The kinds can't be told apart by the message.
    row("not a slot", sim, "save two", Refusal::Malformed,
        "save needs a slot number from 0 to 255, not 'two'");
    row("no value", sim, "output", Refusal::Malformed, "output takes one value, not 0");
    row("not on or off", sim, "ovp maybe", Refusal::Malformed, "ovp needs on or off, not 'maybe'");
    row("control byte", sim, "voltage 1\x01", Refusal::Malformed,
        "the line holds the control byte 0x01 at column 10");
    row("unknown word", sim, "volts 3", Refusal::UnknownCommand, "unknown command 'volts'");
}

void TstCommandLanguage::refusals()
{
    QFETCH(bool, simulated);
    QFETCH(double, voltageLimit);
    QFETCH(QString, line);
    QFETCH(Refusal, refusal);
    QFETCH(QString, error);

    SafetyLimits limits;
    if (voltageLimit != none)
        QVERIFY(limits.setVoltageLimit(voltageLimit));
    // Passes a profile along with the limits, unlike the tests above, which construct the language
    // from limits alone.
    const CommandLanguage language(
        limits, simulated ? SupplyProfile::simulated() : SupplyProfile::generic());
    const CommandLanguage::Line parsed = language.parse(line);
    QCOMPARE(parsed.error, error);
    QCOMPARE(parsed.refusal, refusal);
    // Holds because each accepted row here contains a command. A blank line is accepted without
    // commands, so it would fail this check and belongs in parse_data().
    QCOMPARE(parsed.commands.isEmpty(), refusal != Refusal::None);
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below
// supplies the meta-object code for a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(TstCommandLanguage)
#include "tst_commandlanguage.moc"
