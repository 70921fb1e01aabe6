// Every accepted command ends in exactly one fate, on every way a run of psuctl ends: a table of
// exit paths by queue sizes by entry path, run as a program under psu-sim on a listed port and
// checked against the simulator's transcript. Each setting has a voltage of its own, so that
// every one can be found on the wire. And a reader that stops reading cannot hold a run: it
// still ends on a signal, with the output switched off.

#include "ProcessTree.h"

#include <ExitCode.h>

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace HostKit;

namespace {

// The n-th setting of a row, as written and as the driver puts it on the wire.
QString settingValue(int n)
{
    return QString::number(1 + n / 100000.0, 'g', 6);
}

enum class Entry { Option, CommandsFile, CommandsStdin, Sequence };
enum class Ending { EndOfInput, Quit, Duration, Cycles, Signal, FullStdout, Vanish };

struct Fates
{
    int accepted = -1;
    int written = -1;
    int notDelivered = -1;
    int notRun = -1;
};

// "psuctl: commands accepted: A, written: W, not delivered: D, not run: X"
Fates summaryOf(const QString &err)
{
    static const QRegularExpression line(
        QStringLiteral("^psuctl: commands accepted: (\\d+), written: (\\d+), not delivered: "
                       "(\\d+), not run: (\\d+)$"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(err);
    if (!m.hasMatch())
        return {};
    return {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
            m.captured(4).toInt()};
}

// A FIFO whose only reader is this test, which never reads: full before psuctl writes its first
// line, so that a write that waits for the reader waits for good.
int stalledFifo(const QString &path)
{
    if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
        return -1;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const QByteArray filler(4096, 'f');
    while (fd >= 0 && ::write(fd, filler.constData(), size_t(filler.size())) > 0) { }
    return fd;
}

} // namespace

Q_DECLARE_METATYPE(Entry)
Q_DECLARE_METATYPE(Ending)

class TstPsuctlExit : public QObject
{
    Q_OBJECT

private slots:
    void exitPaths_data();
    void exitPaths();
    void stalledReader_data();
    void stalledReader();
    void droppedLinesAreCounted();

private:
    QTemporaryDir tmp;
};

void TstPsuctlExit::exitPaths_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<int>("size"); // settings given
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<int>("signalNumber"); // for Ending::Signal
    QTest::addColumn<bool>("offOnExit");
    QTest::addColumn<int>("exitCode");

    const auto row = [](const char *name, Entry entry, int size, Ending ending, int code,
                        int signalNumber = 0, bool off = false) {
        QTest::newRow(name) << entry << size << ending << signalNumber << off << code;
    };
    // Runs that end by themselves once everything is written.
    row("no settings, end of input", Entry::CommandsFile, 0, Ending::EndOfInput, ExitSuccess);
    row("one line, end of input", Entry::CommandsFile, 1, Ending::EndOfInput, ExitSuccess);
    row("one line on stdin, end of input", Entry::CommandsStdin, 1, Ending::EndOfInput,
        ExitSuccess);
    row("lines then quit", Entry::CommandsStdin, 5, Ending::Quit, ExitSuccess);
    row("one plan step", Entry::Sequence, 1, Ending::EndOfInput, ExitSuccess);
    row("one option, cycles", Entry::Option, 1, Ending::Cycles, ExitSuccess);
    row("no option, cycles", Entry::Option, 0, Ending::Cycles, ExitSuccess);
    // Ends that come first: what was not written is not run, and the run does not succeed.
    row("400 lines, duration", Entry::CommandsFile, 400, Ending::Duration, ExitFailure);
    row("400 plan steps, duration", Entry::Sequence, 400, Ending::Duration, ExitFailure);
    row("400 lines, SIGINT", Entry::CommandsFile, 400, Ending::Signal, ExitInterrupted, SIGINT);
    row("400 lines on stdin, SIGTERM", Entry::CommandsStdin, 400, Ending::Signal, ExitInterrupted,
        SIGTERM);
    row("400 plan steps, SIGHUP", Entry::Sequence, 400, Ending::Signal, ExitInterrupted, SIGHUP);
    row("400 lines, SIGPIPE", Entry::CommandsFile, 400, Ending::Signal, ExitInterrupted, SIGPIPE);
    row("100000 lines, SIGINT", Entry::CommandsFile, 100000, Ending::Signal, ExitInterrupted,
        SIGINT);
    row("100000 lines on stdin, SIGTERM", Entry::CommandsStdin, 100000, Ending::Signal,
        ExitInterrupted, SIGTERM);
    row("400 lines, full stdout", Entry::CommandsFile, 400, Ending::FullStdout, ExitOutput);
    row("400 lines, port vanished", Entry::CommandsFile, 400, Ending::Vanish, ExitVanished);
    row("one option, port vanished", Entry::Option, 1, Ending::Vanish, ExitVanished);
    // The switch-off drops what is queued and goes out next.
    row("400 lines, SIGINT, off on exit", Entry::CommandsFile, 400, Ending::Signal, ExitInterrupted,
        SIGINT, true);
    row("400 lines on stdin, duration, off on exit", Entry::CommandsStdin, 400, Ending::Duration,
        ExitFailure, 0, true);
}

void TstPsuctlExit::exitPaths()
{
    QFETCH(Entry, entry);
    QFETCH(int, size);
    QFETCH(Ending, ending);
    QFETCH(int, signalNumber);
    QFETCH(bool, offOnExit);
    QFETCH(int, exitCode);
    QVERIFY(tmp.isValid());

    QByteArray lines;
    for (int i = 0; i < size; ++i)
        lines += "voltage " + settingValue(i).toLatin1() + '\n';
    if (ending == Ending::Quit)
        lines += "quit\nvoltage 2.5\n";

    QStringList arguments {QStringLiteral("--usb"), QStringLiteral("--format"),
                           QStringLiteral("json")};
    const QString input = tmp.filePath(QStringLiteral("input.txt"));
    QFile::remove(input);
    if (entry == Entry::CommandsFile || entry == Entry::Sequence) {
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(lines), qint64(lines.size()));
    }
    switch (entry) {
    case Entry::Option:
        if (size > 0)
            arguments << QStringLiteral("--voltage") << settingValue(0);
        break;
    case Entry::CommandsFile:
        arguments << QStringLiteral("--commands") << input;
        break;
    case Entry::CommandsStdin:
        arguments << QStringLiteral("--commands") << QStringLiteral("-");
        break;
    case Entry::Sequence:
        arguments << QStringLiteral("--sequence") << input;
        break;
    }
    if (ending == Ending::Duration)
        arguments << QStringLiteral("--duration") << QStringLiteral("4");
    if (ending == Ending::Cycles)
        arguments << QStringLiteral("--cycles") << QStringLiteral("2");
    if (offOnExit)
        arguments << QStringLiteral("--off-on-exit");

