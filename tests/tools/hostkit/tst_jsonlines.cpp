// JsonLines: readings and events as one JSON object per line, what scripts read from psuctl.
// Missing and non-finite quantities must become null (JSON has no NaN), the time must be the
// CSV log's, and a line must stay one line whatever its strings hold.

#include <JsonLines.h>
#include <Reading.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>

using HostKit::JsonLines;
using HostKit::Quantity;
using HostKit::Reading;

namespace {

// A row uses NaN for a quantity that was not given. NaN never equals itself, so the tests compare
// the JSON null it turns into and not the double.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The fixed offset of 3600 seconds makes the expected text end in +01:00 on a machine in any time
// zone, and the 250 ms show that the fraction is written.
const QDateTime noon(QDate(2026, 12, 23), QTime(12, 0, 0, 250), Qt::OffsetFromUTC, 3600);

// The object of a reading of psuctl, made the slow way.
QByteArray objectLine(const Reading &r, int cycle, const std::optional<JsonLines::CycleLink> &link)
{
    // QJsonObject keeps its keys sorted, so the order of the inserts below does not reach the
    // text. A quick writer compared with this line byte for byte has to write its keys in that
    // same sorted order.
    QJsonObject o = JsonLines::reading(r);
    o.insert(QStringLiteral("cycle"), cycle);
    QJsonObject counts;
    if (link) {
        counts = {{QStringLiteral("answered"), link->answered},
                  {QStringLiteral("unanswered"), link->unanswered},
                  {QStringLiteral("unreadable"), link->unreadable}};
        // Counts that are not known are left out of the object, not written as null or 0. The two
        // flags are independent: resyncs may be present while late and dropped are absent.
        if (link->repliesKnown) {
            counts.insert(QStringLiteral("late"), link->late);
            counts.insert(QStringLiteral("dropped"), link->dropped);
        }
        if (link->resyncsKnown)
            counts.insert(QStringLiteral("resyncs"), link->resyncs);
    }
    // Without a link the key stays, with null as its value. An empty object here would read as a
    // link whose counts are missing.
    o.insert(QStringLiteral("link"), link ? QJsonValue(counts) : QJsonValue());
    return JsonLines::line(o);
}

// Gives the object of a line, or an empty object if the line does not parse. *why is written only
// on failure, so the caller passes an empty string and checks it before looking at fields.
QJsonObject parsed(const QByteArray &line, QString *why)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    // A line holding a JSON array parses without an error, so isObject() is asked as well. The
    // line feed at the end is white space to the parser and does no harm.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        *why = QStringLiteral("not one JSON object: %1 (%2)")
                   .arg(QString::fromUtf8(line), error.errorString());
    return document.object();
}

} // namespace

// Qt Test runs the slots in the order declared, and fills the table of a test from the slot of the
// same name ending in _data. The first three tests parse lines back and look at fields; the last
// two compare text with what QJsonDocument writes, byte for byte.
class TstJsonLines : public QObject
{
    Q_OBJECT

private slots:
    void reading_data();
    void reading();
    void settledAndWhatWasReadBefore();
    void eventIsOneLine();
    void readingLineAsQJsonDocumentWritesIt_data();
    void readingLineAsQJsonDocumentWritesIt();
    void numbersAsQJsonDocumentWritesThem();
};

// QJsonValue() is null, the expected value wherever a row has nothing to report. Only the measured
// voltage, the mode and the states vary; the other quantities are fixed in the test itself.
void TstJsonLines::reading_data()
{
    QTest::addColumn<double>("measVoltage");
    QTest::addColumn<Reading::Mode>("mode");
    QTest::addColumn<QJsonValue>("expectedVoltage");
    QTest::addColumn<QJsonValue>("expectedMode");
    QTest::addColumn<bool>("statesReported");

    QTest::newRow("known, constant current")
        << 4.98 << Reading::Mode::ConstantCurrent << QJsonValue(4.98)
        << QJsonValue(QStringLiteral("CC")) << true;
    // JSON has one kind of number, so 12.0 written and parsed again equals the integer 12 expected
    // here.
    QTest::newRow("known, constant voltage")
        << 12.0 << Reading::Mode::ConstantVoltage << QJsonValue(12)
        << QJsonValue(QStringLiteral("CV")) << true;
    QTest::newRow("not given") << notANumber << Reading::Mode::Unknown << QJsonValue()
                               << QJsonValue() << false;
    // A value no JSON text holds must not turn into a number or break the line.
    QTest::newRow("infinite") << inf << Reading::Mode::ConstantVoltage << QJsonValue()
                              << QJsonValue(QStringLiteral("CV")) << true;
    QTest::newRow("negative infinite") << -inf << Reading::Mode::ConstantVoltage << QJsonValue()
                                       << QJsonValue(QStringLiteral("CV")) << true;
}

