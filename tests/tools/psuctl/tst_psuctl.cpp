// psuctl run as a program, the way a user runs it: exit codes and the one line that says what
// went wrong, and runs against psu-sim on listed ports (psu-sim --exec runs psuctl inside its
// umockdev test bed and exits with psuctl's exit code). The simulator starts at 5.00 V,
// 1.000 A, output off, OVP 32.00 V and OCP 5.200 A disarmed, here with a 10 ohm load.

#include <ExitCode.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QLockFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

using namespace HostKit;

namespace {

const QString usbId = QStringLiteral(MYDMM_USB_ID);
const QString usbLabel = QStringLiteral("USB ") + usbId;
const QString csvHeader = QStringLiteral("time,set_voltage,set_current,meas_voltage,meas_current,"
                                         "meas_power,ovp_level,ocp_level,mode,output,ovp,ocp");
// The CSV fields after the time, at power-on.
const QStringList powerOnFields
    = QStringLiteral("05.00,1.000,00.00,0.000,000.0,32.00,05.20,CV,off,off,off")
          .split(QLatin1Char(','));
const QString powerOnLine = QStringLiteral("set 05.00 V 1.000 A  meas 00.00 V 0.000 A 000.0 W  "
                                           "ovp 32.00 V  ocp 05.20 A  CV  output off  ovp off  "
                                           "ocp off");

// psu-sim options for a listed port of this name with the supply's USB ids.
QStringList usbPort(const QString &name)
{
    return {QStringLiteral("--listed"), name,
            QStringLiteral("--usb"),    usbId,
            QStringLiteral("--load"),   QStringLiteral("10")};
}

// psu-sim options for a plain listed port (no USB ids).
QStringList plainPort(const QString &name)
{
    return {QStringLiteral("--listed"), name, QStringLiteral("--load"), QStringLiteral("10")};
}

// A sanitizer's report in a child's output, if any: the exit code alone can hide one.
QString sanitizerReport(const QString &err)
{
    static const QRegularExpression report(QStringLiteral("^.*(Sanitizer|runtime error:).*$"),
                                           QRegularExpression::MultilineOption);
    return report.match(err).captured(0);
}

struct Result
{
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;

    // Ended by itself with this code and without a sanitizer's report.
    bool ended(int code) const
    {
        return finished && exitCode == code && sanitizerReport(err).isEmpty();
    }

    QString context() const
    {
        return QStringLiteral("exit %1\n--- stdout:\n%2--- stderr:\n%3")
            .arg(exitCode)
            .arg(out, err);
    }
};

// Starts psuctl, under psu-sim when simulator options are given.
void start(QProcess *process, const QStringList &simulator, const QStringList &arguments)
{
    if (simulator.isEmpty()) {
        process->start(QStringLiteral(PSUCTL_BINARY), arguments);
        return;
    }
    process->start(QStringLiteral(PSU_SIM_BINARY),
                   QStringList(simulator) << QStringLiteral("--exec") << QStringLiteral("--")
                                          << QStringLiteral(PSUCTL_BINARY) << arguments);
}

Result run(const QStringList &simulator, const QStringList &arguments, int timeoutMs = 60000)
{
    QProcess process;
    start(&process, simulator, arguments);
    Result result;
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

// psuctl's own lines on standard error; the simulator and the serial device log write there
// too.
QStringList psuctlLines(const QString &err)
{
    QStringList lines;
    for (const QString &line : err.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("psuctl: ")))
            lines << line;
    }
    return lines;
}

QStringList nonEmptyLines(const QString &text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Where QSerialPort keeps the lock file of a port: the first usable of the folders it tries.
QString serialLockFile(const QString &portName)
{
    const QStringList folders {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
                               QStringLiteral("/var/spool/locks"),
                               QStringLiteral("/var/spool/uucp"),
                               QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    for (const QString &folder : folders) {
        const QFileInfo info(folder);
        if (info.isDir() && info.isReadable() && info.isWritable())
            return folder + QStringLiteral("/LCK..") + portName;
    }
    return QString();
}

// The process id of the child of `parent` (psu-sim runs one), or 0.
qint64 childOf(qint64 parent)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent)
            return pid;
    }
    return 0;
}

