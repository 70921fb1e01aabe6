// psuctl's recordings and bounded waits, run as a program against psu-sim on listed ports: a
// SQLite recording killed with SIGKILL, read back by the sqlite3 shell; the CSV recording's
// sidecars; runs whose instrument does not answer, or stops answering, and how they end.

#include "ProcessTree.h"

#include <ExitCode.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace HostKit;

namespace {

// A listed port with the supply's USB ids, on a name the simulator picks that no other run holds.
QStringList usbPort()
{
    return {QStringLiteral("--listed"),   QStringLiteral("auto"),   QStringLiteral("--usb"),
            QStringLiteral(MYDMM_USB_ID), QStringLiteral("--load"), QStringLiteral("10"),
            QStringLiteral("--quiet")};
}

// psuctl under psu-sim, its output collected as it comes.
class Run
{
public:
    Run(const QStringList &simulator, const QStringList &arguments)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += QString::fromLocal8Bit(process.readAllStandardError()); });
        clock.start();
        process.start(QStringLiteral(PSU_SIM_BINARY),
                      QStringList(simulator)
                          << QStringLiteral("--exec") << QStringLiteral("--")
                          << QStringLiteral(PSUCTL_BINARY) << QStringLiteral("--usb") << arguments);
    }
    ~Run()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    bool finish(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        out += process.readAllStandardOutput();
        err += QString::fromLocal8Bit(process.readAllStandardError());
        return process.state() == QProcess::NotRunning;
    }
    int exitCode() const
    {
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    QString context() const
    {
        return QStringLiteral("exit %1 after %2 ms\n--- stdout:\n%3--- stderr:\n%4")
            .arg(process.exitCode())
            .arg(clock.elapsed())
            .arg(QString::fromUtf8(out), err);
    }
    QList<QJsonObject> objects(const QString &event = QString()) const
    {
        QList<QJsonObject> found;
        for (const QByteArray &line : out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (!o.isEmpty() && o.value(QStringLiteral("event")).toString() == event)
                found << o;
        }
        return found;
    }

    QProcess process;
    QByteArray out;
    QString err;
    QElapsedTimer clock;
};

// What the sqlite3 shell prints for the statements, as any user would type them.
QString sqlite(const QString &path, const QString &sql)
{
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), {path});
    shell.write(sql.toUtf8() + '\n');
    shell.closeWriteChannel();
    shell.waitForFinished(10000);
    return QString::fromUtf8(shell.readAllStandardOutput()).trimmed();
}

QJsonObject jsonFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

} // namespace

class TstPsuctlRecord : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sqliteSurvivesKill();
    void csvSidecars();
    void recordingCannotBeOpened_data();
    void recordingCannotBeOpened();
    void silentInstrument_data();
    void silentInstrument();
};

void TstPsuctlRecord::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty())
        QFAIL("the sqlite3 shell is not installed (scripts/deps.sh installs it)");
}

void TstPsuctlRecord::sqliteSurvivesKill()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("run.sqlite"));
    // Commands every 700 ms, so that cycles hold commands when the kill comes.
    Run run(usbPort(),
            {QStringLiteral("--record"), path, QStringLiteral("--format"), QStringLiteral("json"),
             QStringLiteral("--command-every"), QStringLiteral("700")});
    // Read while psuctl writes, as a lab would watch a long run.
    QDeadlineTimer deadline(60000);
    while (sqlite(path, QStringLiteral("SELECT count(*) FROM readings")).toInt() < 4) {
        QVERIFY2(!deadline.hasExpired() && run.process.state() != QProcess::NotRunning,
                 qPrintable(run.context()));
        QTest::qWait(100);
    }
    const qint64 psuctl = childOf(run.process.processId());
    QVERIFY(psuctl > 0);
    QCOMPARE(::kill(pid_t(psuctl), SIGKILL), 0);
    QVERIFY(run.finish(10000));
    QCOMPARE(sqlite(path, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(sqlite(path, QStringLiteral("PRAGMA user_version")), QStringLiteral("1"));
    // Every cycle psuctl printed is there but the one it was writing at most, in order and
    // without gaps.
    const int printed = run.objects().size();
    const int kept = sqlite(path, QStringLiteral("SELECT count(*) FROM readings")).toInt();
    QVERIFY2(kept >= printed - 1 && kept <= printed,
             qPrintable(QStringLiteral("%1 kept of %2 printed").arg(kept).arg(printed)));
    QCOMPARE(sqlite(path, QStringLiteral("SELECT max(cycle) - min(cycle) + 1 FROM readings")),
             QString::number(kept));
    QVERIFY(sqlite(path,
                   QStringLiteral("SELECT count(*) FROM readings WHERE meas_voltage IS NULL "
                                  "OR time IS NULL"))
            == QStringLiteral("0"));
    // The commands written before the last kept cycle, with their wire text, and the context.
    QVERIFY(sqlite(path,
                   QStringLiteral("SELECT count(*) FROM commands WHERE fate = 'written' AND "
                                  "wire LIKE 'VOLTage %'"))
                .toInt()
            >= 1);
    QCOMPARE(sqlite(path, QStringLiteral("SELECT value FROM run WHERE key = 'serial'")),
             QStringLiteral("SIM000001"));
    // Killed: the run never got to its end.
    QCOMPARE(sqlite(path, QStringLiteral("SELECT count(*) FROM run WHERE key = 'ended'")),
             QStringLiteral("0"));
}

void TstPsuctlRecord::csvSidecars()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("run.csv"));
    Run run(usbPort(),
            {QStringLiteral("--csv"), path, QStringLiteral("--cycles"), QStringLiteral("2"),
             QStringLiteral("--voltage"), QStringLiteral("3"), QStringLiteral("--limit-voltage"),
             QStringLiteral("20")});
    QVERIFY2(run.finish(60000) && run.exitCode() == ExitSuccess, qPrintable(run.context()));
    const QJsonObject meta = jsonFile(path + QStringLiteral(".meta.json"));
    QCOMPARE(meta.value(QStringLiteral("identity")).toString(),
             QStringLiteral("KV SIMPSU-1, serial SIM000001, version V2.1"));
    QVERIFY(meta.value(QStringLiteral("port")).toString().startsWith(QStringLiteral("USB ")));
    QCOMPARE(meta.value(QStringLiteral("limit_voltage")).toDouble(), 20.0);
    QCOMPARE(meta.value(QStringLiteral("software")).toString(), QStringLiteral("psuctl"));
    QCOMPARE(meta.value(QStringLiteral("units")).toObject().value(QStringLiteral("set_voltage")),
             QJsonValue(QStringLiteral("V")));
    QVERIFY(meta.value(QStringLiteral("ended")).isString());
    // The sqlite3 shell reads both CSV files as they are: header, then rows.
    const QString rows = sqlite(QStringLiteral(":memory:"),
                                QStringLiteral(".import --csv %1 r\nSELECT count(*), "
                                               "min(set_voltage) FROM r;")
                                    .arg(path));
    QCOMPARE(rows, QStringLiteral("2|3"));
    const QString command = sqlite(
        QStringLiteral(":memory:"),
        QStringLiteral(".import --csv %1 e\nSELECT wire || ' ' || source FROM e WHERE event = "
                       "'command_written';")
            .arg(path + QStringLiteral(".events.csv")));
    QCOMPARE(command, QStringLiteral("VOLTage 3 option"));
}

