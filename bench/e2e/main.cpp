// bench_host: end-to-end benchmark of the driver plug-in as a host sees it. Meant to run inside
// the simulator's test bed, where the supply's USB port is listed:
//   psu-sim --listed ttyACM21 --usb 0483:5740 --exec -- bench_host --out host.json

#include "BenchHost.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

#include <cstdio>

namespace {

bool intValue(const QCommandLineParser &parser, const QCommandLineOption &option, int min, int max,
              int *value, QString *error)
{
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    const int number = parser.value(option).toInt(&ok);
    if (!ok || number < min || number > max) {
        *error = QStringLiteral("--%1: expected an integer from %2 to %3, got \"%4\"")
                     .arg(option.names().constLast())
                     .arg(min)
                     .arg(max)
                     .arg(parser.value(option));
        return false;
    }
    *value = number;
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench_host"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Measures the driver plug-in end to end: poll cycle period, CPU time and memory while "
        "polling, and the latency from a command call to its write. Run it inside\n"
        "  psu-sim --listed ttyACM21 --usb 0483:5740 --exec -- bench_host --out FILE"));
    parser.addHelpOption();
    const QCommandLineOption plugin(QStringLiteral("plugin"),
                                    QStringLiteral("The plug-in (default: "
                                                   "../plugins/libMyDmm.so beside this program)."),
                                    QStringLiteral("path"));
    const QCommandLineOption out(QStringLiteral("out"),
                                 QStringLiteral("Write the results to this JSON file."),
                                 QStringLiteral("file"));
    const QCommandLineOption warmup(QStringLiteral("warmup-cycles"),
                                    QStringLiteral("Cycles before measuring (default 3)."),
                                    QStringLiteral("n"));
    const QCommandLineOption pollSeconds(QStringLiteral("poll-seconds"),
                                         QStringLiteral("Length of the polling phase (default "
                                                        "90)."),
                                         QStringLiteral("s"));
    const QCommandLineOption samples(QStringLiteral("samples"),
                                     QStringLiteral("Commands timed in the latency phase "
                                                    "(default 200)."),
                                     QStringLiteral("n"));
    const QCommandLineOption maxGap(QStringLiteral("max-gap-ms"),
                                    QStringLiteral("Longest random wait between a command's "
                                                   "write and the next call (default 400)."),
                                    QStringLiteral("ms"));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("Seed of the random moments (default 1)."),
                                  QStringLiteral("n"));
    const QCommandLineOption timeline(QStringLiteral("timeline"),
                                      QStringLiteral("Also write every event seen as CSV."),
                                      QStringLiteral("file"));
    const QCommandLineOption pacingOnly(QStringLiteral("pacing-only"),
                                        QStringLiteral("Load nothing: only pause as the driver "
                                                       "paces, for this long, and measure that."),
                                        QStringLiteral("s"));
    const QCommandLineOption debugLog(QStringLiteral("debug-log"),
                                      QStringLiteral("Leave the driver's debug log on."));
    parser.addOptions(
        {plugin, out, timeline, warmup, pollSeconds, samples, maxGap, seed, pacingOnly, debugLog});
    parser.process(app);

    BenchHost::Config config;
    config.pluginPath = parser.isSet(plugin)
        ? parser.value(plugin)
        : QDir(QCoreApplication::applicationDirPath())
              .absoluteFilePath(QStringLiteral("../plugins/libMyDmm.so"));
    config.outPath = parser.value(out);
    config.timelinePath = parser.value(timeline);
    config.portName = qEnvironmentVariable("PSU_SIM_PORT");
    config.debugLog = parser.isSet(debugLog);

    QString error;
    int seedValue = 1;
    if (!intValue(parser, warmup, 1, 1000, &config.warmupCycles, &error)
        || !intValue(parser, samples, 0, BenchHost::maxSamples, &config.samples, &error)
        || !intValue(parser, maxGap, 0, 60000, &config.maxGapMs, &error)
        || !intValue(parser, seed, 0, 0x7fffffff, &seedValue, &error)) {
        std::fprintf(stderr, "bench_host: %s\n", qPrintable(error));
        return BenchUsage;
    }
    config.seed = quint32(seedValue);
    if (parser.isSet(pollSeconds)) {
        bool ok = false;
        config.pollSeconds = parser.value(pollSeconds).toDouble(&ok);
        if (!ok || !(config.pollSeconds >= 1 && config.pollSeconds <= 86400)) {
            std::fprintf(stderr, "bench_host: --poll-seconds: expected 1 to 86400, got \"%s\"\n",
                         qPrintable(parser.value(pollSeconds)));
            return BenchUsage;
        }
    }
    if (config.outPath.isEmpty()) {
        std::fprintf(stderr, "bench_host: --out is required\n");
        return BenchUsage;
    }

    if (parser.isSet(pacingOnly)) {
        bool ok = false;
        const double seconds = parser.value(pacingOnly).toDouble(&ok);
        if (!ok || !(seconds >= 1 && seconds <= 86400)) {
            std::fprintf(stderr, "bench_host: --pacing-only: expected 1 to 86400, got \"%s\"\n",
                         qPrintable(parser.value(pacingOnly)));
            return BenchUsage;
        }
        return runPacingBaseline(seconds, config.outPath);
    }

    // A host in service logs at most warnings; the driver logs every line at debug level.
    if (!config.debugLog)
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    BenchHost host(config);
    const int started = host.start();
    if (started != BenchOk)
        return started;
    return app.exec();
}
