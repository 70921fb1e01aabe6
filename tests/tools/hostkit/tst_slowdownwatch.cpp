// When readings slow down and why: slowed is said once when a cycle takes well longer than a
// clean one because of the line's trouble, clean once after a minute without trouble; host
// commands, cheap trouble and the time without a port say nothing.

#include <SlowdownWatch.h>

#include <QtTest>

using HostKit::SlowdownWatch;
using Trouble = SlowdownWatch::Trouble;

namespace {

struct Step
{
    qint64 afterMs; // since the cycle before (since the start for the first)
    Trouble trouble;
    bool gapBefore = false; // the port went away and came back before this cycle
};
using Steps = QVector<Step>;

Steps cycles(int n, qint64 everyMs, const Trouble &trouble = {})
{
    return Steps(n, Step {everyMs, trouble});
}

// A marker for a gap: the next cycle comes after the port's return.
Steps afterGap(Steps s)
{
    if (!s.isEmpty())
        s.first().gapBefore = true;
    return s;
}

Trouble lost(int n)
{
    Trouble t;
    t.unanswered = n;
    return t;
}
Trouble late(int n)
{
    Trouble t;
    t.late = n;
    return t;
}
Trouble dropped(int n)
{
    Trouble t;
    t.dropped = n;
    return t;
}
Trouble resyncs(int n)
{
    Trouble t;
    t.resyncs = n;
    return t;
}
// What --garbage-every 5 costs a cycle of eight queries.
Trouble garbage()
{
    Trouble t;
    t.unreadable = 2;
    t.dropped = 2;
    t.resyncs = 2;
    return t;
}
Trouble times(Trouble t, int n)
{
    t.unanswered *= n;
    t.unreadable *= n;
    t.late *= n;
    t.dropped *= n;
    t.resyncs *= n;
    return t;
}

// What is told, one character per cycle, as counts and characters: "5.S2." for five cycles of
// nothing, slowed, and two of nothing.
QString told(const char *runs)
{
    QString out;
    int n = 0;
    for (const char *c = runs; *c; ++c) {
        if (*c >= '0' && *c <= '9') {
            n = n * 10 + (*c - '0');
            continue;
        }
        out += QString(n > 0 ? n : 1, QLatin1Char(*c));
        n = 0;
    }
    return out;
}

// What the driver's pacing alone takes: ten records, 100 ms before each.
constexpr qint64 shortestMs = 1000;
constexpr qint64 cleanMs = 1005;

} // namespace

Q_DECLARE_METATYPE(Trouble)
Q_DECLARE_METATYPE(Steps)

class TstSlowdownWatch : public QObject
{
    Q_OBJECT

private slots:
    void tellsOnceEachWay_data();
    void tellsOnceEachWay();
    void text_data();
    void text();
};