void TstPsuctlRecord::recordingCannotBeOpened_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("blocked"); // a folder where the run needs a file
    QTest::newRow("sqlite in a missing folder") << "missing/run.sqlite" << QString();
    QTest::newRow("json lines in a missing folder") << "missing/run.jsonl" << QString();
    // The rows could be written, their context not: no recording without it.
    QTest::newRow("csv without its metadata") << "run.csv"
                                              << "run.csv.meta.json";
    QTest::newRow("csv without its events") << "run.csv"
                                            << "run.csv.events.csv";
}

void TstPsuctlRecord::recordingCannotBeOpened()
{
    QFETCH(QString, name);
    QFETCH(QString, blocked);
    QTemporaryDir dir;
    if (!blocked.isEmpty())
        QVERIFY(QDir(dir.path()).mkdir(blocked));
    Run run(usbPort(),
            {QStringLiteral("--record"), dir.filePath(name), QStringLiteral("--cycles"),
             QStringLiteral("1")});
    QVERIFY2(run.finish(30000), qPrintable(run.context()));
    QVERIFY2(run.exitCode() == ExitOutput, qPrintable(run.context()));
    QVERIFY2(run.err.contains(QStringLiteral("cannot write ")), qPrintable(run.context()));
    // Nothing was polled: the run stopped before the port was opened.
    QVERIFY2(!run.err.contains(QStringLiteral("polling")), qPrintable(run.context()));
}

void TstPsuctlRecord::silentInstrument_data()
{
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("withinMs");

    QTest::newRow("never answers, bound given")
        << QStringList {QStringLiteral("--silent")}
        << QStringList {QStringLiteral("--cycles"), QStringLiteral("2"),
                        QStringLiteral("--first-reading-timeout"), QStringLiteral("3")}
        << int(ExitSilent) << "no_first_reading" << 3000;
    // From the driver's timings: 6.1 s for the record given up, 1 s of pacing, 2 s of a reply.
    QTest::newRow("never answers, default bound")
        << QStringList {QStringLiteral("--silent")}
        << QStringList {QStringLiteral("--cycles"), QStringLiteral("2")} << int(ExitSilent)
        << "no_first_reading" << 9100;
    QTest::newRow("falls silent and stays")
        << QStringList {QStringLiteral("--mute-after"), QStringLiteral("2500")}
        << QStringList {QStringLiteral("--duration"), QStringLiteral("12")} << int(ExitSilent)
        << "ended_silent" << 12000;
    // The bound ends no run that answers, however short.
    QTest::newRow("answers") << QStringList()
                             << QStringList {QStringLiteral("--cycles"), QStringLiteral("3"),
                                             QStringLiteral("--first-reading-timeout"),
                                             QStringLiteral("2")}
                             << int(ExitSuccess) << "summary" << 3000;
}

void TstPsuctlRecord::silentInstrument()
{
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, event);
    QFETCH(int, withinMs);
    Run run(usbPort() + simulator,
            arguments + QStringList {QStringLiteral("--format"), QStringLiteral("json")});
    // The run ends by itself soon after its bound: the simulator's start and the close are
    // all the margin it needs.
    QVERIFY2(run.finish(withinMs + 8000), qPrintable(run.context()));
    QVERIFY2(run.exitCode() == code, qPrintable(run.context()));
    QVERIFY2(!run.objects(event).isEmpty(), qPrintable(run.context()));
    if (code == ExitSilent && event == QLatin1String("no_first_reading")) {
        QVERIFY(run.objects().isEmpty());
        QVERIFY2(run.clock.elapsed() >= withinMs, qPrintable(run.context()));
    }
}

QTEST_GUILESS_MAIN(TstPsuctlRecord)
#include "tst_psuctlrecord.moc"
