// psuctl as scripts drive it, run as a program against psu-sim on listed ports: the JSON Lines
// and CSV on standard output, and commands read while it polls, checked against what the
// simulator received (its transcript). The simulator starts at 5.00 V, 1.000 A, output off,
// OVP 32.00 V and OCP 5.200 A disarmed, here with a 10 ohm load.

#include <ExitCode.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace HostKit;

namespace {

const QString usbId = QStringLiteral(MYDMM_USB_ID);

// A listed port with the supply's USB ids, on a name the simulator picks that no other run holds.
QStringList usbPort()
{
    return {QStringLiteral("--listed"), QStringLiteral("auto"), QStringLiteral("--usb"), usbId,
            QStringLiteral("--load"),   QStringLiteral("10")};
}

// Returns the first line of standard error that looks like a sanitizer's message, or an empty
// string when there is none, which ended() takes as a pass.
QString sanitizerReport(const QString &err)
{
    // The multiline option lets ^ and $ match at each line, and the dot stops at a line feed, so
    // what is captured is the one matching line and not the whole text.
    static const QRegularExpression report(QStringLiteral("^.*(Sanitizer|runtime error:).*$"),
                                           QRegularExpression::MultilineOption);
    return report.match(err).captured(0);
}

// psuctl under psu-sim, its standard output collected as it comes.
class Run
{
public:
    // The process started here is the simulator, which is given psuctl's command line after "--".
    // The exit codes the tests expect are psuctl's, so they count on the simulator passing them
    // through.
    Run(const QStringList &simulator, const QStringList &arguments)
    {
        // Both handlers are connected before start(), so output is collected from the first byte.
        // They run only while the event loop does, which is why the waits below use qWait() and
        // not a plain sleep.
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += QString::fromLocal8Bit(process.readAllStandardError()); });
        process.start(QStringLiteral(PSU_SIM_BINARY),
                      QStringList(simulator) << QStringLiteral("--exec") << QStringLiteral("--")
                                             << QStringLiteral(PSUCTL_BINARY) << arguments);
    }
    // A failed check returns from the test at once, possibly with the program still running. It is
    // ended here, and waited for, so that it does not outlive the test.
    ~Run()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // True says only that the process no longer runs; how it ended is for ended() to judge. On a
    // timeout the process is left running, so the caller can still print context(), and the
    // destructor kills it.
    bool finish(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        if (process.state() != QProcess::NotRunning)
            return false;
        // Takes what was buffered but not yet handed over by the handlers. It is appended, so the
        // bytes stay in the order they came.
        out += process.readAllStandardOutput();
        err += QString::fromLocal8Bit(process.readAllStandardError());
        return true;
    }
    // Runs the event loop until a line of standard output holds the pattern.
    bool waitForOut(const QString &pattern, int timeoutMs)
    {
        // The pattern is matched against all the output so far, not only what comes after the
        // call, so an event that is already there is found at once. The match is tried before the
        // deadline and the process state, so output of a program that has just exited still
        // counts.
        const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
        QDeadlineTimer deadline(timeoutMs);
        while (!re.match(QString::fromUtf8(out)).hasMatch()) {
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(20);
        }
        return true;
    }
    // Call it after finish(), when err is complete. The exit code means something only after a
    // normal exit, so a crash fails whatever the code, and a sanitizer report fails even a run
    // with the right code.
    bool ended(int code) const
    {
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == code
            && sanitizerReport(err).isEmpty();
    }
    QString context() const
    {
        // The two texts go in with one arg() call, which replaces both places in a single pass.
        // With two calls, a "%3" inside the program's own output would be taken for the place of
        // standard error.
        return QStringLiteral("exit %1\n--- stdout:\n%2--- stderr:\n%3")
            .arg(process.exitCode())
            .arg(QString::fromUtf8(out), err);
    }

    // Declared before the buffers and so destroyed after them. The destructor body ends the
    // process first, so that no output handler runs once out and err are gone.
    QProcess process;
    QByteArray out;
    QString err;
};