// Runs the event loop until the text holds the pattern or the time is up.
bool waitFor(const QString &pattern, const QString *text, int timeoutMs)
{
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    QDeadlineTimer deadline(timeoutMs);
    while (!re.match(*text).hasMatch()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

// A psuctl run under psu-sim whose output is read while it runs.
class LiveRun
{
public:
    LiveRun(const QStringList &simulator, const QStringList &arguments)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            out += QString::fromLocal8Bit(process.readAllStandardOutput());
        });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += QString::fromLocal8Bit(process.readAllStandardError()); });
        start(&process, simulator, arguments);
    }
    ~LiveRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // psuctl's process id, once psu-sim has started it.
    qint64 psuctlPid()
    {
        qint64 pid = 0;
        QDeadlineTimer deadline(10000);
        while ((pid = childOf(process.processId())) == 0 && !deadline.hasExpired())
            QTest::qWait(20);
        return pid;
    }
    bool finish(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        if (process.state() != QProcess::NotRunning)
            return false;
        out += QString::fromLocal8Bit(process.readAllStandardOutput());
        err += QString::fromLocal8Bit(process.readAllStandardError());
        return true;
    }
    // Ended with this code and without a sanitizer's report.
    bool ended(int code) const
    {
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == code
            && sanitizerReport(err).isEmpty();
    }
    QString context() const
    {
        return QStringLiteral("--- stdout:\n%1--- stderr:\n%2").arg(out, err);
    }

    QProcess process;
    QString out;
    QString err;
};

// Checks one CSV data row against the fields after the time; returns the row's time.
QDateTime checkRow(const QString &row, const QStringList &fields, QString *why)
{
    const QStringList parts = row.split(QLatin1Char(','));
    if (parts.size() != 12) {
        *why = QStringLiteral("%1 fields in \"%2\"").arg(parts.size()).arg(row);
        return QDateTime();
    }
    if (parts.mid(1) != fields) {
        *why = QStringLiteral("\"%1\", expected the fields %2")
                   .arg(row, fields.join(QLatin1Char(',')));
        return QDateTime();
    }
    const QDateTime time = QDateTime::fromString(parts.at(0), Qt::ISODateWithMs);
    if (!time.isValid())
        *why = QStringLiteral("no time in \"%1\"").arg(row);
    return time;
}

} // namespace

class TstPsuctl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rejectsBadInput_data();
    void rejectsBadInput();
    void simulatorFailures_data();
    void simulatorFailures();
    void csvLog();
    void commandsReachInstrument_data();
    void commandsReachInstrument();
    void vanishingPort_data();
    void vanishingPort();
    void reconnectPollsAgain();
    void interruptWhileWaitingForPort();
    void interrupt_data();
    void interrupt();
    void noPortMode();

private:
    QTemporaryDir tmp;
};

void TstPsuctl::initTestCase()
{
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    QFile text(tmp.filePath(QStringLiteral("not-a-plugin.so")));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("This is a text file, not a shared library.\n");
    text.close();
    QVERIFY2(!serialLockFile(QStringLiteral("ttyACM0")).isEmpty(),
             "no folder for QSerialPort's lock files");
}

