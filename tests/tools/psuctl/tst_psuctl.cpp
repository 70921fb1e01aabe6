// psuctl run as a program, the way a user runs it: exit codes and the one line that says what
// went wrong, and runs against psu-sim on listed ports (psu-sim --exec runs psuctl inside its
// umockdev test bed and exits with psuctl's exit code). The simulator starts at 5.00 V,
// 1.000 A, output off, OVP 32.00 V and OCP 5.200 A disarmed, here with a 10 ohm load.

#include "ProcessTree.h"

#include <ExitCode.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLockFile>
#include <QtCore/QPluginLoader>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

using namespace HostKit;

namespace {

// MYDMM_USB_ID has to be a string literal, as QStringLiteral takes nothing else. The same text
// goes to the simulator's --usb option and into the expected messages, so the two cannot drift
// apart.
const QString usbId = QStringLiteral(MYDMM_USB_ID);
// psuctl's messages are expected to name a port chosen with --usb by its ids, not by its tty name.
// Expectations can therefore be written before the simulator has picked a name. It is built from
// usbId, which must stay defined above it.
const QString usbLabel = QStringLiteral("USB ") + usbId;
// Twelve columns with the time in column 0. The field lists in the tests leave the time out, so a
// column's index there is one lower: ocp_level is column 7 here and fields[6] in
// unansweredQuery().
const QString csvHeader = QStringLiteral("time,set_voltage,set_current,meas_voltage,meas_current,"
                                         "meas_power,ovp_level,ocp_level,mode,output,ovp,ocp");
// The CSV fields after the time, at power-on: plain numbers, not the instrument's texts.
const QStringList powerOnFields
    = QStringLiteral("5,1,0,0,0,32,5.2,CV,off,off,off").split(QLatin1Char(','));
// Compared as exact text, double spaces included. unansweredQuery() and unreportedStates() replace
// parts of a copy of it, so a change of spacing here has to be made in the texts they search for
// too; otherwise the replacement finds nothing.
const QString powerOnLine = QStringLiteral("set 05.00 V 1.000 A  meas 00.00 V 0.000 A 000.0 W  "
                                           "ovp 32.00 V  ocp 05.20 A  CV  output off  ovp off  "
                                           "ocp off");

// psu-sim options for a listed port with the supply's USB ids. The simulator picks a name no
// other run holds (QSerialPort's lock files are shared by the whole machine) and tells it in
// its announcement (listedPort()) and, inside its test bed, in PSU_SIM_PORT.
QStringList usbPort()
{
    // Returned by value, so a test can append its own simulator options with << or + without
    // touching the list another test gets. The 10 ohm load is what the measured values in the
    // expected rows are worked out from.
    return {QStringLiteral("--listed"), QStringLiteral("auto"), QStringLiteral("--usb"), usbId,
            QStringLiteral("--load"),   QStringLiteral("10")};
}

// psu-sim options for a plain listed port (no USB ids), on a ttyUSB name it picks.
QStringList plainPort()
{
    // Without --usb the port has no USB ids, which is what the rows need that expect psuctl --usb
    // to find nothing here.
    return {QStringLiteral("--listed"), QStringLiteral("auto:ttyUSB"), QStringLiteral("--load"),
            QStringLiteral("10")};
}

// In psuctl's arguments under the simulator: the name it picked, and that name in capitals.
const QString portPlaceholder = QStringLiteral("@PORT@");
// Neither placeholder contains the other: in @UPPERPORT@ the letters PORT@ follow an R, not an @.
// So each can be searched for and replaced without damaging the other.
const QString upperPortPlaceholder = QStringLiteral("@UPPERPORT@");

// The name the simulator announced on standard error ("LISTED /dev/NAME ..."); empty if none.
QString listedPort(const QString &err)
{
    // The blank at the end of the pattern matters when the text arrives in pieces: "LISTED
    // /dev/ttyAC" without what follows does not match, so half a name is never taken for the
    // whole. MultilineOption lets ^ match at any line, as other lines may come first.
    static const QRegularExpression announcement(QStringLiteral("^LISTED /dev/(\\S+) "),
                                                 QRegularExpression::MultilineOption);
    // A failed match gives a null string for its groups, so callers only need isEmpty() to tell
    // that nothing was announced yet.
    return announcement.match(err).captured(1);
}

// A sanitizer's report in a child's output, if any: the exit code alone can hide one.
QString sanitizerReport(const QString &err)
{
    // The dot does not match a line break, so the match is the one line that names the report.
    // "runtime error:" is the wording of the undefined-behaviour sanitizer, which by default
    // prints and lets the program go on to its usual exit code.
    static const QRegularExpression report(QStringLiteral("^.*(Sanitizer|runtime error:).*$"),
                                           QRegularExpression::MultilineOption);
    return report.match(err).captured(0);
}

// What a run left behind. run() fills it, and so does the locked branch of rejectsBadInput(),
// which has to talk to the process while it runs; both must set all four members for ended() and
// context() to mean anything.
struct Result
{
    // Stays false when the time ran out and the process had to be killed, so that ended() fails
    // whatever exit code is found afterwards.
    bool finished = false;
    // -1 stands for a process that did not exit normally, by a crash or a kill. None of the exit
    // codes the tests expect is negative, so it matches no expectation.
    int exitCode = -1;
    QString out;
    QString err;

    // Ended by itself with this code and without a sanitizer's report.
    bool ended(int code) const
    {
        // All three are needed: a killed run, a wrong code and a right code with a sanitizer's
        // report in the output each count as a failure.
        return finished && exitCode == code && sanitizerReport(err).isEmpty();
    }

    QString context() const
    {
        // The outputs are put in by one arg() call with two arguments, which replaces both markers
        // in one pass. Chained calls would take a "%3" inside the program's own output for a
        // marker.
        return QStringLiteral("exit %1\n--- stdout:\n%2--- stderr:\n%3")
            .arg(exitCode)
            .arg(out, err);
    }
};

// Runs psuctl inside the simulator's test bed with the placeholders of its arguments replaced
// by the name the simulator picked; with "wait", only once a line arrives on standard input.
const char portScript[] = R"sh(
upper=$(printf %s "$PSU_SIM_PORT" | tr a-z A-Z)
for a do
    shift
    case $a in
    *@UPPERPORT@*) a=${a%%@UPPERPORT@*}$upper${a#*@UPPERPORT@} ;;
    *@PORT@*) a=${a%%@PORT@*}$PSU_SIM_PORT${a#*@PORT@} ;;
    esac
    set -- "$@" "$a"
done
if [ "$1" = wait ]; then shift; IFS= read -r go; fi
exec "$@"
)sh";

// Starts psuctl, under psu-sim when simulator options are given. With `waitForGo`, psuctl
// starts only when a line is written to the process (after the test read the port's name).
void start(QProcess *process, const QStringList &simulator, const QStringList &arguments,
           bool waitForGo = false)
{
    // Without simulator options psuctl is the process itself and its arguments go out as they are:
    // placeholders are replaced only by the script below, inside the simulator's test bed.
    if (simulator.isEmpty()) {
        process->start(QStringLiteral(PSUCTL_BINARY), arguments);
        return;
    }
    // filter() finds the placeholder anywhere in an argument, so "--usb=@PORT@" counts as well as
    // a bare "@PORT@". Runs that need neither a name nor a pause do without the shell.
    const bool placeholders = waitForGo || !arguments.filter(portPlaceholder).isEmpty()
        || !arguments.filter(upperPortPlaceholder).isEmpty();
    // A copy is extended, as the list passed in is const. What follows "--" is the command the
    // simulator runs, so its options must not be mistaken for the simulator's own.
    QStringList command = QStringList(simulator)
        << QStringLiteral("--exec") << QStringLiteral("--");
    // The word after the script becomes $0, which is why "sh" is there; the script's "$@" starts
    // after it. Its loop takes each word off the front and appends it again with the name filled
    // in, so after one round the order is as before. It ends in exec, so psuctl keeps the shell's
    // process id and stays the child that psuctlPid() looks for.
    if (placeholders) {
        command << QStringLiteral("/bin/sh") << QStringLiteral("-c")
                << QString::fromLatin1(portScript) << QStringLiteral("sh");
        // As the first word it is taken off again by the script, which then blocks in read. The
        // caller must write a whole line to the process, as rejectsBadInput() does, or psuctl
        // never starts.
        if (waitForGo)
            command << QStringLiteral("wait");
    }
    // The program comes right after the script's own words and its arguments follow, so the same
    // tail serves the plain command and the one through the shell.
    process->start(QStringLiteral(PSU_SIM_BINARY),
                   command << QStringLiteral(PSUCTL_BINARY) << arguments);
}

// Blocks until the run is over, so it suits runs that end by themselves. Tests that must act while
// psuctl runs use LiveRun instead.
Result run(const QStringList &simulator, const QStringList &arguments, int timeoutMs = 60000)
{
    QProcess process;
    start(&process, simulator, arguments);
    Result result;
    result.finished = process.waitForFinished(timeoutMs);
    // The process is killed and waited for so that it is gone before the QProcess is destroyed and
    // its output can be read for the failure message. result.finished stays false, which is what
    // makes the test fail.
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    // exitCode() means something only after a normal exit; a crash is turned into -1 so that a
    // leftover number cannot pass for an expected code.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

// psuctl's own lines on standard error; the simulator and the serial device log write there
// too.
QStringList psuctlLines(const QString &err)
{
    // Lines without the prefix are left out, also those psuctl prints without it, such as "Try
    // 'psuctl --help'.". That is why rejectsBadInput() can demand exactly one line and check the
    // hint separately.
    QStringList lines;
    for (const QString &line : err.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("psuctl: ")))
            lines << line;
    }
    return lines;
}

QStringList nonEmptyLines(const QString &text)
{
    // Skipping empty parts drops the one after the last line break. A last line without its line
    // break still counts as a line, so tests that care about a complete file check endsWith('\n')
    // as well.
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Where QSerialPort keeps the lock file of a port: the first usable of the folders it tries.
QString serialLockFile(const QString &portName)
{
    // The order counts: the first usable folder wins, so a lock taken in a later one would not be
    // seen by a program that stops at an earlier one. The temporary folder is the last resort.
    const QStringList folders {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
                               QStringLiteral("/var/spool/locks"),
                               QStringLiteral("/var/spool/uucp"),
                               QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    for (const QString &folder : folders) {
        const QFileInfo info(folder);
        // A folder must exist and be both readable and writable to count; one that only exists is
        // passed over for the next.
        if (info.isDir() && info.isReadable() && info.isWritable())
            return folder + QStringLiteral("/LCK..") + portName;
    }
    // A null string when no folder will do. initTestCase() stops the whole test on that, so the
    // tests after it may use the path without asking again.
    return QString();
}

// Runs the event loop until the text holds the pattern or the time is up.
bool waitFor(const QString &pattern, const QString *text, int timeoutMs)
{
    // The text is passed by pointer because it grows while this function waits: the slots of
    // LiveRun append to it whenever the event loop runs. With MultilineOption, ^ and $ hold for
    // each line, so a pattern may ask for a whole line in the middle of the output.
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    QDeadlineTimer deadline(timeoutMs);
    // The text is matched before the clock is looked at, so a pattern that is already there
    // succeeds even when no time is left.
    while (!re.match(*text).hasMatch()) {
        if (deadline.hasExpired())
            return false;
        // qWait() runs the event loop for these 20 ms. A plain sleep would keep the process's
        // signals from being delivered, and the text would never change.
        QTest::qWait(20);
    }
    return true;
}

// A psuctl run under psu-sim whose output is read while it runs.
class LiveRun
{
public:
    // Standard output goes to stdoutFile, or to stdoutReader, when one is given.
    LiveRun(const QStringList &simulator, const QStringList &arguments,
            const QString &stdoutFile = QString(), QProcess *stdoutReader = nullptr)
    {
        // Redirections take effect when the process is started, so both come ahead of start()
        // below. With either of them nothing arrives on this object's standard output channel and
        // "out" stays empty.
        if (!stdoutFile.isEmpty())
            process.setStandardOutputFile(stdoutFile);
        if (stdoutReader)
            process.setStandardOutputProcess(stdoutReader);
        // The slots hold a pointer to this object and append to its strings, so a LiveRun has to
        // stay where it was made. Connected before the start, they miss nothing the process writes
        // early.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            out += QString::fromLocal8Bit(process.readAllStandardOutput());
        });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += QString::fromLocal8Bit(process.readAllStandardError()); });
        // Started without waitForGo: psuctl runs at once, and a test follows it through the texts
        // collected here.
        start(&process, simulator, arguments);
    }
    ~LiveRun()
    {
        // Done in the destructor's body, while "out" and "err" still exist: they are destroyed
        // before "process", which is declared first, and its signals write to them. It also ends
        // the run when a failed QVERIFY2 leaves the test early.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // psuctl's process id, once psu-sim has started it.
    qint64 psuctlPid()
    {
        // 0 means that no child turned up in ten seconds. Callers check for more than 0 before
        // they call kill(), as process id 0 would send the signal to the test's own process group.
        qint64 pid = 0;
        QDeadlineTimer deadline(10000);
        // psu-sim needs a moment to start its command, so /proc is searched again every 20 ms. The
        // search is for the child of psu-sim, as a signal sent to process.processId() would hit
        // the simulator and not psuctl.
        while ((pid = childOf(process.processId())) == 0 && !deadline.hasExpired())
            QTest::qWait(20);
        return pid;
    }
    bool finish(int timeoutMs)
    {
        // Waits in the event loop, so the slots go on collecting output and the pipes do not fill
        // up while psuctl still writes. On a timeout the process is left running; the destructor
        // ends it.
        QDeadlineTimer deadline(timeoutMs);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        if (process.state() != QProcess::NotRunning)
            return false;
        // Picks up what no signal has delivered yet. Where the slots have already taken
        // everything, this appends nothing.
        out += QString::fromLocal8Bit(process.readAllStandardOutput());
        err += QString::fromLocal8Bit(process.readAllStandardError());
        return true;
    }
    // Ended with this code and without a sanitizer's report.
    bool ended(int code) const
    {
        // Says something only after finish() returned true: a QProcess that has not ended yet
        // reports a normal exit with code 0, which would look like ExitSuccess.
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == code
            && sanitizerReport(err).isEmpty();
    }
    QString context() const
    {
        return QStringLiteral("--- stdout:\n%1--- stderr:\n%2").arg(out, err);
    }

    // Public because tests look at the state directly and hand "out" and "err" to waitFor(). Its
    // place ahead of the strings decides the order of destruction that the destructor deals with.
    QProcess process;
    QString out;
    QString err;
};

