// The recorders as a reader finds their files: the context before the first reading and after
// the identity, every column's unit, commands and events beside the readings, SQLite's cycle
// transactions as a second connection sees them, and the thread that writes SQLite off the
// caller's.

#include <CsvRecorder.h>
#include <CsvWriter.h>
#include <Identity.h>
#include <JsonLines.h>
#include <JsonLinesRecorder.h>
#include <Reading.h>
#include <Recorder.h>
#include <RecorderThread.h>
#include <SqliteRecorder.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtTest>

using namespace HostKit;

// Feeds the CSV, JSON Lines and SQLite recorders a small run and reads the files back by other
// means: raw bytes, parsed JSON, or a second SQLite connection. Calls go open(), then readings,
// commands and events, then close(), with setContext() between them once the identity is known.
// The helpers below supply the input, so expected values such as 201 or "VOLTage 3" trace back to
// them. The tests of failure store one cycle number twice, which SQLite refuses. RecorderThread is
// put through the same calls, with its writes and its error report crossing threads.
Q_DECLARE_METATYPE(HostKit::Recorder::Kind)

namespace {

// Leaves the identity unset, so a file opened with this context has none until a test calls
// setIdentity() and setContext(). Port, limit and settings are looked up again in the finished
// files; change them there too.
RunContext context()
{
    RunContext c;
    c.software = QStringLiteral("tst_recorder");
    c.port = QStringLiteral("ttyACM0");
    c.voltageLimit = 12.5;
    c.settings = QStringList {QStringLiteral("voltage 3"), QStringLiteral("output on")};
    c.started = QDateTime::currentDateTime();
    return c;
}

// Sets both voltages to the same number and leaves currents and power unknown, which the SQLite
// test relies on when it expects NULL for meas_current.
Reading reading(double volts)
{
    Reading r;
    r.time = QDateTime::currentDateTime();
    r.srcVoltage = {volts, QString()};
    r.measVoltage = {volts, QString()};
    r.mode = 1;
    r.output = true;
    return r;
}

// Fixed values, not the clock's, so that the recorded command can be compared literally in each
// kind of file.
const QJsonObject written {
    {QStringLiteral("command"), QStringLiteral("voltage 3")},
    {QStringLiteral("source"), QStringLiteral("option")},
    {QStringLiteral("queued"), QStringLiteral("2027-01-01T00:00:00.000+00:00")},
    {QStringLiteral("wire"), QStringLiteral("VOLTage 3")},
    {QStringLiteral("lag_ms"), 201}};

// A file that cannot be opened gives the same empty bytes as an empty one; the comparison that
// follows then fails, not this call.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Text that is no JSON object gives an empty object, whose missing keys read as empty strings or 0
// in the checks.
QJsonObject jsonFile(const QString &path)
{
    return QJsonDocument::fromJson(readAll(path)).object();
}

// A connection of its own, as another program (the sqlite3 shell) would open the file.
class Reader
{
public:
    // The connection is registered under one fixed name, so two Readers must not live at the same
    // time. The read-only option has to be set before open() to take effect.
    explicit Reader(const QString &path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        db.open();
    }
    // Qt wants no database or query object in use when a connection is removed. None is kept as a
    // member, and those in the constructor and in value() are gone by then.
    ~Reader() { QSqlDatabase::removeDatabase(name); }
    // Returns the first column of the first row. A failed statement or an empty result gives an
    // invalid QVariant, which reads as 0 and as null. The query ends with the call, so the next
    // call starts a new read and sees what was committed in between.
    QVariant value(const QString &sql) const
    {
        QSqlQuery q(QSqlDatabase::database(name));
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }

private:
    const QString name = QStringLiteral("reader");
};

} // namespace

class TstRecorder : public QObject
{
    Q_OBJECT

private slots:
    void kindByName_data();
    void kindByName();
    void unitsNameEveryColumn();
    void contextAndCommands_data();
    void contextAndCommands();
    void sqliteCommitsEachCycle();
    void sqliteReplacesAnOldRun();
    void threadTellsFailureOnce();
    void threadKeepsEveryCallUntilClose();
};

void TstRecorder::kindByName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<Recorder::Kind>("kind");
    QTest::newRow("sqlite") << "run.sqlite" << Recorder::Kind::Sqlite;
    // Checks two things at once: the longer suffix "sqlite3" and that case does not matter.
    QTest::newRow("upper case") << "/data/RUN.SQLITE3" << Recorder::Kind::Sqlite;
    QTest::newRow("db") << "run.db" << Recorder::Kind::Sqlite;
    QTest::newRow("jsonl") << "run.jsonl" << Recorder::Kind::JsonLines;
    QTest::newRow("csv") << "run.csv" << Recorder::Kind::Csv;
    QTest::newRow("no suffix") << "run" << Recorder::Kind::Csv;
    // Only the file's own suffix counts, not a folder's.
    QTest::newRow("folder with a dot") << "runs.sqlite/run" << Recorder::Kind::Csv;
}

