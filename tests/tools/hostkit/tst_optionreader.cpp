// The option readers that every host tool uses: what each kind of value accepts, what it
// refuses with which message, and that the first bad option is the one reported.

#include <OptionReader.h>

#include <QtCore/QCommandLineParser>
#include <QtTest>

#include <limits>

using HostKit::OptionReader;

namespace {

// Given to whole() as the upper limit, this means no limit: the message then says "0 or more"
// instead of a range.
constexpr int noMax = std::numeric_limits<int>::max();

// What the reader made of the value, as text, or its error.
QString readOne(const QString &kind, const QString &value, double min, double max)
{
    // A new parser and reader for each row, since a reader keeps its first error and would read
    // nothing after it.
    QCommandLineParser parser;
    const QCommandLineOption option(QStringLiteral("x"), QString(), QStringLiteral("value"));
    parser.addOption(option);
    // Option and value are separate arguments. As the option takes a value, the parser uses the
    // next argument even if it begins with a dash, so "-1" reaches the reader. The "parse: "
    // prefix matches no expected text, so a failure here cannot pass for a refusal.
    if (!parser.parse({QStringLiteral("prog"), QStringLiteral("--x"), value}))
        return QStringLiteral("parse: ") + parser.errorText();
    OptionReader read(parser);
    QString result;
    if (kind == QLatin1String("number")) {
        // Starting from an empty optional shows whether the reader wrote at all. With 'g' no zeros
        // are added, so 12.5 gives "12.5" and 1e3 gives "1000".
        std::optional<double> target;
        read.number(option, min, max, &target);
        result = target ? QString::number(*target, 'g', 17) : QString();
    } else if (kind == QLatin1String("whole")) {
        std::optional<int> target;
        // The limits come as doubles because all kinds share the columns; a double holds every int
        // exactly, so the casts lose nothing.
        read.whole(option, int(min), int(max), &target);
        result = target ? QString::number(*target) : QString();
    } else if (kind == QLatin1String("onoff")) {
        std::optional<bool> target;
        read.onOff(option, &target);
        result = target ? QString::fromLatin1(*target ? "true" : "false") : QString();
    } else {
        QStringList target;
        read.list(option,
                  {QStringLiteral("drop"), QStringLiteral("delay"), QStringLiteral("split")},
                  &target);
        result = target.join(QLatin1Char(','));
    }
    // An error takes precedence over whatever the target holds.
    return read.ok() ? result : QStringLiteral("error: ") + read.error();
}

} // namespace

// readsValue() covers single values, one reader per row. The other two slots cover what happens
// between calls on one reader, and when an option was not given.
class TstOptionReader : public QObject
{
    Q_OBJECT

private slots:
    void readsValue_data();
    void readsValue();
    void firstFailureIsReported();
    void unsetOptionsLeaveTargets();
};