// Whether the built plug-in tells hosts how its link is (the signals psuctl connects to when
// they are there).
bool driverTellsTheLink()
{
    // Static, so the plug-in is loaded on the first call and the later ones use the same instance.
    // A plug-in that cannot be loaded gives false, as one without the signals does, and the
    // callers then skip their test.
    static QPluginLoader loader(QStringLiteral(MYDMM_PLUGIN_PATH));
    QObject *instance = loader.instance();
    if (!instance)
        return false;
    for (const char *signal :
         {"answeringChanged(bool)", "cycleCounts(int,int,int)", "commandNotDelivered(QString)"}) {
        // indexOfSignal() wants the normalised signature, without spaces and parameter names, and
        // gives -1 when there is none. One signal missing is enough for false, as the tests that
        // ask rely on the three together.
        if (instance->metaObject()->indexOfSignal(signal) < 0)
            return false;
    }
    return true;
}

// Whether the built plug-in counts the times it brings the replies back in step.
bool driverTellsResyncs()
{
    // A second loader on the same file shares the library and its root object with the one in
    // driverTellsTheLink(), so the two functions may be called in any order.
    static QPluginLoader loader(QStringLiteral(MYDMM_PLUGIN_PATH));
    QObject *instance = loader.instance();
    return instance && instance->metaObject()->indexOfSignal("resyncCounts(int)") >= 0;
}