// Takes a reading through the whole path: fields to object, object to line, line parsed back. The
// checks are on the parsed object, so they cover what a script would receive.
void TstJsonLines::reading()
{
    QFETCH(double, measVoltage);
    QFETCH(Reading::Mode, mode);
    QFETCH(QJsonValue, expectedVoltage);
    QFETCH(QJsonValue, expectedMode);
    QFETCH(bool, statesReported);

    Reading r;
    r.time = noon;
    r.srcVoltage = {12, QStringLiteral("12.00")};
    r.srcCurrent = {0.5, QStringLiteral("0.500")};
    // This text is not a number, so an expected 4.98 can only have come from the value beside it.
    r.measVoltage = {measVoltage, QStringLiteral("xx.xx")};
    r.measCurrent = {0.498, QStringLiteral("0.498")};
    r.ocpLevel = {5.2, QStringLiteral("05.20")};
    r.mode = mode;
    // The states are left unset when not reported. One of the three is false, so that a reported
    // false and an unreported state are both seen.
    if (statesReported) {
        r.output = true;
        r.ovpArmed = false;
        r.ocpArmed = true;
    }

    const QByteArray line = JsonLines::line(JsonLines::reading(r));
    // The two checks belong together: one line feed in all, and it is the last byte, so none is
    // left inside the line.
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    QString why;
    const QJsonObject o = parsed(line, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));

    QCOMPARE(o.value(QStringLiteral("time")).toString(),
             QStringLiteral("2026-12-23T12:00:00.250+01:00"));
    QCOMPARE(o.value(QStringLiteral("meas_voltage")), expectedVoltage);
    QCOMPARE(o.value(QStringLiteral("mode")), expectedMode);
    // Numbers as numbers, not the instrument's fixed-width texts.
    QCOMPARE(o.value(QStringLiteral("set_voltage")), QJsonValue(12));
    QCOMPARE(o.value(QStringLiteral("set_current")), QJsonValue(0.5));
    QCOMPARE(o.value(QStringLiteral("meas_current")), QJsonValue(0.498));
    QCOMPARE(o.value(QStringLiteral("ocp_level")), QJsonValue(5.2));
    // Never published in this reading: null, not 0.
    QCOMPARE(o.value(QStringLiteral("meas_power")), QJsonValue());
    // value() of a key that is absent gives undefined, which is not equal to null. These
    // comparisons therefore also fail if the key is left out.
    QCOMPARE(o.value(QStringLiteral("ovp_level")), QJsonValue());
    // States not reported are null, not false.
    QCOMPARE(o.value(QStringLiteral("output")), statesReported ? QJsonValue(true) : QJsonValue());
    QCOMPARE(o.value(QStringLiteral("ovp")), statesReported ? QJsonValue(false) : QJsonValue());
    QCOMPARE(o.value(QStringLiteral("ocp")), statesReported ? QJsonValue(true) : QJsonValue());
    // Readings and events are told apart by this key alone.
    QVERIFY(!o.contains(QStringLiteral("event")));
    // The complete set of keys of a reading on its own. The sets are compared whole, so a key too
    // many fails as well as one too few; cycle and link are not among them, since they are added
    // per line.
    const QStringList keys {QStringLiteral("time"),         QStringLiteral("set_voltage"),
                            QStringLiteral("set_current"),  QStringLiteral("meas_voltage"),
                            QStringLiteral("meas_current"), QStringLiteral("meas_power"),
                            QStringLiteral("ovp_level"),    QStringLiteral("ocp_level"),
                            QStringLiteral("mode"),         QStringLiteral("output"),
                            QStringLiteral("ovp"),          QStringLiteral("ocp"),
                            QStringLiteral("settled")};
    // Not told by the driver: null.
    QCOMPARE(o.value(QStringLiteral("settled")), QJsonValue());
    // Kept in a variable because begin() and end() must come from the same list; two calls of
    // keys() would give iterators into two different ones.
    const QStringList present = o.keys();
    QCOMPARE(QSet<QString>(present.begin(), present.end()),
             QSet<QString>(keys.begin(), keys.end()));
}