void TstOptionReader::readsValue_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<QString>("expected"); // the value read, or "error: " and the message

    const auto row = [](const char *name, const char *kind, const QString &value, double min,
                        double max, const QString &expected) {
        QTest::newRow(name) << QString::fromLatin1(kind) << value << min << max << expected;
    };
    // Builds the whole expected message: for "nan" it is "error: --x needs a number from 0 to
    // 1000, not 'nan'". The value is quoted as the user typed it.
    const auto refused = [](const QString &what, const QString &value) {
        return QStringLiteral("error: --x needs %1, not '%2'").arg(what, value);
    };

    const QString volts = QStringLiteral("a number from 0 to 1000");
    row("number", "number", QStringLiteral("12.5"), 0, 1000, QStringLiteral("12.5"));
    row("number with spaces", "number", QStringLiteral(" 3 "), 0, 1000, QStringLiteral("3"));
    // The limits themselves are accepted, and so is an exponent.
    row("number at the top", "number", QStringLiteral("1e3"), 0, 1000, QStringLiteral("1000"));
    row("number above", "number", QStringLiteral("1000.001"), 0, 1000,
        refused(volts, QStringLiteral("1000.001")));
    row("number below", "number", QStringLiteral("-0.1"), 0, 1000,
        refused(volts, QStringLiteral("-0.1")));
    // Every comparison with NaN is false, so a check for only "below min or above max" would let
    // it through.
    row("number nan", "number", QStringLiteral("nan"), 0, 1000,
        refused(volts, QStringLiteral("nan")));
    row("number inf", "number", QStringLiteral("inf"), 0, 1000,
        refused(volts, QStringLiteral("inf")));
    // The upper limit is close to the largest double here, and still a text that has no finite
    // double must be refused.
    row("number beyond double", "number", QStringLiteral("1e999"), 0, 1e308,
        refused(QStringLiteral("a number from 0 to 1e+308"), QStringLiteral("1e999")));
    // The C locale, whatever the user's: a decimal comma is no number.
    row("number with comma", "number", QStringLiteral("12,5"), 0, 1000,
        refused(volts, QStringLiteral("12,5")));
    // An option given with an empty value is an error, unlike one not given at all, which
    // unsetOptionsLeaveTargets() covers.
    row("number empty", "number", QString(), 0, 1000, refused(volts, QString()));

    const QString count = QStringLiteral("a whole number of 0 or more");
    row("whole", "whole", QStringLiteral("42"), 0, noMax, QStringLiteral("42"));
    row("whole with spaces", "whole", QStringLiteral(" 7 "), 0, noMax, QStringLiteral("7"));
    row("whole largest int", "whole", QStringLiteral("2147483647"), 0, noMax,
        QStringLiteral("2147483647"));
    // One above the largest int: it must be refused, not wrapped round to -2147483648.
    row("whole beyond int", "whole", QStringLiteral("2147483648"), 0, noMax,
        refused(count, QStringLiteral("2147483648")));
    row("whole beyond long long", "whole", QStringLiteral("99999999999999999999"), 0, noMax,
        refused(count, QStringLiteral("99999999999999999999")));
    row("whole negative", "whole", QStringLiteral("-1"), 0, noMax,
        refused(count, QStringLiteral("-1")));
    row("whole fraction", "whole", QStringLiteral("1.5"), 0, noMax,
        refused(count, QStringLiteral("1.5")));
    row("whole hexadecimal", "whole", QStringLiteral("0x10"), 0, noMax,
        refused(count, QStringLiteral("0x10")));
    // Seconds that become a timer's milliseconds: one more would overflow the int QTimer takes.
    const int maxSeconds = OptionReader::maxTimerSeconds;
    row("seconds at the timer limit", "whole", QString::number(maxSeconds), 1, maxSeconds,
        QString::number(maxSeconds));
    // With a real upper limit the message names both ends of the range.
    row("seconds beyond the timer limit", "whole", QString::number(maxSeconds + 1), 1, maxSeconds,
        refused(QStringLiteral("a whole number from 1 to %1").arg(maxSeconds),
                QString::number(maxSeconds + 1)));

    // The two zeros only fill the columns: readOne() does not pass min and max on for this kind or
    // for lists.
    row("on", "onoff", QStringLiteral("on"), 0, 0, QStringLiteral("true"));
    // Case does not matter here, while the words of a list must match exactly, as the row with
    // "Drop" shows.
    row("OFF", "onoff", QStringLiteral("OFF"), 0, 0, QStringLiteral("false"));
    row("1", "onoff", QStringLiteral("1"), 0, 0, QStringLiteral("true"));
    row("0", "onoff", QStringLiteral("0"), 0, 0, QStringLiteral("false"));
    row("yes", "onoff", QStringLiteral("yes"), 0, 0,
        refused(QStringLiteral("on or off"), QStringLiteral("yes")));
    row("on/off empty", "onoff", QString(), 0, 0, refused(QStringLiteral("on or off"), QString()));

    const QString faults = QStringLiteral("a list of drop, delay, split");
    row("list", "list", QStringLiteral("drop,delay"), 0, 0, QStringLiteral("drop,delay"));
    // Items are trimmed, and a repeat is dropped in favour of its first place: delay, drop, delay
    // gives delay, drop.
    row("list with spaces and repeats", "list", QStringLiteral("delay, drop,delay"), 0, 0,
        QStringLiteral("delay,drop"));
    row("list with an empty item", "list", QStringLiteral("drop,,delay"), 0, 0,
        refused(faults, QStringLiteral("drop,,delay")));
    // One bad item refuses the whole list, and the message quotes all of it, not just the item.
    row("list with an unknown item", "list", QStringLiteral("drop,crash"), 0, 0,
        refused(faults, QStringLiteral("drop,crash")));
    row("list in other case", "list", QStringLiteral("Drop"), 0, 0,
        refused(faults, QStringLiteral("Drop")));
}

