// Two supplies on the USB path at once: one test bed lists two ports with the supply's USB ids,
// each with a psu-sim behind it, and two psuctl processes tell them apart with --usb NAME.
// psu-sim makes a test bed of its own for each listed port, and a process sees one test bed
// only, so here the test makes the test bed and relays each port's line to a psu-sim serving a
// pseudo-terminal.

#include <ExitCode.h>
#include <NameClaim.h>
#include <PortTestBed.h>
#include <UmockdevPreload.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

namespace {

constexpr quint16 vendorId = 0x0483;
constexpr quint16 productId = 0x5740;

// Copies what arrives on one descriptor to the other, both ways, from the event loop.
class Relay
{
public:
    Relay(int a, int b) : a(a), b(b)
    {
        fromA = std::make_unique<QSocketNotifier>(a, QSocketNotifier::Read);
        fromB = std::make_unique<QSocketNotifier>(b, QSocketNotifier::Read);
        QObject::connect(fromA.get(), &QSocketNotifier::activated,
                         [this] { copy(this->a, this->b); });
        QObject::connect(fromB.get(), &QSocketNotifier::activated,
                         [this] { copy(this->b, this->a); });
    }

private:
    static void copy(int from, int to)
    {
        char buffer[512];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        for (ssize_t done = 0; n > 0 && done < n;) {
            const ssize_t written = ::write(to, buffer + done, size_t(n - done));
            if (written <= 0)
                return;
            done += written;
        }
    }

    int a;
    int b;
    std::unique_ptr<QSocketNotifier> fromA;
    std::unique_ptr<QSocketNotifier> fromB;
};

// psu-sim on a pseudo-terminal of its own, whose other end this test holds open.
class Simulator
{
public:
    explicit Simulator(const QString &transcript)
    {
        process.start(QStringLiteral(PSU_SIM_BINARY),
                      {QStringLiteral("--pty"), QStringLiteral("--quiet"), QStringLiteral("--load"),
                       QStringLiteral("10"), QStringLiteral("--transcript"), transcript});
    }
    ~Simulator()
    {
        if (fd >= 0)
            ::close(fd);
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished();
        }
    }
    // Waits for "PTY /dev/pts/N" and opens that end raw; false with why.
    bool open(QString *why)
    {
        QDeadlineTimer deadline(10000);
        while (!process.canReadLine() && !deadline.hasExpired())
            process.waitForReadyRead(100);
        const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
        if (!line.startsWith(QLatin1String("PTY /dev/"))) {
            *why = QStringLiteral("psu-sim said '%1'").arg(line);
            return false;
        }
        fd = ::open(qPrintable(line.mid(4)), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios mode {};
        if (fd < 0 || ::tcgetattr(fd, &mode) != 0) {
            *why = QStringLiteral("cannot open %1").arg(line.mid(4));
            return false;
        }
        ::cfmakeraw(&mode);
        return ::tcsetattr(fd, TCSANOW, &mode) == 0;
    }

    QProcess process;
    int fd = -1;
};

QString sanitizerReport(const QString &err)
{
    static const QRegularExpression report(QStringLiteral("^.*(Sanitizer|runtime error:).*$"),
                                           QRegularExpression::MultilineOption);
    return report.match(err).captured(0);
}

// The command lines (not queries) a simulator received.
QStringList received(const QString &transcript)
{
    QFile file(transcript);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {QStringLiteral("(no transcript)")};
    QStringList commands;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QString text = line.section(QLatin1Char(' '), 2);
        if (line.section(QLatin1Char(' '), 1, 1) == QLatin1String("RX")
            && !text.endsWith(QLatin1Char('?')))
            commands << text;
    }
    return commands;
}

} // namespace

class TstPsuctlUsb : public QObject
{
    Q_OBJECT

private slots:
    void twoSuppliesByName();
};