// Checks one CSV data row against the fields after the time; returns the row's time.
QDateTime checkRow(const QString &row, const QStringList &fields, QString *why)
{
    // On failure the result is an invalid time and "why" holds the reason; on success "why" is
    // left alone. Callers therefore test isValid() and print "why" only when that fails. The
    // values hold no commas, so a plain split is enough.
    const QStringList parts = row.split(QLatin1Char(','));
    // An empty value still counts as a field, so a row with values missing has twelve parts too.
    // Checking the number first makes a lost separator show up as such and not as a wrong value.
    if (parts.size() != 12) {
        *why = QStringLiteral("%1 fields in \"%2\"").arg(parts.size()).arg(row);
        return QDateTime();
    }
    // Compared as text, not as numbers: "5.00" where "5" is expected fails. That pins the format
    // scripts read as well as the value.
    if (parts.mid(1) != fields) {
        *why = QStringLiteral("\"%1\", expected the fields %2")
                   .arg(row, fields.join(QLatin1Char(',')));
        return QDateTime();
    }
    // ISO 8601 with the offset from UTC, so that the time means the same anywhere.
    static const QRegularExpression withOffset(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    // Parsing alone is not enough: fromString() also takes a time without an offset, such as one
    // ending in "10:00:00.000", and reads it as local time. The pattern then refuses it, and it
    // refuses a "Z" in place of "+00:00" too.
    const QDateTime time = QDateTime::fromString(parts.at(0), Qt::ISODateWithMs);
    if (!time.isValid() || !withOffset.match(parts.at(0)).hasMatch()) {
        *why = QStringLiteral("no time with UTC offset in \"%1\"").arg(row);
        return QDateTime();
    }
    return time;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, initTestCase() first, and runs
// no test when that one fails. A slot named with _data fills the table for the slot of the same
// name, which then runs once for each row and reads its values with QFETCH by column name and
// type.
class TstPsuctl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rejectsBadInput_data();
    void rejectsBadInput();
    void helpListsExitCodes();
    void version_data();
    void version();
    void simulatorFailures_data();
    void simulatorFailures();
    void csvLog();
    void commandsReachInstrument_data();
    void commandsReachInstrument();
    // The supply's own range, from the profile its identity names, bounds every setting before
    // anything is queued.
    void supplyRange_data();
    void supplyRange();
    void vanishingPort_data();
    void vanishingPort();
    void reconnectPollsAgain();
    void interruptWhileWaitingForPort();
    void interrupt_data();
    void interrupt();
    void lostOutput_data();
    void lostOutput();
    void offOnExit_data();
    void offOnExit();
    void outputAtTheEnd_data();
    void outputAtTheEnd();
    void noPortMode_data();
    void noPortMode();
    // Need a driver that tells the state of the link; skipped with one that does not.
    void unansweredQuery();
    void identityAfterReturn_data();
    void identityAfterReturn();
    void commandsAccounted();
    void endsWithCommandsHeld();
    // Before the instrument has told its status: the states are not known, not "off".
    void unreportedStates_data();
    void unreportedStates();
    // The line's trouble counted, and readings that slow down through it told once.
    void lineTroubleIsTold_data();
    void lineTroubleIsTold();

private:
    // Shared by all tests and removed with its contents when the object goes. Several tests use
    // the same file name for each of their rows, so a row must not rely on what an earlier one
    // left there.
    QTemporaryDir tmp;
};

void TstPsuctl::initTestCase()
{
    // The later tests build their paths from this folder, so a failure here is better told once
    // than by each of them.
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    QFile text(tmp.filePath(QStringLiteral("not-a-plugin.so")));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("This is a text file, not a shared library.\n");
    // Closed here so that the text is on disk before psuctl, another process, tries to load the
    // file.
    text.close();
    // The port's name does not matter here, only whether a folder was found. The row "port in use"
    // takes a real lock there and would otherwise try to lock an empty path.
    QVERIFY2(!serialLockFile(QStringLiteral("ttyACM0")).isEmpty(),
             "no folder for QSerialPort's lock files");
}

void TstPsuctl::rejectsBadInput_data()
{
    // The type in addColumn must be the one that QFETCH names in the test, or the fetch fails at
    // run time. That is why exit codes are held as int here.
    QTest::addColumn<QStringList>("simulator"); // empty: psuctl alone
    QTest::addColumn<QStringList>("arguments");
    // The simulator's port held locked, as by another program, while psuctl runs.
    QTest::addColumn<bool>("locked");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // pattern of psuctl's one line on stderr

    // The helper's parameters are in another order than the columns, so that the two that seldom
    // differ come last and have defaults. The line inside puts them back in column order; a new
    // column has to be added in both places.
    const auto row
        = [](const char *name, const QStringList &arguments, int exitCode, const QString &message,
             const QStringList &simulator = {}, bool locked = false) {
              QTest::newRow(name) << simulator << arguments << locked << exitCode << message;
          };
    // Expected messages hold parentheses, dots and quotes that must be taken literally. Where a
    // part varies, as with the system's reason for a failed load, the row adds an unescaped ".+"
    // after the escaped text.
    const auto q = [](const QString &text) { return QRegularExpression::escape(text); };

    // Bad command lines: nothing is loaded or opened.
    row("voltage not a number", {QStringLiteral("--voltage"), QStringLiteral("abc")}, ExitUsage,
        q(QStringLiteral("--voltage needs a number from 0 to 1000, not 'abc'")));
    // The word after --voltage is to be taken as its value although it starts with a dash: the
    // complaint is about the number, not about an unknown option '-1'.
    row("voltage negative", {QStringLiteral("--voltage"), QStringLiteral("-1")}, ExitUsage,
        q(QStringLiteral("--voltage needs a number from 0 to 1000, not '-1'")));
    // Text in exponent form is a valid number, here 1000000, so this is the upper bound at work
    // and not the parser. The message repeats the value as it was typed.
    row("current too high", {QStringLiteral("--current"), QStringLiteral("1e6")}, ExitUsage,
        q(QStringLiteral("--current needs a number from 0 to 1000, not '1e6'")));
    // "nan" can be read as a floating-point number, yet comparing it with either bound is false. A
    // range check that only asks "below 0 or above 1000" would let it through, so it has its own
    // row.
    row("ovp level not finite", {QStringLiteral("--ovp-level"), QStringLiteral("nan")}, ExitUsage,
        q(QStringLiteral("--ovp-level needs a number from 0 to 1000, not 'nan'")));
    row("cycles negative", {QStringLiteral("--cycles"), QStringLiteral("-3")}, ExitUsage,
        q(QStringLiteral("--cycles needs a whole number of 0 or more, not '-3'")));
    row("output maybe", {QStringLiteral("--output"), QStringLiteral("maybe")}, ExitUsage,
        q(QStringLiteral("--output needs on or off, not 'maybe'")));
    // 300 is a whole number but does not fit the slots 0 to 255; cut down to eight bits it would
    // become 44, a slot nobody asked for.
    row("save 300", {QStringLiteral("--save"), QStringLiteral("300")}, ExitUsage,
        q(QStringLiteral("--save needs a slot number from 0 to 255, not '300'")));
    row("recall negative", {QStringLiteral("--recall"), QStringLiteral("-1")}, ExitUsage,
        q(QStringLiteral("--recall needs a slot number from 0 to 255, not '-1'")));
    row("unknown option", {QStringLiteral("--frobnicate")}, ExitUsage,
        q(QStringLiteral("Unknown option 'frobnicate'.")));
    row("option without value", {QStringLiteral("--voltage")}, ExitUsage,
        q(QStringLiteral("Missing value after '--voltage'.")));
    // --cycles takes the 1, so "extra" is left over as a word that belongs to no option and has to
    // be refused, not ignored.
    row("stray argument",
        {QStringLiteral("--cycles"), QStringLiteral("1"), QStringLiteral("extra")}, ExitUsage,
        q(QStringLiteral("unexpected argument 'extra'")));
    row("port given as a path", {QStringLiteral("--port"), QStringLiteral("/dev/ttyS0")}, ExitUsage,
        q(QStringLiteral("--port takes a listed name such as ttyUSB0, not a path")));
    // Times beyond what a timer takes would wrap or be ignored.
    row("duration beyond a timer", {QStringLiteral("--duration"), QStringLiteral("4294968")},
        ExitUsage,
        q(QStringLiteral("--duration needs a whole number of seconds from 1 to 2147483, not "
                         "'4294968'")));
    // A timer counts milliseconds in an int, at most 2147483647. 2147483 s make 2147483000 ms and
    // fit; 2147484 s make 2147484000 and do not. The 4294968 s of the row above would wrap round
    // 2^32 to 704 ms.
    row("stats interval beyond a timer",
        {QStringLiteral("--stats-every"), QStringLiteral("2147484")}, ExitUsage,
        q(QStringLiteral("--stats-every needs a whole number of seconds from 1 to 2147483, not "
                         "'2147484'")));
    // The last value would win unseen.
    row("voltage twice",
        {QStringLiteral("--voltage"), QStringLiteral("5"), QStringLiteral("--voltage"),
         QStringLiteral("6")},
        ExitUsage, q(QStringLiteral("--voltage is given more than once")));
    // The repeat has to be found with the "--csv=name" spelling too, and with another option
    // standing in between.
    row("csv twice",
        {QStringLiteral("--csv=a.csv"), QStringLiteral("--output"), QStringLiteral("on"),
         QStringLiteral("--csv=b.csv")},
        ExitUsage, q(QStringLiteral("--csv is given more than once")));
    row("unknown output format", {QStringLiteral("--format"), QStringLiteral("xml")}, ExitUsage,
        q(QStringLiteral("--format needs table, json or csv, not 'xml'")));
    row("commands and a sequence",
        {QStringLiteral("--commands=-"), QStringLiteral("--sequence"), QStringLiteral("plan.txt")},
        ExitUsage, q(QStringLiteral("--commands and --sequence cannot be given together")));
    // --usb stands last and without a value here: the port name after it is optional. The conflict
    // is therefore with the option being there at all, not with two names.
    row("port and usb",
        {QStringLiteral("--port"), QStringLiteral("ttyS0"), QStringLiteral("--usb")}, ExitUsage,
        q(QStringLiteral("--port and --usb cannot be given together")));
    // One name is attached with "=", the other follows as a word of its own. Both spellings count
    // as the same option.
    row("usb port named twice",
        {QStringLiteral("--usb=ttyACM1"), QStringLiteral("--usb"), QStringLiteral("ttyACM2")},
        ExitUsage, q(QStringLiteral("--usb is given more than once")));
    row("usb port as a path", {QStringLiteral("--usb"), QStringLiteral("/dev/ttyACM0")}, ExitUsage,
        q(QStringLiteral("--usb takes a listed name such as ttyACM0, not a path")));
    // An empty name after "=" differs from a bare --usb, which means any port with the ids. Taking
    // one for the other would open a port when a script's variable was empty.
    row("usb port name empty", {QStringLiteral("--usb=")}, ExitUsage,
        q(QStringLiteral("--usb needs a port name, not an empty one")));
    row("empty csv name", {QStringLiteral("--csv"), QString()}, ExitUsage,
        q(QStringLiteral("--csv needs a file name, not an empty one")));
    row("empty plug-in path", {QStringLiteral("--plugin="), QStringLiteral("--usb")}, ExitUsage,
        q(QStringLiteral("--plugin needs a file name, not an empty one")));

    // Safety limits: refused before anything is loaded, opened or queued.
    const auto limited = [](const char *limit, const char *value, const char *option,
                            const char *setting) {
        // The rows built here ask for a port with --usb but give no simulator. The refusal has to
        // come before the port is looked for, or the run could end with ExitPort in place of
        // ExitUsage.
        return QStringList {QStringLiteral("--usb"), QLatin1String(limit), QLatin1String(value),
                            QLatin1String(option), QLatin1String(setting)};
    };
    row("voltage above its limit", limited("--limit-voltage", "12", "--voltage", "12.01"),
        ExitUsage,
        q(QStringLiteral("--voltage refused: voltage 12.01 V is above the voltage limit of 12 V")));
    // The voltage limit covers the protection level as well: 13 V is refused under a limit of 12 V
    // although no output voltage is set.
    row("OVP level above the voltage limit", limited("--limit-voltage", "12", "--ovp-level", "13"),
        ExitUsage,
        q(QStringLiteral("--ovp-level refused: OVP level 13 V is above the voltage limit of "
                         "12 V")));
    row("current above its limit", limited("--limit-current", "0.5", "--current", "1"), ExitUsage,
        q(QStringLiteral("--current refused: current 1 A is above the current limit of 0.5 A")));
    row("OCP level above the current limit",
        limited("--limit-current", "0.5", "--ocp-level", "0.6"), ExitUsage,
        q(QStringLiteral("--ocp-level refused: OCP level 0.6 A is above the current limit of "
                         "0.5 A")));
    // A stored setup may hold any voltage and current, and psuctl cannot see them before they are
    // in force. One limit, here the current, is enough to refuse the recall.
    row("recall under a limit", limited("--limit-current", "0.5", "--recall", "1"), ExitUsage,
        q(QStringLiteral("--recall refused: the setup it loads cannot be checked against the "
                         "voltage or current limit")));
    // --command-every takes no voltage from the user, so the limit is held against the highest one
    // it may send, 2.999 V, before the first command.
    row("soak voltages above the limit", limited("--limit-voltage", "2", "--command-every", "100"),
        ExitUsage,
        q(QStringLiteral("--command-every refused: it sets voltages up to 2.999 V; voltage "
                         "2.999 V is above the voltage limit of 2 V")));
    // Within the limit as typed, above it as the driver writes it: the same check as a line of
    // --commands.
    row("rounded up past the limit",
        limited("--limit-voltage", "1.234569", "--voltage", "1.2345651"), ExitUsage,
        q(QStringLiteral("--voltage refused: voltage 1.2345651 goes out as 1.23457: voltage "
                         "1.23457 V is above the voltage limit of 1.234569 V")));
    // The limit itself has to be a number. If a bad one were dropped, the voltage after it would
    // go out unchecked.
    row("limit not a number", limited("--limit-voltage", "twelve", "--voltage", "1"), ExitUsage,
        q(QStringLiteral("--limit-voltage needs a number from 0 to 1000, not 'twelve'")));

    // The plug-in is loaded before the port is looked for.
    const QString missing = tmp.filePath(QStringLiteral("missing/libMyDmm.so"));
    // The port ttyS99 is there to show the order: had the port been looked for first, the run
    // would end with ExitPort. The reason after the colon comes from the system's loader, so the
    // pattern only asks for some text.
    row("plug-in missing",
        {QStringLiteral("--plugin"), missing, QStringLiteral("--port"), QStringLiteral("ttyS99")},
        ExitPlugin,
        q(QStringLiteral("cannot load plug-in %1: ").arg(missing)) + QStringLiteral(".+"));
    const QString text = tmp.filePath(QStringLiteral("not-a-plugin.so"));
    row("text file as plug-in",
        {QStringLiteral("--plugin"), text, QStringLiteral("--port"), QStringLiteral("ttyS99")},
        ExitPlugin, q(QStringLiteral("cannot load plug-in %1: ").arg(text)) + QStringLiteral(".+"));
    // A real shared library loads further than a text file does but has no plug-in data, so this
    // row reaches another refusal with the same wording in front.
    row("library that is no plug-in",
        {QStringLiteral("--plugin"), QStringLiteral(NOT_A_PLUGIN_LIBRARY), QStringLiteral("--port"),
         QStringLiteral("ttyS99")},
        ExitPlugin,
        q(QStringLiteral("cannot load plug-in %1: ").arg(QStringLiteral(NOT_A_PLUGIN_LIBRARY)))
            + QStringLiteral(".+"));
    // This file loads and gives an instance, so "cannot load" would be wrong: psuctl has to ask
    // the instance for its interfaces and name the two it looked for.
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
    // Ending with ExitPort is the proof that the plug-in was loaded: the port comes next in order
    // and is the first thing that can fail. The pattern leaves open what the machine lists, but
    // asks for something inside the parentheses.
    row("relative plug-in path",
        {QStringLiteral("--plugin"), relativePlugin, QStringLiteral("--port"),
         QStringLiteral("ttyS99")},
        ExitPort,
        q(QStringLiteral("no serial port named ttyS99 (listed: ")) + QStringLiteral(".+\\)"));

    // Ports, in a test bed that lists exactly one; @PORT@ is the name the simulator picked.
    row("unknown port name", {QStringLiteral("--port"), QStringLiteral("ttyNOPE")}, ExitPort,
        q(QStringLiteral("no serial port named ttyNOPE (listed: @PORT@)")), plainPort());
    // Names are compared with regard to case. The script fills in the announced name in capitals,
    // so the argument differs from the listed port in nothing else.
    row("port name in other case", {QStringLiteral("--port"), upperPortPlaceholder}, ExitPort,
        q(QStringLiteral("no serial port named @UPPERPORT@ (listed: @PORT@)")), plainPort());
    row("no port with the USB ids", {QStringLiteral("--usb")}, ExitPort,
        q(QStringLiteral("no USB virtual COM port with ids %1 is listed").arg(usbId)), plainPort());
    // The port exists but was listed without ids, so naming it after --usb must not be enough.
    // "none" shows that the search by ids found no other candidate either.
    row("named usb port without the ids", {QStringLiteral("--usb"), portPlaceholder}, ExitPort,
        q(QStringLiteral("port @PORT@ does not have the USB ids %1 (listed with them: none)")
              .arg(usbId)),
        plainPort());
    // The other way round: a port with the ids is listed, but not under the name asked for. psuctl
    // has to refuse and tell the name it did find, not fall back on it.
    row("named usb port not listed", {QStringLiteral("--usb=ttyACM9")}, ExitPort,
        q(QStringLiteral("no USB virtual COM port named ttyACM9 is listed (listed with ids %1: "
                         "@PORT@)")
              .arg(usbId)),
        usbPort());
    // The value of another option is not taken for the port name.
    row("usb as the value of --csv",
        {QStringLiteral("--csv"), QStringLiteral("--usb"), QStringLiteral("--usb"),
         QStringLiteral("ttyACM9")},
        ExitPort,
        q(QStringLiteral("no USB virtual COM port named ttyACM9 is listed (listed with ids %1: "
                         "@PORT@)")
              .arg(usbId)),
        usbPort());
    // Another program holds the port: its lock file names it, this test here.
    row("port in use", {QStringLiteral("--usb")}, ExitPort,
        q(QStringLiteral("cannot open port %1: ").arg(usbLabel)) + QStringLiteral(".*")
            + q(QStringLiteral("in use by PID %1 (tst_psuctl)")
                    .arg(QCoreApplication::applicationPid())),
        usbPort(), true);
    // The folder does not exist, so the file cannot be created. A good port is given so that the
    // CSV file is the one thing wrong and the exit code is its own.
    const QString badCsv = tmp.filePath(QStringLiteral("missing/log.csv"));
    row("csv file cannot be written", {QStringLiteral("--usb"), QStringLiteral("--csv"), badCsv},
        ExitOutput, q(QStringLiteral("cannot write %1: ").arg(badCsv)) + QStringLiteral(".+"),
        usbPort());
}

void TstPsuctl::rejectsBadInput()
{
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, arguments);
    QFETCH(bool, locked);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    Result result;
    // This branch does by hand what run() does, because the lock can be taken only between two
    // moments: after the simulator has announced the name and before psuctl opens the port.
    if (locked) {
        // The port's name is known once the simulator announced it; psuctl starts after the
        // lock is taken.
        QProcess process;
        // The last argument makes the script wait for a line on standard input, which holds psuctl
        // back while the lock is taken below.
        start(&process, simulator, arguments, true);
        QString err;
        QDeadlineTimer deadline(20000);
        // Ends when the name is known, when the time is up or when the simulator has ended, so a
        // simulator that fails to start does not cost the full 20 seconds.
        while (listedPort(err).isEmpty() && !deadline.hasExpired()
               && process.state() != QProcess::NotRunning) {
            // Waits for up to 100 ms on standard output, where nothing is expected yet. Standard
            // error is collected meanwhile and read here whatever the call returned.
            process.waitForReadyRead(100);
            err += QString::fromLocal8Bit(process.readAllStandardError());
        }
        QVERIFY2(!listedPort(err).isEmpty(), qPrintable(err));
        // QLockFile writes the process id and the program's name into the file, and the row
        // expects psuctl to tell both. The lock object lives to the end of this block, so the port
        // stays locked until psuctl has ended.
        const QString lockPath = serialLockFile(listedPort(err));
        QLockFile lock(lockPath);
        QVERIFY2(lock.tryLock(1000), qPrintable(lockPath));
        // Releases the script's read. The line's content does not matter, its line break does:
        // without one, read would go on waiting.
        process.write("go\n");
        result.finished = process.waitForFinished(60000);
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
        // What was read before the lock goes in front: it holds the simulator's announcement, and
        // listedPort() needs that below to fill in the expected name.
        result.err = err + QString::fromLocal8Bit(process.readAllStandardError());
    } else {
        result = run(simulator, arguments);
    }
    // The message was escaped when the row was built, which put a backslash before each @, so the
    // placeholder is searched for in its escaped form. Rows without a simulator hold no
    // placeholder, and the empty name then changes nothing.
    message.replace(QRegularExpression::escape(portPlaceholder), listedPort(result.err))
        .replace(QRegularExpression::escape(upperPortPlaceholder),
                 listedPort(result.err).toUpper());
    QVERIFY2(result.ended(exitCode), qPrintable(result.context()));
    // Standard output is for readings. An error printed there would end up in a file or a pipe as
    // if it were data.
    QVERIFY2(result.out.isEmpty(), qPrintable(result.context()));

    // One line says what is wrong; a bad command line also points to --help.
    const QStringList lines = psuctlLines(result.err);
    QVERIFY2(lines.size() == 1, qPrintable(result.context()));
    // Anchored at both ends, so text added before or after the message fails the test too.
    const QRegularExpression expected(QStringLiteral("^psuctl: ") + message + QLatin1Char('$'));
    QVERIFY2(
        expected.match(lines.constFirst()).hasMatch(),
        qPrintable(QStringLiteral("expected /%1/\n").arg(expected.pattern()) + result.context()));
    // Compared with ==, not just required: the hint must be there for a bad command line and must
    // be absent for any other failure. The line breaks around it make it a line of its own.
    QCOMPARE(result.err.contains(QLatin1String("\nTry 'psuctl --help'.\n")), exitCode == ExitUsage);
}

