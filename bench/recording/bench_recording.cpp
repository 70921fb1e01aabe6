// bench_recording: the time one cycle's recording takes on the calling thread (the thread that
// owns the serial line in psuctl and the panel), for CSV, JSON Lines and SQLite: per cycle one
// reading and, every tenth cycle, a command's fate and an event, as a run with a plan has
// them, with a pause of 0.3 ms between cycles that is not measured. Writes into a folder on the
// disk under test (default: the current one); prints the figures and, with --results FILE, rewrites
// that file's section between
// <!-- recording:begin --> and <!-- recording:end -->.

#include <Reading.h>
#include <Recorder.h>
#include <RecorderThread.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace HostKit;

namespace {

// One recording's per-cycle times, in microseconds throughout; sectionText() turns them into
// milliseconds only for its closing sentence.
struct Figures
{
    double medianUs = 0;
    double p99Us = 0;
    double maxUs = 0;
    double meanUs = 0;
};

// Takes the times by value, so that sorting leaves the caller's vector in cycle order. The vector
// must not be empty, since the median and back() index it directly; main's floor of 100 cycles
// sees to that.
Figures figuresOf(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    Figures f;
    // With an even count this is the upper of the two middle values: 5000 times give index 2500,
    // with no averaging.
    f.medianUs = us[us.size() / 2];
    // 5000 times give index 4950, which leaves 49 values above it. At the smallest run of 100 the
    // index is 99, so p99 and the maximum are then the same value.
    f.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    f.maxUs = us.back();
    double sum = 0;
    for (const double v : us)
        sum += v;
    f.meanUs = sum / double(us.size());
    return f;
}

// Makes up a plausible reading from the cycle number alone, apart from its time stamp, so that
// each kind of recording is given the same series of values.
Reading readingAt(int cycle)
{
    Reading r;
    r.time = QDateTime::currentDateTime();
    // Steps through seven set voltages from 3 to 4.5 V, so that successive rows differ. Cycle 1
    // gives 3.25 V, from which follow 3.2435 V measured and, as into 10 ohms, 0.32435 A.
    r.srcVoltage = {3 + (cycle % 7) * 0.25, QString()};
    r.srcCurrent = {1, QString()};
    r.measVoltage = {r.srcVoltage.value * 0.998, QString()};
    r.measCurrent = {r.measVoltage.value / 10, QString()};
    r.measPower = {r.measVoltage.value * r.measCurrent.value, QString()};
    r.ovpLevel = {32, QString()};
    r.ocpLevel = {5.2, QString()};
    r.mode = 1;
    r.output = true;
    r.ovpArmed = false;
    r.ocpArmed = false;
    return r;
}

// The cost of each cycle: the command and event of the cycle, when it has them, and the
// reading that closes it.
bool measure(Recorder::Kind kind, bool threaded, const QString &path, int cycles,
             std::vector<double> *us, QString *error)
{
    std::unique_ptr<Recorder> recorder = Recorder::make(kind);
    // The wrapper takes over the recorder made above and is called through the same interface, so
    // the loop below times only what the calling thread spends in it.
    if (threaded)
        recorder = std::make_unique<RecorderThread>(std::move(recorder), nullptr, nullptr);
    RunContext context;
    context.software = QStringLiteral("bench_recording");
    context.port = QStringLiteral("ttyACM0");
    context.started = QDateTime::currentDateTime();
    // Opening comes before the clock first starts, so its cost is in none of the figures.
    if (!recorder->open(path, context, error))
        return false;
    // Both objects are built once, ahead of the loop, which keeps the building of JSON out of the
    // measured time.
    const QJsonObject fate {{QStringLiteral("command"), QStringLiteral("voltage 3.25")},
                            {QStringLiteral("source"), QStringLiteral("sequence")},
                            {QStringLiteral("line"), 4},
                            {QStringLiteral("queued"), QStringLiteral("2027-01-01T00:00:00.000Z")},
                            {QStringLiteral("wire"), QStringLiteral("VOLTage 3.25")},
                            {QStringLiteral("lag_ms"), 201}};
    const QJsonObject waiting {{QStringLiteral("seconds"), 1}};
    // Saves the vector from growing, and so from copying itself, between cycles.
    us->reserve(size_t(cycles));
    QElapsedTimer clock;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        // The reading and the time stamp are made before the clock starts; only the recorder's
        // calls are measured.
        const Reading r = readingAt(cycle);
        const QDateTime now = QDateTime::currentDateTime();
        clock.start();
        // Cycles 10, 20 and so on carry two more records, and the others go straight to the
        // reading. These are a tenth of all cycles, so where they are the slow ones, p99 falls
        // among them and the median does not.
        if (cycle % 10 == 0
            && (!recorder->command(now, QStringLiteral("command_written"), fate, error)
                || !recorder->event(now, QStringLiteral("waiting"), waiting, error)))
            return false;
        if (!recorder->reading(r, cycle, error))
            return false;
        // The elapsed time is read before push_back() runs, so storing the value is not part of
        // it.
        us->push_back(double(clock.nsecsElapsed()) / 1000.0);
        // Cycles come a second apart in a run; a pause keeps the threaded writer from falling
        // behind a loop no instrument could drive, and is not measured.
        QThread::usleep(300);
    }
    // Closing is not timed, but its failure fails the measurement, and main then prints no figures
    // at all.
    return recorder->close(error);
}