void TstPsuctl::rejectsBadInput_data()
{
    QTest::addColumn<QStringList>("simulator"); // empty: psuctl alone
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("lockedPort"); // held locked, as by another program, while it runs
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // pattern of psuctl's one line on stderr

    const auto row
        = [](const char *name, const QStringList &arguments, int exitCode, const QString &message,
             const QStringList &simulator = {}, const QString &lockedPort = {}) {
              QTest::newRow(name) << simulator << arguments << lockedPort << exitCode << message;
          };
    const auto q = [](const QString &text) { return QRegularExpression::escape(text); };

    // Bad command lines: nothing is loaded or opened.
    row("voltage not a number", {QStringLiteral("--voltage"), QStringLiteral("abc")}, ExitUsage,
        q(QStringLiteral("--voltage needs a number from 0 to 1000, not 'abc'")));
    row("voltage negative", {QStringLiteral("--voltage"), QStringLiteral("-1")}, ExitUsage,
        q(QStringLiteral("--voltage needs a number from 0 to 1000, not '-1'")));
    row("current too high", {QStringLiteral("--current"), QStringLiteral("1e6")}, ExitUsage,
        q(QStringLiteral("--current needs a number from 0 to 1000, not '1e6'")));
    row("ovp level not finite", {QStringLiteral("--ovp-level"), QStringLiteral("nan")}, ExitUsage,
        q(QStringLiteral("--ovp-level needs a number from 0 to 1000, not 'nan'")));
    row("cycles negative", {QStringLiteral("--cycles"), QStringLiteral("-3")}, ExitUsage,
        q(QStringLiteral("--cycles needs a whole number of 0 or more, not '-3'")));
    row("output maybe", {QStringLiteral("--output"), QStringLiteral("maybe")}, ExitUsage,
        q(QStringLiteral("--output needs on or off, not 'maybe'")));
    row("save 300", {QStringLiteral("--save"), QStringLiteral("300")}, ExitUsage,
        q(QStringLiteral("--save needs a slot number from 0 to 255, not '300'")));
    row("recall negative", {QStringLiteral("--recall"), QStringLiteral("-1")}, ExitUsage,
        q(QStringLiteral("--recall needs a slot number from 0 to 255, not '-1'")));
    row("unknown option", {QStringLiteral("--frobnicate")}, ExitUsage,
        q(QStringLiteral("Unknown option 'frobnicate'.")));
    row("option without value", {QStringLiteral("--voltage")}, ExitUsage,
        q(QStringLiteral("Missing value after '--voltage'.")));
    row("stray argument",
        {QStringLiteral("--cycles"), QStringLiteral("1"), QStringLiteral("extra")}, ExitUsage,
        q(QStringLiteral("unexpected argument 'extra'")));
    row("port given as a path", {QStringLiteral("--port"), QStringLiteral("/dev/ttyS0")}, ExitUsage,
        q(QStringLiteral("--port takes a listed name such as ttyUSB0, not a path")));

    // The plug-in is loaded before the port is looked for.
    const QString missing = tmp.filePath(QStringLiteral("missing/libMyDmm.so"));
    row("plug-in missing",
        {QStringLiteral("--plugin"), missing, QStringLiteral("--port"), QStringLiteral("ttyS99")},
        ExitPlugin,
        q(QStringLiteral("cannot load plug-in %1: ").arg(missing)) + QStringLiteral(".+"));
    const QString text = tmp.filePath(QStringLiteral("not-a-plugin.so"));
    row("text file as plug-in",
        {QStringLiteral("--plugin"), text, QStringLiteral("--port"), QStringLiteral("ttyS99")},
        ExitPlugin, q(QStringLiteral("cannot load plug-in %1: ").arg(text)) + QStringLiteral(".+"));
    row("library that is no plug-in",
        {QStringLiteral("--plugin"), QStringLiteral(NOT_A_PLUGIN_LIBRARY), QStringLiteral("--port"),
         QStringLiteral("ttyS99")},
        ExitPlugin,
        q(QStringLiteral("cannot load plug-in %1: ").arg(QStringLiteral(NOT_A_PLUGIN_LIBRARY)))
            + QStringLiteral(".+"));
    row("plug-in of another kind",
        {QStringLiteral("--plugin"), QStringLiteral(OTHER_PLUGIN), QStringLiteral("--port"),
         QStringLiteral("ttyS99")},
        ExitPlugin,
        q(QStringLiteral("%1 is not a power-supply driver plug-in (no IDmm/IMyDmm)")
              .arg(QStringLiteral(OTHER_PLUGIN))));

    // A relative path is taken from the working directory, which psuctl shares with this test;
    // the plug-in loads, and the port is looked for next.
    const QString relativePlugin
        = QDir::current().relativeFilePath(QStringLiteral(MYDMM_PLUGIN_PATH));
    row("relative plug-in path",
        {QStringLiteral("--plugin"), relativePlugin, QStringLiteral("--port"),
         QStringLiteral("ttyS99")},
        ExitPort,
        q(QStringLiteral("no serial port named ttyS99 (listed: ")) + QStringLiteral(".+\\)"));

    // Ports, in a test bed that lists exactly one.
    row("unknown port name", {QStringLiteral("--port"), QStringLiteral("ttyNOPE")}, ExitPort,
        q(QStringLiteral("no serial port named ttyNOPE (listed: ttyUSB61)")),
        plainPort(QStringLiteral("ttyUSB61")));
    row("port name in other case", {QStringLiteral("--port"), QStringLiteral("TTYUSB61")}, ExitPort,
        q(QStringLiteral("no serial port named TTYUSB61 (listed: ttyUSB61)")),
        plainPort(QStringLiteral("ttyUSB61")));
    row("no port with the USB ids", {QStringLiteral("--usb")}, ExitPort,
        q(QStringLiteral("no USB virtual COM port with ids %1 is listed").arg(usbId)),
        plainPort(QStringLiteral("ttyUSB61")));
    // Another program holds the port: QSerialPort's lock file says so.
    row("port in use", {QStringLiteral("--usb")}, ExitPort,
        q(QStringLiteral("cannot open port %1: ").arg(usbLabel)) + QStringLiteral(".+"),
        usbPort(QStringLiteral("ttyACM62")), QStringLiteral("ttyACM62"));
    const QString badCsv = tmp.filePath(QStringLiteral("missing/log.csv"));
    row("csv file cannot be written", {QStringLiteral("--usb"), QStringLiteral("--csv"), badCsv},
        ExitOutput, q(QStringLiteral("cannot write %1: ").arg(badCsv)) + QStringLiteral(".+"),
        usbPort(QStringLiteral("ttyACM61")));
}

