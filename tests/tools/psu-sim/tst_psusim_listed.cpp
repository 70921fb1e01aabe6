// psu-sim's listed ports: a probe run with --exec inside the test bed must find the port in
// QSerialPortInfo::availablePorts() with the given name and USB ids, open it with QSerialPort
// at 115200 baud and talk to the simulator, see it go when it is unplugged and come back with
// --return-after. The test bed must look the same after every return.

#include "SimHarness.h"

#include <QDirIterator>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

namespace {

// The supply's ids as the probe prints them: "vid|pid".
const QString listedIds = QStringLiteral(MYDMM_USB_ID).replace(QLatin1Char(':'), QLatin1Char('|'));

// The test bed's files, each as "path [-> link target] [size]", with pseudo-terminal numbers
// left out: a new one may get another.
QStringList testBedFiles(const QString &root)
{
    // The two alternatives are the two spellings matched here: the device path /dev/pts/7 and the
    // same path flattened into a file name, _dev_pts_7. Only the digits are dropped, so
    // "/dev/ttyACM35 -> /dev/pts/7" is listed as "/dev/ttyACM35 -> /dev/pts/N".
    static const QRegularExpression ptyNumber(QStringLiteral("(/dev/pts/|_dev_pts_)[0-9]+"));
    QStringList files;
    // Hidden and System are both needed for a complete listing: without System, Qt leaves out
    // device nodes, sockets and links whose target is missing. FollowSymlinks is not given, so a
    // link to a folder is listed as one entry and not entered, which also keeps circular links
    // from looping.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString entry = path.mid(root.size());
        // Links are tested first because isFile() follows a link: one that leads to a regular file
        // would otherwise be listed with that file's size and its target would go unnoticed.
        if (info.isSymLink()) {
            char target[4096];
            // readlink() gives the target as it is stored, relative or not, where QFileInfo would
            // give an absolute path. It writes no terminating zero, so the text is built from the
            // length n; -1 means failure and is listed as "?".
            const ssize_t n
                = ::readlink(QFile::encodeName(path).constData(), target, sizeof target - 1);
            entry += QStringLiteral(" -> ")
                + (n < 0 ? QStringLiteral("?") : QFile::decodeName(QByteArray(target, int(n))));
        } else if (info.isFile()) {
            // Regular files count by name and size; their content is not read.
            entry += QStringLiteral(" ") + QString::number(info.size());
        }
        // Done after the link target is appended, so numbers in names and in targets are both
        // replaced. replace() changes the entry in place and returns it.
        files.append(entry.replace(ptyNumber, QStringLiteral("\\1N")));
    }
    // QDirIterator promises no order, and lists are compared as a whole. Sorting comes after the
    // numbers are replaced, so a terminal that was 9 and is now 10 cannot move an entry.
    files.sort();
    return files;
}

} // namespace

class TestPsuSimListed : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void probeSeesPort_data();
    void probeSeesPort();
    void testBedRestored_data();
    void testBedRestored();
    void autoNamesAreFree_data();
    void autoNamesAreFree();
};

// Nothing to prepare: each row starts a simulator of its own.
void TestPsuSimListed::initTestCase() { }

