// psu-sim's listed ports: a probe run with --exec inside the test bed must find the port in
// QSerialPortInfo::availablePorts() with the given name and USB ids, open it with QSerialPort
// at 115200 baud and talk to the simulator.

#include <QProcess>
#include <QtTest>

class TestPsuSimListed : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void probeSeesPort_data();
    void probeSeesPort();
};

void TestPsuSimListed::initTestCase()
{
#ifndef PSU_SIM_HAVE_UMOCKDEV
    QSKIP("psu-sim was built without umockdev (Debian packages umockdev, libumockdev-dev)");
#endif
}

void TestPsuSimListed::probeSeesPort_data()
{
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<QStringList>("probeArguments");
    QTest::addColumn<QStringList>("expectedLines");

    QTest::newRow("ttyACM with USB ids")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyACM9"),
                        QStringLiteral("--usb"), QStringLiteral("0483:5740")}
        << QStringList {QStringLiteral("ttyACM9")}
        << QStringList {QStringLiteral("PORT ttyACM9|0483|5740|/dev/ttyACM9|KV|SIMPSU-1|SIM000001"),
                        QStringLiteral("OPEN ok"),
                        QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
                        QStringLiteral("REPLY 0.00")};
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
    QTest::newRow("plain port without USB")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyS9")}
        << QStringList {QStringLiteral("ttyS9")}
        << QStringList {QStringLiteral("PORT ttyS9|-|-|/dev/ttyS9|||"), QStringLiteral("OPEN ok"),
                        QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
                        QStringLiteral("REPLY 0.00")};
    QTest::newRow("unplugged")
        << QStringList {QStringLiteral("--listed"), QStringLiteral("ttyACM8"),
                        QStringLiteral("--usb"), QStringLiteral("0483:5740")}
        << QStringList {QStringLiteral("ttyACM8"), QStringLiteral("--vanish")}
        << QStringList {QStringLiteral("PORT ttyACM8|0483|5740|/dev/ttyACM8|KV|SIMPSU-1|SIM000001"),
                        QStringLiteral("OPEN ok"),
                        QStringLiteral("REPLY KV,SIMPSU-1,SIM000001,V2.1"),
                        QStringLiteral("REPLY 0.00"), QStringLiteral("GONE with-error listed=0")};
}

void TestPsuSimListed::probeSeesPort()
{
    QFETCH(QStringList, simArguments);
    QFETCH(QStringList, probeArguments);
    QFETCH(QStringList, expectedLines);

    QProcess sim;
    sim.start(QStringLiteral(PSU_SIM_BINARY),
              simArguments << QStringLiteral("--exec") << QStringLiteral("--")
                           << QStringLiteral(PSU_SIM_PROBE) << probeArguments);
    QVERIFY(sim.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(sim.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(sim.readAllStandardError());
    const QString context = output + QStringLiteral("\n--- stderr:\n") + errors;
    QVERIFY2(errors.contains(QStringLiteral("LISTED /dev/") + probeArguments.constFirst()),
             qPrintable(context));

    // Only the simulated port is listed: the test bed hides the machine's own ports.
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines != expectedLines)
        qWarning("%s", qPrintable(context));
    QCOMPARE(lines, expectedLines);
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QVERIFY2(sim.exitCode() == 0, qPrintable(context));
}

QTEST_GUILESS_MAIN(TestPsuSimListed)
#include "tst_psusim_listed.moc"