void TstSlowdownWatch::tellsOnceEachWay_data()
{
    QTest::addColumn<Steps>("steps");
    // One character per cycle: '.' nothing, 'S' slowed, 'C' clean again.
    QTest::addColumn<QString>("told");
    QTest::addColumn<Trouble>("minute"); // the counts of the last minute at the end

    QTest::newRow("clean line") << cycles(10, cleanMs) << told("10.") << Trouble();
    QTest::newRow("slow without trouble: the host's commands")
        << cycles(5, cleanMs) + cycles(5, 2500) << told("10.") << Trouble();
    QTest::newRow("trouble that costs no time")
        << cycles(5, cleanMs) + cycles(5, cleanMs, dropped(1)) << told("10.") << dropped(5);
    QTest::newRow("a lost reply sent again, then a clean minute")
        << cycles(5, cleanMs) + cycles(1, 3200, late(1)) + cycles(65, cleanMs) << told("5.S59.C5.")
        << Trouble();
    QTest::newRow("just below the bar")
        << cycles(5, 1000) + cycles(5, 1149, lost(1)) << told("10.") << lost(5);
    QTest::newRow("at the bar") << cycles(5, 1000) + cycles(5, 1150, lost(1)) << told("5.S4.")
                                << lost(5);
    // No clean cycle at all: the driver's pacing is the bar.
    QTest::newRow("steady trouble from the start, said once")
        << cycles(30, 1206, garbage()) << told(".S28.") << times(garbage(), 30);
    QTest::newRow("a resynchronisation costs the next cycle")
        << cycles(5, cleanMs) + cycles(1, cleanMs, resyncs(1)) + cycles(1, 1300) << told("6.S")
        << resyncs(1);
    QTest::newRow("but not the one after") << cycles(5, cleanMs) + cycles(1, cleanMs, resyncs(1))
            + cycles(1, cleanMs)
            + cycles(1, 1300) << told("8.") << resyncs(1);
    QTest::newRow("a slow supply's clean pace is learnt")
        << cycles(10, 1500) + cycles(3, 1600, late(1)) << told("13.") << late(3);
    // A mean of these would be 1124 ms, and 1200 ms would not be slow against it.
    QTest::newRow("commands do not raise the bar")
        << cycles(6, cleanMs) + cycles(2, 1600) + cycles(3, cleanMs) + cycles(1, 1200, dropped(1))
        << told("11.S") << dropped(1);
    QTest::newRow("no interval across the time without a port")
        << cycles(5, cleanMs) + afterGap(cycles(1, 10000, resyncs(1))) + cycles(1, cleanMs)
        << told("7.") << resyncs(1);
    QTest::newRow("the clean pace is learnt again after the port's return")
        << cycles(10, 1500) + afterGap(cycles(2, 1300, dropped(1))) << told("11.S") << dropped(2);
    QTest::newRow("trouble within the minute holds off clean") << cycles(3, cleanMs)
            + cycles(1, 3200, late(1)) + cycles(29, cleanMs) + cycles(1, cleanMs, dropped(1))
            + cycles(60, cleanMs) << told("3.S89.C") << Trouble();
    QTest::newRow("a second episode is told again") << cycles(3, cleanMs) + cycles(1, 3200, late(1))
            + cycles(60, cleanMs) + cycles(1, 7000, lost(1)) + cycles(2, cleanMs)
                                                    << told("3.S59.CS2.") << lost(1);
    QTest::newRow("clean again after a long time without a port")
        << cycles(3, cleanMs) + cycles(1, 3200, late(1)) + afterGap(cycles(1, 300000))
        << told("3.SC") << Trouble();
    QTest::newRow("counts older than a minute leave it")
        << cycles(80, 1000, dropped(1)) << told("80.") << dropped(60);
}

void TstSlowdownWatch::tellsOnceEachWay()
{
    QFETCH(Steps, steps);
    QFETCH(QString, told);
    QFETCH(Trouble, minute);
    QCOMPARE(steps.size(), told.size());

    SlowdownWatch watch(shortestMs);
    qint64 now = 0;
    QString seen;
    for (const Step &step : qAsConst(steps)) {
        if (step.gapBefore)
            watch.gap();
        now += step.afterMs;
        switch (watch.cycle(now, step.trouble)) {
        case SlowdownWatch::Notice::None:
            seen += QLatin1Char('.');
            break;
        case SlowdownWatch::Notice::Slowed:
            seen += QLatin1Char('S');
            break;
        case SlowdownWatch::Notice::Clean:
            seen += QLatin1Char('C');
            break;
        }
    }
    QCOMPARE(seen, told);
    QVERIFY(watch.inWindow() == minute);
    // Slowed holds from its notice to the clean one.
    QCOMPARE(watch.isSlowed(),
             told.lastIndexOf(QLatin1Char('S')) > told.lastIndexOf(QLatin1Char('C')));

    watch.reset();
    QVERIFY(!watch.isSlowed());
    QVERIFY(!watch.inWindow().any());
    QCOMPARE(watch.cleanIntervalMs(), shortestMs);
}

void TstSlowdownWatch::text_data()
{
    QTest::addColumn<Trouble>("minute");
    QTest::addColumn<QString>("text");

    QTest::newRow("lost") << lost(3) << "readings slowed: 3 replies lost in the last minute";
    Trouble some;
    some.unreadable = 2;
    some.resyncs = 4;
    QTest::newRow("two kinds")
        << some << "readings slowed: 2 replies unreadable, 4 resynchronisations in the last minute";
    Trouble one {1, 1, 1, 1, 1};
    QTest::newRow("one of each")
        << one
        << "readings slowed: 1 reply lost, 1 reply late, 1 reply unreadable, 1 line dropped, "
           "1 resynchronisation in the last minute";
}

void TstSlowdownWatch::text()
{
    QFETCH(Trouble, minute);
    QFETCH(QString, text);
    QCOMPARE(SlowdownWatch::slowedText(minute), text);
    // The watch speaks of its own minute.
    SlowdownWatch watch(shortestMs);
    watch.cycle(0, {});
    QCOMPARE(watch.cycle(5000, minute), SlowdownWatch::Notice::Slowed);
    QCOMPARE(watch.slowedText(), text);
}

QTEST_GUILESS_MAIN(TstSlowdownWatch)
#include "tst_slowdownwatch.moc"