void TestPsuSimListed::probeSeesPort_data()
{
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<QStringList>("probeArguments");
    QTest::addColumn<QString>("prefix"); // of the name the simulator picks
    QTest::addColumn<QStringList>("expectedLines"); // @PORT@: that name

    // Every simulator picks a name no other run holds: the probe opens the port, and
    // QSerialPort's lock files are shared by the whole machine.
    const QString acm = QStringLiteral("ttyACM");
    QTest::newRow("ttyACM with USB ids")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("auto"), QStringLiteral("--usb"),
                        QStringLiteral(MYDMM_USB_ID)}
        << QStringList {QStringLiteral("-")} << acm
        << QStringList {
               QStringLiteral("PORT @PORT@|%1|/dev/@PORT@|KV|SIMPSU-1|SIM000001").arg(listedIds),
               QStringLiteral("OPEN ok"), QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
               QStringLiteral("REPLY 0.00")};
    QTest::newRow("ttyUSB with other ids and identity")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("auto:ttyUSB"),
                        QStringLiteral("--usb"),    QStringLiteral("1A86:7523"),
                        QStringLiteral("--idn"),    QStringLiteral("Acme Labs,Bench PSU,SN42,V9"),
                        QStringLiteral("--load"),   QStringLiteral("2")}
        << QStringList {QStringLiteral("-")} << QStringLiteral("ttyUSB")
        << QStringList {
               QStringLiteral("PORT @PORT@|1a86|7523|/dev/@PORT@|Acme Labs|Bench PSU|SN42"),
               QStringLiteral("OPEN ok"), QStringLiteral("REPLY Acme Labs,Bench PSU,SN42,V9"),
               QStringLiteral("REPLY 0.00")};
    QTest::newRow("plain port without USB")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("auto:ttyS")}
        << QStringList {QStringLiteral("-")} << QStringLiteral("ttyS")
        << QStringList {QStringLiteral("PORT @PORT@|-|-|/dev/@PORT@|||"), QStringLiteral("OPEN ok"),
                        QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
                        QStringLiteral("REPLY 0.00")};
    QTest::newRow("unplugged")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("auto"), QStringLiteral("--usb"),
                        QStringLiteral(MYDMM_USB_ID)}
        << QStringList {QStringLiteral("-"), QStringLiteral("--vanish")} << acm
        << QStringList {
               QStringLiteral("PORT @PORT@|%1|/dev/@PORT@|KV|SIMPSU-1|SIM000001").arg(listedIds),
               QStringLiteral("OPEN ok"), QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
               QStringLiteral("REPLY 0.00"), QStringLiteral("GONE with-error listed=0")};

    // Each cycle: the probe sets a voltage, unplugs, sees the port go, waits for it to be
    // listed again, opens it anew and reads the voltage back.
    const auto cycle = [](const QString &port, int volts) {
        return QStringList {QStringLiteral("GONE with-error listed=0"),
                            QStringLiteral("BACK ") + port, QStringLiteral("OPEN ok"),
                            QStringLiteral("REPLY %1.00").arg(volts),
                            QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1")};
    };
    const QString usbPort
        = QStringLiteral("PORT @PORT@|%1|/dev/@PORT@|KV|SIMPSU-1|SIM000001").arg(listedIds);
    QTest::newRow("back three times")
        << QStringList {QStringLiteral("--listed"),       QStringLiteral("auto"),
                        QStringLiteral("--usb"),          QStringLiteral(MYDMM_USB_ID),
                        QStringLiteral("--return-after"), QStringLiteral("1000")}
        << QStringList {QStringLiteral("-"), QStringLiteral("--return"), QStringLiteral("--cycles"),
                        QStringLiteral("3")}
        << acm
        << (QStringList {usbPort, QStringLiteral("OPEN ok"),
                         QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
                         QStringLiteral("REPLY 0.00")}
            + cycle(usbPort, 10) + cycle(usbPort, 11) + cycle(usbPort, 12));
    const QString plainPort = QStringLiteral("PORT @PORT@|-|-|/dev/@PORT@|||");
    QTest::newRow("plain port back")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("auto"),
                        QStringLiteral("--return-after"), QStringLiteral("1000")}
        << QStringList {QStringLiteral("-"), QStringLiteral("--return")} << acm
        << (QStringList {plainPort, QStringLiteral("OPEN ok"),
                         QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
                         QStringLiteral("REPLY 0.00")}
            + cycle(plainPort, 10));
}

void TestPsuSimListed::probeSeesPort()
{
    QFETCH(QStringList, simArguments);
    QFETCH(QStringList, probeArguments);
    QFETCH(QString, prefix);
    QFETCH(QStringList, expectedLines);

    QProcess sim;
    sim.start(QStringLiteral(PSU_SIM_BINARY),
              simArguments << QStringLiteral("--exec") << QStringLiteral("--")
                           << QStringLiteral(PSU_SIM_PROBE) << probeArguments);
    QVERIFY(sim.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(sim.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(sim.readAllStandardError());
    const QString context = output + QStringLiteral("\n--- stderr:\n") + errors;
    // The name picked is of the prefix's range, and the one the probe was told.
    const QRegularExpression listed(QStringLiteral("^LISTED /dev/(%1[2-9][0-9][0-9]) ").arg(prefix),
                                    QRegularExpression::MultilineOption);
    const QString port = listed.match(errors).captured(1);
    QVERIFY2(!port.isEmpty(), qPrintable(context));
    expectedLines.replaceInStrings(QStringLiteral("@PORT@"), port);

    // Only the simulated port is listed: the test bed hides the machine's own ports.
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines != expectedLines)
        qWarning("%s", qPrintable(context));
    QCOMPARE(lines, expectedLines);
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QVERIFY2(sim.exitCode() == 0, qPrintable(context));
}

void TestPsuSimListed::testBedRestored_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("ttyACM with USB ids")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("auto"), QStringLiteral("--usb"),
                        QStringLiteral(MYDMM_USB_ID)};
    QTest::newRow("ttyUSB behind a converter")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("auto:ttyUSB"),
                        QStringLiteral("--usb"), QStringLiteral("1A86:7523")};
    QTest::newRow("plain port") << QStringList {QStringLiteral("--listed"), QStringLiteral("auto")};
}