// The objects of JSON Lines output; *why says what is not one object per line.
QList<QJsonObject> jsonLines(const QByteArray &out, QString *why)
{
    // *why is set on a fault and never cleared, so callers pass an empty string and check that it
    // is still empty.
    QList<QJsonObject> objects;
    if (!out.isEmpty() && !out.endsWith('\n'))
        *why = QStringLiteral("the output ends in half a line");
    // Splitting output that ends in a line feed leaves an empty last item: "{}\n" gives "{}" and
    // "". Empty items are skipped for that reason, which also lets blank lines pass.
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // Valid JSON is not enough: "[1]" parses without error but is an array, and is refused
        // here. The objects before the bad line are still returned.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            *why = QStringLiteral("not a JSON object: %1").arg(QString::fromUtf8(line));
            return objects;
        }
        objects << document.object();
    }
    return objects;
}

// A reading is told from an event by having no "event" key at all. The order of output is kept, so
// item i is the reading of cycle i + 1.
QList<QJsonObject> readings(const QList<QJsonObject> &objects)
{
    QList<QJsonObject> found;
    for (const QJsonObject &o : objects) {
        if (!o.contains(QStringLiteral("event")))
            found << o;
    }
    return found;
}

// Keeps the order of output, which the callers rely on when they take the first item or compare
// sequences. A reading has no "event" value, reads as an empty string here and so matches no event
// name.
QList<QJsonObject> events(const QList<QJsonObject> &objects, const QString &name)
{
    QList<QJsonObject> found;
    for (const QJsonObject &o : objects) {
        if (o.value(QStringLiteral("event")).toString() == name)
            found << o;
    }
    return found;
}

// A file that cannot be opened reads as an empty string, so a missing transcript shows up as a
// failed comparison of what was received.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Keeps the milliseconds, without which checks such as the 1200 ms wait would be off by up to a
// second.
QDateTime timeOf(const QJsonObject &o)
{
    return QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
}

// One poll cycle as the simulator answered it: each query with the number it replied.
using Answers = QHash<QString, double>;

// The complete poll cycles of a transcript, in order, and the lines received that are not
// queries (the commands that reached the wire).
void readTranscript(const QString &text, QList<Answers> *cycles, QStringList *commands)
{
    // Pairs each received query with the next line sent: an RX of "VOLTage?" followed by a TX of
    // "5.00" stores 5.0 under "VOLTage?".
    Answers current;
    QString query;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // "<time> <tag> <bytes>"
        const QString tag = line.section(QLatin1Char(' '), 1, 1);
        // Takes everything from the third field to the end, not just one word, so that a command
        // keeps its argument: "OVP:STATus ON" stays whole.
        const QString bytes = line.section(QLatin1Char(' '), 2);
        if (tag == QLatin1String("RX")) {
            // The closing question mark alone separates queries from commands. A command expects
            // no answer, so it leaves the pending query as it is.
            if (!bytes.endsWith(QLatin1Char('?'))) {
                *commands << bytes;
                continue;
            }
            // The status query opens a poll cycle. Clearing there drops answers from a cycle that
            // broke off, and from queries made before polling began, so they cannot mix with the
            // new one.
            query = bytes;
            if (query == QLatin1String("SYSTem:STATus?"))
                current.clear();
        } else if (tag == QLatin1String("TX") && !query.isEmpty()) {
            current.insert(query, bytes.toDouble());
            // The last query of the poll list closes the cycle.
            if (query == QLatin1String("OCP:VALUE?"))
                *cycles << current;
            // One reply per query: a further TX line, with no new query before it, is ignored.
            query.clear();
        }
    }
}

