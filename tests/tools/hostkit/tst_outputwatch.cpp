// The watch of the output: a switch-off by the supply (its protection) told apart from one of
// this host, and how a run leaves the output, over short histories of writes and readings.

#include <CommandLanguage.h>
#include <OutputWatch.h>
#include <Reading.h>

#include <QtTest>

using HostKit::CommandLanguage;
using HostKit::OutputWatch;
using HostKit::Quantity;
using HostKit::Reading;

namespace {

// Builds a quantity as a reading would carry it, the number beside its text.
Quantity quantity(const QString &text)
{
    // Empty: not reported.
    Quantity q;
    if (!text.isEmpty())
        q.value = text.toDouble();
    q.text = text;
    return q;
}

// Text other than on or off, such as the ? of the steps, gives no state at all. That is different
// from off: the watch must not take an unknown output for a switched-off one.
std::optional<bool> state(const QString &text)
{
    if (text == QLatin1String("on"))
        return true;
    if (text == QLatin1String("off"))
        return false;
    return std::nullopt;
}

// "r out=on set=2 ovp=3": a reading (out on|off|?; set, i: set values; mv, mi: measured; ovp,
// ocp: the protection armed at that level), "w output off": a command written, "reset".
// Returns the switch-offs told, in order.
QStringList feed(OutputWatch &watch, const QStringList &steps)
{
    QStringList told;
    for (const QString &step : steps) {
        if (step == QLatin1String("reset")) {
            watch.reset();
        } else if (step.startsWith(QLatin1String("w "))) {
            // The command goes through the real parser, so the watch is handed the same kind of
            // object as from a typed line. A step holds exactly one command.
            const CommandLanguage::Line line = CommandLanguage().parse(step.mid(2));
            // A mistake in a step is a mistake in the table, so it ends the program. QVERIFY would
            // not do: it returns without a value, and this function has to return a list.
            if (!line.ok() || line.commands.size() != 1)
                qFatal("bad step %s", qPrintable(step));
            watch.written(line.commands.constFirst());
        } else if (step.startsWith(QLatin1String("r "))) {
            Reading r;
            // A reading whose step names no protection reports both as not armed, which is not the
            // same as unknown. The output, in contrast, stays unset until an out field is read.
            r.ovpArmed = false;
            r.ocpArmed = false;
            for (const QString &field : step.mid(2).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                const QString key = field.section(QLatin1Char('='), 0, 0);
                // Everything after the first equals sign. "ovp=" gives an empty value, hence a
                // protection that is armed with its level not reported.
                const QString value = field.section(QLatin1Char('='), 1);
                if (key == QLatin1String("out"))
                    r.output = state(value);
                else if (key == QLatin1String("set"))
                    r.srcVoltage = quantity(value);
                else if (key == QLatin1String("i"))
                    r.srcCurrent = quantity(value);
                else if (key == QLatin1String("mv"))
                    r.measVoltage = quantity(value);
                else if (key == QLatin1String("mi"))
                    r.measCurrent = quantity(value);
                else if (key == QLatin1String("ovp"))
                    r.ovpArmed = true, r.ovpLevel = quantity(value);
                else if (key == QLatin1String("ocp"))
                    r.ocpArmed = true, r.ocpLevel = quantity(value);
                else
                    qFatal("bad field %s", qPrintable(field));
            }
            // Most readings tell nothing. The result is empty unless this reading shows a
            // switch-off to be told.
            if (const auto off = watch.reading(r))
                told << off->text();
        } else {
            qFatal("bad step %s", qPrintable(step));
        }
    }
    return told;
}

const QString bySupply = QStringLiteral("output switched off by the supply: ");

} // namespace

// switchOff() checks when a switch-off is told and in what words, switchOffFields() its JSON form,
// and leftOn() what is said of the output at the end of a run.
class TstOutputWatch : public QObject
{
    Q_OBJECT

private slots:
    void switchOff_data();
    void switchOff();
    void switchOffFields();
    void leftOn_data();
    void leftOn();
};