void TstPsuctl::rejectsBadInput()
{
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, arguments);
    QFETCH(QString, lockedPort);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QScopedPointer<QLockFile> lock;
    if (!lockedPort.isEmpty()) {
        const QString lockPath = serialLockFile(lockedPort);
        lock.reset(new QLockFile(lockPath));
        QVERIFY2(lock->tryLock(1000), qPrintable(lockPath));
    }
    const Result result = run(simulator, arguments);
    QVERIFY2(result.ended(exitCode), qPrintable(result.context()));
    QVERIFY2(result.out.isEmpty(), qPrintable(result.context()));

    // One line says what is wrong; a bad command line also points to --help.
    const QStringList lines = psuctlLines(result.err);
    QVERIFY2(lines.size() == 1, qPrintable(result.context()));
    const QRegularExpression expected(QStringLiteral("^psuctl: ") + message + QLatin1Char('$'));
    QVERIFY2(
        expected.match(lines.constFirst()).hasMatch(),
        qPrintable(QStringLiteral("expected /%1/\n").arg(expected.pattern()) + result.context()));
    QCOMPARE(result.err.contains(QLatin1String("\nTry 'psuctl --help'.\n")), exitCode == ExitUsage);
}

void TstPsuctl::simulatorFailures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // a line of stderr

    // psuctl becomes the simulator, whose exit codes mean the same as psuctl's.
    QTest::newRow("option the simulator does not know")
        << QStringList {QStringLiteral("--sim-arg=--bogus")} << int(ExitUsage)
        << QStringLiteral("psu-sim: Unknown option 'bogus'.");
    QTest::newRow("bad value for the simulator")
        << QStringList {QStringLiteral("--sim-arg=--load=-5")} << int(ExitUsage)
        << QStringLiteral("psu-sim: --load: expected a number from 0 to 1e+09, got \"-5\"");
    const QString missing = tmp.filePath(QStringLiteral("missing/psu-sim"));
    QTest::newRow("no simulator")
        << QStringList {QStringLiteral("--simulator"), missing} << int(ExitFailure)
        << QStringLiteral("psuctl: simulator not found at %1 (name a port with --port or --usb, "
                          "or give --simulator)")
               .arg(missing);
}

void TstPsuctl::simulatorFailures()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const Result result = run({}, arguments);
    QVERIFY2(result.ended(exitCode), qPrintable(result.context()));
    QVERIFY2(result.out.isEmpty(), qPrintable(result.context()));
    QVERIFY2(result.err.split(QLatin1Char('\n')).contains(message), qPrintable(result.context()));
}