// Writes to a FIFO once its reader has opened it, without blocking the event loop.
int openFifoForWriting(const QString &path, int timeoutMs)
{
    // Returns the descriptor, which the caller must close, or -1 once the time is up or the open
    // fails for another reason than a missing reader.
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Opening a FIFO for writing without O_NONBLOCK would block until a reader came, and with
        // it the event loop that collects the output. With it, the open fails at once with ENXIO
        // while there is no reader, and is tried again every 20 ms.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO || deadline.hasExpired())
            return fd;
        QTest::qWait(20);
    }
}

bool writeAll(int fd, const QByteArray &bytes)
{
    // A single write with no retry: a short write counts as a failure. The descriptor does not
    // block, so a full FIFO fails too instead of hanging the test.
    return ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
}

} // namespace

class TstPsuctlScript : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void formats_data();
    void formats();
    void commandSession_data();
    void commandSession();
    void sequence_data();
    void sequence();
    void sequenceRefusedWhole_data();
    void sequenceRefusedWhole();
    void lastSettingIsReadBack();
    void settledMarksTwoMoments_data();
    void settledMarksTwoMoments();

private:
    QTemporaryDir tmp;
};

// When this check fails, Qt Test runs none of the test functions, which all need the directory.
void TstPsuctlScript::initTestCase()
{
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
}

void TstPsuctlScript::formats_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("json") << QStringLiteral("json");
    QTest::newRow("csv") << QStringLiteral("csv");
}

void TstPsuctlScript::formats()
{
    QFETCH(QString, format);
    const QString csvPath = tmp.filePath(QStringLiteral("formats-%1.csv").arg(format));
    Run run(usbPort(),
            {QStringLiteral("--usb"), QStringLiteral("--format"), format,
             QStringLiteral("--cycles"), QStringLiteral("2"), QStringLiteral("--voltage"),
             QStringLiteral("3.25"), QStringLiteral("--csv"), csvPath});
    QVERIFY2(run.finish(60000), qPrintable(run.context()));
    QVERIFY2(run.ended(ExitSuccess), qPrintable(run.context()));
    const QString csv = readText(csvPath);
    const QStringList rows = csv.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(rows.size() == 3, qPrintable(csv));

    if (format == QLatin1String("csv")) {
        // The same rows as the file, header first, and nothing else on standard output.
        QCOMPARE(QString::fromUtf8(run.out), csv);
        return;
    }

    QString why;
    const QList<QJsonObject> objects = jsonLines(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why + QLatin1Char('\n') + run.context()));
    const QList<QJsonObject> cycles = readings(objects);
    QVERIFY2(cycles.size() == 2, qPrintable(run.context()));
    for (int i = 0; i < cycles.size(); ++i) {
        const QJsonObject &c = cycles.at(i);
        QCOMPARE(c.value(QStringLiteral("cycle")).toInt(), i + 1);
        // The reading the CSV row of the same cycle holds, as JSON numbers and booleans.
        const QStringList cells = rows.at(i + 1).split(QLatin1Char(','));
        QCOMPARE(c.value(QStringLiteral("time")).toString(), cells.at(0));
        QCOMPARE(c.value(QStringLiteral("set_voltage")), QJsonValue(3.25));
        QCOMPARE(c.value(QStringLiteral("set_current")), QJsonValue(1));
        QCOMPARE(c.value(QStringLiteral("meas_voltage")), QJsonValue(0));
        QCOMPARE(c.value(QStringLiteral("ovp_level")), QJsonValue(32));
        QCOMPARE(c.value(QStringLiteral("ocp_level")), QJsonValue(5.2));
        QCOMPARE(c.value(QStringLiteral("mode")), QJsonValue(QStringLiteral("CV")));
        QCOMPARE(c.value(QStringLiteral("output")), QJsonValue(false));
        QCOMPARE(c.value(QStringLiteral("ovp")), QJsonValue(false));
        QVERIFY2(c.contains(QStringLiteral("link")), qPrintable(run.context()));
    }
    const QRegularExpression withOffset(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    for (const QJsonObject &o : objects)
        QVERIFY2(withOffset.match(o.value(QStringLiteral("time")).toString()).hasMatch(),
                 qPrintable(QString::fromUtf8(QJsonDocument(o).toJson())));

    // Events in their order: the run's context, polling, the identity, the command, and the
    // summary last.
    const QJsonObject context = objects.constFirst();
    QCOMPARE(context.value(QStringLiteral("event")).toString(), QStringLiteral("run"));
    QCOMPARE(context.value(QStringLiteral("settings")),
             QJsonValue(QJsonArray {QStringLiteral("voltage 3.25")}));
    QCOMPARE(objects.at(1).value(QStringLiteral("event")).toString(), QStringLiteral("polling"));
    QCOMPARE(events(objects, QStringLiteral("identity")).size(), 1);
    const QJsonObject summary = objects.constLast();
    QCOMPARE(summary.value(QStringLiteral("event")).toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value(QStringLiteral("cycles")).toInt(), 2);
}

