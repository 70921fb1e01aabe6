#include <ProcessStats.h>

#include <QtTest/QtTest>

using HostKit::ProcessStats;

class TstProcessStats : public QObject
{
    Q_OBJECT

private slots:
    void fromStatus();
    void nowAddsUp();
};

void TstProcessStats::fromStatus()
{
    // As /proc/<pid>/status writes it.
    const QByteArray status = "Name:\tpsuctl\n"
                              "VmHWM:\t   12300 kB\n"
                              "VmRSS:\t   12252 kB\n"
                              "RssAnon:\t    1400 kB\n"
                              "RssFile:\t   10852 kB\n"
                              "RssShmem:\t       0 kB\n"
                              "Threads:\t2\n";
    const ProcessStats stats = ProcessStats::fromStatus(status);
    QCOMPARE(stats.rssKb, 12252L);
    QCOMPARE(stats.peakRssKb, 12300L);
    QCOMPARE(stats.rssAnonKb, 1400L);
    QCOMPARE(stats.rssFileKb, 10852L);
    QCOMPARE(stats.threads, 2L);
    // Not in the status text: unknown, not 0.
    QCOMPARE(stats.descriptors, -1L);
    QCOMPARE(stats.heapBytes, qint64(-1));

    const ProcessStats none = ProcessStats::fromStatus("VmRSS:\tmany kB\n");
    QCOMPARE(none.rssKb, -1L);
    QCOMPARE(none.rssAnonKb, -1L);
}

void TstProcessStats::nowAddsUp()
{
    const ProcessStats stats = ProcessStats::now();
    QVERIFY(stats.rssAnonKb > 0);
    QVERIFY(stats.rssFileKb > 0);
    // Resident memory is anonymous, file-backed and shared memory; the kernel reads the three
    // counters one after the other, so allow a few pages of change between them.
    QVERIFY2(qAbs(stats.rssKb - stats.rssAnonKb - stats.rssFileKb) < 64,
             qPrintable(QStringLiteral("%1 against %2 + %3")
                            .arg(stats.rssKb)
                            .arg(stats.rssAnonKb)
                            .arg(stats.rssFileKb)));
    QVERIFY(stats.descriptors >= 3);
    QVERIFY(stats.threads >= 1);
}

QTEST_APPLESS_MAIN(TstProcessStats)
#include "tst_processstats.moc"