void TstPsuctlUsb::twoSuppliesByName()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    PortTestBed bed(PortTestBed::Viewer::Children);
    QVERIFY2(bed.isValid(), qPrintable(bed.errorString()));
    // Names no other run holds: psuctl opens the ports, and QSerialPort's lock files live in
    // the real /var/lock.
    NameClaim claims[2];
    QStringList names;
    for (NameClaim &claim : claims) {
        QString error;
        QVERIFY2(claim.claimFree(QLatin1String(NameClaim::defaultPrefix), &error),
                 qPrintable(error));
        names << claim.name();
    }
    const QList<double> voltages {3, 9};
    std::vector<std::unique_ptr<Simulator>> simulators;
    std::vector<std::unique_ptr<Relay>> relays;
    for (const QString &name : names) {
        QVERIFY2(bed.addUsbPort(name, vendorId, productId, true), qPrintable(bed.errorString()));
        simulators.push_back(
            std::make_unique<Simulator>(tmp.filePath(name + QStringLiteral(".log"))));
        QString why;
        QVERIFY2(simulators.back()->open(&why), qPrintable(why));
        relays.push_back(std::make_unique<Relay>(bed.masterFd(name), simulators.back()->fd));
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    UmockdevPreload::prepareChild(&environment, bed.rootDir());
    // The second port first: a name, not the order of listing, decides.
    std::vector<std::unique_ptr<QProcess>> hosts;
    for (int i = names.size() - 1; i >= 0; --i) {
        auto host = std::make_unique<QProcess>();
        host->setProcessEnvironment(environment);
        host->start(QStringLiteral(PSUCTL_BINARY),
                    {QStringLiteral("--usb"), names.at(i), QStringLiteral("--format"),
                     QStringLiteral("json"), QStringLiteral("--voltage"),
                     QString::number(voltages.at(i)), QStringLiteral("--output"),
                     QStringLiteral("on"), QStringLiteral("--cycles"), QStringLiteral("3")});
        hosts.insert(hosts.begin(), std::move(host));
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
        QProcess &host = *hosts.at(i);
        // Both run meanwhile: the relays work from this event loop.
        QDeadlineTimer deadline(60000);
        while (host.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        const QByteArray out = host.readAllStandardOutput();
        const QString err = QString::fromLocal8Bit(host.readAllStandardError());
        const QString context = QStringLiteral("%1\n--- stdout:\n%2--- stderr:\n%3")
                                    .arg(names.at(int(i)), QString::fromUtf8(out), err);
        QVERIFY2(host.state() == QProcess::NotRunning && host.exitStatus() == QProcess::NormalExit
                     && host.exitCode() == HostKit::ExitSuccess && sanitizerReport(err).isEmpty(),
                 qPrintable(context));

        // Each stream holds its own supply's readings, from the port it named.
        int readings = 0;
        QString polled;
        for (const QByteArray &line : out.split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.value(QStringLiteral("event")) == QLatin1String("polling"))
                polled = object.value(QStringLiteral("port")).toString();
            if (!object.contains(QStringLiteral("cycle")))
                continue;
            ++readings;
            const double volts = voltages.at(int(i));
            QVERIFY2(object.value(QStringLiteral("set_voltage")).toDouble() == volts
                         && object.value(QStringLiteral("meas_voltage")).toDouble() == volts
                         && object.value(QStringLiteral("meas_current")).toDouble() == volts / 10,
                     qPrintable(QString::fromUtf8(line) + QLatin1Char('\n') + context));
        }
        QCOMPARE(readings, 3);
        QCOMPARE(polled, QStringLiteral("USB 0483:5740 ") + names.at(int(i)));
        const QStringList expected {QStringLiteral("VOLTage %1").arg(voltages.at(int(i))),
                                    QStringLiteral("OUTPut ON")};
        QCOMPARE(received(tmp.filePath(names.at(int(i)) + QStringLiteral(".log"))), expected);
    }
}

QTEST_GUILESS_MAIN(TstPsuctlUsb)
#include "tst_psuctlusb.moc"