void TstPsuctl::helpListsExitCodes()
{
    const Result result = run({}, {QStringLiteral("--help")});
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));
    // Takes everything after the heading. Numbers elsewhere in the help text, such as the ranges
    // of options, can then not pass for exit codes.
    const QString codes = result.out.section(QStringLiteral("\nExit codes:\n"), 1);
    QVERIFY2(!codes.isEmpty(), qPrintable(result.context()));
    // The list is kept by hand: a code added to ExitCode.h is checked here only once it is added
    // to this list as well.
    for (int code : {ExitSuccess, ExitFailure, ExitUsage, ExitPlugin, ExitPort, ExitVanished,
                     ExitOutput, ExitRange, ExitCannotRun, ExitInterrupted}) {
        // Two blanks before the number and at least one after it, so the line for 10 does not
        // count as the one for 1. The \S asks for a description next to the code.
        const QRegularExpression line(QStringLiteral("^  %1 +\\S").arg(code),
                                      QRegularExpression::MultilineOption);
        QVERIFY2(line.match(codes).hasMatch(),
                 qPrintable(QString::number(code) + QLatin1Char('\n') + codes));
    }
}

void TstPsuctl::version_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");
    QTest::newRow("psuctl") << QStringLiteral(PSUCTL_BINARY) << QStringLiteral("psuctl");
    QTest::newRow("psu-sim") << QStringLiteral(PSU_SIM_BINARY) << QStringLiteral("psu-sim");
}

void TstPsuctl::version()
{
    // Both tools show the project's version, and nothing else on either stream.
    QFETCH(QString, program);
    QFETCH(QString, name);
    QProcess process;
    process.start(program, {QStringLiteral("--version")});
    QVERIFY(process.waitForFinished(10000));
    // The enumerator is cast because QCOMPARE wants both sides to be of the same type and
    // exitCode() gives an int.
    QCOMPARE(process.exitCode(), int(ExitSuccess));
    // The blank, the version and the line break are joined to one literal by the compiler, so
    // MYDMM_VERSION has to be a string literal. Comparing the whole output also refuses any extra
    // line.
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()),
             name + QStringLiteral(" " MYDMM_VERSION "\n"));
    QCOMPARE(process.readAllStandardError(), QByteArray());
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
        << QStringLiteral("psu-sim: --load needs a number from 0 to 1e+09, not '-5'");
    // Nothing but the path can tell the user what is wrong here, so the message has to repeat it,
    // and it ends with ExitFailure, as the command line itself was in order.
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
    // No simulator options for run(): these rows test psuctl starting one itself, which it does
    // when no port is named.
    const Result result = run({}, arguments);
    QVERIFY2(result.ended(exitCode), qPrintable(result.context()));
    QVERIFY2(result.out.isEmpty(), qPrintable(result.context()));
    // The message may come from psu-sim, so psuctlLines() would drop it. A whole line has to be
    // equal, while other lines, such as a hint at --help, may stand beside it.
    QVERIFY2(result.err.split(QLatin1Char('\n')).contains(message), qPrintable(result.context()));
}

void TstPsuctl::csvLog()
{
    const QString csvPath = tmp.filePath(QStringLiteral("power-on.csv"));
    // The times taken before and after the run bound the ones in the file: a wrong offset from UTC
    // would put the rows hours outside.
    const QDateTime started = QDateTime::currentDateTime();
    const Result result = run(usbPort(),
                              {QStringLiteral("--usb"), QStringLiteral("--cycles"),
                               QStringLiteral("2"), QStringLiteral("--csv"), csvPath});
    const QDateTime ended = QDateTime::currentDateTime();
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));

    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString content = QString::fromUtf8(csv.readAll());
    QVERIFY2(content.endsWith(QLatin1Char('\n')), qPrintable(content));
    const QStringList rows = nonEmptyLines(content);
    // The header and one row for each of the two cycles. A third row would mean that psuctl polled
    // on after --cycles was reached.
    QVERIFY2(rows.size() == 3, qPrintable(content));
    QCOMPARE(rows.at(0), csvHeader);

    const QStringList printed = nonEmptyLines(result.out);
    QVERIFY2(printed.size() == 2, qPrintable(result.context()));
    // One millisecond earlier, because the loop asks for times strictly after the previous one and
    // the clock could still show the same millisecond in the first row.
    QDateTime previous = started.addMSecs(-1);
    for (int i = 1; i <= 2; ++i) {
        QString why;
        const QDateTime time = checkRow(rows.at(i), powerOnFields, &why);
        QVERIFY2(time.isValid(), qPrintable(why));
        // Strictly rising times also catch a row written twice. The upper bound is the moment the
        // run was over.
        QVERIFY2(time > previous && time <= ended, qPrintable(rows.at(i)));
        // The line printed for the cycle carries the same time and values.
        QCOMPARE(printed.at(i - 1),
                 rows.at(i).section(QLatin1Char(','), 0, 0) + QStringLiteral("  ") + powerOnLine);
        previous = time;
    }
    // Ten steps of at least 100 ms make a cycle.
    const QDateTime first
        = QDateTime::fromString(rows.at(1).section(QLatin1Char(','), 0, 0), Qt::ISODateWithMs);
    // "previous" holds the second row's time after the loop. Ten steps of 100 ms make 1000 ms from
    // row to row; the bound of 900 leaves a tenth for timers and the moment of writing.
    QVERIFY2(first.msecsTo(previous) >= 900, qPrintable(content));
    QVERIFY2(psuctlLines(result.err).contains(QStringLiteral("psuctl: cycles published: 2")),
             qPrintable(result.context()));
}

void TstPsuctl::commandsReachInstrument_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The values follow from the 10 ohm load. For the first row, 3 V drive 0.3 A, which is below
    // the 1 A set, so the supply holds the voltage (CV) and delivers 3 x 0.3 = 0.9 W.
    QTest::addColumn<QString>("fields"); // of every row, after the time

    // 10 ohm load.
    QTest::newRow("constant voltage")
        << QStringList {QStringLiteral("--voltage"), QStringLiteral("3"),
                        QStringLiteral("--current"), QStringLiteral("1"),
                        QStringLiteral("--output"),  QStringLiteral("on")}
        << QStringLiteral("3,1,3,0.3,0.9,32,5.2,CV,on,off,off");
    // 12 V would drive 1.2 A, but 0.5 A is set. The supply holds the current (CC) and the voltage
    // falls to 0.5 x 10 = 5 V, which makes 2.5 W; set_voltage still shows 12.
    QTest::newRow("constant current")
        << QStringList {QStringLiteral("--voltage"), QStringLiteral("12"),
                        QStringLiteral("--current"), QStringLiteral("0.5"),
                        QStringLiteral("--output"),  QStringLiteral("on")}
        << QStringLiteral("12,0.5,5,0.5,2.5,32,5.2,CC,on,off,off");
    // Values at their limits are sent.
    QTest::newRow("at the safety limits")
        << QStringList {QStringLiteral("--limit-voltage"), QStringLiteral("3"),
                        QStringLiteral("--limit-current"), QStringLiteral("1"),
                        QStringLiteral("--voltage"),       QStringLiteral("3"),
                        QStringLiteral("--current"),       QStringLiteral("1"),
                        QStringLiteral("--output"),        QStringLiteral("on")}
        << QStringLiteral("3,1,3,0.3,0.9,32,5.2,CV,on,off,off");
    // Armed but not tripped: 12 V give 1.2 A, below the OCP level of 1.5 A, and 12 V is below the
    // OVP level of 20 V. The output stays on with 14.4 W, and both protections read on.
    QTest::newRow("protection armed")
        << QStringList {QStringLiteral("--voltage"),   QStringLiteral("12"),
                        QStringLiteral("--current"),   QStringLiteral("2"),
                        QStringLiteral("--ovp-level"), QStringLiteral("20"),
                        QStringLiteral("--ovp"),       QStringLiteral("on"),
                        QStringLiteral("--ocp-level"), QStringLiteral("1.5"),
                        QStringLiteral("--ocp"),       QStringLiteral("on"),
                        QStringLiteral("--output"),    QStringLiteral("on")}
        << QStringLiteral("12,2,12,1.2,14.4,20,1.5,CV,on,on,on");
    // The output is switched on after the protection is armed, so it trips at once.
    QTest::newRow("over-voltage trip") << QStringList {
        QStringLiteral("--voltage"), QStringLiteral("12"),          QStringLiteral("--current"),
        QStringLiteral("2"),         QStringLiteral("--ovp-level"), QStringLiteral("10"),
        QStringLiteral("--ovp"),     QStringLiteral("on"),          QStringLiteral("--output"),
        QStringLiteral("on")} << QStringLiteral("12,2,0,0,0,10,5.2,CV,off,on,off");
    // A recalled setup comes first, so that the settings given override it.
    QTest::newRow("recall, then settings")
        << QStringList {QStringLiteral("--voltage"), QStringLiteral("7"),
                        QStringLiteral("--recall"), QStringLiteral("1")}
        << QStringLiteral("7,1,0,0,0,32,5.2,CV,off,off,off");
}

void TstPsuctl::commandsReachInstrument()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, fields);
    // Each row of the table writes the same file and expects three lines in it, so psuctl has to
    // start the file anew and not append to the last run's.
    const QString csvPath = tmp.filePath(QStringLiteral("commands.csv"));
    // The row's arguments come after the common ones. --cycles 2 ends the run, so a row's options
    // need not do so.
    const Result result = run(usbPort(),
                              QStringList {QStringLiteral("--usb"), QStringLiteral("--cycles"),
                                           QStringLiteral("2"), QStringLiteral("--csv"), csvPath}
                                  + arguments);
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows = nonEmptyLines(QString::fromUtf8(csv.readAll()));
    // QCOMPARE ends the test when it fails, so the loop below cannot pass by having no rows to
    // look at.
    QCOMPARE(rows.size(), 3);
    // The commands go out ahead of the first poll cycle: every row shows them.
    for (int i = 1; i < rows.size(); ++i) {
        QString why;
        QVERIFY2(checkRow(rows.at(i), fields.split(QLatin1Char(',')), &why).isValid(),
                 qPrintable(why));
    }
}