void TstOptionReader::readsValue()
{
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(QString, expected);
    QCOMPARE(readOne(kind, value, min, max), expected);
}

void TstOptionReader::firstFailureIsReported()
{
    QCommandLineParser parser;
    const QCommandLineOption a(QStringLiteral("a"), QString(), QStringLiteral("n"));
    const QCommandLineOption b(QStringLiteral("b"), QString(), QStringLiteral("n"));
    const QCommandLineOption c(QStringLiteral("c"), QString(), QStringLiteral("n"));
    parser.addOptions({a, b, c});
    // Only b is bad as a number; c is a good number but above the limit of 5 it is read with.
    QVERIFY(parser.parse({QStringLiteral("prog"), QStringLiteral("--a=5"), QStringLiteral("--b=x"),
                          QStringLiteral("--c=7")}));
    OptionReader read(parser);
    int first = 0;
    int second = 0;
    int third = 0;
    read.whole(a, 0, 10, &first);
    // The last argument replaces "a whole number" in the message; the range is still added after
    // it.
    read.whole(b, 0, 10, &second, QStringLiteral("a slot number"));
    read.whole(c, 0, 5, &third);
    QVERIFY(!read.ok());
    // A later failure must not replace the first, or this would name --c.
    QCOMPARE(read.error(), QStringLiteral("--b needs a slot number from 0 to 10, not 'x'"));
    // What was read before the failure stays in its target, so a caller has to check ok() before
    // it uses any of them.
    QCOMPARE(first, 5);
    QCOMPARE(second, 0);
    // Not read after the failure, although it would fail as well.
    QCOMPARE(third, 0);
}

void TstOptionReader::unsetOptionsLeaveTargets()
{
    QCommandLineParser parser;
    const QCommandLineOption n(QStringLiteral("n"), QString(), QStringLiteral("n"));
    const QCommandLineOption s(QStringLiteral("s"), QString(), QStringLiteral("on|off"));
    const QCommandLineOption l(QStringLiteral("l"), QString(), QStringLiteral("items"));
    parser.addOptions({n, s, l});
    QVERIFY(parser.parse({QStringLiteral("prog")}));
    OptionReader read(parser);
    // Every plain target starts with a value that is not its type's default, so that a reader
    // writing 0 or an empty list would be noticed.
    double number = 2.5;
    std::optional<double> optionalNumber;
    int whole = 3;
    std::optional<bool> on;
    QStringList items {QStringLiteral("kept")};
    read.number(n, 0, 10, &number);
    read.number(n, 0, 10, &optionalNumber);
    read.whole(n, 0, 10, &whole);
    read.onOff(s, &on);
    // The list of allowed items is empty, which does not matter as there is no item to look up.
    read.list(l, {}, &items);
    // An option that was not given is no failure.
    QVERIFY(read.ok());
    QCOMPARE(number, 2.5);
    // An optional target stays empty, which lets the caller tell "not given" from every value, 0
    // and off included.
    QVERIFY(!optionalNumber);
    QCOMPARE(whole, 3);
    QVERIFY(!on);
    QCOMPARE(items, QStringList {QStringLiteral("kept")});
}

QTEST_GUILESS_MAIN(TstOptionReader)
#include "tst_optionreader.moc"
