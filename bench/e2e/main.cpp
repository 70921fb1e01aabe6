// bench_host: end-to-end benchmark of the driver plug-in as a host sees it. Meant to run inside
// the simulator's test bed, where the supply's USB port is listed:
//   psu-sim --listed ttyACM21 --usb VID:PID --exec -- bench_host --out host.json
// with the supply's USB ids (MYDMM_USB_ID in CMakeCache.txt).

#include "BenchHost.h"

#include <ExitCode.h>
#include <OptionReader.h>
#include <PluginHost.h>
#include <QtDispatcher.h>
#include <SignalPipe.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

#include <cstdio>
#include <limits>

// Goes from the command line to a Config, then either measures the pacing alone or runs a
// BenchHost in the event loop. Help and usage errors return before the plug-in path is put to use.
// The application, the signal pipe and the host are owned by this function, so leaving it by
// return is what runs their destructors.
int main(int argc, char *argv[])
{
    // The event dispatcher psuctl runs on; QT_NO_GLIB set and empty measures GLib's.
    const auto app = HostKit::QtDispatcher::make<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench_host"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Measures the driver plug-in end to end: poll cycle period, CPU time and memory "
            "while polling, and the latency from a command call to its write. Run it inside\n"
            "  psu-sim --listed ttyACM21 --usb %1 --exec -- bench_host --out FILE")
            .arg(HostKit::PluginHost::usbId()));
    // parse() only records that help was asked for, unlike process(), which prints it and exits;
    // the isSet(help) test below does the printing.
    const QCommandLineOption help = parser.addHelpOption();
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
    const QCommandLineOption pollCycles(QStringLiteral("poll-cycles"),
                                        QStringLiteral("Poll this many cycles instead of "
                                                       "--poll-seconds."),
                                        QStringLiteral("n"));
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
    // An option is known to parse() only once it is registered here; a new one left out of this
    // list would be reported as unknown.
    parser.addOptions({plugin, out, timeline, warmup, pollSeconds, pollCycles, samples, maxGap,
                       seed, pacingOnly, debugLog});
    // QCommandLineParser::process() would exit 1 on a bad command line, outside the scheme.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "bench_host: %s\n", qPrintable(parser.errorText()));
        return HostKit::ExitUsage;
    }
    // Tested before the numbers and --out are checked, so that --help works on its own. The text
    // goes to standard output, while errors go to standard error.
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return HostKit::ExitSuccess;
    }

    BenchHost::Config config;
    // The default is taken relative to the program's own directory, so the current directory does
    // not matter. A path given with --plugin is passed on as typed.
    config.pluginPath = parser.isSet(plugin)
        ? parser.value(plugin)
        : QDir(QCoreApplication::applicationDirPath())
              .absoluteFilePath(QStringLiteral("../plugins/libMyDmm.so"));
    config.outPath = parser.value(out);
    config.timelinePath = parser.value(timeline);
    config.portName = qEnvironmentVariable("PSU_SIM_PORT");
    config.debugLog = parser.isSet(debugLog);

    HostKit::OptionReader read(parser);
    // The reader fills an int, while the seed is passed on as quint32. Its range starts at 0, so
    // the later cast keeps the value. The 1 is the default that the help text promises.
    int seedValue = 1;
    double pacingSeconds = 0;
    read.whole(warmup, 1, 1000, &config.warmupCycles);
    read.whole(samples, 0, BenchHost::maxSamples, &config.samples);
    read.whole(maxGap, 0, 60000, &config.maxGapMs, QStringLiteral("milliseconds"));
    read.whole(seed, 0, std::numeric_limits<int>::max(), &seedValue);
    read.number(pollSeconds, 1, 86400, &config.pollSeconds);
    read.whole(pollCycles, 1, 1000000, &config.pollCycles);
    read.number(pacingOnly, 1, 86400, &pacingSeconds);
    // One test after the seven reads: none of their results is used before it, so a bad number
    // ends the run before anything is loaded or measured.
    if (!read.ok()) {
        std::fprintf(stderr, "bench_host: %s\n", qPrintable(read.error()));
        return HostKit::ExitUsage;
    }
    config.seed = quint32(seedValue);
    // Checked ahead of --pacing-only as well, because that mode is handed the same path.
    if (config.outPath.isEmpty()) {
        std::fprintf(stderr, "bench_host: --out is required\n");
        return HostKit::ExitUsage;
    }
    // Branches off before the log rules, the signal pipe and the BenchHost are set up, so the
    // pacing run has none of them and does not reach app->exec() below.
    if (parser.isSet(pacingOnly))
        return runPacingBaseline(pacingSeconds, config.outPath);

    // A host in service logs at most warnings; the driver logs every line at debug level.
    QLoggingCategory::setFilterRules(config.debugLog ? QStringLiteral("mydmm.driver.debug=true")
                                                     : QStringLiteral("*.debug=false"));

    // Ended by a signal, the host leaves the event loop and closes the port on its way out:
    // no stale lock file.
    HostKit::SignalPipe signalPipe;
    QString signalError;
    if (!signalPipe.install(&signalError, {SIGINT, SIGTERM, SIGHUP})) {
        std::fprintf(stderr, "bench_host: cannot install signal handlers: %s\n",
                     qPrintable(signalError));
        return HostKit::ExitFailure;
    }
    // The lambda runs with app as its context. exit() makes exec() return ExitInterrupted, and
    // main() then returns normally; ending the process right in the handler would skip the
    // destructors.
    QObject::connect(&signalPipe, &HostKit::SignalPipe::received, app.get(),
                     [] { QCoreApplication::exit(HostKit::ExitInterrupted); });

    // Declared after app and signalPipe, so it is destroyed before them: its clean-up still finds
    // a live application object.
    BenchHost host(config);
    // A result other than ExitSuccess becomes the exit code at once, and the event loop is not
    // entered.
    const int started = host.start();
    if (started != HostKit::ExitSuccess)
        return started;
    return app->exec();
}