void TstPsuctlScript::settledMarksTwoMoments_data()
{
    QTest::addColumn<bool>("settledOnly");
    QTest::newRow("marked") << false;
    QTest::newRow("settled only") << true;
}

// A plan whose settings come a second apart: a cycle under way when one is written is two
// moments, said with the fields asked before it; --settled-only leaves such a cycle out.
void TstPsuctlScript::settledMarksTwoMoments()
{
    QFETCH(bool, settledOnly);
    const QString planPath = tmp.filePath(QStringLiteral("moments.txt"));
    QFile plan(planPath);
    QVERIFY(plan.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Four seconds after the last setting: cycles of one moment at the end in any case.
    plan.write("voltage 1\nwait 1\nvoltage 2\nwait 1\nvoltage 3\nwait 1\nvoltage 2.5\nwait 4\n");
    plan.close();
    QStringList arguments {QStringLiteral("--usb"), QStringLiteral("--format"),
                           QStringLiteral("json"), QStringLiteral("--sequence"), planPath};
    if (settledOnly)
        arguments << QStringLiteral("--settled-only");
    Run run(usbPort(), arguments);
    QVERIFY2(run.finish(60000), qPrintable(run.context()));
    QVERIFY2(run.ended(ExitSuccess), qPrintable(run.context()));
    QString why;
    const QList<QJsonObject> cycles = readings(jsonLines(run.out, &why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY2(cycles.size() >= 2, qPrintable(run.context()));
    int twoMoments = 0;
    for (const QJsonObject &c : cycles) {
        QVERIFY2(c.value(QStringLiteral("settled")).isBool(), qPrintable(run.context()));
        if (c.value(QStringLiteral("settled")).toBool())
            continue;
        ++twoMoments;
        const QJsonArray before = c.value(QStringLiteral("read_before_write")).toArray();
        QVERIFY2(!before.isEmpty(), qPrintable(run.context()));
    }
    const QRegularExpression leftOut(
        QStringLiteral("readings of two moments left out \\(--settled-only\\): (\\d+)"));
    const QRegularExpressionMatch m = leftOut.match(run.err);
    if (settledOnly) {
        QCOMPARE(twoMoments, 0);
        QVERIFY2(m.hasMatch() && m.captured(1).toInt() >= 1, qPrintable(run.context()));
    } else {
        // Four settings a second apart in cycles of about a second: most land inside one.
        QVERIFY2(twoMoments >= 1, qPrintable(run.context()));
        QVERIFY(!m.hasMatch());
    }
}

void TstPsuctlScript::lastSettingIsReadBack()
{
    // One cycle asked for, a setting written just before it: the run waits for the reading that
    // compares it (the first one may have been polled before the write) before its summary.
    Run run(usbPort(),
            {QStringLiteral("--usb"), QStringLiteral("--format"), QStringLiteral("json"),
             QStringLiteral("--cycles"), QStringLiteral("1"), QStringLiteral("--voltage"),
             QStringLiteral("7.5")});
    QVERIFY2(run.finish(60000), qPrintable(run.context()));
    QVERIFY2(run.ended(ExitSuccess), qPrintable(run.context()));
    QString why;
    const QList<QJsonObject> objects = jsonLines(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why + QLatin1Char('\n') + run.context()));
    const QList<QJsonObject> cycles = readings(objects);
    QVERIFY2(cycles.size() >= 2, qPrintable(run.context()));
    QCOMPARE(cycles.constLast().value(QStringLiteral("set_voltage")), QJsonValue(7.5));
    QVERIFY2(events(objects, QStringLiteral("read_back_differs")).isEmpty(),
             qPrintable(run.context()));
    QCOMPARE(objects.constLast().value(QStringLiteral("event")).toString(),
             QStringLiteral("summary"));
}

void TstPsuctlScript::commandSession_data()
{
    QTest::addColumn<QString>("input");
    QTest::newRow("standard input") << QStringLiteral("stdin");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("FIFO") << QStringLiteral("fifo");
}

void TstPsuctlScript::commandSession()
{
    QFETCH(QString, input);
    // Two parts: a FIFO's writer sends the second one later, while psuctl polls.
    const QByteArray first = "# switch on into 10 ohms, current-limited\n"
                             "voltage 12\n"
                             "current 0.5\n"
                             "output on\n"
                             "wait 1.2\n"
                             "volts 3\n"
                             "ovp-level 13\n";
    const QByteArray second = "voltage 25\n"
                              "OVP on\r\n"
                              "ocp-level 1.1\n"
                              "save 3\n"
                              "wait 1.1\n"
                              "output off\n"
                              "quit\n"
                              "voltage 1\n";
    // Lines and the commands they stand for; the others are refused or hold none.
    const QMap<int, QString> accepted {
        {2, QStringLiteral("VOLTage 12")},    {3, QStringLiteral("CURRent 0.5")},
        {4, QStringLiteral("OUTPut ON")},     {7, QStringLiteral("OVP:SETting 13")},
        {9, QStringLiteral("OVP:STATus ON")}, {10, QStringLiteral("OCP:SETting 1.1")},
        {11, QStringLiteral("*SAV 3")},       {13, QStringLiteral("OUTPut OFF")}};
    const QMap<int, QString> refused {
        {6, QStringLiteral("unknown command 'volts'")},
        {8, QStringLiteral("voltage 25 V is above the voltage limit of 20 V")}};

    const QString transcriptPath = tmp.filePath(QStringLiteral("session-%1.log").arg(input));
    QFile::remove(transcriptPath);
    QString path = QStringLiteral("-");
    if (input == QLatin1String("file")) {
        path = tmp.filePath(QStringLiteral("session.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(first + second);
    } else if (input == QLatin1String("fifo")) {
        path = tmp.filePath(QStringLiteral("session.fifo"));
        QFile::remove(path);
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    Run run(usbPort() << QStringLiteral("--transcript") << transcriptPath,
            {QStringLiteral("--usb"), QStringLiteral("--format"), QStringLiteral("json"),
             QStringLiteral("--limit-voltage"), QStringLiteral("20"), QStringLiteral("--commands"),
             path});
    if (input == QLatin1String("stdin")) {
        run.process.write(first + second);
        run.process.closeWriteChannel();
    } else if (input == QLatin1String("fifo")) {
        const int fd = openFifoForWriting(path, 30000);
        QVERIFY2(fd >= 0, qPrintable(run.context()));
        QVERIFY(writeAll(fd, first));
        QVERIFY2(run.waitForOut(QStringLiteral("\"event\":\"waiting\""), 30000),
                 qPrintable(run.context()));
        QVERIFY(writeAll(fd, second));
        ::close(fd);
    }
    QVERIFY2(run.finish(60000), qPrintable(run.context()));
    // Refused lines make the exit code say so, after a run that went to its end.
    QVERIFY2(run.ended(ExitUsage), qPrintable(run.context()));

    QString why;
    const QList<QJsonObject> objects = jsonLines(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why + QLatin1Char('\n') + run.context()));

    // Each bad line is told once, by its number, and nothing of it reaches the supply.
    QMap<int, QString> refusedSeen;
    for (const QJsonObject &o : events(objects, QStringLiteral("command_refused")))
        refusedSeen.insert(o.value(QStringLiteral("line")).toInt(),
                           o.value(QStringLiteral("reason")).toString());
    QCOMPARE(refusedSeen, refused);

    // Every accepted command is acknowledged once, in order, with what went on the wire.
    QMap<int, QString> writtenSeen;
    QStringList writtenOrder;
    for (const QJsonObject &o : events(objects, QStringLiteral("command_written"))) {
        QCOMPARE(o.value(QStringLiteral("source")).toString(), QStringLiteral("commands"));
        const int line = o.value(QStringLiteral("line")).toInt();
        QVERIFY2(!writtenSeen.contains(line),
                 qPrintable(QStringLiteral("line %1 twice").arg(line)));
        writtenSeen.insert(line, o.value(QStringLiteral("wire")).toString());
        writtenOrder << o.value(QStringLiteral("wire")).toString();
    }
    QCOMPARE(writtenSeen, accepted);
    QCOMPARE(writtenOrder, accepted.values());

    // The supply received exactly these, once each: no refused line, nothing after quit.
    QList<Answers> answered;
    QStringList received;
    readTranscript(readText(transcriptPath), &answered, &received);
    QCOMPARE(received, accepted.values());

    // The wait held back what followed it for its time, counted from the command before it.
    const QList<QJsonObject> waits = events(objects, QStringLiteral("waiting"));
    QCOMPARE(waits.size(), 2);
    QCOMPARE(waits.constFirst().value(QStringLiteral("line")).toInt(), 5);
    QJsonObject onWritten;
    QJsonObject afterWait;
    for (const QJsonObject &o : events(objects, QStringLiteral("command_written"))) {
        if (o.value(QStringLiteral("line")).toInt() == 4)
            onWritten = o;
        if (o.value(QStringLiteral("line")).toInt() == 7)
            afterWait = o;
    }
    QVERIFY(timeOf(waits.constFirst()) >= timeOf(onWritten));
    QVERIFY2(timeOf(waits.constFirst()).msecsTo(timeOf(afterWait)) >= 1200,
             qPrintable(run.context()));

    // Each reading holds what the simulator answered in that cycle.
    const QList<QJsonObject> cycles = readings(objects);
    QVERIFY2(cycles.size() >= 2 && cycles.size() <= answered.size(),
             qPrintable(QStringLiteral("%1 readings, %2 cycles answered\n")
                            .arg(cycles.size())
                            .arg(answered.size())
                        + readText(transcriptPath)));
    const struct
    {
        const char *key;
        const char *query;
    } fields[] = {{"set_voltage", "VOLTage?"},          {"set_current", "CURRent?"},
                  {"meas_voltage", "MEASure:VOLTage?"}, {"meas_current", "MEASure:CURRent?"},
                  {"meas_power", "MEASure:POWEr?"},     {"ovp_level", "OVP:VALUE?"},
                  {"ocp_level", "OCP:VALUE?"}};
    bool sawCurrentLimit = false;
    for (int i = 0; i < cycles.size(); ++i) {
        for (const auto &field : fields) {
            const QJsonValue value = cycles.at(i).value(QLatin1String(field.key));
            QVERIFY2(
                value.isDouble()
                    && qFuzzyCompare(value.toDouble() + 1,
                                     answered.at(i).value(QLatin1String(field.query)) + 1),
                qPrintable(QStringLiteral("cycle %1 %2\n").arg(i + 1).arg(QLatin1String(field.key))
                           + run.context()));
        }
        // 12 V into 10 ohms wants 1.2 A: the 0.5 A limit holds it at 5 V.
        if (cycles.at(i).value(QStringLiteral("output")).toBool()
            && cycles.at(i).value(QStringLiteral("mode")).toString() == QLatin1String("CC"))
            sawCurrentLimit = true;
    }
    QVERIFY2(sawCurrentLimit, qPrintable(run.context()));

    // The end: quit named, what was queued went out, the summary last.
    const QList<QJsonObject> ends = events(objects, QStringLiteral("commands_ended"));
    QCOMPARE(ends.size(), 1);
    QCOMPARE(ends.constFirst().value(QStringLiteral("by")).toString(), QStringLiteral("quit"));
    QCOMPARE(ends.constFirst().value(QStringLiteral("line")).toInt(), 14);
    QCOMPARE(objects.constLast().value(QStringLiteral("event")).toString(),
             QStringLiteral("summary"));
    QCOMPARE(objects.constLast().value(QStringLiteral("commands_refused")).toInt(), 2);
}

void TstPsuctlScript::sequence_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("wires");
    QTest::addColumn<QList<int>>("lines");
    QTest::addColumn<QList<qint64>>("dueMs");
    // A closing wait counts: the text plan sends its last setting at 1200 ms and then waits 0.3 s,
    // so it ends at 1500. The table ends with its last step, at 1200.
    QTest::addColumn<qint64>("endMs"); // the plan's end, from its start

    QTest::newRow("command language")
        << QStringLiteral("plan.txt")
        << QByteArray("output on\n"
                      "ramp voltage 1 3 1 0.4s\n"
                      "voltage 2\n"
                      "wait 0.3\n")
        << QStringList {QStringLiteral("OUTPut ON"), QStringLiteral("VOLTage 1"),
                        QStringLiteral("VOLTage 2"), QStringLiteral("VOLTage 3"),
                        QStringLiteral("VOLTage 2")}
        << QList<int> {1, 2, 2, 2, 3} << QList<qint64> {0, 0, 400, 800, 1200} << qint64(1500);
    // The same steps as a table of times: the voltage is set before the output goes on.
    QTest::newRow("csv of steps") << QStringLiteral("plan.csv")
                                  << QByteArray("time,voltage,output\n"
                                                "0,1,on\n"
                                                "0.4,2,\n"
                                                "800ms,3,\n"
                                                "1.2s,2,\n")
                                  << QStringList {QStringLiteral("VOLTage 1"),
                                                  QStringLiteral("OUTPut ON"),
                                                  QStringLiteral("VOLTage 2"),
                                                  QStringLiteral("VOLTage 3"),
                                                  QStringLiteral("VOLTage 2")}
                                  << QList<int> {2, 2, 3, 4, 5}
                                  << QList<qint64> {0, 0, 400, 800, 1200} << qint64(1200);
}

void TstPsuctlScript::sequence()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, wires);
    QFETCH(QList<int>, lines);
    QFETCH(QList<qint64>, dueMs);
    QFETCH(qint64, endMs);
    // A plan on the host's clock: each setting is due at the sum of the waits before it,
    // whatever the lag of the one before, and the ramp stays within the limit.
    const QString planPath = tmp.filePath(fileName);
    QFile plan(planPath);
    QVERIFY(plan.open(QIODevice::WriteOnly | QIODevice::Truncate));
    plan.write(content);
    plan.close();
    const QString transcriptPath = tmp.filePath(QStringLiteral("plan.log"));
    QFile::remove(transcriptPath);
    Run run(usbPort() << QStringLiteral("--transcript") << transcriptPath,
            {QStringLiteral("--usb"), QStringLiteral("--format"), QStringLiteral("json"),
             QStringLiteral("--limit-voltage"), QStringLiteral("3"), QStringLiteral("--sequence"),
             planPath});
    QVERIFY2(run.finish(60000), qPrintable(run.context()));
    QVERIFY2(run.ended(ExitSuccess), qPrintable(run.context()));
    QString why;
    const QList<QJsonObject> objects = jsonLines(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));

    const QList<QJsonObject> written = events(objects, QStringLiteral("command_written"));
    QCOMPARE(written.size(), wires.size());
    const QDateTime start = QDateTime::fromString(
        written.constFirst().value(QStringLiteral("planned")).toString(), Qt::ISODateWithMs);
    QVERIFY(start.isValid());
    for (int i = 0; i < written.size(); ++i) {
        const QJsonObject &o = written.at(i);
        QCOMPARE(o.value(QStringLiteral("wire")).toString(), wires.at(i));
        QCOMPARE(o.value(QStringLiteral("line")).toInt(), lines.at(i));
        QCOMPARE(o.value(QStringLiteral("source")).toString(), QStringLiteral("sequence"));
        const QDateTime planned = QDateTime::fromString(
            o.value(QStringLiteral("planned")).toString(), Qt::ISODateWithMs);
        QCOMPARE(start.msecsTo(planned), dueMs.at(i));
        // The lag is reported as it was, and never before the planned time.
        const double late = o.value(QStringLiteral("late_ms")).toDouble(-1);
        QVERIFY2(late >= 0, qPrintable(run.context()));
        QVERIFY(timeOf(o) >= planned);
    }
    // The plan ran to the end of its last wait.
    QVERIFY(start.msecsTo(timeOf(objects.constLast())) >= endMs);

    QList<Answers> answered;
    QStringList received;
    readTranscript(readText(transcriptPath), &answered, &received);
    QCOMPARE(received, wires);
}

