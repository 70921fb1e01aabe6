/*
 * Checks a bounded store of time-stamped values that is filled in time order and searched by time.
 * Each test builds its own store, so nothing carries over between them. They cover which appends
 * are taken or refused, what is dropped once the capacity is reached, and which index a time
 * search gives. The search test runs once per row of its data function, on a store that has
 * wrapped and on one that has not.
 */
#include "SeriesStore.h"

#include <QtTest/QtTest>

#include <cmath>
#include <limits>

class TstSeriesStore : public QObject
{
    Q_OBJECT
private slots:
    void orderAndMissingValues();
    void bounds_data();
    void bounds();
    void ringKeepsNewest();
    void setCapacity();
    void aDayAtOneHertz();
};

void TstSeriesStore::orderAndMissingValues()
{
    SeriesStore s;
    QVERIFY(s.append(1000, 1.5));
    QVERIFY(s.append(1000, 2.5)); // same time: kept, in arrival order
    QVERIFY(!s.append(999, 9.0)); // earlier: refused, nothing stored
    QVERIFY(s.append(2000, std::numeric_limits<double>::infinity()));
    QVERIFY(s.append(3000, -std::numeric_limits<double>::infinity()));
    QVERIFY(s.append(4000, std::nan("")));
    // Five of the six appends count: the refused one leaves no gap, while infinities and NaN each
    // take a slot and keep their time.
    QCOMPARE(s.size(), 5);
    QCOMPARE(s.valueAt(0), 1.5);
    QCOMPARE(s.valueAt(1), 2.5);
    for (int i = 2; i < 5; ++i)
        QVERIFY2(std::isnan(s.valueAt(i)), "a value that cannot be drawn is kept as missing");
    QCOMPARE(s.firstTime(), 1000);
    QCOMPARE(s.lastTime(), 4000);
    s.clear();
    QVERIFY(s.isEmpty());
    QVERIFY(s.append(10, 1.0)); // a cleared store takes any time again
}

void TstSeriesStore::bounds_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<qint64>("time");
    QTest::addColumn<int>("lower");
    QTest::addColumn<int>("upper");
    // Times held, oldest first: 0 1000 1000 2000 5000. With capacity 5 after 8 appends the
    // ring has wrapped and holds the same times.
    for (int capacity : {100, 5}) {
        const QByteArray tag = capacity == 5 ? "wrapped " : "linear ";
        QTest::newRow(tag + "before all") << capacity << qint64(-1) << 0 << 0;
        QTest::newRow(tag + "first") << capacity << qint64(0) << 0 << 1;
        // Lower is the first index whose time is not before the one asked for, upper the first
        // whose time is after it: 1000 sits at 1 and 2, giving 1 and 3.
        QTest::newRow(tag + "duplicate") << capacity << qint64(1000) << 1 << 3;
        QTest::newRow(tag + "between") << capacity << qint64(3000) << 4 << 4;
        QTest::newRow(tag + "last") << capacity << qint64(5000) << 4 << 5;
        QTest::newRow(tag + "after all") << capacity << qint64(9000) << 5 << 5;
    }
}

void TstSeriesStore::bounds()
{
    QFETCH(int, capacity);
    QFETCH(qint64, time);
    QFETCH(int, lower);
    QFETCH(int, upper);
    SeriesStore s(capacity);
    const qint64 times[] = {-3000, -2000, -1000, 0, 1000, 1000, 2000, 5000};
    // The wrapped store is also given the three oldest, which it then forgets.
    for (int i = capacity == 5 ? 0 : 3; i < 8; ++i)
        QVERIFY(s.append(times[i], double(times[i])));
    QCOMPARE(s.size(), 5);
    QCOMPARE(s.lowerBound(time), lower);
    QCOMPARE(s.upperBound(time), upper);
}

void TstSeriesStore::ringKeepsNewest()
{
    SeriesStore s(4);
    for (int i = 0; i < 11; ++i)
        s.append(i * 1000, i);
    QCOMPARE(s.size(), 4);
    QCOMPARE(s.capacity(), 4);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(s.timeAt(i), qint64(7 + i) * 1000);
        QCOMPARE(s.valueAt(i), double(7 + i));
    }
    // 9000 lies within the held range 7000 to 10000, so the refusal depends on the newest time,
    // not the oldest.
    QVERIFY(!s.append(9000, 0)); // older than the newest held
}

void TstSeriesStore::setCapacity()
{
    SeriesStore s(4);
    for (int i = 0; i < 6; ++i) // wrapped: holds 2..5
        s.append(i, i);
    // Shrinking drops the oldest: of 2, 3, 4, 5 only 4 and 5 stay.
    s.setCapacity(2);
    QCOMPARE(s.size(), 2);
    QCOMPARE(s.valueAt(0), 4.0);
    QCOMPARE(s.valueAt(1), 5.0);
    // Growing a full store keeps its order: 6 fills the new slot, then 7 pushes out 4, leaving 5,
    // 6, 7.
    s.setCapacity(3);
    s.append(6, 6);
    s.append(7, 7);
    QCOMPARE(s.size(), 3);
    QCOMPARE(s.valueAt(0), 5.0);
    QCOMPARE(s.valueAt(2), 7.0);
    // A capacity of zero becomes one, so the newest value survives.
    s.setCapacity(0);
    QCOMPARE(s.capacity(), 1);
    QCOMPARE(s.valueAt(0), 7.0);
}

void TstSeriesStore::aDayAtOneHertz()
{
    // The default capacity has to hold a whole day, 86400 samples, without dropping any.
    SeriesStore s;
    const qint64 t0 = 1'700'000'000'000;
    for (int i = 0; i < 86400; ++i)
        QVERIFY(s.append(t0 + i * 1000, i % 97 == 0 ? std::nan("") : i * 0.001));
    QCOMPARE(s.size(), 86400);
    // One millisecond before sample 43200 falls between two samples, so the search gives the later
    // one.
    QCOMPARE(s.lowerBound(t0 + 43200 * 1000 - 1), 43200);
    QCOMPARE(s.upperBound(t0 + 43200 * 1000), 43201);
    QVERIFY(std::isnan(s.valueAt(97)));
    QCOMPARE(s.valueAt(86399), 86.399);
}

QTEST_APPLESS_MAIN(TstSeriesStore)
#include "tst_seriesstore.moc"