void TstPsuctl::supplyRange_data()
{
    QTest::addColumn<QStringList>("simulator"); // extra psu-sim options
    QTest::addColumn<QStringList>("arguments");
    // When it is not empty, the test writes it to a file and puts the path in place of the word
    // FILE, in the arguments and in the expected line.
    QTest::addColumn<QByteArray>("file"); // a file for "FILE" in the arguments
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line"); // one of psuctl's lines on stderr
    QTest::addColumn<int>("written"); // commands written

    // Turns plain literals into a QStringList, which keeps the rows short. The list may be empty,
    // but its words must not be null.
    const auto a = [](std::initializer_list<const char *> words) {
        QStringList list;
        for (const char *w : words)
            list << QLatin1String(w);
        return list;
    };
    // The ranges that the profile for the simulator's own identity gives. The refusals below quote
    // the same bounds, so a change of the built-in profile shows up in several rows.
    const QString sim = QStringLiteral("KV SIMPSU-1 (built in): 0 to 30 V, 0 to 5 A, OVP 0 to 33 "
                                       "V, OCP 0 to 5.5 A, slots 1 to 5");
    // 99 V passes the command line's own check of 0 to 1000. Only the connected supply's range
    // refuses it, which is why the code is ExitRange and the port had to be opened first.
    QTest::newRow("voltage past the range")
        << QStringList() << a({"--voltage", "99"}) << QByteArray() << int(ExitRange)
        << QStringLiteral("psuctl: --voltage refused: voltage 99 V is above the supply's 30 V "
                          "range")
        << 0;
    // The same two stages for a slot: 9 lies within the 0 to 255 the option takes, but outside the
    // supply's 1 to 5.
    QTest::newRow("slot past the range")
        << QStringList() << a({"--save", "9"}) << QByteArray() << int(ExitRange)
        << QStringLiteral("psuctl: --save refused: save 9 is outside the supply's slots 1 to 5")
        << 0;
    // One setting out of range: none of the others goes out either.
    QTest::newRow("one of several past the range")
        << QStringList() << a({"--voltage", "3", "--output", "on", "--ocp-level", "6"})
        << QByteArray() << int(ExitRange)
        << QStringLiteral("psuctl: --ocp-level refused: OCP level 6 A is above the supply's 5.5 A "
                          "range")
        << 0;
    // The bounds belong to the range: 30 V, 33 V and slot 5 are each the last value allowed. All
    // three commands have to be counted as written.
    QTest::newRow("at the top of the range")
        << QStringList() << a({"--voltage", "30", "--ovp-level", "33", "--save", "5"})
        << QByteArray() << int(ExitSuccess)
        << QStringLiteral("psuctl: settings checked against ") + sim << 3;
    // A plan is checked whole against the supply too.
    QTest::newRow("plan past the range")
        << QStringList() << a({"--sequence", "FILE"}) << QByteArray("voltage 3\nvoltage 31\n")
        << int(ExitRange) << QStringLiteral("psuctl: the plan is not run: nothing was sent") << 0;
    // An unknown model takes what any supply may take; the supply clamps it itself, and the
    // run fails on the read-back: the instrument does not hold what was written.
    QTest::newRow("unknown model")
        << a({"--idn", "ACME,PS-9,1,V1"}) << a({"--voltage", "99"}) << QByteArray()
        << int(ExitFailure)
        << QStringLiteral("psuctl: settings checked against generic (model unknown): 0 to 1000 V, "
                          "0 to 1000 A, OVP 0 to 1000 V, OCP 0 to 1000 A, slots 0 to 255")
        << 1;
    // A profile file for the model narrows it.
    QTest::newRow("profile file")
        << QStringList() << a({"--profiles", "FILE", "--voltage", "25"})
        << QByteArray(R"({"profiles": [{"maker": "KV", "model": "SIMPSU-1", "voltage": 20,
            "current": 5, "ovp_level": 22, "ocp_level": 5.5, "first_slot": 1, "last_slot": 5}]})")
        << int(ExitRange)
        << QStringLiteral("psuctl: --voltage refused: voltage 25 V is above the supply's 20 V "
                          "range")
        << 0;
    // The file is valid JSON, but its entry has no model. It is refused as bad input with
    // ExitUsage and not skipped, since the run would otherwise go on with a wider range than the
    // user meant.
    QTest::newRow("profile file refused")
        << QStringList() << a({"--profiles", "FILE", "--voltage", "25"})
        << QByteArray(R"({"profiles": [{"maker": "KV"}]})") << int(ExitUsage)
        << QStringLiteral("psuctl: the profile file FILE is refused: profile 1: \"maker\" and "
                          "\"model\" need a text each")
        << 0;
}

void TstPsuctl::supplyRange()
{
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(int, exitCode);
    QFETCH(QString, line);
    QFETCH(int, written);
    const QString path = tmp.filePath(QStringLiteral("range-file"));
    // The file is closed when this block ends, ahead of psuctl's start. The replacement regards
    // case, so the option --profiles itself is not touched by the search for FILE.
    if (!file.isEmpty()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(file);
        arguments.replaceInStrings(QStringLiteral("FILE"), path);
        line.replace(QStringLiteral("FILE"), path);
    }
    const Result result
        = run(usbPort() + simulator,
              QStringList {QStringLiteral("--usb"), QStringLiteral("--cycles"), QStringLiteral("1")}
                  + arguments);
    QVERIFY2(result.ended(exitCode), qPrintable(result.context()));
    const QStringList lines = psuctlLines(result.err);
    QVERIFY2(lines.contains(line), qPrintable(result.context()));
    // A run refused that early opened nothing and is not held to the line that counts commands.
    if (exitCode == ExitUsage)
        return; // refused before anything was opened
    // Both %1 are replaced by the one number: what was accepted was also written. For a refused
    // setting it is 0, which shows that valid settings beside it, such as --output on, were held
    // back too.
    QVERIFY2(lines.contains(QStringLiteral("psuctl: commands accepted: %1, written: %1, not "
                                           "delivered: 0, not run: 0")
                                .arg(written)),
             qPrintable(result.context()));
}

void TstPsuctl::vanishingPort_data()
{
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("label");

    // A cycle takes about a second, so after 2.5 s there are readings from before the loss, and
    // the test can check that they were counted.
    const QStringList vanish {QStringLiteral("--vanish-after"), QStringLiteral("2500")};
    // The label is what psuctl calls the port in its message: the ids when it was chosen by them,
    // the plain name otherwise. The second row holds a placeholder, as the name is known only
    // after the run.
    QTest::newRow("USB virtual COM port")
        << usbPort() + vanish << QStringList {QStringLiteral("--usb")} << usbLabel;
    QTest::newRow("plain port") << plainPort() + vanish
                                << QStringList {QStringLiteral("--port"), portPlaceholder}
                                << portPlaceholder;
}

void TstPsuctl::vanishingPort()
{
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, arguments);
    QFETCH(QString, label);
    const Result result = run(simulator, arguments);
    label.replace(portPlaceholder, listedPort(result.err));
    QVERIFY2(result.ended(ExitVanished), qPrintable(result.context()));
    // At least one cycle must have been printed, or the count in the last line would be compared
    // with 0 and show nothing.
    QVERIFY2(!result.out.isEmpty(), qPrintable(result.context()));
    const QStringList lines = psuctlLines(result.err);
    const QRegularExpression vanished(
        QStringLiteral("^psuctl: port %1 vanished").arg(QRegularExpression::escape(label)));
    // Told once, however many reads or writes fail on the port after it is gone.
    QVERIFY2(lines.filter(vanished).size() == 1, qPrintable(result.context()));
    // The count must agree with what was printed, and come last, after the news of the loss.
    QVERIFY2(
        lines.constLast()
            == QStringLiteral("psuctl: cycles published: %1").arg(nonEmptyLines(result.out).size()),
        qPrintable(result.context()));
}

void TstPsuctl::reconnectPollsAgain()
{
    const QString csvPath = tmp.filePath(QStringLiteral("reconnect.csv"));
    // At about a second a cycle the port goes away after roughly two of the five cycles. --cycles
    // 5 can therefore be reached only with readings from both sides of the gap.
    const Result result
        = run(usbPort() << QStringLiteral("--vanish-after") << QStringLiteral("2500")
                        << QStringLiteral("--return-after") << QStringLiteral("2000"),
              {QStringLiteral("--usb"), QStringLiteral("--reconnect"), QStringLiteral("--cycles"),
               QStringLiteral("5"), QStringLiteral("--voltage"), QStringLiteral("12"),
               QStringLiteral("--current"), QStringLiteral("0.5"), QStringLiteral("--output"),
               QStringLiteral("on"), QStringLiteral("--csv"), csvPath});
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));
    const QStringList lines = psuctlLines(result.err);
    const QString label = QRegularExpression::escape(usbLabel);
    // Three messages, each exactly once: a second "vanished" or "is back" would mean that the port
    // was lost or opened more than once.
    for (const QString &pattern :
         {QStringLiteral("^psuctl: port %1 vanished").arg(label),
          QStringLiteral("^psuctl: waiting for %1 to come back$").arg(label),
          QStringLiteral("^psuctl: port %1 is back after [0-9.]+ s; polling again$").arg(label)})
        QVERIFY2(lines.filter(QRegularExpression(pattern)).size() == 1,
                 qPrintable(pattern + QLatin1Char('\n') + result.context()));
    // The summary, and last what the run leaves the supply in.
    QVERIFY2(lines.size() >= 2
                 && lines.at(lines.size() - 2) == QLatin1String("psuctl: cycles published: 5")
                 && lines.constLast() == QLatin1String("psuctl: output left on at 12.00 V"),
             qPrintable(result.context()));

    // Cycles before and after the gap; the supply kept its settings while unplugged.
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows = nonEmptyLines(QString::fromUtf8(csv.readAll()));
    QCOMPARE(rows.size(), 6);
    // 0.5 A through 10 ohm give 5 V and 2.5 W. The rows after the gap must show the same, so a
    // supply that lost its settings would be noticed.
    const QStringList fields
        = QStringLiteral("12,0.5,5,0.5,2.5,32,5.2,CC,on,off,off").split(QLatin1Char(','));
    // The port was away for 2000 ms, so two neighbouring rows must lie at least that far apart. If
    // all rows came from one side of the gap, the longest distance would be that of an ordinary
    // cycle.
    qint64 longestGap = 0;
    QDateTime previous;
    for (int i = 1; i < rows.size(); ++i) {
        QString why;
        const QDateTime time = checkRow(rows.at(i), fields, &why);
        QVERIFY2(time.isValid(), qPrintable(why));
        // The first row has no earlier one to measure from; its invalid predecessor is passed
        // over.
        if (previous.isValid())
            longestGap = qMax(longestGap, previous.msecsTo(time));
        previous = time;
    }
    QVERIFY2(longestGap >= 2000, qPrintable(rows.join(QLatin1Char('\n'))));
}

void TstPsuctl::interruptWhileWaitingForPort()
{
    // The port does not come back: psuctl waits until it is told to stop.
    LiveRun live(usbPort() << QStringLiteral("--vanish-after") << QStringLiteral("2500"),
                 {QStringLiteral("--usb"), QStringLiteral("--reconnect")});
    QVERIFY2(waitFor(QStringLiteral("^psuctl: waiting for %1 to come back$")
                         .arg(QRegularExpression::escape(usbLabel)),
                     &live.err, 30000),
             qPrintable(live.context()));
    QVERIFY2(psuctlLines(live.err).filter(QStringLiteral(" vanished")).size() == 1,
             qPrintable(live.context()));
    // It goes on waiting rather than giving up.
    QTest::qWait(2000);
    // Two seconds later psuctl must still be there: without --reconnect the loss would have ended
    // it with ExitVanished.
    QVERIFY2(live.process.state() == QProcess::Running, qPrintable(live.context()));
    const qint64 pid = live.psuctlPid();
    QVERIFY(pid > 0);
    // Here the signal comes while no port is open, so the way out cannot depend on a read or a
    // timer of the connection.
    QCOMPARE(::kill(pid_t(pid), SIGINT), 0);
    QVERIFY2(live.finish(15000), qPrintable(live.context()));
    QVERIFY2(live.ended(ExitInterrupted), qPrintable(live.context()));
}

void TstPsuctl::interrupt_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    // Four ways a run is stopped from outside: Ctrl-C, a request to end, a closed terminal and a
    // reader that went away. All must end in the same orderly way and differ only in the name
    // told.
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringLiteral("SIGHUP");
    QTest::newRow("SIGPIPE") << int(SIGPIPE) << QStringLiteral("SIGPIPE");
}