    const QString transcript = tmp.filePath(QStringLiteral("transcript.log"));
    QFile::remove(transcript);
    // On a name no other run holds.
    QStringList simulator {QStringLiteral("--listed"),     QStringLiteral("auto"),
                           QStringLiteral("--usb"),        QStringLiteral(MYDMM_USB_ID),
                           QStringLiteral("--transcript"), transcript};
    if (ending == Ending::Vanish)
        simulator << QStringLiteral("--vanish-after") << QStringLiteral("3500");

    QProcess process;
    if (ending == Ending::FullStdout)
        process.setStandardOutputFile(QStringLiteral("/dev/full"));
    QByteArray out;
    QString err;
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
                     [&] { out += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError,
                     [&] { err += QString::fromLocal8Bit(process.readAllStandardError()); });
    process.start(QStringLiteral(PSU_SIM_BINARY),
                  simulator << QStringLiteral("--exec") << QStringLiteral("--")
                            << QStringLiteral(PSUCTL_BINARY) << arguments);
    QVERIFY(process.waitForStarted());
    if (entry == Entry::CommandsStdin) {
        // The pipe takes what it takes; the rest waits in QProcess until psuctl reads on.
        process.write(lines);
        if (ending == Ending::EndOfInput || ending == Ending::Quit)
            process.closeWriteChannel();
    }
    const auto context = [&] {
        return QStringLiteral("exit %1\n--- stdout (last 2000 bytes):\n%2--- stderr:\n%3")
            .arg(process.exitCode())
            .arg(QString::fromUtf8(out.right(2000)), err.right(4000));
    };
    QDateTime signalledAt;
    if (ending == Ending::Signal) {
        QVERIFY2(QTest::qWaitFor([&] { return err.contains(QLatin1String("polling")); }, 20000),
                 qPrintable(context()));
        QTest::qWait(2500);
        qint64 pid = 0;
        QVERIFY(QTest::qWaitFor([&] { return (pid = childOf(process.processId())) > 0; }, 5000));
        signalledAt = QDateTime::currentDateTime();
        QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    }
    QVERIFY2(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 120000),
             qPrintable(context()));
    out += process.readAllStandardOutput();
    err += QString::fromLocal8Bit(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == exitCode, qPrintable(context()));

    // The counts add up, and only a run that wrote everything it accepted succeeds.
    const Fates fates = summaryOf(err);
    QVERIFY2(fates.accepted >= 0, qPrintable(context()));
    QVERIFY2(fates.accepted == fates.written + fates.notDelivered + fates.notRun,
             qPrintable(context()));
    if (fates.notDelivered + fates.notRun > 0)
        QVERIFY(process.exitCode() != ExitSuccess);
    // Reading stops while the queue is full: the writer is slowed, nothing piles up.
    QVERIFY2(fates.notDelivered + fates.notRun <= 1000, qPrintable(context()));
    const int given = entry == Entry::Option ? std::min(size, 1) : size;
    if (ending == Ending::EndOfInput || ending == Ending::Quit || ending == Ending::Cycles)
        QCOMPARE(fates.written, given + (offOnExit ? 1 : 0));

    // The wire holds exactly what was told as written: each setting at most once, in order.
    QFile file(transcript);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList onWire;
    QDateTime lastBeforeOff;
    int settingsAfterSignal = 0;
    bool offSeen = false;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QString tag = line.section(QLatin1Char(' '), 1, 1);
        const QString bytes = line.section(QLatin1Char(' '), 2);
        if (tag != QLatin1String("RX"))
            continue;
        const QDateTime at
            = QDateTime::fromString(line.section(QLatin1Char(' '), 0, 0), Qt::ISODateWithMs);
        if (bytes.startsWith(QLatin1String("VOLTage "))) {
            QVERIFY2(!offSeen, "a setting went out after the switch-off");
            onWire << bytes.mid(8);
            if (signalledAt.isValid() && at > signalledAt)
                ++settingsAfterSignal;
        } else if (bytes == QLatin1String("OUTPut OFF")) {
            offSeen = true;
        }
    }
    QCOMPARE(onWire.size() + (offSeen ? 1 : 0), fates.written);
    for (int i = 0; i < onWire.size(); ++i)
        QCOMPARE(onWire.at(i), settingValue(i));
    if (offOnExit && ending == Ending::Signal) {
        // Dropped, not waited for: at most the setting on the line goes before the switch-off.
        QVERIFY(offSeen);
        QVERIFY2(settingsAfterSignal <= 1, qPrintable(QString::number(settingsAfterSignal)));
    }

    // The events say the same as the summary, one per accepted command.
    if (ending != Ending::FullStdout) {
        QMap<QString, int> events;
        for (const QByteArray &line : out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            events[o.value(QStringLiteral("event")).toString()] += 1;
        }
        QCOMPARE(events.value(QStringLiteral("command_written")), fates.written);
        QCOMPARE(events.value(QStringLiteral("command_not_delivered")), fates.notDelivered);
        QCOMPARE(events.value(QStringLiteral("command_not_run")), fates.notRun);
    }
}