void TstPsuctlScript::sequenceRefusedWhole_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("content");
    // One entry per bad line, in line order, without the program name and path that
    // sequenceRefusedWhole() puts in front.
    QTest::addColumn<QStringList>("refusals"); // line: reason

    QTest::newRow("command language")
        << QStringLiteral("bad-plan.txt")
        << QByteArray("output on\n"
                      "ramp voltage 0 12 0.5 0.1\n"
                      "voltage 1\n"
                      "volts 2\n")
        << QStringList {QStringLiteral("line 2 refused: ramp refused: voltage 10.5 V is above the "
                                       "voltage limit of 10 V"),
                        QStringLiteral("line 4 refused: unknown command 'volts'")};
    QTest::newRow("csv of steps")
        << QStringLiteral("bad-plan.csv")
        << QByteArray("duration,voltage,output\n"
                      "1,5,on\n"
                      "1,10.5,\n")
        << QStringList {QStringLiteral("line 3 refused: voltage 10.5 V is above the voltage limit "
                                       "of 10 V")};
}

void TstPsuctlScript::sequenceRefusedWhole()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, refusals);
    // One bad line refuses the plan: nothing is loaded, opened or sent.
    const QString planPath = tmp.filePath(fileName);
    QFile plan(planPath);
    QVERIFY(plan.open(QIODevice::WriteOnly | QIODevice::Truncate));
    plan.write(content);
    plan.close();
    // psuctl runs here without the simulator and is given a port name that no test lists. An
    // attempt to open it would be expected to add its own message and break the exact comparison
    // below.
    QProcess process;
    process.start(QStringLiteral(PSUCTL_BINARY),
                  {QStringLiteral("--port"), QStringLiteral("ttyNOPE"),
                   QStringLiteral("--limit-voltage"), QStringLiteral("10"),
                   QStringLiteral("--sequence"), planPath});
    QVERIFY(process.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    // The cast gives both sides the same type, as QCOMPARE needs.
    QCOMPARE(process.exitCode(), int(ExitUsage));
    QStringList expected;
    for (const QString &refusal : refusals)
        expected << QStringLiteral("psuctl: %1 %2").arg(planPath, refusal);
    expected << QStringLiteral("psuctl: the plan is not run: nothing was sent");
    // The whole of standard error is compared, so a missing, repeated or extra message fails, as
    // does another order: the refusals first, then the line saying that nothing was sent.
    QCOMPARE(err.split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
}

// Creates a QCoreApplication, so no display is needed, but there is an event loop for QProcess and
// qWait().
QTEST_GUILESS_MAIN(TstPsuctlScript)
#include "tst_psuctlscript.moc"
