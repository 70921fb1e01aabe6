// Reading: a published record copied into a value that outlives the record, with the driver's
// last known states, and quantities that can be missing.

#include <Reading.h>

#include <DmmData.h>
#include <IMyDmm.h>

#include <QtTest>

#include <memory>

using HostKit::Quantity;
using HostKit::Reading;

namespace {

// The states a host reads from the instance; the commands are not used here.
class StatesOnly : public IMyDmm
{
public:
    bool output = false;
    bool ovp = false;
    bool ocp = false;

    bool auxFlagA() override { return false; }
    void setAuxFlagA(bool) override { }
    int interval() override { return 0; }
    void setInterval(int) override { }
    int auxNumberA() override { return 0; }
    void setAuxNumberA(int) override { }
    bool auxFlagB() override { return false; }
    void setAuxFlagB(bool) override { }
    void setOutput(bool) override { }
    void setOutputTrack(uchar) override { }
    void setCurrent(double) override { }
    void setVoltage(double) override { }
    void saveSetup(uchar) override { }
    void recallSetup(uchar) override { }
    void setOvpStatus(bool) override { }
    void setOvpValue(double) override { }
    void setOcpStatus(bool) override { }
    void setOcpValue(double) override { }
    bool ovpStatus() override { return ovp; }
    bool ocpStatus() override { return ocp; }
    bool outputStatus() override { return output; }
    QString portName() override { return QString(); }
    void setPortName(const QString &) override { }
    int auxNumberB() override { return 0; }
    void setAuxNumberB(int) override { }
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
};

void TstReading::copiesRecordAndStates()
{
    const QDateTime time
        = QDateTime::fromString(QStringLiteral("2026-12-23T10:00:00.250"), Qt::ISODateWithMs);
    auto record = std::make_unique<DmmData>();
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
    StatesOnly psu;
    psu.output = true;
    psu.ocp = true;

    const Reading r = Reading::fromRecord(*record, psu);
    // The copy is the host's: neither the record going nor later states change it.
    record.reset();
    psu.output = false;
    psu.ovp = true;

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
    QCOMPARE(r.mode, 0);
    QCOMPARE(r.modeText(), QStringLiteral("CC"));
    QCOMPARE(r.output, true);
    QCOMPARE(r.ovpArmed, false);
    QCOMPARE(r.ocpArmed, true);

    // A plain value: copies are independent.
    Reading copy = r;
    copy.measVoltage.text = QStringLiteral("99.99");
    QCOMPARE(r.measVoltage.text, QStringLiteral("05.00"));
}

void TstReading::modeText_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("text");
    QTest::newRow("constant voltage") << 1 << QStringLiteral("CV");
    QTest::newRow("constant current") << 0 << QStringLiteral("CC");
    QTest::newRow("not known") << -1 << QString();
}

void TstReading::modeText()
{
    QFETCH(int, mode);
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

    DmmData record;
    record.setMeasVoltage(std::numeric_limits<double>::quiet_NaN());
    record.setMeasVoltageText(QStringLiteral("05.00"));
    record.setMeasCurrent(0);
    record.setMeasCurrentText(QStringLiteral("0.000"));
    StatesOnly psu;
    const Reading r = Reading::fromRecord(record, psu);
    QVERIFY(!r.measVoltage.isKnown());
    QVERIFY(r.measCurrent.isKnown());
    // A table shows a missing value as such, a zero as the driver's text.
    QCOMPARE(r.measVoltage.shownText(), QStringLiteral("--"));
    QCOMPARE(r.measCurrent.shownText(), QStringLiteral("0.000"));
}

QTEST_GUILESS_MAIN(TstReading)
#include "tst_reading.moc"
