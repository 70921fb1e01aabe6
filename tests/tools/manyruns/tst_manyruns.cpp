// Many runs on one machine: the built-in simulator of psuctl and of the panel picks a listed
// name of its own, so runs side by side do not meet on QSerialPort's lock files (which every
// test bed shares); and every tool ended by a signal closes its port, leaving no lock file.

#include "ProcessTree.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>
#include <memory>

namespace {

constexpr int interruptedCode = 130;

// The name that a run's simulator picked, from "PROGRAM: simulated supply listed as NAME" or
// the simulator's own announcement; empty until it is there.
QString pickedName(const QByteArray &err)
{
    static const QRegularExpression said(
        QStringLiteral("(?:simulated supply listed as |^LISTED /dev/)(\\w+)"),
        QRegularExpression::MultilineOption);
    return said.match(QString::fromLocal8Bit(err)).captured(1);
}

struct Run
{
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray out;
    QByteArray err;

    void start(const QString &program, const QStringList &arguments)
    {
        QObject::connect(process.get(), &QProcess::readyReadStandardOutput, process.get(),
                         [this] { out += process->readAllStandardOutput(); });
        QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
                         [this] { err += process->readAllStandardError(); });
        process->start(program, arguments);
    }
    bool finished(int timeoutMs)
    {
        const bool ended = process->state() == QProcess::NotRunning
            || QTest::qWaitFor([this] { return process->state() == QProcess::NotRunning; },
                               timeoutMs);
        out += process->readAllStandardOutput();
        err += process->readAllStandardError();
        return ended;
    }
    QString context() const
    {
        return QStringLiteral("--- stdout:\n%1--- stderr:\n%2")
            .arg(QString::fromLocal8Bit(out), QString::fromLocal8Bit(err));
    }
    ~Run()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
};

} // namespace

class TstManyRuns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runsSideBySide();
    void signalClosesThePort_data();
    void signalClosesThePort();

private:
    QStringList panelArguments(const QString &name) const;
    QTemporaryDir tmp;
};

void TstManyRuns::initTestCase()
{
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
}

QStringList TstManyRuns::panelArguments(const QString &name) const
{
    return {QStringLiteral("--connect"), QStringLiteral("simulator"), QStringLiteral("--settings"),
            tmp.filePath(name + QStringLiteral(".conf"))};
}

void TstManyRuns::runsSideBySide()
{
    // Two README runs and a panel at once, each on the built-in simulator.
    Run first;
    Run second;
    Run panel;
    const QStringList cycles {QStringLiteral("--format"), QStringLiteral("json"),
                              QStringLiteral("--cycles"), QStringLiteral("3")};
    first.start(QStringLiteral(PSUCTL_BINARY), cycles);
    second.start(QStringLiteral(PSUCTL_BINARY), cycles);
    const QString screenshot = tmp.filePath(QStringLiteral("side-by-side.png"));
    panel.start(QStringLiteral(PSUPANEL_BINARY),
                panelArguments(QStringLiteral("side-by-side"))
                    << QStringLiteral("--screenshot") << screenshot);

    QStringList names;
    for (Run *run : {&first, &second}) {
        QVERIFY2(run->finished(60000), qPrintable(run->context()));
        QVERIFY2(run->process->exitCode() == 0, qPrintable(run->context()));
        // Every cycle polled, none lost to the other run.
        QCOMPARE(run->out.count("\"cycle\":"), 3);
        QVERIFY2(run->err.contains("psuctl: cycles published: 3"), qPrintable(run->context()));
        names << pickedName(run->err);
    }
    QVERIFY2(panel.finished(90000), qPrintable(panel.context()));
    QVERIFY2(panel.process->exitCode() == 0, qPrintable(panel.context()));
    QVERIFY2(QFileInfo(screenshot).size() > 0, qPrintable(panel.context()));
    names << pickedName(panel.err);

    for (const QString &name : qAsConst(names))
        QVERIFY2(!name.isEmpty(), qPrintable(first.context() + second.context() + panel.context()));
    QCOMPARE(QSet<QString>(names.cbegin(), names.cend()).size(), 3);
    // Nothing is left behind, once the simulators under the runs have ended too.
    for (const QString &name : qAsConst(names))
        QTRY_VERIFY2_WITH_TIMEOUT(!lockOfOurs(name), qPrintable(name), 5000);
}

void TstManyRuns::signalClosesThePort_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("toHolder"); // to the process that holds the port, else to the first

    const QStringList polling {QStringLiteral("--duration"), QStringLiteral("60")};
    for (const int signalNumber : {SIGTERM, SIGHUP}) {
        const QByteArray name = signalNumber == SIGTERM ? "SIGTERM" : "SIGHUP";
        QTest::newRow("panel, " + name)
            << QStringLiteral(PSUPANEL_BINARY) << panelArguments(QString::fromLatin1(name))
            << signalNumber << true;
        QTest::newRow("psuctl, " + name)
            << QStringLiteral(PSUCTL_BINARY) << polling << signalNumber << true;
        // psu-sim passes the signal on to what it runs.
        QTest::newRow("psu-sim under psuctl, " + name)
            << QStringLiteral(PSUCTL_BINARY) << polling << signalNumber << false;
#ifdef BENCH_HOST_BINARY
        QTest::newRow("bench host, " + name)
            << QStringLiteral(PSU_SIM_BINARY)
            << QStringList {QStringLiteral("--listed"),
                            QStringLiteral("auto"),
                            QStringLiteral("--usb"),
                            QStringLiteral(MYDMM_USB_ID),
                            QStringLiteral("--quiet"),
                            QStringLiteral("--exec"),
                            QStringLiteral("--"),
                            QStringLiteral(BENCH_HOST_BINARY),
                            QStringLiteral("--out"),
                            tmp.filePath(QStringLiteral("bench-%1.json").arg(signalNumber)),
                            QStringLiteral("--poll-seconds"),
                            QStringLiteral("60")}
            << signalNumber << true;
#endif
    }
}

void TstManyRuns::signalClosesThePort()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, signalNumber);
    QFETCH(bool, toHolder);

    Run run;
    run.start(program, arguments);
    QVERIFY2(run.process->waitForStarted(10000), qPrintable(run.process->errorString()));
    // Once the port is open, its lock file names the process that holds it.
    QString name;
    std::optional<SerialLock::Holder> holder;
    const bool opened = QTest::qWaitFor(
        [&] {
            run.err += run.process->readAllStandardError();
            name = pickedName(run.err);
            holder = name.isEmpty() ? std::nullopt : SerialLock::holder(name);
            return holder && holder->running;
        },
        30000);
    QVERIFY2(opened, qPrintable(run.context()));
    const qint64 target = toHolder ? holder->pid : run.process->processId();
    QCOMPARE(::kill(pid_t(target), signalNumber), 0);
    QVERIFY2(run.finished(30000), qPrintable(run.context()));
    QVERIFY2(run.process->exitStatus() == QProcess::NormalExit, qPrintable(run.context()));
    QVERIFY2(run.process->exitCode() == interruptedCode, qPrintable(run.context()));
    QVERIFY2(!lockOfOurs(name), qPrintable(name + QLatin1Char('\n') + run.context()));
}

QTEST_GUILESS_MAIN(TstManyRuns)
#include "tst_manyruns.moc"
