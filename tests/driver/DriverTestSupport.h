#ifndef MYDMM_DRIVERTESTSUPPORT_H
#define MYDMM_DRIVERTESTSUPPORT_H

// Helpers shared by the driver's unit tests: a comma-decimal locale and a readable snapshot of
// a cycle record.

#include "DmmData.h"

#include <QtCore/QLocale>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtTest/QtTest>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace drivertest {

// Switches the process to German number formatting, which writes decimal commas: Qt's default
// locale always, the C library's locale when the system has "de_DE.UTF-8". Restores both.
class CommaLocale
{
public:
    CommaLocale() : previousQt(QLocale())
    {
        const char *previous = std::setlocale(LC_ALL, nullptr);
        previousC = previous ? previous : "C";
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        cLibrarySwitched = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~CommaLocale()
    {
        std::setlocale(LC_ALL, previousC.c_str());
        QLocale::setDefault(previousQt);
    }
    CommaLocale(const CommaLocale &) = delete;
    CommaLocale &operator=(const CommaLocale &) = delete;

    bool cLibraryToo() const { return cLibrarySwitched; }

private:
    QLocale previousQt;
    std::string previousC;
    bool cLibrarySwitched = false;
};

// Checks that the guard really switched the locale. Without "de_DE.UTF-8" only Qt's locale is
// switched; MYDMM_REQUIRE_COMMA_LOCALE=1 (set it in CI) turns that into a failure.
#define VERIFY_COMMA_LOCALE(guard) \
    do { \
        QCOMPARE(QLocale().decimalPoint(), QLatin1Char(',')); \
        if ((guard).cLibraryToo()) { \
            QCOMPARE(*std::localeconv()->decimal_point, ','); \
        } else if (qEnvironmentVariableIntValue("MYDMM_REQUIRE_COMMA_LOCALE")) { \
            QFAIL("locale de_DE.UTF-8 is not available (localedef -i de_DE -f UTF-8 " \
                  "de_DE.UTF-8)"); \
        } else { \
            static bool warned = false; \
            if (!std::exchange(warned, true)) \
                qWarning("locale de_DE.UTF-8 is not available: only Qt's locale is switched"); \
        } \
    } while (false)

// Every field of a cycle record by name; mode as int so that it prints.
inline QVariantMap fieldsOf(const DmmData &record)
{
    return {
        {QStringLiteral("time"), record.time()},
        {QStringLiteral("srcVoltage"), record.srcVoltage()},
        {QStringLiteral("srcCurrent"), record.srcCurrent()},
        {QStringLiteral("srcPower"), record.srcPower()},
        {QStringLiteral("srcVoltageText"), record.srcVoltageText()},
        {QStringLiteral("srcCurrentText"), record.srcCurrentText()},
        {QStringLiteral("srcPowerText"), record.srcPowerText()},
        {QStringLiteral("measVoltage"), record.measVoltage()},
        {QStringLiteral("measCurrent"), record.measCurrent()},
        {QStringLiteral("measPower"), record.measPower()},
        {QStringLiteral("measVoltageText"), record.measVoltageText()},
        {QStringLiteral("measCurrentText"), record.measCurrentText()},
        {QStringLiteral("measPowerText"), record.measPowerText()},
        {QStringLiteral("ovpValue"), record.ovpValue()},
        {QStringLiteral("ovpText"), record.ovpText()},
        {QStringLiteral("ocpValue"), record.ocpValue()},
        {QStringLiteral("ocpText"), record.ocpText()},
        {QStringLiteral("mode"), int(record.mode())},
    };
}

// What a record holds after construction.
inline QVariantMap constructionFields()
{
    return {
        {QStringLiteral("time"), QDateTime()},
        {QStringLiteral("srcVoltage"), 0.0},
        {QStringLiteral("srcCurrent"), 0.0},
        {QStringLiteral("srcPower"), 0.0},
        {QStringLiteral("srcVoltageText"), QStringLiteral("00.00")},
        {QStringLiteral("srcCurrentText"), QStringLiteral("0.000")},
        {QStringLiteral("srcPowerText"), QStringLiteral("000.0")},
        {QStringLiteral("measVoltage"), 0.0},
        {QStringLiteral("measCurrent"), 0.0},
        {QStringLiteral("measPower"), 0.0},
        {QStringLiteral("measVoltageText"), QStringLiteral("00.00")},
        {QStringLiteral("measCurrentText"), QStringLiteral("0.000")},
        {QStringLiteral("measPowerText"), QStringLiteral("000.0")},
        {QStringLiteral("ovpValue"), 0.0},
        {QStringLiteral("ovpText"), QStringLiteral("00.00")},
        {QStringLiteral("ocpValue"), 0.0},
        {QStringLiteral("ocpText"), QStringLiteral("000.0")},
        {QStringLiteral("mode"), 0},
    };
}

// What a published record holds for a cycle in which no reply was readable: every field that
// the poll list fills is NaN with an empty text; the set power keeps its construction values.
inline QVariantMap missingFields()
{
    QVariantMap fields = constructionFields();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const char *name : {"srcVoltage", "srcCurrent", "measVoltage", "measCurrent", "measPower",
                             "ovpValue", "ocpValue"}) {
        fields.insert(QLatin1String(name), nan);
    }
    for (const char *name : {"srcVoltageText", "srcCurrentText", "measVoltageText",
                             "measCurrentText", "measPowerText", "ovpText", "ocpText"}) {
        fields.insert(QLatin1String(name), QString());
    }
    return fields;
}

// Equal values, where two NaN doubles are equal too: a missing value is NaN.
inline bool sameValue(const QVariant &a, const QVariant &e)
{
    if (a.userType() != e.userType())
        return false;
    if (a.userType() == QMetaType::Double && std::isnan(a.toDouble()))
        return std::isnan(e.toDouble());
    return a == e;
}

inline QVariantMap withChanges(QVariantMap base, const QVariantMap &changes)
{
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        Q_ASSERT_X(base.contains(it.key()), "withChanges", qPrintable(it.key()));
        base.insert(it.key(), it.value());
    }
    return base;
}

// Names every key whose value differs, so that a failure says which field is wrong.
inline QString differences(const QVariantMap &actual, const QVariantMap &expected)
{
    QStringList out;
    QStringList keys = actual.keys() + expected.keys();
    keys.removeDuplicates();
    for (const QString &key : qAsConst(keys)) {
        const QVariant a = actual.value(key);
        const QVariant e = expected.value(key);
        if (!sameValue(a, e)) {
            out << QStringLiteral("%1: got %2 (%3), expected %4 (%5)")
                       .arg(key, a.toString(), QString::fromLatin1(a.typeName()), e.toString(),
                            QString::fromLatin1(e.typeName()));
        }
    }
    return out.join(QStringLiteral("; "));
}

#define COMPARE_FIELDS(actual, expected) \
    do { \
        const QString diff_ = drivertest::differences((actual), (expected)); \
        QVERIFY2(diff_.isEmpty(), qPrintable(diff_)); \
    } while (false)

} // namespace drivertest

#endif // MYDMM_DRIVERTESTSUPPORT_H
