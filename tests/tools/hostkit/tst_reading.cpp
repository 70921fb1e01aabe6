// Reading: a published record copied into a value that outlives the record, with the states the
// instrument reported (unknown until it has), and quantities that can be missing.

#include <CsvWriter.h>
#include <JsonLines.h>
#include <Reading.h>
#include <StatusTracker.h>

#include <DmmRecord.h>

#include <QtTest>

#include <memory>

using HostKit::Quantity;
using HostKit::Reading;
using HostKit::StatusTracker;

namespace {

// Stands for the plug-in's instance: the status signals, by the signatures a host connects to.
class StatusSource : public QObject
{
    Q_OBJECT

signals:
    void updateCx(uchar channel, uchar mode);
    void updateOutput(bool on);
    void updateOvp(bool on);
    void updateOcp(bool on);
};

} // namespace

class TstReading : public QObject
{
    Q_OBJECT

private slots:
    void copiesRecordAndStates();
    void modeText_data();
    void modeText();
    void missingQuantity();
    void reportedStates_data();
    void reportedStates();
    void refusesAnInstanceWithoutStatus();
};

void TstReading::copiesRecordAndStates()
{
    const QDateTime time
        = QDateTime::fromString(QStringLiteral("2026-12-23T10:00:00.250"), Qt::ISODateWithMs);
    auto record = std::make_unique<DmmRecord>();
    record->setTime(time);
    record->setSrcVoltage(12.5);
    record->setSrcVoltageText(QStringLiteral("12.50"));
    record->setSrcCurrent(0.5);
    record->setSrcCurrentText(QStringLiteral("0.500"));
    record->setMeasVoltage(5);
    record->setMeasVoltageText(QStringLiteral("05.00"));
    record->setMeasCurrent(0.25);
    record->setMeasCurrentText(QStringLiteral("0.250"));
    record->setMeasPower(1.25);
    record->setMeasPowerText(QStringLiteral("001.2"));
    record->setOvpValue(20);
    record->setOvpText(QStringLiteral("20.00"));
    record->setOcpValue(1.5);
    record->setOcpText(QStringLiteral("01.50"));
    record->setMode(0);
    StatusSource source;
    StatusTracker status;
    QCOMPARE(status.connectTo(&source), QString());
    emit source.updateCx(1, 0);
    emit source.updateOvp(false);
    emit source.updateOcp(true);
    emit source.updateOutput(true);

    const Reading r = Reading::fromRecord(*record, status);
    // The copy is the host's: neither the record going nor later states change it.
    record.reset();
    emit source.updateOutput(false);
    emit source.updateOvp(true);

    QCOMPARE(r.time, time);
    const struct
    {
        const char *name;
        Quantity quantity;
        double value;
        const char *text;
    } quantities[] = {
        {"set voltage", r.srcVoltage, 12.5, "12.50"},
        {"set current", r.srcCurrent, 0.5, "0.500"},
        // The supply has no set power; the record's defaults come along.
        {"set power", r.srcPower, 0, "000.0"},
        {"measured voltage", r.measVoltage, 5, "05.00"},
        {"measured current", r.measCurrent, 0.25, "0.250"},
        {"measured power", r.measPower, 1.25, "001.2"},
        {"OVP level", r.ovpLevel, 20, "20.00"},
        {"OCP level", r.ocpLevel, 1.5, "01.50"},
    };
    for (const auto &q : quantities) {
        QVERIFY2(q.quantity.isKnown(), q.name);
        QVERIFY2(q.quantity.value == q.value, q.name);
        QVERIFY2(q.quantity.text == QLatin1String(q.text), q.name);
    }
    QCOMPARE(r.mode, Reading::Mode::ConstantCurrent);
    QCOMPARE(r.modeText(), QStringLiteral("CC"));
    QCOMPARE(r.output, std::optional<bool>(true));
    QCOMPARE(r.ovpArmed, std::optional<bool>(false));
    QCOMPARE(r.ocpArmed, std::optional<bool>(true));

    // A plain value: copies are independent.
    Reading copy = r;
    copy.measVoltage.text = QStringLiteral("99.99");
    QCOMPARE(r.measVoltage.text, QStringLiteral("05.00"));
}

void TstReading::modeText_data()
{
    QTest::addColumn<Reading::Mode>("mode");
    QTest::addColumn<QString>("text");
    QTest::newRow("constant voltage") << Reading::Mode::ConstantVoltage << QStringLiteral("CV");
    QTest::newRow("constant current") << Reading::Mode::ConstantCurrent << QStringLiteral("CC");
    QTest::newRow("not known") << Reading::Mode::Unknown << QString();
}

void TstReading::modeText()
{
    QFETCH(Reading::Mode, mode);
    QFETCH(QString, text);
    Reading r;
    r.mode = mode;
    QCOMPARE(r.modeText(), text);
}