QString sectionText(const QList<QPair<QString, Figures>> &rows, int cycles, const QString &where)
{
    QString text
        = QStringLiteral("Measured %1 UTC with `bin/bench_recording --cycles %2` in a "
                         "folder on %3; the time each cycle's recording takes on the "
                         "thread that calls it (a reading, and every tenth cycle a "
                         "command's fate and an event; 0.3 ms between cycles, not measured).\n\n")
              .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                   QString::number(cycles), where);
    text += QStringLiteral("| Recording | median | p99 | max | mean |\n|---|---|---|---|---|\n");
    // Finds a row by the start of its name and gives its maximum in microseconds. The prefixes
    // used below must match the names in main's table: after a renaming there, the sentence would
    // report 0.0 without any error.
    const auto worst = [&rows](const QString &kind) {
        for (const auto &[name, f] : rows) {
            if (name.startsWith(kind))
                return f.maxUs;
        }
        return 0.0;
    };
    // The name goes in first and the later arg() calls search the resulting text again, so a name
    // must not contain a place marker such as %2.
    for (const auto &[name, f] : rows)
        text += QStringLiteral("| %1 | %2 µs | %3 µs | %4 µs | %5 µs |\n")
                    .arg(name)
                    .arg(f.medianUs, 0, 'f', 1)
                    .arg(f.p99Us, 0, 'f', 1)
                    .arg(f.maxUs, 0, 'f', 1)
                    .arg(f.meanUs, 0, 'f', 1);
    text += QStringLiteral("\nThe slowest SQLite commit on the calling thread took %1 ms (one that "
                           "checkpoints the WAL journal): psuctl and the panel write SQLite "
                           "through RecorderThread, which leaves the caller the copy and the "
                           "hand-over (at most %2 ms here).\n")
                .arg(worst(QStringLiteral("SQLite (WAL")) / 1000.0, 0, 'f', 1)
                .arg(worst(QStringLiteral("SQLite through")) / 1000.0, 0, 'f', 2);
    return text;
}

// Reads the whole file, swaps the marked section in memory and writes everything back. The file
// must already exist, as opening it for reading fails otherwise.
bool rewriteSection(const QString &path, const QString &section)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    const QString begin = QStringLiteral("<!-- recording:begin -->");
    const QString end = QStringLiteral("<!-- recording:end -->");
    const int from = text.indexOf(begin);
    const int to = text.indexOf(end);
    // The block carries both markers itself, so that the next run finds the section again.
    const QString block = begin + QLatin1Char('\n') + section + end;
    // A missing end marker gives -1, which is below any valid start, so this one test covers a
    // missing marker on either side as well as a reversed pair. The section is then appended under
    // a heading of its own.
    if (from < 0 || to < from)
        text += QStringLiteral("\n## Recordings: the cost per cycle\n\n") + block
            + QLatin1Char('\n');
    else
        text.replace(from, to + end.size() - from, block);
    // Truncating drops the old content, which is why the new text is complete before this point.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(text.toUtf8()) >= 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption cyclesOption(QStringLiteral("cycles"),
                                          QStringLiteral("Cycles per recording."),
                                          QStringLiteral("n"), QStringLiteral("5000"));
    const QCommandLineOption dirOption(QStringLiteral("dir"),
                                       QStringLiteral("Folder to write in (default: here)."),
                                       QStringLiteral("path"), QDir::currentPath());
    const QCommandLineOption resultsOption(QStringLiteral("results"),
                                           QStringLiteral("Rewrite this file's section."),
                                           QStringLiteral("file"));
    parser.addOptions({cyclesOption, dirOption, resultsOption});
    parser.process(app);
    // Text that is not a number converts to 0 and so runs 100 cycles, as does any smaller count.
    const int cycles = std::max(100, parser.value(cyclesOption).toInt());
    // Created inside the chosen folder, so that the recordings land on the disk under test; the
    // folder and its files are removed when main returns.
    QTemporaryDir dir(QDir(parser.value(dirOption)).filePath(QStringLiteral("bench-rec-XXXXXX")));
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_recording: cannot make a folder in %s\n",
                     qPrintable(parser.value(dirOption)));
        return 1;
    }
    // The names are both the table's row labels and what sectionText() searches by prefix. The two
    // SQLite runs have separate files, so the second starts on a fresh database.
    const struct
    {
        const char *name;
        Recorder::Kind kind;
        bool threaded;
        const char *file;
    } kinds[] = {{"CSV (with its sidecars)", Recorder::Kind::Csv, false, "run.csv"},
                 {"JSON Lines", Recorder::Kind::JsonLines, false, "run.jsonl"},
                 {"SQLite (WAL, synchronous=NORMAL), on the calling thread", Recorder::Kind::Sqlite,
                  false, "run.sqlite"},
                 {"SQLite through RecorderThread (as psuctl and the panel write it)",
                  Recorder::Kind::Sqlite, true, "threaded.sqlite"}};
    QList<QPair<QString, Figures>> rows;
    for (const auto &k : kinds) {
        std::vector<double> us;
        QString error;
        if (!measure(k.kind, k.threaded, dir.filePath(QLatin1String(k.file)), cycles, &us,
                     &error)) {
            std::fprintf(stderr, "bench_recording: %s\n", qPrintable(error));
            return 1;
        }
        rows.append({QLatin1String(k.name), figuresOf(us)});
    }
    QString fsType = QStringLiteral("the disk of %1").arg(parser.value(dirOption));
    const QString section = sectionText(rows, cycles, fsType);
    // Printed before the results file is touched, so the figures are still to be had when
    // rewriting it fails.
    std::fputs(qPrintable(section), stdout);
    if (parser.isSet(resultsOption) && !rewriteSection(parser.value(resultsOption), section)) {
        std::fprintf(stderr, "bench_recording: cannot rewrite %s\n",
                     qPrintable(parser.value(resultsOption)));
        return 1;
    }
    return 0;
}