void TstPsuctl::interrupt()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    const QString csvPath = tmp.filePath(QStringLiteral("interrupted.csv"));
    LiveRun live(usbPort(), {QStringLiteral("--usb"), QStringLiteral("--csv"), csvPath});
    // Two complete lines, line breaks included, before the signal is sent. psuctl is then past its
    // start, with the port open and rows in the file.
    QVERIFY2(waitFor(QStringLiteral("(.*\\n){2}"), &live.out, 30000), qPrintable(live.context()));
    const qint64 pid = live.psuctlPid();
    QVERIFY(pid > 0);
    // Sent to psuctl alone. psu-sim stays alive, sees its child end and passes the exit code on,
    // which is what ended() looks at below.
    QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    QVERIFY2(live.finish(15000), qPrintable(live.context()));
    QVERIFY2(live.ended(ExitInterrupted), qPrintable(live.context()));

    // Counted only after finish() has collected the last of the output, so a cycle printed while
    // psuctl was closing is included.
    const int cycles = nonEmptyLines(live.out).size();
    const QStringList lines = psuctlLines(live.err);
    QVERIFY2(lines.contains(QStringLiteral("psuctl: interrupted by %1, closing").arg(name)),
             qPrintable(live.context()));
    QVERIFY2(lines.constLast() == QStringLiteral("psuctl: cycles published: %1").arg(cycles),
             qPrintable(live.context()));
    // Every cycle printed is in the CSV file, complete.
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString content = QString::fromUtf8(csv.readAll());
    // A row cut off in the middle would leave the file without a line break at its end.
    QVERIFY2(content.endsWith(QLatin1Char('\n')), qPrintable(content));
    const QStringList rows = nonEmptyLines(content);
    QCOMPARE(rows.size(), cycles + 1);
    for (int i = 1; i < rows.size(); ++i) {
        QString why;
        QVERIFY2(checkRow(rows.at(i), powerOnFields, &why).isValid(), qPrintable(why));
    }
    // The port was closed, not abandoned: QSerialPort removed its lock file.
    QVERIFY2(!listedPort(live.err).isEmpty(), qPrintable(live.context()));
    // lockOfOurs() and not just whether the file exists: once the run is over, another program may
    // have been given the same name and hold a lock of its own.
    QVERIFY2(!lockOfOurs(listedPort(live.err)), qPrintable(serialLockFile(listedPort(live.err))));
}

void TstPsuctl::lostOutput_data()
{
    QTest::addColumn<bool>("fullDisk"); // else a pipe whose reader goes away
    QTest::addColumn<QString>("reason");
    // The two reasons are the system's own texts for a full device and a pipe without a reader, so
    // psuctl has to pass on the error it got from the write.
    QTest::newRow("full disk") << true << QStringLiteral("No space left on device");
    QTest::newRow("closed pipe") << false << QStringLiteral("Broken pipe");
}

void TstPsuctl::lostOutput()
{
    QFETCH(bool, fullDisk);
    QFETCH(QString, reason);
    // Readings that go nowhere are a failure, not a run that went well. The reader of the pipe
    // takes the first line and goes away, as `psuctl | head -n 1` does.
    QProcess reader;
    // Nothing in the test looks at what head prints, so it is thrown away.
    if (!fullDisk)
        reader.setStandardOutputFile(QProcess::nullDevice());
    // /dev/full refuses each write as a full disk would. In the other case standard output goes
    // through a pipe to "reader", which is declared before "live" and so outlives it.
    LiveRun live(usbPort(), {QStringLiteral("--usb")},
                 fullDisk ? QStringLiteral("/dev/full") : QString(), fullDisk ? nullptr : &reader);
    // Started after LiveRun, whose constructor ties the two processes together; the pipe has to be
    // set up before its reading end starts.
    if (!fullDisk)
        reader.start(QStringLiteral("head"), {QStringLiteral("-n"), QStringLiteral("1")});
    QVERIFY2(live.finish(30000), qPrintable(live.context()));
    // A write to a pipe without a reader also raises SIGPIPE, which interrupt() expects to give
    // ExitInterrupted when it is sent from outside. Here the lost output has to decide the exit
    // code.
    QVERIFY2(live.ended(ExitOutput), qPrintable(live.context()));
    const QStringList lines = psuctlLines(live.err);
    // The number of lines with this message is checked apart from its wording: later writes fail
    // as well, but the user is told once.
    QVERIFY2(lines.filter(QStringLiteral("cannot write standard output: ")).size() == 1,
             qPrintable(live.context()));
    QVERIFY2(lines.contains(QStringLiteral("psuctl: cannot write standard output: ") + reason),
             qPrintable(live.context()));
    QVERIFY2(lines.constLast().startsWith(QStringLiteral("psuctl: cycles published: ")),
             qPrintable(live.context()));
    QVERIFY2(!listedPort(live.err).isEmpty(), qPrintable(live.context()));
    QVERIFY2(!lockOfOurs(listedPort(live.err)), qPrintable(serialLockFile(listedPort(live.err))));
    // head is done after one line; waiting for it here keeps it from being destroyed while it
    // still runs. waitForFinished() gives false for a process that has already ended, hence the
    // look at the state first.
    if (!fullDisk)
        QVERIFY(reader.state() == QProcess::NotRunning || reader.waitForFinished(5000));
}

void TstPsuctl::offOnExit_data()
{
    QTest::addColumn<int>("signalNumber"); // 0: ends by itself
    QTest::addColumn<QStringList>("simulator"); // on top of the port
    // Needed where the signal must not come too early: with the silent instrument, psuctl has to
    // have noticed the silence first, or it could still get its confirmation.
    QTest::addColumn<QString>("before"); // a line of psuctl to wait for before the signal
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line"); // what psuctl says about it
    // What really went over the line, in order. It is told apart from what psuctl says: with an
    // instrument that ignores the command, OFF is on the wire and the output is still on.
    QTest::addColumn<QStringList>("wire"); // OUTPut commands the supply received

    // Only the read-back allows this line. Having written the command is not enough, as the rows
    // further down show.
    const QString off
        = QStringLiteral("psuctl: output switched off (the instrument reports it off)");
    const QStringList onOff {QStringLiteral("ON"), QStringLiteral("OFF")};
    QTest::newRow("after the cycles")
        << 0 << QStringList() << QString() << int(ExitSuccess) << off << onOff;
    // Switching off must not hide how the run ended: the exit code stays that of an interrupted
    // run when the output was confirmed off, and becomes ExitFailure when it was not.
    QTest::newRow("SIGINT") << int(SIGINT) << QStringList() << QString() << int(ExitInterrupted)
                            << off << onOff;
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringList() << QString() << int(ExitInterrupted)
                             << off << onOff;
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringList() << QString() << int(ExitInterrupted)
                            << off << onOff;
    // Nothing to send it to: said, and the run fails whatever else ended it.
    QTest::newRow("port vanished")
        << 0 << QStringList {QStringLiteral("--vanish-after"), QStringLiteral("3500")} << QString()
        << int(ExitFailure)
        << QStringLiteral("psuctl: output not confirmed off: the port is not open")
        << QStringList {QStringLiteral("ON")};
    // Written is not off: an instrument that says nothing, or still reports the output on.
    QTest::newRow("instrument silent")
        << int(SIGINT) << QStringList {QStringLiteral("--mute-after"), QStringLiteral("3500")}
        << QStringLiteral("instrument stopped answering") << int(ExitFailure)
        << QStringLiteral("psuctl: output not confirmed off: written, but the instrument does not "
                          "answer")
        << onOff;
    // The simulator receives OUTPut OFF and does nothing, so its status goes on saying on. psuctl
    // has to believe the status and not its own command.
    QTest::newRow("instrument ignores it")
        << int(SIGINT)
        << QStringList {QStringLiteral("--ignore-command"), QStringLiteral("OUTPut OFF")}
        << QString() << int(ExitFailure)
        << QStringLiteral("psuctl: output not confirmed off: the instrument still reports the "
                          "output on")
        << onOff;
}

void TstPsuctl::offOnExit()
{
    QFETCH(int, signalNumber);
    QFETCH(QStringList, simulator);
    QFETCH(QString, before);
    QFETCH(int, exitCode);
    QFETCH(QString, line);
    QFETCH(QStringList, wire);
    const QString transcriptPath = tmp.filePath(QStringLiteral("off-on-exit.log"));
    // The rows share this path, and commands left from an earlier row would be counted as this
    // one's.
    QFile::remove(transcriptPath);
    QStringList arguments {QStringLiteral("--usb"), QStringLiteral("--output"),
                           QStringLiteral("on"), QStringLiteral("--off-on-exit")};
    // Only the row without a signal and without a fault needs a count of cycles to end. The others
    // are ended by the signal or by the port's loss.
    if (signalNumber == 0 && simulator.isEmpty())
        arguments << QStringLiteral("--cycles") << QStringLiteral("2");
    LiveRun live(usbPort() << QStringLiteral("--transcript") << transcriptPath << simulator,
                 arguments);
    // Two readings that show the output on: the command has reached the supply and been read back,
    // so there is something to switch off.
    QVERIFY2(waitFor(QStringLiteral("(.*output on.*\\n){2}"), &live.out, 30000),
             qPrintable(live.context()));
    if (!before.isEmpty())
        QVERIFY2(waitFor(QRegularExpression::escape(before), &live.err, 30000),
                 qPrintable(live.context()));
    if (signalNumber != 0) {
        const qint64 pid = live.psuctlPid();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    }
    QVERIFY2(live.finish(60000), qPrintable(live.context()));
    QVERIFY2(live.ended(exitCode), qPrintable(live.context()));
    QVERIFY2(psuctlLines(live.err).contains(line), qPrintable(live.context()));

    // What the supply received: switched on, and off last when psuctl sent it.
    QFile transcript(transcriptPath);
    QVERIFY(transcript.open(QIODevice::ReadOnly | QIODevice::Text));
    // The pattern ends at the line's end and names ON or OFF, so queries and other commands in the
    // transcript are passed over.
    const QStringList outputCommands
        = QString::fromUtf8(transcript.readAll())
              .split(QLatin1Char('\n'))
              .filter(QRegularExpression(QStringLiteral(" RX OUTPut (ON|OFF)$")));
    QStringList seen;
    // Section -1 is the last word of the line, which leaves just ON or OFF whatever stands before
    // it.
    for (const QString &command : outputCommands)
        seen << command.section(QLatin1Char(' '), -1);
    // The whole list is compared, so an OFF sent twice fails as well as one that is missing or
    // comes before the ON.
    QVERIFY2(seen == wire,
             qPrintable(seen.join(QLatin1Char(' ')) + QLatin1Char('\n') + live.context()));
    QVERIFY2(!listedPort(live.err).isEmpty(), qPrintable(live.context()));
    QVERIFY2(!lockOfOurs(listedPort(live.err)), qPrintable(serialLockFile(listedPort(live.err))));
}

void TstPsuctl::outputAtTheEnd_data()
{
    QTest::addColumn<QString>("commands"); // for --commands, when not empty
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // Empty means two things to the test: no line may say that the output was left on, and
    // output_left_on in the summary must be false.
    QTest::addColumn<QString>("last"); // psuctl's last line, as a pattern; empty: none left on
    QTest::addColumn<QString>("switchOff"); // a line about a switch-off by the supply

    // For rows that set the supply by options. Rows with a list of commands end with the list and
    // take no count.
    const QStringList cycles {QStringLiteral("--cycles"), QStringLiteral("3")};
    QTest::newRow("left on") << QString()
                             << QStringList {QStringLiteral("--voltage"), QStringLiteral("12"),
                                             QStringLiteral("--output"), QStringLiteral("on")}
            + cycles << int(ExitSuccess)
                             << QStringLiteral("^psuctl: output left on at 12\\.00 V$")
                             << QString();
    // The refused line ends the stream's success, not the supply's state: output on went out.
    QTest::newRow("left on after a refused line")
        << QStringLiteral("voltage 12\noutput on\nvoltage twelve\n") << QStringList()
        << int(ExitUsage) << QStringLiteral("^psuctl: output left on at 12(\\.00)? V") << QString();
    // The output is on during the cycles and off only through --off-on-exit, so the summary has to
    // be made from the state after the switch-off.
    QTest::newRow("switched off on exit")
        << QString()
        << QStringList {QStringLiteral("--output"), QStringLiteral("on"),
                        QStringLiteral("--off-on-exit")}
            + cycles
        << int(ExitSuccess) << QString() << QString();
    // --output off is a command to a supply that is off already; it must not be told as a
    // switch-off by the supply.
    QTest::newRow("left off") << QString()
                              << QStringList {QStringLiteral("--output"), QStringLiteral("off")}
            + cycles << int(ExitSuccess)
                              << QString() << QString();
    // The supply's own protection: told as such, and the output is off at the end.
    QTest::newRow("over-voltage trip while on")
        << QStringLiteral("ovp-level 3\novp on\nvoltage 2\noutput on\nwait 2.5\nvoltage 4\n"
                          "wait 2.5\n")
        << QStringList() << int(ExitSuccess) << QString()
        << QStringLiteral("psuctl: output switched off by the supply: OVP armed at 3 V, set 4 V");
    // 12 V against a level of 10 V: the output trips as it comes on, so there may be no reading
    // that showed it on. The trip has to be told all the same, with the level and the voltage set.
    QTest::newRow("over-voltage trip as it is switched on")
        << QString()
        << QStringList {QStringLiteral("--voltage"),   QStringLiteral("12"),
                        QStringLiteral("--current"),   QStringLiteral("2"),
                        QStringLiteral("--ovp-level"), QStringLiteral("10"),
                        QStringLiteral("--ovp"),       QStringLiteral("on"),
                        QStringLiteral("--output"),    QStringLiteral("on")}
            + cycles
        << int(ExitSuccess) << QString()
        << QStringLiteral("psuctl: output switched off by the supply: OVP armed at 10 V, set 12 V");
}

