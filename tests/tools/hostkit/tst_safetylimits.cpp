// SafetyLimits: which set values a host refuses to send, and what it says about them.

#include <SafetyLimits.h>

#include <QtTest>

#include <limits>

using HostKit::SafetyLimits;
using Setting = HostKit::SafetyLimits::Setting;

// Lets Setting be a column type for addColumn and QFETCH, which store values by metatype. The
// macro has to stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(Setting)

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Cannot be mistaken for a real limit, since the setters refuse negative values, as the "negative"
// row further down checks.
constexpr double none = -1; // no limit of this kind

} // namespace

class TstSafetyLimits : public QObject
{
    Q_OBJECT

private slots:
    void check_data();
    void check();
    void badLimitsAreNotTaken_data();
    void badLimitsAreNotTaken();
};

// Each row gives the two limits, the value to send and the exact refusal text. Voltage and OVP
// level are held against the voltage limit, current and OCP level against the current limit.
void TstSafetyLimits::check_data()
{
    QTest::addColumn<double>("voltageLimit");
    QTest::addColumn<double>("currentLimit");
    QTest::addColumn<Setting>("setting");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("refusal"); // empty: allowed

    QTest::newRow("no limits") << none << none << Setting::Voltage << 1000.0 << QString();
    // The limit itself is still allowed: 12 V passes a 12 V limit, while 12.5 V in the next row is
    // refused.
    QTest::newRow("voltage at its limit") << 12.0 << none << Setting::Voltage << 12.0 << QString();
    QTest::newRow("voltage above") << 12.0 << none << Setting::Voltage << 12.5
                                   << QStringLiteral("voltage 12.5 V is above the voltage limit "
                                                     "of 12 V");
    // Close to the limit, the message shows that the value is not the limit itself.
    QTest::newRow("voltage just above")
        << 5.0 << none << Setting::Voltage << 5.000001
        << QStringLiteral("voltage 5.000001 V is above the voltage limit of 5 V");
    QTest::newRow("OVP level above the voltage limit")
        << 12.0 << none << Setting::OvpLevel << 13.0
        << QStringLiteral("OVP level 13 V is above the voltage limit of 12 V");
    QTest::newRow("OVP level below") << 12.0 << none << Setting::OvpLevel << 11.0 << QString();
    QTest::newRow("current above") << none << 0.5 << Setting::Current << 0.501
                                   << QStringLiteral("current 0.501 A is above the current limit "
                                                     "of 0.5 A");
    QTest::newRow("OCP level above the current limit")
        << none << 0.5 << Setting::OcpLevel << 5.2
        << QStringLiteral("OCP level 5.2 A is above the current limit of 0.5 A");
    // Each limit bounds its own quantity only.
    QTest::newRow("current under a voltage limit")
        << 1.0 << none << Setting::Current << 5.0 << QString();
    QTest::newRow("voltage under a current limit")
        << none << 0.1 << Setting::Voltage << 30.0 << QString();
    // Zero is a real limit, not the absence of one, and it still allows the value 0.
    QTest::newRow("zero limit, zero value") << 0.0 << none << Setting::Voltage << 0.0 << QString();
    // A value that is not a number passes no comparison; it is refused, with or without limits.
    QTest::newRow("not a number") << 12.0 << none << Setting::Voltage << notANumber
                                  << QStringLiteral("voltage nan is not a finite number");
    // With no limit set there is nothing to compare against, so this row passes only if the finite
    // check does not depend on a limit being there.
    QTest::newRow("not a number, no limit") << none << none << Setting::OcpLevel << notANumber
                                            << QStringLiteral("OCP level nan is not a finite "
                                                              "number");
    QTest::newRow("infinite") << none << none << Setting::Current << inf
                              << QStringLiteral("current inf is not a finite number");
}

void TstSafetyLimits::check()
{
    QFETCH(double, voltageLimit);
    QFETCH(double, currentLimit);
    QFETCH(Setting, setting);
    QFETCH(double, value);
    QFETCH(QString, refusal);
    SafetyLimits limits;
    // A limit equal to the marker is never handed to the setter, so the object keeps its initial
    // state without that limit. The comparison is exact, which is fine for a constant copied
    // unchanged from the row.
    if (voltageLimit != none)
        QVERIFY(limits.setVoltageLimit(voltageLimit));
    if (currentLimit != none)
        QVERIFY(limits.setCurrentLimit(currentLimit));
    QCOMPARE(limits.check(setting, value), refusal);
    // allows() has to agree with check() in every row: true exactly when the refusal text is
    // empty.
    QCOMPARE(limits.allows(setting, value), refusal.isEmpty());
}

void TstSafetyLimits::badLimitsAreNotTaken_data()
{
    QTest::addColumn<double>("limit");
    QTest::newRow("negative") << -1.0;
    QTest::newRow("not a number") << notANumber;
    QTest::newRow("infinite") << inf;
}

// Tries each bad limit in two situations: over a voltage limit that is already set, and on a
// current limit that never was.
void TstSafetyLimits::badLimitsAreNotTaken()
{
    QFETCH(double, limit);
    // A limit that compares with nothing would let everything through: the old one stays.
    SafetyLimits limits;
    QVERIFY(limits.setVoltageLimit(10));
    QVERIFY(!limits.setVoltageLimit(limit));
    QCOMPARE(limits.voltageLimit(), std::optional<double>(10));
    // Shows that the 10 V limit is still applied and not merely reported. Had NaN replaced it, 11
    // > NaN would be false and 11 V would pass.
    QVERIFY(!limits.allows(Setting::Voltage, 11));
    QVERIFY(!limits.setCurrentLimit(limit));
    // With no earlier value to keep, the refused limit leaves the current unlimited, so 11 A is
    // allowed below.
    QCOMPARE(limits.currentLimit(), std::nullopt);
    QVERIFY(limits.allows(Setting::Current, 11));
}

QTEST_GUILESS_MAIN(TstSafetyLimits)
#include "tst_safetylimits.moc"