void TstOutputWatch::switchOff_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("told");
    // Splits a history at "; " into the steps feed() takes. An empty list of told texts means that
    // the watch has to stay silent.
    const auto row = [](const char *name, const char *steps, QStringList told) {
        QTest::newRow(name) << QString::fromLatin1(steps).split(QLatin1String("; ")) << told;
    };
    // The 3 V is the level armed and the 4 V the set voltage in the reading that shows the output
    // off, not the 2 V of the reading before.
    const QString ovp = bySupply + QStringLiteral("OVP armed at 3 V, set 4 V");

    row("OVP trips at a voltage above its level",
        "r out=on set=2 ovp=3; w voltage 4; r out=on set=2 ovp=3; r out=off set=4 ovp=3", {ovp});
    row("told once, however long it stays off",
        "r out=on set=2 ovp=3; r out=off set=4 ovp=3; r out=off set=4 ovp=3", {ovp});
    // The output is never read as on here; the command alone makes it count as switched on. The
    // first off reading may be older than the command, as in the row "switched on, not shown yet",
    // so the second one tells.
    row("switched on, and off again at once",
        "r out=off set=4 ovp=3; w output on; r out=off set=4 ovp=3; r out=off set=4 ovp=3", {ovp});
    row("OCP by the set current", "r out=on i=2 ocp=1.1; r out=off i=2 ocp=1.1",
        {bySupply + QStringLiteral("OCP armed at 1.1 A, set 2 A")});
    // The set 1 A is below the level of 1.1 A, but the 1.1 A measured while still on reaches it.
    // The off reading has no measured current, so the earlier one has to be remembered; the text
    // still names the set current.
    row("OCP by the measured current of the reading before",
        "r out=on i=1 mi=1.1 ocp=1.1; r out=off i=1 ocp=1.1",
        {bySupply + QStringLiteral("OCP armed at 1.1 A, set 1 A")});
    // The set 4 V is above 3 V while 1 A is below 5.2 A, so only OVP can be the cause and OCP is
    // not named.
    row("of two armed, the one reached",
        "r out=on set=2 ovp=3 i=1 ocp=5.2; r out=off set=4 ovp=3 i=1 ocp=5.2", {ovp});
    row("of two armed, neither reached: both named",
        "r out=on set=2 ovp=3 i=1 ocp=1.1; r out=off set=2 ovp=3 i=1 ocp=1.1",
        {bySupply + QStringLiteral("OVP armed at 3 V, set 2 V; OCP armed at 1.1 A, set 1 A")});
    row("a level not reported", "r out=on set=2 ovp=; r out=off set=4 ovp=",
        {bySupply + QStringLiteral("OVP armed, set 4 V")});
    row("off again after a later switch-on",
        "r out=on set=2 ovp=3; r out=off set=4 ovp=3; w output on; r out=on set=2 ovp=3; "
        "r out=off set=4 ovp=3",
        {ovp, ovp});
    // This host's own commands.
    row("output off, shown at once", "r out=on set=2 ovp=3; w output off; r out=off set=2 ovp=3",
        {});
    row("output off, shown in the second reading",
        "r out=on set=2 ovp=3; w output off; r out=on set=2 ovp=3; r out=off set=2 ovp=3", {});
    // The host's own switch-off excuses an off in the first or second reading after it. Here two
    // readings still show on, so the command no longer explains the off in the third.
    row("output off that never showed, then off by the supply",
        "r out=on set=2 ovp=3; w output off; r out=on set=2 ovp=3; r out=on set=2 ovp=3; "
        "r out=off set=4 ovp=3",
        {ovp});
    row("recall, which may load the output off",
        "r out=on set=2 ovp=3; w recall 2; r out=off set=4 ovp=3", {});
    row("switched on, not shown yet", "r out=off set=4 ovp=3; w output on; r out=off set=4 ovp=3",
        {});
    // Not the supply's protection, or not known to have been on.
    row("no protection armed", "r out=on set=2; r out=off set=4", {});
    row("never on", "r out=off set=4 ovp=3; r out=off set=4 ovp=3", {});
    // The reading without a state breaks the chain: the off that follows is not known to have come
    // straight after an on.
    row("state not reported between", "r out=on set=2 ovp=3; r out=? ovp=3; r out=off ovp=3", {});
    row("a new port", "r out=on set=2 ovp=3; reset; r out=off set=4 ovp=3", {});
}