void TstPsuctl::outputAtTheEnd()
{
    QFETCH(QString, commands);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, last);
    QFETCH(QString, switchOff);
    arguments.prepend(QStringLiteral("--usb"));
    // Readings and events come as one JSON object a line, which is what the loop below relies on.
    // psuctl's own lines still go to standard error in plain text.
    arguments << QStringLiteral("--format") << QStringLiteral("json");
    // The commands go through a file because their pauses and their order are part of the case. In
    // the row that trips while on, 2 V lie below the level of 3 V, and after the wait 4 V lie
    // above it.
    if (!commands.isEmpty()) {
        const QString path = tmp.filePath(QStringLiteral("output-at-the-end.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(commands.toUtf8());
        file.close();
        arguments << QStringLiteral("--commands") << path;
    }
    const Result result = run(usbPort(), arguments);
    QVERIFY2(result.ended(exitCode), qPrintable(result.context()));
    const QStringList lines = psuctlLines(result.err);
    QVERIFY(!lines.isEmpty());
    // Without an expected last line the words must be absent altogether; with one, it has to be
    // the very last thing psuctl says.
    if (last.isEmpty())
        QVERIFY2(lines.filter(QStringLiteral("left on")).isEmpty(), qPrintable(result.context()));
    else
        QVERIFY2(QRegularExpression(last).match(lines.constLast()).hasMatch(),
                 qPrintable(result.context()));
    // Scripts read the same in the summary, and the switch-off by the supply as an event.
    QJsonObject summary;
    int switchOffEvents = 0;
    for (const QString &line : nonEmptyLines(result.out)) {
        // A line that is no JSON object gives an empty object, whose event is an empty string, so
        // it is passed over here and would show as a missing summary or event below.
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString event = o.value(QStringLiteral("event")).toString();
        if (event == QLatin1String("summary"))
            summary = o;
        if (event == QLatin1String("output_switched_off_by_supply")) {
            ++switchOffEvents;
            QCOMPARE(
                o.value(QStringLiteral("protections")).toArray().first()[QStringLiteral("name")],
                QJsonValue(QStringLiteral("OVP")));
        }
    }
    // If no summary came, the value is undefined, which equals neither true nor false, so the
    // comparison fails in that case too.
    QCOMPARE(summary.value(QStringLiteral("output_left_on")), QJsonValue(!last.isEmpty()));
    // Text and event are checked as a pair: both absent or both there once. A trip seen in several
    // readings must not be told again.
    if (switchOff.isEmpty()) {
        QVERIFY2(lines.filter(QStringLiteral("by the supply")).isEmpty(),
                 qPrintable(result.context()));
        QCOMPARE(switchOffEvents, 0);
    } else {
        QVERIFY2(lines.count(switchOff) == 1, qPrintable(result.context()));
        QCOMPARE(switchOffEvents, 1);
    }
}

void TstPsuctl::noPortMode_data()
{
    QTest::addColumn<bool>("verbose");
    QTest::newRow("quiet") << false;
    QTest::newRow("verbose") << true;
}

void TstPsuctl::noPortMode()
{
    QFETCH(bool, verbose);
    // psuctl starts psu-sim from its own folder, which runs psuctl again on a name it picked.
    QStringList arguments {QStringLiteral("--cycles"), QStringLiteral("1")};
    if (verbose)
        arguments << QStringLiteral("--verbose");
    // No port and no simulator options: psuctl has to find psu-sim by itself, and the same 5.00 V
    // power-on reading must come out as in the tests that name a port.
    const Result result = run({}, arguments);
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));
    const QStringList printed = nonEmptyLines(result.out);
    QVERIFY2(printed.size() == 1, qPrintable(result.context()));
    // Only the end of the line is compared, as the time in front of it changes from run to run.
    QVERIFY2(printed.constFirst().endsWith(QStringLiteral("  ") + powerOnLine),
             qPrintable(result.context()));
    QVERIFY2(psuctlLines(result.err)
                 .contains(QStringLiteral("psuctl: polling %1; Ctrl-C to stop").arg(usbLabel)),
             qPrintable(result.context()));
    // What the simulator tells programs that start it, and how the port opened under the test
    // bed, is for --verbose: a user who did nothing wrong sees only psuctl's own lines.
    for (const QString &detail :
         {QStringLiteral("LISTED /dev/ttyACM"), QStringLiteral(": opened despite ")})
        QVERIFY2(result.err.contains(detail) == verbose,
                 qPrintable(detail + QLatin1Char('\n') + result.context()));
    // Which name the simulator picked is said either way.
    const QRegularExpression picked(verbose ? QStringLiteral("^LISTED /dev/ttyACM\\d+ ")
                                            : QStringLiteral("^psuctl: simulated supply listed as "
                                                             "ttyACM\\d+$"),
                                    QRegularExpression::MultilineOption);
    // The same fact in two forms: the simulator's own announcement when verbose, psuctl's sentence
    // otherwise. The pattern for the quiet case ends at the line's end, so nothing more may be
    // added to it.
    QVERIFY2(picked.match(result.err).hasMatch(), qPrintable(result.context()));
    if (!verbose) {
        const QStringList lines = nonEmptyLines(result.err);
        // If the two lists are equal, no line on standard error lacks psuctl's prefix, which also
        // catches messages the loop above does not name.
        QVERIFY2(lines == psuctlLines(result.err), qPrintable(result.context()));
    }
}

void TstPsuctl::unansweredQuery()
{
    if (!driverTellsTheLink())
        QSKIP("the plug-in has no answeringChanged(bool): missing values and the link state "
              "come with that driver");
    // A supply without over-current protection: the one query never gets a reply.
    const QString csvPath = tmp.filePath(QStringLiteral("unanswered.csv"));
    // More time than usual: psuctl waits in vain for the one reply in each cycle before it goes
    // on.
    const Result result
        = run(usbPort() << QStringLiteral("--mute-query") << QStringLiteral("OCP:VALUE?"),
              {QStringLiteral("--usb"), QStringLiteral("--cycles"), QStringLiteral("2"),
               QStringLiteral("--csv"), csvPath},
              90000);
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));
    const QStringList printed = nonEmptyLines(result.out);
    QVERIFY2(printed.size() == 2, qPrintable(result.context()));
    // Only the value that was not answered is missing. The others have to stand as at power-on, so
    // one silent query must not cost the rest of the cycle.
    for (const QString &line : printed)
        QVERIFY2(line.endsWith(
                     QStringLiteral("  ")
                     + QString(powerOnLine)
                           .replace(QStringLiteral("ocp 05.20 A"), QStringLiteral("ocp -- A"))),
                 qPrintable(result.context()));
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows = nonEmptyLines(QString::fromUtf8(csv.readAll()));
    QCOMPARE(rows.size(), 3);
    QStringList fields = powerOnFields;
    // Empty and not 0 or the last known value: a reader of the file can tell that there was no
    // answer.
    fields[6] = QString(); // ocp_level
    for (int i = 1; i < rows.size(); ++i) {
        QString why;
        QVERIFY2(checkRow(rows.at(i), fields, &why).isValid(), qPrintable(why));
    }

    // Silence and its end are told, with the time.
    const QStringList lines = psuctlLines(result.err);
    const QString time = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT[0-9:.]+[+-]\\d\\d:\\d\\d");
    // indexOf() gives the first line that matches as a whole, or -1. The silence has to be told
    // before its end.
    const int stopped = lines.indexOf(QRegularExpression(
        QStringLiteral("^psuctl: instrument stopped answering at %1$").arg(time)));
    const int again = lines.indexOf(
        QRegularExpression(QStringLiteral("^psuctl: instrument answers again at %1$").arg(time)));
    QVERIFY2(stopped >= 0 && again > stopped, qPrintable(result.context()));
    const QRegularExpression counts(QStringLiteral(
        "^psuctl: queries answered: (\\d+), unanswered: (\\d+), unreadable: (\\d+)$"));
    const int at = lines.indexOf(counts);
    QVERIFY2(at >= 0, qPrintable(result.context()));
    const QRegularExpressionMatch match = counts.match(lines.at(at));
    // Seven of the eight queries of each cycle answer.
    QVERIFY2(match.captured(1).toInt() >= 14, qPrintable(lines.at(at)));
    QCOMPARE(match.captured(2).toInt(), 2);
    QCOMPARE(match.captured(3).toInt(), 0);
}

void TstPsuctl::unreportedStates_data()
{
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QString>("format");
    QTest::newRow("status never answered, table")
        << (usbPort() << QStringLiteral("--mute-query") << QStringLiteral("SYSTem:STATus?"))
        << QStringLiteral("table");
    // Every status word unreadable: the driver keeps nothing it could not read.
    QTest::newRow("status never readable, json")
        << (usbPort() << QStringLiteral("--bad-status-every") << QStringLiteral("1"))
        << QStringLiteral("json");
}

void TstPsuctl::unreportedStates()
{
    QFETCH(QStringList, simulator);
    QFETCH(QString, format);
    // The format is part of the name, so each of the two rows has a file of its own.
    const QString csvPath = tmp.filePath(QStringLiteral("unreported-%1.csv").arg(format));
    const Result result
        = run(simulator,
              {QStringLiteral("--usb"), QStringLiteral("--cycles"), QStringLiteral("2"),
               QStringLiteral("--format"), format, QStringLiteral("--csv"), csvPath},
              90000);
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));

    if (format == QLatin1String("table")) {
        // A copy of the power-on line is changed: the measured values stay, as those queries are
        // answered, and only the four states become dashes.
        const QString unknownLine = QString(powerOnLine)
                                        .replace(QStringLiteral("CV  output off  ovp off  ocp off"),
                                                 QStringLiteral("--  output --  ovp --  ocp --"));
        const QStringList printed = nonEmptyLines(result.out);
        QVERIFY2(printed.size() == 2, qPrintable(result.context()));
        for (const QString &line : printed) {
            QVERIFY2(line.endsWith(QStringLiteral("  ") + unknownLine), qPrintable(line));
            // Looks for the words themselves as well, since "off" told for an unknown output could
            // make somebody touch a live one.
            QVERIFY2(!line.contains(QLatin1String("off")) && !line.contains(QLatin1String("CC")),
                     qPrintable(line));
        }
    } else {
        int readings = 0;
        for (const QString &line : nonEmptyLines(result.out)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            // The stream holds events besides the readings; they have no states to check and must
            // not be counted as cycles.
            if (o.contains(QStringLiteral("event")))
                continue;
            ++readings;
            // The values the instrument did send are there; the states are null, not false.
            QVERIFY2(o.value(QStringLiteral("set_voltage")) == QJsonValue(5), qPrintable(line));
            // The key has to be there with null as its value. A script can then tell "not known"
            // from "off" and need not ask whether the key exists.
            for (const char *key : {"mode", "output", "ovp", "ocp"}) {
                QVERIFY2(o.contains(QLatin1String(key)) && o.value(QLatin1String(key)).isNull(),
                         qPrintable(QStringLiteral("%1 in %2").arg(QLatin1String(key), line)));
            }
        }
        QVERIFY2(readings == 2, qPrintable(result.context()));
    }

    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows = nonEmptyLines(QString::fromUtf8(csv.readAll()));
    QCOMPARE(rows.size(), 3);
    QStringList fields = powerOnFields;
    // The loop counts in CSV columns, where the time is 0, and fields starts one later: column 8,
    // the mode, is fields[7], and column 11, ocp, is fields[10].
    for (int i = 8; i < 12; ++i) // mode, output, ovp, ocp
        fields[i - 1] = QString();
    for (int i = 1; i < rows.size(); ++i) {
        QString why;
        QVERIFY2(checkRow(rows.at(i), fields, &why).isValid(), qPrintable(why));
    }
}