void TstPsuctlExit::stalledReader_data()
{
    QTest::addColumn<bool>("stallOut");
    QTest::addColumn<bool>("stallErr");
    // Without a port psuctl runs itself under its own simulator and passes their standard
    // error on: that process must not wait for the reader either.
    QTest::addColumn<bool>("builtIn");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("standard output") << true << false << false << int(SIGINT);
    QTest::newRow("standard error") << false << true << false << int(SIGINT);
    QTest::newRow("both") << true << true << false << int(SIGINT);
    QTest::newRow("both, SIGTERM") << true << true << false << int(SIGTERM);
    QTest::newRow("standard output, built-in simulator") << true << false << true << int(SIGINT);
    QTest::newRow("both, built-in simulator") << true << true << true << int(SIGINT);
}

void TstPsuctlExit::stalledReader()
{
    QFETCH(bool, stallOut);
    QFETCH(bool, stallErr);
    QFETCH(bool, builtIn);
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString redirect;
    QVector<int> readers;
    const auto stall = [&](const char *name, const char *descriptor) {
        const QString path = dir.filePath(QLatin1String(name));
        const int fd = stalledFifo(path);
        readers << fd;
        redirect += QStringLiteral(" %1>'%2'").arg(QLatin1String(descriptor), path);
        return fd >= 0;
    };
    if (stallOut)
        QVERIFY(stall("out.fifo", "1"));
    if (stallErr)
        QVERIFY(stall("err.fifo", "2"));
    const auto closeReaders = qScopeGuard([&] {
        for (int fd : qAsConst(readers))
            ::close(fd);
    });

    // A burst of events at the end too: the commands the interrupt leaves unwritten.
    const QString commands = dir.filePath(QStringLiteral("commands.txt"));
    {
        QFile file(commands);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int i = 0; i < 3000; ++i)
            file.write("voltage " + settingValue(i).toLatin1() + '\n');
    }
    const QString transcript = dir.filePath(QStringLiteral("transcript.log"));
    QProcess process;
    QByteArray err;
    QObject::connect(&process, &QProcess::readyReadStandardError,
                     [&] { err += process.readAllStandardError(); });
    const QStringList psuctl {
        QStringLiteral(PSUCTL_BINARY),  QStringLiteral("--format"),   QStringLiteral("json"),
        QStringLiteral("--voltage"),    QStringLiteral("12"),         QStringLiteral("--output"),
        QStringLiteral("on"),           QStringLiteral("--commands"), commands,
        QStringLiteral("--off-on-exit")};
    // The shell only redirects and gives way: psu-sim's own output stays with this test.
    const QStringList shell {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                             QStringLiteral("exec \"$0\" \"$@\"") + redirect};
    if (builtIn)
        process.start(shell.constFirst(),
                      shell.mid(1) + psuctl
                          << QStringLiteral("--sim-arg=--transcript=%1").arg(transcript));
    else
        process.start(QStringLiteral(PSU_SIM_BINARY),
                      QStringList {QStringLiteral("--listed"), QStringLiteral("auto"),
                                   QStringLiteral("--usb"), QStringLiteral(MYDMM_USB_ID),
                                   QStringLiteral("--transcript"), transcript,
                                   QStringLiteral("--exec"), QStringLiteral("--")}
                              + shell + psuctl
                          << QStringLiteral("--usb"));
    QVERIFY(process.waitForStarted());
    const auto wire = [&] {
        QFile file(transcript);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const auto context = [&] {
        return QStringLiteral("exit %1\n--- stderr:\n%2\n--- transcript (last 3000):\n%3")
            .arg(process.exitCode())
            .arg(QString::fromLocal8Bit(err.right(4000)), wire().right(3000));
    };
    // Polling goes on while nobody reads: status words after the output went on.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const QString text = wire();
                     const int on = text.indexOf(QLatin1String(" RX OUTPut ON"));
                     return on >= 0 && text.mid(on).count(QLatin1String(" RX SYSTem:STATus?")) >= 3;
                 },
                 30000),
             qPrintable(context()));
    // psuctl itself, or the one that runs the simulator, which passes the signal on.
    qint64 pid = process.processId();
    if (!builtIn)
        QVERIFY(QTest::qWaitFor([&] { return (pid = childOf(process.processId())) > 0; }, 5000));
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    // Generous: the end itself is checked on the wire, not timed here.
    QVERIFY2(process.waitForFinished(10000), qPrintable(context()));
    const qint64 endedMs = sinceSignal.elapsed();
    qInfo("psuctl ended %lld ms after the signal", endedMs);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == ExitInterrupted, qPrintable(context()));

    // The switch-off went out, and no setting after it.
    const QString text = wire();
    const int off = text.lastIndexOf(QLatin1String(" RX OUTPut OFF"));
    QVERIFY2(off >= 0, qPrintable(context()));
    QVERIFY2(!text.mid(off).contains(QLatin1String(" RX VOLTage ")), qPrintable(context()));
    QVERIFY2(!text.mid(off).contains(QLatin1String(" RX OUTPut ON")), qPrintable(context()));
    if (!stallErr) {
        // And psuctl said it was confirmed, on the stream that is still read.
        err += process.readAllStandardError();
        QVERIFY2(err.contains("output switched off (the instrument reports it off)"),
                 err.constData());
        QVERIFY2(err.contains("commands accepted: "), err.constData());
        QVERIFY2(!err.contains("Sanitizer") && !err.contains("runtime error:"), err.constData());
    }
}