void TstPsuctl::csvLog()
{
    const QString csvPath = tmp.filePath(QStringLiteral("power-on.csv"));
    const QDateTime started = QDateTime::currentDateTime();
    const Result result = run(usbPort(QStringLiteral("ttyACM63")),
                              {QStringLiteral("--usb"), QStringLiteral("--cycles"),
                               QStringLiteral("2"), QStringLiteral("--csv"), csvPath});
    const QDateTime ended = QDateTime::currentDateTime();
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));

    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString content = QString::fromUtf8(csv.readAll());
    QVERIFY2(content.endsWith(QLatin1Char('\n')), qPrintable(content));
    const QStringList rows = nonEmptyLines(content);
    QVERIFY2(rows.size() == 3, qPrintable(content));
    QCOMPARE(rows.at(0), csvHeader);

    const QStringList printed = nonEmptyLines(result.out);
    QVERIFY2(printed.size() == 2, qPrintable(result.context()));
    QDateTime previous = started.addMSecs(-1);
    for (int i = 1; i <= 2; ++i) {
        QString why;
        const QDateTime time = checkRow(rows.at(i), powerOnFields, &why);
        QVERIFY2(time.isValid(), qPrintable(why));
        QVERIFY2(time > previous && time <= ended, qPrintable(rows.at(i)));
        // The line printed for the cycle carries the same time and values.
        QCOMPARE(printed.at(i - 1),
                 rows.at(i).section(QLatin1Char(','), 0, 0) + QStringLiteral("  ") + powerOnLine);
        previous = time;
    }
    // Ten steps of at least 100 ms make a cycle.
    const QDateTime first
        = QDateTime::fromString(rows.at(1).section(QLatin1Char(','), 0, 0), Qt::ISODateWithMs);
    QVERIFY2(first.msecsTo(previous) >= 900, qPrintable(content));
    QVERIFY2(psuctlLines(result.err).contains(QStringLiteral("psuctl: cycles published: 2")),
             qPrintable(result.context()));
}

void TstPsuctl::commandsReachInstrument_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("fields"); // of every row, after the time

    // 10 ohm load.
    QTest::newRow("constant voltage")
        << QStringList {QStringLiteral("--voltage"), QStringLiteral("3"),
                        QStringLiteral("--current"), QStringLiteral("1"),
                        QStringLiteral("--output"),  QStringLiteral("on")}
        << QStringLiteral("03.00,1.000,03.00,0.300,000.9,32.00,05.20,CV,on,off,off");
    QTest::newRow("constant current")
        << QStringList {QStringLiteral("--voltage"), QStringLiteral("12"),
                        QStringLiteral("--current"), QStringLiteral("0.5"),
                        QStringLiteral("--output"),  QStringLiteral("on")}
        << QStringLiteral("12.00,0.500,05.00,0.500,002.5,32.00,05.20,CC,on,off,off");
    QTest::newRow("protection armed")
        << QStringList {QStringLiteral("--voltage"),   QStringLiteral("12"),
                        QStringLiteral("--current"),   QStringLiteral("2"),
                        QStringLiteral("--ovp-level"), QStringLiteral("20"),
                        QStringLiteral("--ovp"),       QStringLiteral("on"),
                        QStringLiteral("--ocp-level"), QStringLiteral("1.5"),
                        QStringLiteral("--ocp"),       QStringLiteral("on"),
                        QStringLiteral("--output"),    QStringLiteral("on")}
        << QStringLiteral("12.00,2.000,12.00,1.200,014.4,20.00,01.50,CV,on,on,on");
    // The output is switched on after the protection is armed, so it trips at once.
    QTest::newRow("over-voltage trip")
        << QStringList {QStringLiteral("--voltage"),   QStringLiteral("12"),
                        QStringLiteral("--current"),   QStringLiteral("2"),
                        QStringLiteral("--ovp-level"), QStringLiteral("10"),
                        QStringLiteral("--ovp"),       QStringLiteral("on"),
                        QStringLiteral("--output"),    QStringLiteral("on")}
        << QStringLiteral("12.00,2.000,00.00,0.000,000.0,10.00,05.20,CV,off,on,off");
    // A recalled setup comes first, so that the settings given override it.
    QTest::newRow("recall, then settings")
        << QStringList {QStringLiteral("--voltage"), QStringLiteral("7"),
                        QStringLiteral("--recall"), QStringLiteral("1")}
        << QStringLiteral("07.00,1.000,00.00,0.000,000.0,32.00,05.20,CV,off,off,off");
}