void TstRecorder::kindByName()
{
    QFETCH(QString, path);
    QFETCH(Recorder::Kind, kind);
    QCOMPARE(Recorder::kindOf(path), kind);
}

void TstRecorder::unitsNameEveryColumn()
{
    // A column without its unit would be a number nobody can read a month later.
    QStringList columns = CsvWriter::header().split(QLatin1Char(','));
    QStringList named = RunContext::columnUnits().keys();
    // The header is in file order and the units' keys in their own; sorted, the lists are equal
    // only if they name exactly the same columns, so one missing or too many on either side shows.
    columns.sort();
    named.sort();
    QCOMPARE(named, columns);
}

void TstRecorder::contextAndCommands_data()
{
    QTest::addColumn<Recorder::Kind>("kind");
    QTest::newRow("csv") << Recorder::Kind::Csv;
    QTest::newRow("json lines") << Recorder::Kind::JsonLines;
    QTest::newRow("sqlite") << Recorder::Kind::Sqlite;
}

// The same run in each kind: its context there before the first reading, the identity once
// it came, the command between the readings it fell between, and the end.
void TstRecorder::contextAndCommands()
{
    QFETCH(Recorder::Kind, kind);
    QTemporaryDir dir;
    // The suffix follows the kind to keep the two in agreement. The base name matters for CSV,
    // whose metadata must name "r.csv.events.csv".
    const QString path
        = dir.filePath(kind == Recorder::Kind::Sqlite    ? QStringLiteral("r.sqlite")
                           : kind == Recorder::Kind::Csv ? QStringLiteral("r.csv")
                                                         : QStringLiteral("r.jsonl"));
    const std::unique_ptr<Recorder> recorder = Recorder::make(kind);
    QString error;
    RunContext run = context();
    QVERIFY2(recorder->open(path, run, &error), qPrintable(error));
    QVERIFY(recorder->reading(reading(1), 1, &error));
    // The second field is the model and the third the serial number; the checks below look for
    // "SIMPSU-1" and "SIM000001" under those keys.
    run.setIdentity(Identity::fromReply(QStringLiteral("KV,SIMPSU-1,SIM000001,V2.1")));
    QVERIFY(recorder->setContext(run, &error));
    QVERIFY(recorder->command(QDateTime::currentDateTime(), QStringLiteral("command_written"),
                              written, &error));
    QVERIFY(recorder->event(QDateTime::currentDateTime(), QStringLiteral("link_lost"), {}, &error));
    QVERIFY(recorder->reading(reading(3), 2, &error));
    // The files are read only after this, since each kind is checked for the "ended" entry of a
    // closed run.
    QVERIFY2(recorder->close(&error), qPrintable(error));

    switch (kind) {
    case Recorder::Kind::Csv: {
        // The rows stay what every CSV reader takes; all else is beside them.
        const QList<QByteArray> rows = readAll(path).split('\n');
        QCOMPARE(rows.value(0), CsvWriter::header().toUtf8());
        QCOMPARE(rows.size(), 4); // header, two rows, the last line feed
        const QJsonObject meta = jsonFile(CsvRecorder::metaPath(path));
        QCOMPARE(meta.value(QStringLiteral("serial")).toString(), QStringLiteral("SIM000001"));
        QCOMPARE(meta.value(QStringLiteral("port")).toString(), QStringLiteral("ttyACM0"));
        QCOMPARE(meta.value(QStringLiteral("limit_voltage")).toDouble(), 12.5);
        QCOMPARE(meta.value(QStringLiteral("units")).toObject().value(QStringLiteral("meas_power")),
                 QJsonValue(QStringLiteral("W")));
        QCOMPARE(meta.value(QStringLiteral("events")).toString(),
                 QStringLiteral("r.csv.events.csv"));
        QVERIFY(meta.value(QStringLiteral("ended")).isString());
        const QList<QByteArray> events = readAll(CsvRecorder::eventsPath(path)).split('\n');
        // eventsHeader() includes its line feed, which split() took away, so it is put back for
        // the comparison.
        QCOMPARE(events.value(0) + '\n', CsvRecorder::eventsHeader());
        // Only part of the row is compared because its time comes from the clock. Two empty cells
        // stand between the source "option" and the lag 201.
        QVERIFY2(events.value(1).contains(",command_written,voltage 3,VOLTage 3,option,,,201,"),
                 events.value(1).constData());
        QVERIFY(events.value(2).contains(",link_lost,"));
        break;
    }
    case Recorder::Kind::JsonLines: {
        QList<QJsonObject> objects;
        for (const QByteArray &line : readAll(path).split('\n')) {
            // The line feed at the end of the file leaves an empty last piece, which is not an
            // object.
            if (!line.isEmpty())
                objects << QJsonDocument::fromJson(line).object();
        }
        // One object for each call, in call order: open, cycle 1, the context with the identity,
        // the command, link_lost, cycle 2, close. The indexes below count on this.
        QCOMPARE(objects.size(), 7);
        const QJsonObject first = objects.first();
        QCOMPARE(first.value(QStringLiteral("event")).toString(), QStringLiteral("run"));
        QCOMPARE(first.value(QStringLiteral("schema")).toString(),
                 QLatin1String(JsonLines::schema));
        // The key must be there with a null value: a missing key would be undefined, for which
        // isNull() is false.
        QVERIFY(first.value(QStringLiteral("identity")).isNull());
        QCOMPARE(first.value(QStringLiteral("settings")).toArray().size(), 2);
        QCOMPARE(objects.at(1).value(QStringLiteral("cycle")).toInt(), 1);
        QCOMPARE(objects.at(2).value(QStringLiteral("model")).toString(),
                 QStringLiteral("SIMPSU-1"));
        QCOMPARE(objects.at(3).value(QStringLiteral("wire")).toString(),
                 QStringLiteral("VOLTage 3"));
        QCOMPARE(objects.at(5).value(QStringLiteral("cycle")).toInt(), 2);
        QVERIFY(objects.last().value(QStringLiteral("ended")).isString());
        break;
    }
    case Recorder::Kind::Sqlite: {
        const Reader db(path);
        QCOMPARE(db.value(QStringLiteral("PRAGMA user_version")).toInt(),
                 SqliteRecorder::schemaVersion);
        // SQLite keeps WAL mode in the file itself, so a connection that never set it still
        // reports it.
        QCOMPARE(db.value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
        QCOMPARE(db.value(QStringLiteral("SELECT value FROM run WHERE key = 'serial'")).toString(),
                 QStringLiteral("SIM000001"));
        QCOMPARE(
            db.value(QStringLiteral("SELECT value FROM run WHERE key = 'settings'")).toString(),
            QStringLiteral("[\"voltage 3\",\"output on\"]"));
        QCOMPARE(db.value(QStringLiteral("SELECT unit FROM columns WHERE name = 'meas_current'"))
                     .toString(),
                 QStringLiteral("A"));
        // The text "1.0,3.0" also shows that the values are stored as floating point; integers
        // would come out as "1,3".
        QCOMPARE(
            db.value(QStringLiteral("SELECT group_concat(set_voltage) FROM readings")).toString(),
            QStringLiteral("1.0,3.0"));
        // In SQL, joining with NULL gives NULL, so this one comparison fails if any of the three
        // columns is missing. The fate is "written", without the "command_" of the event's name.
        QCOMPARE(
            db.value(QStringLiteral("SELECT fate || ' ' || wire || ' ' || lag_ms FROM commands"))
                .toString(),
            QStringLiteral("written VOLTage 3 201"));
        // Unknown quantities are NULL, not 0: an average must leave them out.
        QVERIFY(db.value(QStringLiteral("SELECT meas_current FROM readings")).isNull());
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM events WHERE event = 'link_lost'"))
                     .toInt(),
                 1);
        QVERIFY(!db.value(QStringLiteral("SELECT value FROM run WHERE key = 'ended'")).isNull());
        break;
    }
    }
}

