// psu-sim's listed ports: a probe run with --exec inside the test bed must find the port in
// QSerialPortInfo::availablePorts() with the given name and USB ids, open it with QSerialPort
// at 115200 baud and talk to the simulator, see it go when it is unplugged and come back with
// --return-after. The test bed must look the same after every return.

#include "SimHarness.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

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

// Two data-driven tests look at the listed port from two sides. probeSeesPort lets psu-sim run the
// probe and compares what the probe prints, line by line; testBedRestored runs psu-sim alone and
// compares the files of its test bed before the unplugging, during it and after the return. Qt
// Test calls each test once for every row of the function with the same name and "_data".
class TestPsuSimListed : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void probeSeesPort_data();
    void probeSeesPort();
    void testBedRestored_data();
    void testBedRestored();
};

// Nothing to prepare: each row starts a simulator of its own.
void TestPsuSimListed::initTestCase() { }

// The probe's first argument must be the port name, because probeSeesPort() looks for it in the
// simulator's announcement. The expected lines are the probe's whole standard output, in order.
void TestPsuSimListed::probeSeesPort_data()
{
    // Options for psu-sim itself; probeSeesPort() appends --exec and the probe's command line to
    // them.
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<QStringList>("probeArguments");
    QTest::addColumn<QStringList>("expectedLines");

    // The ids fill two of the fields between the bars, since listedIds already holds a bar in
    // place of the colon. listedIds keeps the letter case of MYDMM_USB_ID, so that macro has to be
    // written the way the probe prints ids.
    QTest::newRow("ttyACM with USB ids")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyACM9"),
                        QStringLiteral("--usb"), QStringLiteral(MYDMM_USB_ID)}
        << QStringList {QStringLiteral("ttyACM9")}
        << QStringList {
               QStringLiteral("PORT ttyACM9|%1|/dev/ttyACM9|KV|SIMPSU-1|SIM000001").arg(listedIds),
               QStringLiteral("OPEN ok"), QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
               QStringLiteral("REPLY 0.00")};
    // The ids are given in upper case and expected in lower case: 1A86:7523 becomes 1a86|7523. The
    // first three parts of the identity also appear in the port's listing, while the fourth, V9,
    // is seen only in the reply.
    QTest::newRow("ttyUSB with other ids and identity")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyUSB7"),
                        QStringLiteral("--usb"),    QStringLiteral("1A86:7523"),
                        QStringLiteral("--idn"),    QStringLiteral("Acme Labs,Bench PSU,SN42,V9"),
                        QStringLiteral("--load"),   QStringLiteral("2")}
        << QStringList {QStringLiteral("ttyUSB7")}
        << QStringList {
               QStringLiteral("PORT ttyUSB7|1a86|7523|/dev/ttyUSB7|Acme Labs|Bench PSU|SN42"),
               QStringLiteral("OPEN ok"), QStringLiteral("REPLY Acme Labs,Bench PSU,SN42,V9"),
               QStringLiteral("REPLY 0.00")};
    // Without --usb both ids are printed as "-" and the three text fields stay empty, hence the
    // three bars at the end of the line. The supply still answers with its default identity.
    QTest::newRow("plain port without USB")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyS9")}
        << QStringList {QStringLiteral("ttyS9")}
        << QStringList {QStringLiteral("PORT ttyS9|-|-|/dev/ttyS9|||"), QStringLiteral("OPEN ok"),
                        QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
                        QStringLiteral("REPLY 0.00")};
    // With --vanish the probe goes on after the replies until the port is gone. The last line asks
    // for both signs of it: an error on the open port and no entry left in the list.
    QTest::newRow("unplugged")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyACM8"),
                        QStringLiteral("--usb"), QStringLiteral(MYDMM_USB_ID)}
        << QStringList {QStringLiteral("ttyACM8"), QStringLiteral("--vanish")}
        << QStringList {
               QStringLiteral("PORT ttyACM8|%1|/dev/ttyACM8|KV|SIMPSU-1|SIM000001").arg(listedIds),
               QStringLiteral("OPEN ok"), QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
               QStringLiteral("REPLY 0.00"), QStringLiteral("GONE with-error listed=0")};

    // Each cycle: the probe sets a voltage, unplugs, sees the port go, waits for it to be
    // listed again, opens it anew and reads the voltage back.
    const auto cycle = [](const QString &port, int volts) {
        // The port parameter is the whole PORT line, not just the name, so the returned port must
        // show the same ids and texts as before. The voltage goes into the text as it is: 10 gives
        // "REPLY 10.00".
        return QStringList {QStringLiteral("GONE with-error listed=0"),
                            QStringLiteral("BACK ") + port, QStringLiteral("OPEN ok"),
                            QStringLiteral("REPLY %1.00").arg(volts),
                            QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1")};
    };
    // Used for the first listing and for each BACK line, so that the two cannot drift apart.
    const QString usbPort
        = QStringLiteral("PORT ttyACM31|%1|/dev/ttyACM31|KV|SIMPSU-1|SIM000001").arg(listedIds);
    // Four opening lines and three cycles of five make 19 lines. The voltages 10, 11 and 12 differ
    // so that a value left from an earlier cycle cannot pass for the new one.
    QTest::newRow("back three times")
        << QStringList {QStringLiteral("--listed"),       QStringLiteral("ttyACM31"),
                        QStringLiteral("--usb"),          QStringLiteral(MYDMM_USB_ID),
                        QStringLiteral("--return-after"), QStringLiteral("1000")}
        << QStringList {QStringLiteral("ttyACM31"), QStringLiteral("--return"),
                        QStringLiteral("--cycles"), QStringLiteral("3")}
        << (QStringList {usbPort, QStringLiteral("OPEN ok"),
                         QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
                         QStringLiteral("REPLY 0.00")}
            + cycle(usbPort, 10) + cycle(usbPort, 11) + cycle(usbPort, 12));
    // A ttyACM name alone brings no USB ids: without --usb this port is listed with "-" for both.
    const QString plainPort = QStringLiteral("PORT ttyACM32|-|-|/dev/ttyACM32|||");
    // No --cycles here: the probe is expected to do one round.
    QTest::newRow("plain port back")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyACM32"),
                        QStringLiteral("--return-after"), QStringLiteral("1000")}
        << QStringList {QStringLiteral("ttyACM32"), QStringLiteral("--return")}
        << (QStringList {plainPort, QStringLiteral("OPEN ok"),
                         QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
                         QStringLiteral("REPLY 0.00")}
            + cycle(plainPort, 10));
}