void TstPsuctl::commandsReachInstrument()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, fields);
    const QString csvPath = tmp.filePath(QStringLiteral("commands.csv"));
    const Result result = run(usbPort(QStringLiteral("ttyACM64")),
                              QStringList {QStringLiteral("--usb"), QStringLiteral("--cycles"),
                                           QStringLiteral("2"), QStringLiteral("--csv"), csvPath}
                                  + arguments);
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows = nonEmptyLines(QString::fromUtf8(csv.readAll()));
    QCOMPARE(rows.size(), 3);
    // The commands go out ahead of the first poll cycle: every row shows them.
    for (int i = 1; i < rows.size(); ++i) {
        QString why;
        QVERIFY2(checkRow(rows.at(i), fields.split(QLatin1Char(',')), &why).isValid(),
                 qPrintable(why));
    }
}

void TstPsuctl::vanishingPort_data()
{
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("label");

    const QStringList vanish {QStringLiteral("--vanish-after"), QStringLiteral("2500")};
    QTest::newRow("USB virtual COM port") << usbPort(QStringLiteral("ttyACM65")) + vanish
                                          << QStringList {QStringLiteral("--usb")} << usbLabel;
    QTest::newRow("plain port") << plainPort(QStringLiteral("ttyUSB65"))
            + vanish << QStringList {QStringLiteral("--port"), QStringLiteral("ttyUSB65")}
                                << QStringLiteral("ttyUSB65");
}

void TstPsuctl::vanishingPort()
{
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, arguments);
    QFETCH(QString, label);
    const Result result = run(simulator, arguments);
    QVERIFY2(result.ended(ExitVanished), qPrintable(result.context()));
    QVERIFY2(!result.out.isEmpty(), qPrintable(result.context()));
    const QStringList lines = psuctlLines(result.err);
    const QRegularExpression vanished(
        QStringLiteral("^psuctl: port %1 vanished").arg(QRegularExpression::escape(label)));
    QVERIFY2(lines.filter(vanished).size() == 1, qPrintable(result.context()));
    QVERIFY2(
        lines.constLast()
            == QStringLiteral("psuctl: cycles published: %1").arg(nonEmptyLines(result.out).size()),
        qPrintable(result.context()));
}

void TstPsuctl::reconnectPollsAgain()
{
    const QString csvPath = tmp.filePath(QStringLiteral("reconnect.csv"));
    const Result result
        = run(usbPort(QStringLiteral("ttyACM68"))
                  << QStringLiteral("--vanish-after") << QStringLiteral("2500")
                  << QStringLiteral("--return-after") << QStringLiteral("2000"),
              {QStringLiteral("--usb"), QStringLiteral("--reconnect"), QStringLiteral("--cycles"),
               QStringLiteral("5"), QStringLiteral("--voltage"), QStringLiteral("12"),
               QStringLiteral("--current"), QStringLiteral("0.5"), QStringLiteral("--output"),
               QStringLiteral("on"), QStringLiteral("--csv"), csvPath});
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));
    const QStringList lines = psuctlLines(result.err);
    const QString label = QRegularExpression::escape(usbLabel);
    for (const QString &pattern :
         {QStringLiteral("^psuctl: port %1 vanished").arg(label),
          QStringLiteral("^psuctl: waiting for %1 to come back$").arg(label),
          QStringLiteral("^psuctl: port %1 is back after [0-9.]+ s; polling again$").arg(label)})
        QVERIFY2(lines.filter(QRegularExpression(pattern)).size() == 1,
                 qPrintable(pattern + QLatin1Char('\n') + result.context()));
    QVERIFY2(lines.constLast() == QStringLiteral("psuctl: cycles published: 5"),
             qPrintable(result.context()));

    // Cycles before and after the gap; the supply kept its settings while unplugged.
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows = nonEmptyLines(QString::fromUtf8(csv.readAll()));
    QCOMPARE(rows.size(), 6);
    const QStringList fields
        = QStringLiteral("12.00,0.500,05.00,0.500,002.5,32.00,05.20,CC,on,off,off")
              .split(QLatin1Char(','));
    qint64 longestGap = 0;
    QDateTime previous;
    for (int i = 1; i < rows.size(); ++i) {
        QString why;
        const QDateTime time = checkRow(rows.at(i), fields, &why);
        QVERIFY2(time.isValid(), qPrintable(why));
        if (previous.isValid())
            longestGap = qMax(longestGap, previous.msecsTo(time));
        previous = time;
    }
    QVERIFY2(longestGap >= 2000, qPrintable(rows.join(QLatin1Char('\n'))));
}