void TstRecorder::sqliteCommitsEachCycle()
{
    // What a reader sees is what a kill would leave: every closed cycle, nothing of the open one.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("run.sqlite"));
    SqliteRecorder recorder;
    QString error;
    QVERIFY2(recorder.open(path, context(), &error), qPrintable(error));
    // Opened while the recorder still holds the file: WAL lets a reader work beside the writer and
    // shows it committed data only.
    const Reader db(path);
    // The context is already visible before any reading, so open() has committed it.
    QCOMPARE(db.value(QStringLiteral("SELECT value FROM run WHERE key = 'port'")).toString(),
             QStringLiteral("ttyACM0"));
    for (int cycle = 1; cycle <= 3; ++cycle) {
        QVERIFY(recorder.command(QDateTime::currentDateTime(), QStringLiteral("command_written"),
                                 written, &error));
        // The command waits in the open transaction until the reading closes the cycle. In cycle 2
        // the reader still counts 1 here, and 2 after reading().
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM commands")).toInt(), cycle - 1);
        QVERIFY(recorder.reading(reading(cycle), cycle, &error));
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM readings")).toInt(), cycle);
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM commands")).toInt(), cycle);
    }
    QCOMPARE(db.value(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    // A cycle number twice cannot be stored; its transaction goes whole, the next one works.
    QVERIFY(recorder.event(QDateTime::currentDateTime(), QStringLiteral("waiting"), {}, &error));
    QVERIFY(!recorder.reading(reading(9), 3, &error));
    QVERIFY(error.startsWith(QStringLiteral("cannot write ") + path));
    QVERIFY(recorder.reading(reading(4), 4, &error));
    // Counted after cycle 4 was committed: had the event merely been carried over into the next
    // transaction, it would show up now.
    QCOMPARE(
        db.value(QStringLiteral("SELECT count(*) FROM events WHERE event = 'waiting'")).toInt(), 0);
    QCOMPARE(db.value(QStringLiteral("SELECT max(cycle) FROM readings")).toInt(), 4);
}

void TstRecorder::sqliteReplacesAnOldRun()
{
    // An earlier run's file and its journal go: none of its rows may pass for this run's.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("run.sqlite"));
    QString error;
    {
        SqliteRecorder first;
        QVERIFY(first.open(path, context(), &error));
        // Five old rows with cycles 1 to 5, so that a surviving row would clash with the second
        // run's cycle 1 or raise its count.
        for (int cycle = 1; cycle <= 5; ++cycle)
            QVERIFY(first.reading(reading(cycle), cycle, &error));
        QVERIFY(first.close(&error));
    }
    // "-wal" is the suffix SQLite itself uses for the journal beside a database. It is planted by
    // hand to stand for one left by a run that did not end cleanly.
    QFile stale(path + QStringLiteral("-wal"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("not a journal");
    stale.close();
    SqliteRecorder second;
    QVERIFY2(second.open(path, context(), &error), qPrintable(error));
    QVERIFY(second.reading(reading(7), 1, &error));
    const Reader db(path);
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) || ' ' || max(set_voltage) FROM readings"))
                 .toString(),
             QStringLiteral("1 7.0"));
}

void TstRecorder::threadTellsFailureOnce()
{
    // A disk that fails mid-run: told once, on the receiver's thread; later calls refused.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("run.sqlite"));
    QStringList told;
    // Belongs to the test's thread, so the report has to be delivered here and not on the thread
    // that writes.
    QObject receiver;
    RecorderThread recorder(std::make_unique<SqliteRecorder>(), &receiver,
                            [&told, &receiver](const QString &error) {
                                QCOMPARE(QThread::currentThread(), receiver.thread());
                                told << error;
                            });
    QString error;
    QVERIFY2(recorder.open(path, context(), &error), qPrintable(error));
    QVERIFY(recorder.reading(reading(1), 1, &error));
    // Twice the same cycle: the second cannot be stored.
    QVERIFY(recorder.reading(reading(1), 1, &error));
    // The failing call above still returned true, as the write happens later on the other thread.
    // The report comes through the event loop, which QTRY_COMPARE keeps running while it waits.
    QTRY_COMPARE(told.size(), 1);
    QVERIFY(told.first().startsWith(QStringLiteral("cannot write ")));
    // Emptied so that the next comparison proves the refused call filled in the first failure
    // again.
    error.clear();
    QVERIFY(!recorder.reading(reading(2), 2, &error));
    QCOMPARE(error, told.first());
    QVERIFY(!recorder.close(&error));
    // Gives a second report, if one were queued, the chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    QCOMPARE(told.size(), 1);
}

void TstRecorder::threadKeepsEveryCallUntilClose()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("run.sqlite"));
    QString error;
    {
        // With no receiver and no callback, a failed write can be noticed here only through the
        // return values and the error text.
        RecorderThread recorder(std::make_unique<SqliteRecorder>(), nullptr, nullptr);
        QVERIFY2(recorder.open(path, context(), &error), qPrintable(error));
        // Nothing waits between the calls, so many of the 1000 may still be pending when close()
        // is called.
        for (int cycle = 1; cycle <= 500; ++cycle) {
            QVERIFY(recorder.command(QDateTime::currentDateTime(),
                                     QStringLiteral("command_written"), written, &error));
            QVERIFY(recorder.reading(reading(cycle), cycle, &error));
        }
        // Returns once all of it is in the file.
        QVERIFY2(recorder.close(&error), qPrintable(error));
        const Reader db(path);
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM readings")).toInt(), 500);
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM commands")).toInt(), 500);
        QVERIFY(!db.value(QStringLiteral("SELECT value FROM run WHERE key = 'ended'")).isNull());
    }
}

// Creates a QCoreApplication without a GUI; the event loop that delivers the thread's report needs
// it.
QTEST_GUILESS_MAIN(TstRecorder)
#include "tst_recorder.moc"