void TestPsuSimListed::probeSeesPort()
{
    QFETCH(QStringList, simArguments);
    QFETCH(QStringList, probeArguments);
    QFETCH(QStringList, expectedLines);

    QProcess sim;
    // "--" ends the simulator's own options, so the probe's arguments such as --vanish are passed
    // on instead of being read by psu-sim.
    sim.start(QStringLiteral(PSU_SIM_BINARY),
              simArguments << QStringLiteral("--exec") << QStringLiteral("--")
                           << QStringLiteral(PSU_SIM_PROBE) << probeArguments);
    // This is false for a program that could not be started as well as for one still running after
    // a minute. In the second case the QProcess destructor kills it when the test returns.
    QVERIFY(sim.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(sim.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(sim.readAllStandardError());
    const QString context = output + QStringLiteral("\n--- stderr:\n") + errors;
    // The announcement is on standard error, apart from the probe's lines. Checking it first
    // separates a simulator that did not list its port from a probe that did not find it.
    QVERIFY2(errors.contains(QStringLiteral("LISTED /dev/") + probeArguments.constFirst()),
             qPrintable(context));

    // Only the simulated port is listed: the test bed hides the machine's own ports.
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // QCOMPARE tells only the first difference between two lists, so the complete output of both
    // programs is logged before it.
    if (lines != expectedLines)
        qWarning("%s", qPrintable(context));
    QCOMPARE(lines, expectedLines);
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    // The exit code has a meaning only after a normal end, which the line before has established.
    QVERIFY2(sim.exitCode() == 0, qPrintable(context));
}

void TestPsuSimListed::testBedRestored_data()
{
    // The port name must be the second argument: testBedRestored() takes it from there.
    QTest::addColumn<QStringList>("arguments");
    // Nothing opens these ports, so no lock files: ttyUSB31 is safe to use here.
    QTest::newRow("ttyACM with USB ids")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyACM35"),
                        QStringLiteral("--usb"), QStringLiteral(MYDMM_USB_ID)};
    QTest::newRow("ttyUSB behind a converter")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyUSB31"),
                        QStringLiteral("--usb"), QStringLiteral("1A86:7523")};
    QTest::newRow("plain port") << QStringList {QStringLiteral("--listed"),
                                                QStringLiteral("ttyACM36")};
}

