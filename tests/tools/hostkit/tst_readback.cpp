// What the instrument reads back after a setting: compared once, with the second reading after
// the write, within the last digit it reads back; a clamped or ignored setting is told.

#include <ReadBack.h>

#include <QtTest>

#include <cmath>

using HostKit::Command;
using HostKit::ReadBack;
using HostKit::Reading;

namespace {

// Builds a reading with just the fields a row needs. A NaN leaves its quantity as a default
// Reading has it, which is not known, and an empty output means that the state was not reported.
Reading reading(double setVoltage, double setCurrent, std::optional<bool> output)
{
    Reading r;
    // The text carries the digits the comparison works to: two decimals for voltage, so 5 becomes
    // "05.00", and three for current, so 5 becomes "5.000".
    if (!std::isnan(setVoltage))
        r.srcVoltage = {setVoltage, QString::asprintf("%05.2f", setVoltage)};
    if (!std::isnan(setCurrent))
        r.srcCurrent = {setCurrent, QString::asprintf("%05.3f", setCurrent)};
    r.output = output;
    return r;
}

constexpr double none = std::numeric_limits<double>::quiet_NaN();

QStringList texts(std::initializer_list<const char *> lines)
{
    QStringList list;
    for (const char *line : lines)
        list << QLatin1String(line);
    return list;
}

} // namespace

class TstReadBack : public QObject
{
    Q_OBJECT

private slots:
    void comparesTheSecondReading_data();
    void comparesTheSecondReading();
    void newerSettingReplacesOlder();
    void followsStoreSlots_data();
    void followsStoreSlots();
};

void TstReadBack::comparesTheSecondReading_data()
{
    QTest::addColumn<QString>("line"); // the setting written
    QTest::addColumn<double>("setVoltage"); // of the second reading after it
    QTest::addColumn<double>("setCurrent");
    QTest::addColumn<int>("output"); // -1 not known
    QTest::addColumn<QString>("told"); // empty: nothing

    QTest::newRow("held") << "voltage 12" << 12.0 << 1.0 << 0 << QString();
    // 1.23456 is 0.00456 away from 1.23, less than the 0.01 step of the voltage text, so nothing
    // is told.
    QTest::newRow("within the last digit") << "voltage 1.23456" << 1.23 << 1.0 << 0 << QString();
    // The message gives the held value with the decimals of the reading and the requested one as
    // it was written, 99.
    QTest::newRow("clamped current")
        << "current 99" << 5.0 << 5.0 << 0 << "instrument holds 5.000 A, not 99 A";
    // 12.5 against 12.48 is 0.02, two steps of the last digit, so this one is told.
    QTest::newRow("voltage off by more than a digit")
        << "voltage 12.5" << 12.48 << 1.0 << 0 << "instrument holds 12.48 V, not 12.5 V";
    QTest::newRow("not known is not different") << "current 99" << 5.0 << none << 0 << QString();
    QTest::newRow("output not taken")
        << "output on" << 5.0 << 1.0 << 0 << "instrument holds output off, not on";
    QTest::newRow("output state not known") << "output on" << 5.0 << 1.0 << -1 << QString();
    // A reading has no field that "save 2" could be compared with, so the command passes without a
    // difference.
    QTest::newRow("no field read back") << "save 2" << 5.0 << 1.0 << 0 << QString();
}

void TstReadBack::comparesTheSecondReading()
{
    QFETCH(QString, line);
    QFETCH(double, setVoltage);
    QFETCH(double, setCurrent);
    QFETCH(int, output);
    QFETCH(QString, told);
    const HostKit::CommandLanguage::Line parsed = HostKit::CommandLanguage().parse(line);
    QVERIFY(parsed.ok());
    ReadBack readBack;
    readBack.written(parsed.commands.constFirst());
    // The int column carries three states: -1 becomes an empty optional, 0 becomes off and 1
    // becomes on.
    const std::optional<bool> state = output < 0 ? std::nullopt : std::optional<bool>(output == 1);
    // The first reading after the write may be of a cycle polled before it: never compared.
    QVERIFY(readBack.check(reading(0, 0, false)).isEmpty());
    const QList<ReadBack::Difference> found
        = readBack.check(reading(setVoltage, setCurrent, state));
    QCOMPARE(found.size(), told.isEmpty() ? 0 : 1);
    if (!found.isEmpty())
        QCOMPARE(found.constFirst().text(), told);
    // Told once.
    QVERIFY(readBack.check(reading(setVoltage, setCurrent, state)).isEmpty());
}