// Each row starts with a new watch, so no history is carried from one row to the next.
void TstOutputWatch::switchOff()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, told);
    OutputWatch watch;
    QCOMPARE(feed(watch, steps), told);
}

void TstOutputWatch::switchOffFields()
{
    OutputWatch watch;
    // Leaves the watch with an output that is on; nothing is to be told yet, so the result is not
    // used.
    feed(watch, {QStringLiteral("r out=on set=2 ovp=3 i=1 ocp=1.1")});
    // The off reading gives no OCP level and no set current. Although the reading before had 1.1 A
    // and 1 A, they are expected as null: the fields describe this reading only. Neither
    // protection is seen to be reached (2 V is below 3 V), so both are listed.
    Reading r;
    r.output = false;
    r.ovpArmed = true;
    r.ocpArmed = true;
    r.ovpLevel = quantity(QStringLiteral("3"));
    r.srcVoltage = quantity(QStringLiteral("2"));
    const auto off = watch.reading(r);
    // Has to come before off is dereferenced below, as it may be empty.
    QVERIFY(off);
    // What is not reported is null, not a zero.
    QCOMPARE(off->fields(),
             QJsonObject({{QStringLiteral("protections"),
                           QJsonArray {QJsonObject {{QStringLiteral("name"), QStringLiteral("OVP")},
                                                    {QStringLiteral("level"), 3},
                                                    {QStringLiteral("set"), 2}},
                                       QJsonObject {{QStringLiteral("name"), QStringLiteral("OCP")},
                                                    {QStringLiteral("level"), QJsonValue()},
                                                    {QStringLiteral("set"), QJsonValue()}}}}}));
}

// An empty text means that there is nothing to warn of. The reported state is a column of its own
// because the host may learn it after the last reading in the steps.
void TstOutputWatch::leftOn_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("reported"); // the state the host has at the end
    QTest::addColumn<QString>("text");
    const auto row
        = [](const char *name, const char *steps, const char *reported, const char *text) {
              QTest::newRow(name) << QString::fromLatin1(steps).split(QLatin1String("; "))
                                  << QString::fromLatin1(reported) << QString::fromLatin1(text);
          };
    // The step says 12 and the text 12.00 V: a voltage read back is shown with two decimals. One
    // only written is shown as 12 V, with a note, in a row further down.
    row("reported on", "r out=on set=12", "on", "output left on at 12.00 V");
    row("as the supply reads it back", "w voltage 3.004; r out=on set=3; r out=on set=3", "on",
        "output left on at 3.00 V");
    row("reported off", "r out=off set=12", "off", "");
    row("not reported", "r out=? set=12", "?", "");
    // A command newer than the last reading outweighs the reported state, here and in the next
    // row: on after a reported off is left on, off after a reported on is not.
    row("switched on, not read back", "r out=off set=12; w output on", "off",
        "output left on at 12.00 V");
    row("switched off, not read back", "r out=on set=12; w output off", "on", "");
    // Two readings have shown the output on since the command, so the command is settled and the
    // reported off counts.
    row("switched on long ago, reported off since",
        "w output on; r out=on set=12; r out=on set=12; r out=off set=12", "off", "");
    // The report after the last reading: the switch-off confirmed at the end of a run.
    row("reported off after the last reading", "r out=on set=12", "off", "");
    row("voltage written after the last reading", "r out=on set=5; w voltage 12", "on",
        "output left on at 12 V (as written, not read back yet)");
    // A recall replaces the set voltage by one the host has not seen, so the 5 V read before must
    // not be given.
    row("recalled after the last reading", "r out=on set=5; w recall 2", "on",
        "output left on (the set voltage of the recalled setup not read back yet)");
    row("set voltage not reported", "r out=on", "on",
        "output left on (its set voltage not reported)");
}

void TstOutputWatch::leftOn()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, reported);
    QFETCH(QString, text);
    OutputWatch watch;
    feed(watch, steps);
    // What feed() told is of no interest here; the steps only bring the watch to its final state.
    QCOMPARE(watch.leftOnText(state(reported)), text);
}

QTEST_GUILESS_MAIN(TstOutputWatch)
#include "tst_outputwatch.moc"