void TestPsuSimListed::testBedRestored()
{
    QFETCH(QStringList, arguments);
    // Long pauses: each look at the test bed happens well before the next change.
    SimHarness::Simulator sim;
    QVERIFY(sim.start(arguments << QStringLiteral("--vanish-after") << QStringLiteral("1000")
                                << QStringLiteral("--return-after") << QStringLiteral("1500")
                                << QStringLiteral("--vanish-every") << QStringLiteral("60000")
                                << QStringLiteral("--quiet"),
                      "LISTED /dev/tty"));
    const QString name = QString::fromLocal8Bit(sim.announcement.mid(12).split(' ').value(0));
    const QString root = QString::fromLocal8Bit(
        sim.announcement.mid(sim.announcement.indexOf("UMOCKDEV_DIR=") + 13));
    const QStringList plugged = testBedFiles(root);
    QVERIFY2(
        plugged.filter(QStringLiteral("/dev/") + name + QStringLiteral(" -> /dev/pts/N")).size()
            == 1,
        qPrintable(plugged.join(QLatin1Char('\n'))));

    QVERIFY(sim.awaitError("psu-sim: port vanished\n", 1, 10000));
    const QStringList unplugged = testBedFiles(root);
    for (const QString &entry : unplugged) {
        // Nothing of the device is left: no device (each has a uevent file), no node, no
        // note about its pseudo-terminal.
        QVERIFY2(plugged.contains(entry), qPrintable(entry));
        QVERIFY2(!entry.contains(name) && !entry.contains(QLatin1String("uevent"))
                     && !entry.contains(QLatin1String("_dev_pts_")),
                 qPrintable(entry));
    }

    QVERIFY(sim.awaitError("psu-sim: port back\n", 1, 10000));
    QCOMPARE(testBedFiles(root), plugged);
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));
    QCOMPARE(sim.process.exitCode(), 0);
    QVERIFY2(!QFileInfo::exists(root), "the test bed must be removed");
}

void TestPsuSimListed::autoNamesAreFree_data()
{
    QTest::addColumn<QString>("listed");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("auto") << QStringLiteral("auto") << QStringLiteral("ttyACM");
    QTest::newRow("auto:ttyUSB") << QStringLiteral("auto:ttyUSB") << QStringLiteral("ttyUSB");
}

void TestPsuSimListed::autoNamesAreFree()
{
    // Two simulators at once never pick the same name, and neither picks one whose lock file
    // a running program holds (this test, here), whatever runs beside this test.
    QFETCH(QString, listed);
    QFETCH(QString, prefix);
    const auto nameOf = [](const SimHarness::Simulator &sim) {
        return QString::fromLocal8Bit(sim.announcement.mid(12).split(' ').value(0));
    };
    const QByteArray announced = "LISTED /dev/" + prefix.toLatin1();
    const QStringList arguments {QStringLiteral("--listed"), listed, QStringLiteral("--quiet")};
    // Where QSerialPort keeps lock files: the first usable of the folders it tries.
    QString lockFolder;
    for (const QString &folder : {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
                                  QStringLiteral("/var/spool/locks"),
                                  QStringLiteral("/var/spool/uucp"), QDir::tempPath()}) {
        const QFileInfo info(folder);
        if (lockFolder.isEmpty() && info.isDir() && info.isReadable() && info.isWritable())
            lockFolder = folder;
    }
    QString held;
    std::unique_ptr<QLockFile> lock;
    {
        SimHarness::Simulator first;
        SimHarness::Simulator second;
        QVERIFY(first.start(arguments, announced));
        QVERIFY(second.start(arguments, announced));
        QVERIFY2(nameOf(first) != nameOf(second), qPrintable(nameOf(first)));
        held = nameOf(first);
        // Locked while still claimed, so that no other run takes the name in between: once
        // the simulator ends, the name is free but for this lock file.
        lock = std::make_unique<QLockFile>(lockFolder + QStringLiteral("/LCK..") + held);
        QVERIFY2(lock->tryLock(1000), qPrintable(held));
    }
    SimHarness::Simulator third;
    QVERIFY(third.start(arguments, announced));
    QVERIFY2(nameOf(third) != held, qPrintable(held));
}

// Guiless means a QCoreApplication: the test gets an event loop but needs no display. The moc file
// is included below because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestPsuSimListed)
#include "tst_psusim_listed.moc"