// The second write has to drop the first one. If "current 99" were still pending, the second
// reading of 2 A would be told as a difference from 99 A.
void TstReadBack::newerSettingReplacesOlder()
{
    ReadBack readBack;
    const HostKit::CommandLanguage language;
    readBack.written(language.parse(QStringLiteral("current 99")).commands.constFirst());
    readBack.written(language.parse(QStringLiteral("current 2")).commands.constFirst());
    // Uses up the first reading after the writes, which is not compared; the 5 A in it matches
    // neither setting and its result is ignored.
    readBack.check(reading(5, 5, false));
    const QList<ReadBack::Difference> found = readBack.check(reading(5, 2, false));
    QVERIFY(found.isEmpty());
}

void TstReadBack::followsStoreSlots_data()
{
    QTest::addColumn<QStringList>("lines"); // written in this order
    QTest::addColumn<bool>("readingsBetween"); // two readings after each line, or only at the end
    QTest::addColumn<QStringList>("told");

    const QStringList recall = texts({"voltage 3", "save 2", "voltage 5", "recall 2"});
    QTest::newRow("recall of a slot saved in the run") << recall << true << QStringList();
    QTest::newRow("recall of a slot saved in the run, written at once")
        << recall << false << QStringList();
    // The slot holds 7 V from before the run: not known here, so nothing is expected.
    QTest::newRow("recall of a slot not saved in the run")
        << texts({"voltage 5", "recall 3"}) << true << QStringList();
    // The slot keeps what the instrument held (5 A), not what was asked.
    QTest::newRow("save after a clamp") << texts({"current 99", "save 1", "current 2", "recall 1"})
                                        << true << texts({"instrument holds 5.000 A, not 99 A"});
    QTest::newRow("a clamp after a recall is still told")
        << texts({"voltage 3", "save 2", "recall 2", "current 99"}) << true
        << texts({"instrument holds 5.000 A, not 99 A"});
}

void TstReadBack::followsStoreSlots()
{
    QFETCH(QStringList, lines);
    QFETCH(bool, readingsBetween);
    QFETCH(QStringList, told);
    // The instrument: current clamped at 5 A, five slots that hold 7 V and 1 A before the run.
    double voltage = 1;
    double current = 1;
    QMap<int, QPair<double, double>> stored;
    for (int slot = 1; slot <= 5; ++slot)
        stored.insert(slot, {7, 1});
    ReadBack readBack;
    QStringList found;
    const auto poll = [&] {
        for (int i = 0; i < 2; ++i) {
            for (const ReadBack::Difference &d : readBack.check(reading(voltage, current, false)))
                found << d.text();
        }
    };
    for (const QString &line : qAsConst(lines)) {
        const HostKit::CommandLanguage::Line parsed = HostKit::CommandLanguage().parse(line);
        QVERIFY2(parsed.ok(), qPrintable(line));
        const Command &command = parsed.commands.constFirst();
        switch (command.kind) {
        case Command::Kind::Voltage:
            voltage = command.value;
            break;
        case Command::Kind::Current:
            current = std::min(command.value, 5.0);
            break;
        case Command::Kind::Save:
            stored[command.slot] = {voltage, current};
            break;
        case Command::Kind::Recall:
            voltage = stored.value(command.slot).first;
            current = stored.value(command.slot).second;
            break;
        default:
            QFAIL("not a command of this model");
        }
        readBack.written(command);
        if (readingsBetween)
            poll();
    }
    poll();
    poll();
    QCOMPARE(found, told);
    QVERIFY(!readBack.isWaiting());
}

QTEST_GUILESS_MAIN(TstReadBack)
#include "tst_readback.moc"
