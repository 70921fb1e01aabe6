// PortWatch: what wakes a host that waits for a vanished port. Changes of the watched folder,
// made the ways a system makes device nodes, bring looks, a few of them and then no more; stop()
// ends them; without a folder to watch the fallback timer still looks. Under psu-sim's listed
// port (the listedPortReturns entry) the watch must see a port come back in the umockdev test
// bed with no fallback timer at all, on every return.

#include <PortWatch.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtSerialPort/QSerialPortInfo>
#include <QtTest>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

using HostKit::PortWatch;

namespace {

// Longer than a burst of looks after one change (about 1.3 s).
constexpr int burstEndMs = 2500;

bool listed(const QString &name)
{
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    return std::any_of(ports.cbegin(), ports.cend(),
                       [&name](const QSerialPortInfo &port) { return port.portName() == name; });
}

} // namespace

class TstPortWatch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void changeBringsLooks_data();
    void changeBringsLooks();
    void stopEndsLooks();
    void receiverStopsAtLook();
    void watchesAgainAfterStop();
    void fallbackWithoutFolder();
    void listedPortReturns();

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString path(const char *name) const { return dir->filePath(QLatin1String(name)); }
};

void TstPortWatch::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QFile node(path("ttyACM0"));
    QVERIFY(node.open(QIODevice::WriteOnly));
}

void TstPortWatch::changeBringsLooks_data()
{
    QTest::addColumn<QString>("change");
    // A node made, one gone, its mode and owner set (as the system does once it has set the
    // device up), a link to it (as psu-sim makes the node of a listed port that returns).
    QTest::newRow("created") << QStringLiteral("created");
    QTest::newRow("removed") << QStringLiteral("removed");
    QTest::newRow("mode") << QStringLiteral("mode");
    QTest::newRow("link") << QStringLiteral("link");
}