void TstPsuctl::interruptWhileWaitingForPort()
{
    // The port does not come back: psuctl waits until it is told to stop.
    LiveRun live(usbPort(QStringLiteral("ttyACM66"))
                     << QStringLiteral("--vanish-after") << QStringLiteral("2500"),
                 {QStringLiteral("--usb"), QStringLiteral("--reconnect")});
    QVERIFY2(waitFor(QStringLiteral("^psuctl: waiting for %1 to come back$")
                         .arg(QRegularExpression::escape(usbLabel)),
                     &live.err, 30000),
             qPrintable(live.context()));
    QVERIFY2(psuctlLines(live.err).filter(QStringLiteral(" vanished")).size() == 1,
             qPrintable(live.context()));
    // It goes on waiting rather than giving up.
    QTest::qWait(2000);
    QVERIFY2(live.process.state() == QProcess::Running, qPrintable(live.context()));
    const qint64 pid = live.psuctlPid();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGINT), 0);
    QVERIFY2(live.finish(15000), qPrintable(live.context()));
    QVERIFY2(live.ended(ExitInterrupted), qPrintable(live.context()));
}

void TstPsuctl::interrupt_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void TstPsuctl::interrupt()
{
    QFETCH(int, signalNumber);
    const QString port = QStringLiteral("ttyACM67");
    const QString csvPath = tmp.filePath(QStringLiteral("interrupted.csv"));
    LiveRun live(usbPort(port), {QStringLiteral("--usb"), QStringLiteral("--csv"), csvPath});
    QVERIFY2(waitFor(QStringLiteral("(.*\\n){2}"), &live.out, 30000), qPrintable(live.context()));
    const qint64 pid = live.psuctlPid();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    QVERIFY2(live.finish(15000), qPrintable(live.context()));
    QVERIFY2(live.ended(ExitInterrupted), qPrintable(live.context()));

    const int cycles = nonEmptyLines(live.out).size();
    const QStringList lines = psuctlLines(live.err);
    QVERIFY2(lines.contains(QStringLiteral("psuctl: interrupted, closing")),
             qPrintable(live.context()));
    QVERIFY2(lines.constLast() == QStringLiteral("psuctl: cycles published: %1").arg(cycles),
             qPrintable(live.context()));
    // Every cycle printed is in the CSV file, complete.
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString content = QString::fromUtf8(csv.readAll());
    QVERIFY2(content.endsWith(QLatin1Char('\n')), qPrintable(content));
    const QStringList rows = nonEmptyLines(content);
    QCOMPARE(rows.size(), cycles + 1);
    for (int i = 1; i < rows.size(); ++i) {
        QString why;
        QVERIFY2(checkRow(rows.at(i), powerOnFields, &why).isValid(), qPrintable(why));
    }
    // The port was closed, not abandoned: QSerialPort removed its lock file.
    QVERIFY2(!QFile::exists(serialLockFile(port)), qPrintable(serialLockFile(port)));
}

void TstPsuctl::noPortMode()
{
    // psuctl starts psu-sim from its own folder, which runs psuctl again on ttyACM0.
    const Result result = run({}, {QStringLiteral("--cycles"), QStringLiteral("1")});
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));
    const QStringList printed = nonEmptyLines(result.out);
    QVERIFY2(printed.size() == 1, qPrintable(result.context()));
    QVERIFY2(printed.constFirst().endsWith(QStringLiteral("  ") + powerOnLine),
             qPrintable(result.context()));
    QVERIFY2(result.err.contains(QLatin1String("LISTED /dev/ttyACM0 ")),
             qPrintable(result.context()));
    QVERIFY2(psuctlLines(result.err)
                 .contains(QStringLiteral("psuctl: polling %1; Ctrl-C to stop").arg(usbLabel)),
             qPrintable(result.context()));
}

QTEST_GUILESS_MAIN(TstPsuctl)
#include "tst_psuctl.moc"