void TstPsuctlExit::droppedLinesAreCounted()
{
    // Refused lines are not queued, so nothing slows their reading: a stream of them fills the
    // buffer of a standard output that nobody reads, several times over, in a moment.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("out.fifo"));
    const int reader = stalledFifo(fifo);
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([reader] { ::close(reader); });
    const QString commands = dir.filePath(QStringLiteral("commands.txt"));
    const int lines = 12000;
    {
        QFile file(commands);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int i = 0; i < lines; ++i)
            file.write("voltage twelve\n");
    }
    QProcess process;
    QByteArray err;
    QObject::connect(&process, &QProcess::readyReadStandardError,
                     [&] { err += process.readAllStandardError(); });
    process.start(QStringLiteral(PSU_SIM_BINARY),
                  {QStringLiteral("--listed"), QStringLiteral("auto"), QStringLiteral("--usb"),
                   QStringLiteral(MYDMM_USB_ID), QStringLiteral("--exec"), QStringLiteral("--"),
                   QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                   QStringLiteral("exec \"$0\" \"$@\" >'%1'").arg(fifo),
                   QStringLiteral(PSUCTL_BINARY), QStringLiteral("--usb"),
                   QStringLiteral("--format"), QStringLiteral("json"), QStringLiteral("--commands"),
                   commands});
    QVERIFY(process.waitForStarted());
    // The end of the stream ends the run.
    QVERIFY2(process.waitForFinished(60000), err.right(4000).constData());
    err += process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == ExitUsage, err.right(4000).constData());
    // Told once, and counted: every refused line made one event.
    QCOMPARE(err.count("psuctl: standard output is not being read"), 1);
    const QRegularExpressionMatch dropped
        = QRegularExpression(QStringLiteral("^psuctl: lines dropped from standard output, its "
                                            "reader lagging: (\\d+)$"),
                             QRegularExpression::MultilineOption)
              .match(QString::fromLocal8Bit(err));
    QVERIFY2(dropped.hasMatch(), err.right(4000).constData());
    const int count = dropped.captured(1).toInt();
    QVERIFY2(count > 0 && count < lines, qPrintable(QString::number(count)));
    QCOMPARE(err.count("refused: "), lines);
}

QTEST_GUILESS_MAIN(TstPsuctlExit)
#include "tst_psuctlexit.moc"