void TstPortWatch::changeBringsLooks()
{
    QFETCH(QString, change);
    PortWatch watch;
    watch.setNodeDirectory(dir->path());
    watch.setFallbackInterval(0);
    int looks = 0;
    connect(&watch, &PortWatch::lookAgain, this, [&looks] { ++looks; });
    watch.start();
    QVERIFY(watch.isActive());
    QVERIFY(watch.isWatching());
    // Nothing changed, nothing to look at.
    QTest::qWait(300);
    QCOMPARE(looks, 0);

    if (change == QLatin1String("created")) {
        QFile node(path("ttyACM1"));
        QVERIFY(node.open(QIODevice::WriteOnly));
    } else if (change == QLatin1String("removed")) {
        QVERIFY(QFile::remove(path("ttyACM0")));
    } else if (change == QLatin1String("mode")) {
        QCOMPARE(::chmod(QFile::encodeName(path("ttyACM0")).constData(), 0660), 0);
    } else {
        QCOMPARE(::symlink("/dev/pts/99", QFile::encodeName(path("ttyACM1")).constData()), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(looks >= 1, 5000);
    // A port is listed a moment after its node appears: one look is not enough.
    QTRY_VERIFY_WITH_TIMEOUT(looks >= 3, 5000);
    // Then the looks end: no polling while nothing changes.
    QTest::qWait(burstEndMs);
    const int afterBurst = looks;
    QVERIFY2(afterBurst <= PortWatch::looksAfterChange, qPrintable(QString::number(afterBurst)));
    QTest::qWait(500);
    QCOMPARE(looks, afterBurst);
    QVERIFY(watch.isActive());
}

void TstPortWatch::stopEndsLooks()
{
    PortWatch watch;
    watch.setNodeDirectory(dir->path());
    watch.setFallbackInterval(50);
    int looks = 0;
    connect(&watch, &PortWatch::lookAgain, this, [&looks] { ++looks; });
    watch.start();
    QTRY_VERIFY_WITH_TIMEOUT(looks >= 2, 5000);
    QFile node(path("ttyACM1"));
    QVERIFY(node.open(QIODevice::WriteOnly));
    // Stopped before the event loop saw the change: neither its looks nor the fallback's come.
    watch.stop();
    QVERIFY(!watch.isActive());
    QVERIFY(!watch.isWatching());
    const int atStop = looks;
    QTest::qWait(burstEndMs);
    QCOMPARE(looks, atStop);
}

void TstPortWatch::receiverStopsAtLook()
{
    // The host opened the port at the first look: the rest of the burst does not follow.
    PortWatch watch;
    watch.setNodeDirectory(dir->path());
    watch.setFallbackInterval(0);
    int looks = 0;
    connect(&watch, &PortWatch::lookAgain, this, [&] {
        ++looks;
        watch.stop();
    });
    watch.start();
    QVERIFY(QFile::remove(path("ttyACM0")));
    QTRY_COMPARE_WITH_TIMEOUT(looks, 1, 5000);
    QTest::qWait(burstEndMs);
    QCOMPARE(looks, 1);
}

void TstPortWatch::watchesAgainAfterStop()
{
    // A port that vanishes again after its return: each wait watches anew.
    PortWatch watch;
    watch.setNodeDirectory(dir->path());
    watch.setFallbackInterval(0);
    int looks = 0;
    connect(&watch, &PortWatch::lookAgain, this, [&looks] { ++looks; });
    for (const char *name : {"ttyACM1", "ttyACM2", "ttyACM3"}) {
        watch.start();
        QVERIFY(watch.isWatching());
        QFile node(path(name));
        QVERIFY(node.open(QIODevice::WriteOnly));
        QTRY_VERIFY_WITH_TIMEOUT(looks >= 1, 5000);
        watch.stop();
        looks = 0;
    }
    // A change while stopped wakes no one.
    QVERIFY(QFile::remove(path("ttyACM1")));
    QTest::qWait(500);
    QCOMPARE(looks, 0);
}

void TstPortWatch::fallbackWithoutFolder()
{
    PortWatch watch;
    watch.setNodeDirectory(dir->filePath(QStringLiteral("missing")));
    watch.setFallbackInterval(0);
    int looks = 0;
    connect(&watch, &PortWatch::lookAgain, this, [&looks] { ++looks; });
    watch.start();
    QVERIFY(watch.isActive());
    QVERIFY(!watch.isWatching());
    QTest::qWait(300);
    QCOMPARE(looks, 0);
    // Set while waiting, the fallback starts at once.
    watch.setFallbackInterval(30);
    QTRY_VERIFY_WITH_TIMEOUT(looks >= 3, 5000);
    watch.setFallbackInterval(0);
    const int atZero = looks;
    QTest::qWait(300);
    QCOMPARE(looks, atZero);
}

void TstPortWatch::listedPortReturns()
{
    // Run by psu-sim with --vanish-every and --return-after: the port goes and comes back in
    // the test bed of this process, twice.
    const QString name = qEnvironmentVariable("PSU_SIM_PORT");
    if (name.isEmpty())
        QSKIP("PSU_SIM_PORT is not set: run under psu-sim --listed NAME --vanish-every MS "
              "--return-after MS --exec");
    for (int round = 1; round <= 2; ++round) {
        QTRY_VERIFY_WITH_TIMEOUT(!listed(name), 20000);
        // No fallback: only a change that the watch sees can bring the look that finds it.
        PortWatch watch;
        watch.setFallbackInterval(0);
        bool found = false;
        int looks = 0;
        connect(&watch, &PortWatch::lookAgain, this, [&] {
            ++looks;
            if (listed(name)) {
                found = true;
                watch.stop();
            }
        });
        watch.start();
        QVERIFY(watch.isWatching());
        QTRY_VERIFY2_WITH_TIMEOUT(found,
                                  qPrintable(QStringLiteral("round %1: %2 looks, listed %3")
                                                 .arg(round)
                                                 .arg(looks)
                                                 .arg(listed(name))),
                                  20000);
    }
}

QTEST_GUILESS_MAIN(TstPortWatch)
#include "tst_portwatch.moc"