void TstReading::missingQuantity()
{
    // What a host holds before any record, and what a record marks as not received.
    const Reading empty;
    QVERIFY(!empty.measVoltage.isKnown());
    QVERIFY(empty.measVoltage.text.isEmpty());
    QVERIFY(!empty.time.isValid());
    QCOMPARE(empty.modeText(), QString());

    DmmRecord record;
    record.setMeasVoltage(std::numeric_limits<double>::quiet_NaN());
    record.setMeasVoltageText(QStringLiteral("05.00"));
    record.setMeasCurrent(0);
    record.setMeasCurrentText(QStringLiteral("0.000"));
    const StatusTracker status;
    const Reading r = Reading::fromRecord(record, status);
    QVERIFY(!r.measVoltage.isKnown());
    QVERIFY(r.measCurrent.isKnown());
    // A table shows a missing value as such, a zero as the driver's text.
    QCOMPARE(r.measVoltage.shownText(), QStringLiteral("--"));
    QCOMPARE(r.measCurrent.shownText(), QStringLiteral("0.000"));
}

void TstReading::reportedStates_data()
{
    // What the host saw, in order: "cx:M" (updateCx with mode M), "out:", "ovp:", "ocp:" with
    // on or off, "reset" (a new connection). Then the record's mode bit, and the mode, output,
    // OVP and OCP as the CSV log writes them, empty for not known.
    QTest::addColumn<QString>("seen");
    QTest::addColumn<int>("recordMode");
    QTest::addColumn<QString>("cells");

    // The record's mode is the driver's initial 0 until a status word is read: not CC.
    QTest::newRow("nothing reported") << QString() << 0 << QStringLiteral(",,,");
    QTest::newRow("a whole status word")
        << QStringLiteral("cx:1 ovp:off ocp:on out:on") << 1 << QStringLiteral("CV,on,off,on");
    QTest::newRow("constant current, all off")
        << QStringLiteral("cx:0 ovp:off ocp:off out:off") << 0 << QStringLiteral("CC,off,off,off");
    QTest::newRow("one state reported") << QStringLiteral("out:on") << 0 << QStringLiteral(",on,,");
    QTest::newRow("mode alone") << QStringLiteral("cx:0") << 0 << QStringLiteral("CC,,,");
    QTest::newRow("the last report stands")
        << QStringLiteral("cx:1 ovp:on ocp:on out:on cx:0 ovp:off ocp:off out:off") << 0
        << QStringLiteral("CC,off,off,off");
    QTest::newRow("a new connection forgets")
        << QStringLiteral("cx:1 ovp:on ocp:on out:on reset") << 1 << QStringLiteral(",,,");
    QTest::newRow("reported again after a new connection")
        << QStringLiteral("cx:1 ovp:on ocp:on out:on reset ocp:off") << 1
        << QStringLiteral(",,,off");
}

void TstReading::reportedStates()
{
    QFETCH(QString, seen);
    QFETCH(int, recordMode);
    QFETCH(QString, cells);

    StatusSource source;
    StatusTracker status;
    QCOMPARE(status.connectTo(&source), QString());
    for (const QString &step : seen.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString what = step.section(QLatin1Char(':'), 0, 0);
        const QString value = step.section(QLatin1Char(':'), 1);
        const bool on = value == QLatin1String("on");
        if (what == QLatin1String("reset"))
            status.reset();
        else if (what == QLatin1String("cx"))
            emit source.updateCx(1, uchar(value.toInt()));
        else if (what == QLatin1String("out"))
            emit source.updateOutput(on);
        else if (what == QLatin1String("ovp"))
            emit source.updateOvp(on);
        else if (what == QLatin1String("ocp"))
            emit source.updateOcp(on);
        else
            QFAIL(qPrintable(QStringLiteral("unknown step %1").arg(step)));
    }
    DmmRecord record;
    record.setMode(uchar(recordMode));
    const Reading r = Reading::fromRecord(record, status);

    // The CSV log: the last four cells.
    QCOMPARE(HostKit::CsvWriter::row(r).section(QLatin1Char(','), -4), cells);
    // JSON: null where the cell is empty, else the state as a boolean, the mode as its text.
    const QStringList expected = cells.split(QLatin1Char(','));
    const QJsonObject json = HostKit::JsonLines::reading(r);
    const char *const keys[] = {"mode", "output", "ovp", "ocp"};
    for (int i = 0; i < 4; ++i) {
        const QString &cell = expected.at(i);
        const QJsonValue want = cell.isEmpty() ? QJsonValue()
            : i == 0                           ? QJsonValue(cell)
                                               : QJsonValue(cell == QLatin1String("on"));
        QVERIFY2(json.value(QLatin1String(keys[i])) == want, keys[i]);
    }
    // The table's texts.
    const std::optional<bool> states[] = {r.output, r.ovpArmed, r.ocpArmed};
    for (int i = 0; i < 3; ++i)
        QCOMPARE(Reading::shownState(states[i]),
                 expected.at(i + 1).isEmpty() ? QStringLiteral("--") : expected.at(i + 1));
    QCOMPARE(r.modeKnown(), !expected.at(0).isEmpty());
}

void TstReading::refusesAnInstanceWithoutStatus()
{
    // A plug-in without the status signals cannot be followed: said, not left unknown forever.
    QObject other;
    StatusTracker status;
    const QString error = status.connectTo(&other);
    QVERIFY2(error.contains(QLatin1String("updateCx(uchar,uchar)")), qPrintable(error));
    QVERIFY(!status.connectTo(nullptr).isEmpty());
}

QTEST_GUILESS_MAIN(TstReading)
#include "tst_reading.moc"