void TstPsuctl::identityAfterReturn_data()
{
    QTest::addColumn<QString>("after"); // the identity reply once the port is back
    QTest::addColumn<QString>("changed"); // what psuctl says of it
    // Only the version differs, V2.1 to V3.0. The row below keeps the version and changes model
    // and serial number, so a comparison of the version alone would fail one of the two.
    QTest::newRow("new firmware")
        << QStringLiteral("KV,SIMPSU-1,SIM000001,V3.0")
        << QStringLiteral("psuctl: identity changed: KV SIMPSU-1, serial SIM000001, version V2.1 "
                          "-> KV SIMPSU-1, serial SIM000001, version V3.0");
    // Another supply with the same firmware is another supply.
    QTest::newRow("same firmware, another unit")
        << QStringLiteral("KV,SIMPSU-2,SIM000002,V2.1")
        << QStringLiteral("psuctl: identity changed: KV SIMPSU-1, serial SIM000001, version V2.1 "
                          "-> KV SIMPSU-2, serial SIM000002, version V2.1");
}

void TstPsuctl::identityAfterReturn()
{
    QFETCH(QString, after);
    QFETCH(QString, changed);
    if (!driverTellsTheLink())
        QSKIP("the plug-in has no answeringChanged(bool): reading the identity on every open "
              "comes with that driver");
    // Four cycles at about a second each do not fit into the 2.5 s before the port goes away, so
    // the run has to go on after the return, when the simulator gives the new identity.
    const Result result
        = run(usbPort() << QStringLiteral("--vanish-after") << QStringLiteral("2500")
                        << QStringLiteral("--return-after") << QStringLiteral("1000")
                        << QStringLiteral("--identity-after-return") << after,
              {QStringLiteral("--usb"), QStringLiteral("--reconnect"), QStringLiteral("--cycles"),
               QStringLiteral("4")});
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));
    const QStringList lines = psuctlLines(result.err);
    const int first
        = lines.indexOf(QRegularExpression(QStringLiteral("^psuctl: identity: .*V2\\.1$")));
    const int back
        = lines.indexOf(QRegularExpression(QStringLiteral("^psuctl: port .* is back after .*$")));
    const int told = lines.indexOf(changed);
    // The order is the point: the first identity, then the return, then the change. A change told
    // before the port was back would not come from asking the supply again.
    QVERIFY2(first >= 0 && back > first && told > back, qPrintable(result.context()));
}

void TstPsuctl::commandsAccounted()
{
    if (!driverTellsTheLink())
        QSKIP("the plug-in has no commandNotDelivered(QString): accounting for a command lost "
              "with the port comes with that driver");
    // Set commands every 100 ms across a vanish and a return: each reaches the wire once or is
    // reported.
    const QString transcriptPath = tmp.filePath(QStringLiteral("accounted.log"));
    // Lines of an earlier run in the same file would be counted as commands on the wire.
    QFile::remove(transcriptPath);
    const Result result = run(
        usbPort() << QStringLiteral("--vanish-after") << QStringLiteral("2500")
                  << QStringLiteral("--return-after") << QStringLiteral("1000")
                  << QStringLiteral("--transcript") << transcriptPath,
        {QStringLiteral("--usb"), QStringLiteral("--reconnect"), QStringLiteral("--command-every"),
         QStringLiteral("100"), QStringLiteral("--duration"), QStringLiteral("7")});
    // Ten a second is more than the line takes beside polling: what is still queued at the end
    // is not run, which fails the run.
    QVERIFY2(result.ended(ExitFailure), qPrintable(result.context()));
    const QStringList lines = psuctlLines(result.err);
    const QRegularExpression queuedLine(QStringLiteral("^psuctl: commands queued: (\\d+)$"));
    const int at = lines.indexOf(queuedLine);
    QVERIFY2(at >= 0, qPrintable(result.context()));
    const int queued = queuedLine.match(lines.at(at)).captured(1).toInt();
    // Counts the single reports, one line for each lost command. The total that psuctl gives is
    // compared with this number at the end.
    const int reported = lines
                             .filter(QRegularExpression(
                                 QStringLiteral("^psuctl: command not delivered: VOLTage ")))
                             .size();
    QFile transcript(transcriptPath);
    QVERIFY(transcript.open(QIODevice::ReadOnly | QIODevice::Text));
    // The blank and the digit pick the commands that set a voltage; the query, which ends in a
    // question mark, is left out.
    const int onWire = QString::fromUtf8(transcript.readAll())
                           .split(QLatin1Char('\n'))
                           .filter(QRegularExpression(QStringLiteral(" RX VOLTage [0-9]")))
                           .size();
    const QRegularExpression notRunLine(
        QStringLiteral("^psuctl: commands accepted: \\d+, written: \\d+, not delivered: \\d+, "
                       "not run: (\\d+)$"));
    const int summary = lines.indexOf(notRunLine);
    QVERIFY2(summary >= 0, qPrintable(result.context()));
    const int notRun = notRunLine.match(lines.at(summary)).captured(1).toInt();
    // One command every 100 ms for 7 s makes about 70. The bound of 30 only makes sure that the
    // balance below is not drawn from a handful.
    QVERIFY2(queued > 30, qPrintable(result.context()));
    // Each command queued must be found in exactly one place: received by the supply, reported as
    // lost or not run. One that vanished silently makes the right side too small, one sent again
    // after the return makes it too large.
    QVERIFY2(queued == onWire + reported + notRun,
             qPrintable(QStringLiteral("queued %1, on the wire %2, reported %3, not run %4\n")
                            .arg(queued)
                            .arg(onWire)
                            .arg(reported)
                            .arg(notRun)
                        + result.context()));
    QVERIFY2(lines.contains(QStringLiteral("psuctl: commands not delivered: %1").arg(reported)),
             qPrintable(result.context()));
}

void TstPsuctl::endsWithCommandsHeld()
{
    // The run ends while the port is away and the driver still holds commands queued since:
    // the driver's end comes as psuctl tears down, which must not reach its parts already gone.
    const Result result = run(
        usbPort() << QStringLiteral("--vanish-after") << QStringLiteral("2500"),
        {QStringLiteral("--usb"), QStringLiteral("--reconnect"), QStringLiteral("--command-every"),
         QStringLiteral("100"), QStringLiteral("--duration"), QStringLiteral("5")});
    // What was queued while the port was away never went out: told, and no success.
    QVERIFY2(result.ended(ExitFailure), qPrintable(result.context()));
    const QStringList lines = psuctlLines(result.err);
    // Makes sure that the run really was in the state meant: the port gone, psuctl waiting, and
    // commands still coming in.
    QVERIFY2(lines.contains(QStringLiteral("psuctl: waiting for %1 to come back").arg(usbLabel)),
             qPrintable(result.context()));
    // The pattern asks for 0 commands not delivered: what is still held when the run ends was
    // never tried and belongs under "not run".
    const QRegularExpression counts(QStringLiteral(
        "^psuctl: commands accepted: (\\d+), written: (\\d+), not delivered: 0, not run: (\\d+)$"));
    QRegularExpressionMatch match;
    // Goes through all lines and keeps the last match, so the figures compared are those from the
    // end of the run.
    for (const QString &line : lines) {
        if (counts.match(line).hasMatch())
            match = counts.match(line);
    }
    QVERIFY2(match.hasMatch(), qPrintable(result.context()));
    // The port goes after 2.5 s of 5, so at one command every 100 ms about 25 are queued while it
    // is away. None held would mean that the case was not reached.
    QVERIFY(match.captured(3).toInt() > 0);
    QCOMPARE(match.captured(1).toInt(), match.captured(2).toInt() + match.captured(3).toInt());
}

void TstPsuctl::lineTroubleIsTold_data()
{
    QTest::addColumn<QStringList>("faults"); // of psuctl's own simulator
    QTest::addColumn<bool>("troubled");
    QTest::newRow("clean line") << QStringList() << false;
    // A garbage line before every fifth reply: each brings a resynchronisation, a reply read as
    // no value and a line dropped, and makes every cycle a fifth longer.
    QTest::newRow("garbage on the line")
        << QStringList {QStringLiteral("--sim-arg=--garbage-every=5")} << true;
}

void TstPsuctl::lineTroubleIsTold()
{
    QFETCH(QStringList, faults);
    QFETCH(bool, troubled);
    if (!driverTellsResyncs())
        QSKIP("the plug-in has no resyncCounts(int)");
    // No simulator options: psuctl starts the simulator itself, and the faults reach it through
    // --sim-arg.
    const Result result = run({},
                              QStringList {QStringLiteral("--format"), QStringLiteral("json"),
                                           QStringLiteral("--cycles"), QStringLiteral("5")}
                                  + faults);
    QVERIFY2(result.ended(ExitSuccess), qPrintable(result.context()));

    int readings = 0;
    qint64 cycleResyncs = 0;
    QJsonObject summary;
    QList<QJsonObject> slowed;
    for (const QString &line : nonEmptyLines(result.out)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString event = o.value(QStringLiteral("event")).toString();
        // Readings are known by their "cycle" key and events by their name; anything else on the
        // stream is left alone.
        if (o.contains(QStringLiteral("cycle"))) {
            const QJsonObject link = o.value(QStringLiteral("link")).toObject();
            // isDouble() is true for any JSON number, so this fails when the count is missing or
            // null, which toInt() would quietly turn into 0.
            QVERIFY2(link.value(QStringLiteral("resyncs")).isDouble(), qPrintable(line));
            cycleResyncs += link.value(QStringLiteral("resyncs")).toInt();
            ++readings;
        } else if (event == QLatin1String("summary")) {
            summary = o;
        } else if (event == QLatin1String("readings_slowed")) {
            slowed << o;
        }
    }
    QCOMPARE(readings, 5);
    // A close may cut a cycle short: its resynchronisations count for the run, not a cycle.
    const qint64 runResyncs = summary.value(QStringLiteral("resyncs")).toInt(-1);
    QVERIFY2(runResyncs >= cycleResyncs, qPrintable(result.context()));
    // Checks both rows at once: the disturbed line must show resynchronisations, and the clean one
    // must show none at all.
    QCOMPARE(cycleResyncs > 0, troubled);
    const QStringList lines = psuctlLines(result.err);
    QVERIFY2(lines.contains(QStringLiteral("psuctl: resynchronisations: %1").arg(runResyncs)),
             qPrintable(result.context()));

    // Said once, however many slow cycles follow, and what it says is what was counted.
    const QStringList told
        = lines.filter(QRegularExpression(QStringLiteral("^psuctl: readings slowed: ")));
    QCOMPARE(told.size(), troubled ? 1 : 0);
    // The text on standard error and the event on standard output have to come together, one for
    // one.
    QCOMPARE(slowed.size(), told.size());
    if (!troubled)
        return;
    const QJsonObject notice = slowed.constFirst();
    const int resyncs = notice.value(QStringLiteral("resyncs")).toInt();
    const int unreadable = notice.value(QStringLiteral("unreadable")).toInt();
    const int dropped = notice.value(QStringLiteral("dropped")).toInt();
    // A garbage line causes all three kinds of trouble, so none of the counts may be 0 when the
    // notice comes.
    QVERIFY2(resyncs > 0 && unreadable > 0 && dropped > 0, qPrintable(result.context()));
    // The sentence is rebuilt from the event's numbers, so the two must have been made from the
    // same counts and not taken at different moments.
    QCOMPARE(told.constFirst(),
             QStringLiteral("psuctl: readings slowed: %1 replies unreadable, %2 lines dropped, %3 "
                            "resynchronisations in the last minute")
                 .arg(unreadable)
                 .arg(dropped)
                 .arg(resyncs));
    // The notice must be borne out by its own figures: the interval now has to be longer than the
    // one measured while the line was clean.
    QVERIFY2(notice.value(QStringLiteral("interval_s")).toDouble()
                 > notice.value(QStringLiteral("clean_interval_s")).toDouble(),
             qPrintable(result.context()));
}

// Gives the test a QCoreApplication without a display, which QProcess signals, qWait() and
// applicationPid() need. The .moc file is included below because the class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstPsuctl)
#include "tst_psuctl.moc"