// A reading of two moments says so, with the fields asked before the setting, alike on the
// quick path and through QJsonDocument.
void TstJsonLines::settledAndWhatWasReadBefore()
{
    Reading r;
    r.time = noon;
    r.srcVoltage = {3, QStringLiteral("03.00")};
    r.settled = false;
    // Three bits give six names, so a bit can stand for more than one field. The expected list
    // fixes both the names and their order.
    r.readBeforeWrite = Reading::fieldNames(0x1u | 0x4u | 0x80u);
    QCOMPARE(r.readBeforeWrite,
             QStringList({QStringLiteral("set_voltage"), QStringLiteral("meas_voltage"),
                          QStringLiteral("mode"), QStringLiteral("output"), QStringLiteral("ovp"),
                          QStringLiteral("ocp")}));
    QString why;
    const QJsonObject quick = parsed(JsonLines::readingLine(r, 4, std::nullopt), &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(quick.value(QStringLiteral("settled")), QJsonValue(false));
    QCOMPARE(quick.value(QStringLiteral("read_before_write")).toArray(),
             QJsonArray::fromStringList(r.readBeforeWrite));
    // The same object by the slow path. Only cycle and link are inserted by hand, so settled and
    // read_before_write have to come from JsonLines::reading() itself.
    QJsonObject slow = JsonLines::reading(r);
    slow.insert(QStringLiteral("cycle"), 4);
    slow.insert(QStringLiteral("link"), QJsonValue());
    QCOMPARE(quick, slow);

    // With nothing read before the setting, the key is left out altogether instead of holding an
    // empty array.
    r.settled = true;
    r.readBeforeWrite.clear();
    const QJsonObject one = parsed(JsonLines::readingLine(r, 5, std::nullopt), &why);
    QCOMPARE(one.value(QStringLiteral("settled")), QJsonValue(true));
    QVERIFY(!one.contains(QStringLiteral("read_before_write")));
}

void TstJsonLines::eventIsOneLine()
{
    // Texts from outside (a command line, an identity) may hold line feeds and quotes.
    QJsonObject o = JsonLines::event(QStringLiteral("command_refused"), noon);
    // JSON writes a line feed in a string as a backslash and an n, so the count of one below holds
    // only if the text was escaped. Reading it back then shows that quotes, line feed and carriage
    // return survived.
    o.insert(QStringLiteral("text"), QStringLiteral("voltage \"12\"\nquit\r"));
    const QByteArray line = JsonLines::line(o);
    QCOMPARE(line.count('\n'), 1);
    QVERIFY(line.endsWith('\n'));
    QString why;
    const QJsonObject back = parsed(line, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(back.value(QStringLiteral("event")).toString(), QStringLiteral("command_refused"));
    QCOMPARE(back.value(QStringLiteral("time")).toString(),
             QStringLiteral("2026-12-23T12:00:00.250+01:00"));
    QCOMPARE(back.value(QStringLiteral("text")).toString(),
             QStringLiteral("voltage \"12\"\nquit\r"));
}

// Rows for the branches of the quick writer: value finite or not, mode, states, link and time. No
// expected text is given, since the slow path supplies it.
void TstJsonLines::readingLineAsQJsonDocumentWritesIt_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<Reading::Mode>("mode");
    QTest::addColumn<bool>("statesReported");
    // 0 none, 1 the query counts, 2 and the replies, 3 and the resynchronisations, 4 the query
    // counts and the resynchronisations
    QTest::addColumn<int>("linkKnown");
    QTest::addColumn<QDateTime>("time");

    QTest::newRow("all known") << 4.98 << Reading::Mode::ConstantVoltage << true << 3 << noon;
    QTest::newRow("no resynchronisations told")
        << 4.98 << Reading::Mode::ConstantVoltage << true << 2 << noon;
    QTest::newRow("resynchronisations without the replies")
        << 4.98 << Reading::Mode::ConstantVoltage << true << 4 << noon;
    QTest::newRow("nothing known") << notANumber << Reading::Mode::Unknown << false << 0 << noon;
    QTest::newRow("constant current, integral")
        << 12.0 << Reading::Mode::ConstantCurrent << true << 0 << noon;
    QTest::newRow("infinite, negative zero, query counts only")
        << -inf << Reading::Mode::ConstantVoltage << false << 1
        << QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    // What an invalid time is written as is not fixed here, only that both paths write the same.
    QTest::newRow("invalid time") << 0.1 << Reading::Mode::ConstantVoltage << true << 2
                                  << QDateTime();
}

void TstJsonLines::readingLineAsQJsonDocumentWritesIt()
{
    QFETCH(double, value);
    QFETCH(Reading::Mode, mode);
    QFETCH(bool, statesReported);
    QFETCH(int, linkKnown);
    QFETCH(QDateTime, time);

    Reading r;
    r.time = time;
    r.srcVoltage = {value, QStringLiteral("xx.xx")};
    r.srcCurrent = {-0.0, QStringLiteral("0.000")};
    // A third of the value adds a second number per row: 12 gives 4, still integral, while 0.1
    // gives a long fraction. NaN and the infinities stay what they are.
    r.measVoltage = {value / 3, QStringLiteral("xx.xx")};
    r.measCurrent = {1e-7, QStringLiteral("0.000")};
    r.measPower = {123456789.125, QStringLiteral("xxx.x")};
    r.ovpLevel = {32, QStringLiteral("32.00")};
    r.ocpLevel = {5.2, QStringLiteral("05.20")};
    r.mode = mode;
    if (statesReported) {
        r.output = true;
        r.ovpArmed = false;
        r.ocpArmed = true;
    }
    // The counts are filled in whether or not their flag is set, so 3, 4 or 12 would show up in
    // the line if a flag were ignored. With linkKnown 4, the replies are unknown (neither 2 nor 3)
    // and the resynchronisations known (4 >= 3).
    const std::optional<JsonLines::CycleLink> link = linkKnown == 0
        ? std::nullopt
        : std::optional<JsonLines::CycleLink>(
            {8, 1, -2, linkKnown == 2 || linkKnown == 3, 3, 4, linkKnown >= 3, 12});
    // The largest int and then 1, for a cycle of ten digits and of one. The lines are compared as
    // bytes, key order and number format included.
    QCOMPARE(JsonLines::readingLine(r, 2147483647, link), objectLine(r, 2147483647, link));
    QCOMPARE(JsonLines::readingLine(r, 1, link), objectLine(r, 1, link));
}

void TstJsonLines::numbersAsQJsonDocumentWritesThem()
{
    // Every kind of double: integral ones about 2^53, where QJsonValue stops keeping integers,
    // tiny and huge ones, where the shortest form takes an exponent, and random bit patterns.
    QVector<double> values {0.0, -0.0, 1.0, -1.0, 0.5, 1e-5, 1e-4, 123456.0, 1e15, 1e16, 1e17, 1e21,
                            1e22, 1e300, 5e-324, 0.1 + 0.2, std::ldexp(1.0, 53),
                            -std::ldexp(1.0, 53), std::ldexp(1.0, 53) + 2, std::ldexp(1.0, 63),
                            -std::ldexp(1.0, 63), std::ldexp(1.0, 64), notANumber, inf, -inf,
                            // Where Qt's choice between the two forms changes.
                            1.5e9, 1.5e10, 1.5e11, 12345678901.5, 1.25e99, 1.25e100, 1.25e101,
                            1.5e-3, 1.5e-4, 1.5e-5, -1.5e-5, 1.7976931348623157e308, -5e-324};
    // A fixed seed gives the same numbers in each run, so a failure can be repeated.
    QRandomGenerator random(20261225);
    for (int i = 0; i < 100000; ++i) {
        quint64 bits = random.generate64();
        double d;
        // Copies the bits as they are; a cast would convert the integer's value and give only
        // integral doubles. Some patterns are NaN or infinite, which is wanted here.
        std::memcpy(&d, &bits, sizeof d);
        // Beside the raw pattern, each pass adds a number of at most three decimals (0.123456
        // becomes 123.456) and an integer. The shift by 0 to 63 bits spreads the integers over all
        // sizes, and with no shift they may be negative.
        values << d << std::round(random.generateDouble() * 1e6) / 1000
               << double(qint64(random.generate64() >> (i % 64)));
    }
    for (const double value : qAsConst(values)) {
        // The number is wrapped in an object because a QJsonDocument holds only an object or an
        // array at its top.
        const QByteArray expected
            = QJsonDocument(QJsonObject {{QStringLiteral("n"), JsonLines::number(value)}})
                  .toJson(QJsonDocument::Compact);
        const QByteArray written = "{\"n\":" + JsonLines::numberText(value) + '}';
        // Compared by hand so that the message can name the double itself; 17 significant digits
        // identify it exactly.
        if (written != expected)
            QFAIL(
                qPrintable(QStringLiteral("%1 written as %2, QJsonDocument writes %3")
                               .arg(value, 0, 'g', 17)
                               .arg(QString::fromLatin1(written), QString::fromLatin1(expected))));
    }
}

QTEST_GUILESS_MAIN(TstJsonLines)
#include "tst_jsonlines.moc"