// Three listings are taken in one run: plugged in, unplugged after about 1 s and plugged in again
// 1.5 s later. The next unplugging is 60 s away, so the third listing and the end of the test have
// plenty of time.
void TestPsuSimListed::testBedRestored()
{
    QFETCH(QStringList, arguments);
    const QString name = arguments.at(1);
    // Long pauses: each look at the test bed happens well before the next change.
    SimHarness::Simulator sim;
    QVERIFY(sim.start(arguments << QStringLiteral("--vanish-after") << QStringLiteral("1000")
                                << QStringLiteral("--return-after") << QStringLiteral("1500")
                                << QStringLiteral("--vanish-every") << QStringLiteral("60000")
                                << QStringLiteral("--quiet"),
                      "LISTED /dev/" + name.toLatin1()));
    // 13 is the length of "UMOCKDEV_DIR=". Everything behind it is taken as the folder, so this
    // must be the last item of the announcement.
    const QString root = QString::fromLocal8Bit(
        sim.announcement.mid(sim.announcement.indexOf("UMOCKDEV_DIR=") + 13));
    const QStringList plugged = testBedFiles(root);
    // One link from the port's name to a pseudo-terminal shows that the right folder was read
    // while the port was there. Without this check a wrong root would give empty lists, and empty
    // lists compare equal later.
    QVERIFY2(
        plugged.filter(QStringLiteral("/dev/") + name + QStringLiteral(" -> /dev/pts/N")).size()
            == 1,
        qPrintable(plugged.join(QLatin1Char('\n'))));

    QVERIFY(sim.awaitError("psu-sim: port vanished\n", 1, 10000));
    // Must be taken within the 1500 ms before the port returns.
    const QStringList unplugged = testBedFiles(root);
    for (const QString &entry : unplugged) {
        // Nothing of the device is left: no device (each has a uevent file), no node, no
        // note about its pseudo-terminal.
        QVERIFY2(plugged.contains(entry), qPrintable(entry));
        // Together with the check above this means that unplugging only removes entries and adds
        // or changes none, and that what remains belongs to the bed and not to the device.
        QVERIFY2(!entry.contains(name) && !entry.contains(QLatin1String("uevent"))
                     && !entry.contains(QLatin1String("_dev_pts_")),
                 qPrintable(entry));
    }

    QVERIFY(sim.awaitError("psu-sim: port back\n", 1, 10000));
    // The whole listing must match: names, link targets and file sizes. Only the pseudo-terminal's
    // number may differ, as testBedFiles() has replaced it by N.
    QCOMPARE(testBedFiles(root), plugged);
    // terminate() asks with SIGTERM, which leaves the simulator the chance to clean up; a killed
    // one could not. The folder is therefore looked for only after the process has ended with exit
    // code 0.
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));
    QCOMPARE(sim.process.exitCode(), 0);
    QVERIFY2(!QFileInfo::exists(root), "the test bed must be removed");
}

// Guiless means a QCoreApplication: the test gets an event loop but needs no display. The moc file
// is included below because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestPsuSimListed)
#include "tst_psusim_listed.moc"
