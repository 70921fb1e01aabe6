/*
 * Turns the argument list into checked run options, or into a text to print instead. The words
 * pass through in a fixed order: the serve options are taken out, then the names after --usb, then
 * the parser splits the rest. readOptions() converts the single values, and crossCheck() compares
 * them and parses the supply's settings with the command language under the limits just read. An
 * empty text stands for success throughout, and the first refusal ends the work. A
 * QCoreApplication has to exist by then, since default paths start from the program's folder.
 */
#include "Options.h"

#include <LinkTimings.h>
#include <OptionReader.h>
#include <Settings.h>
#include <Version.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

#include <limits>

namespace {

// Paths are resolved from the folder of the executable, not from the working directory, so the
// result is the same wherever psuctl is called. An absolute PSUCTL_INSTALLED_PLUGIN works as well,
// because absoluteFilePath() leaves an absolute path as it is.
QString defaultPluginPath()
{
    const QDir appDir(QCoreApplication::applicationDirPath());
    // The build tree puts the plug-in beside bin/, an installation below the library folder.
    for (const QString &candidate :
         {QStringLiteral("../plugins/libMyDmm.so"), QStringLiteral(PSUCTL_INSTALLED_PLUGIN)}) {
        const QString path = appDir.absoluteFilePath(candidate);
        // The first candidate that exists wins, so a build tree's own plug-in goes before an
        // installed one.
        if (QFileInfo::exists(path))
            return QDir::cleanPath(path);
    }
    // Neither exists: the build tree's path is returned all the same, so the caller has a path and
    // not an empty string.
    return QDir::cleanPath(appDir.absoluteFilePath(QStringLiteral("../plugins/libMyDmm.so")));
}

// Takes the port name of --usb NAME or --usb=NAME out of the arguments, leaving a plain --usb,
// since the parser knows no option whose value may be left out. An argument that is the value
// of another option ("--csv --usb") is left alone, as the parser would take it.
QStringList takeUsbNames(const QStringList &arguments, const QStringList &valueOptions,
                         QStringList *names)
{
    static const QString usb = QStringLiteral("--usb");
    QStringList rest;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Each argument is copied first and then corrected by the branch that knows it. "psuctl
        // --usb ttyACM0 --csv a.csv" comes out as "psuctl --usb --csv a.csv", with ttyACM0 in
        // names.
        rest << argument;
        // The first argument is the program's name, which the parser skips too.
        if (i == 0)
            continue;
        // What follows "--" is positional for the parser, so a --usb there is no option and is
        // copied unread.
        if (argument == QLatin1String("--")) {
            rest << arguments.mid(i + 1);
            break;
        }
        if (argument.startsWith(usb + QLatin1Char('='))) {
            rest.last() = usb;
            // "--usb=" appends an empty name instead of none; readOptions() relies on that to
            // refuse it.
            names->append(argument.mid(usb.size() + 1));
        } else if (argument == usb) {
            if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1Char('-')))
                names->append(arguments.at(++i));
        } else if (argument.startsWith(QLatin1Char('-')) && !argument.contains(QLatin1Char('='))
                   && valueOptions.contains(
                       argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1))) {
            // The value goes over unread together with its option. An option written with "="
            // carries its value already and does not come here: in "--csv=a.csv --usb ttyACM0" the
            // --usb is still seen as an option.
            if (i + 1 < arguments.size())
                rest << arguments.at(++i);
        }
    }
    return rest;
}

// Every option psuctl takes, with its help text: the declaring step.
struct OptionTable
{
    // An ordinary option, not the parser's built-in one: parseOptions() answers it itself, so that
    // it can append the help of the serve options and the exit codes.
    const QCommandLineOption help {{QStringLiteral("h"), QStringLiteral("help")},
                                   QStringLiteral("Show this help.")};
    // Not part of all(): parseOptions() adds it on its own. It takes no value, so takeUsbNames()
    // does not need to know it.
    const QCommandLineOption version {QStringLiteral("version"),
                                      QStringLiteral("Show the version.")};
    const QCommandLineOption plugin {
        QStringLiteral("plugin"), QStringLiteral("Path of libMyDmm.so."), QStringLiteral("path")};
    const QCommandLineOption port {QStringLiteral("port"),
                                   QStringLiteral("Serial port name as the system lists it "
                                                  "(e.g. ttyUSB0)."),
                                   QStringLiteral("name")};
    // Declared without a value name, which makes it a plain switch for the parser. The optional
    // port name has to be out of the arguments before parsing, or it would turn up as a positional
    // argument and be refused.
    const QCommandLineOption usb {
        QStringLiteral("usb"),
        QStringLiteral("Use the USB virtual COM port of the supply, found by its USB ids: the "
                       "first one listed, or with --usb NAME (or --usb=NAME) the port of that "
                       "name among those with the ids.")};
    const QCommandLineOption cycles {QStringLiteral("cycles"),
                                     QStringLiteral("Stop after n published cycles (0: never)."),
                                     QStringLiteral("n"), QStringLiteral("0")};
    const QCommandLineOption csv {QStringLiteral("csv"),
                                  QStringLiteral("Also write every cycle to this CSV file."),
                                  QStringLiteral("file")};
    const QCommandLineOption record {
        QStringLiteral("record"),
        QStringLiteral("Record the run with its context (identity, port, limits, settings, units, "
                       "version, every command's fate): FILE.sqlite (or .sqlite3, .db) as SQLite, "
                       "FILE.jsonl as JSON Lines, any other name as CSV with FILE.meta.json and "
                       "FILE.events.csv beside it."),
        QStringLiteral("file")};
    // It has no default value on purpose: an option not given has to stay distinguishable from 0,
    // since HostSession then uses the driver's timings. The default in the help is divided by
    // 1000.0 to keep a fraction, so 2500 ms would read as 2.5.
    const QCommandLineOption firstReadingTimeout {
        QStringLiteral("first-reading-timeout"),
        QStringLiteral("End the run with exit code 9 when no reading came within this many "
                       "seconds of opening the port (0: wait for ever; default %1, from the "
                       "driver's timings).")
            .arg(HostKit::LinkTimings().firstReadingWithinMs() / 1000.0),
        QStringLiteral("seconds")};
    const QCommandLineOption format {
        QStringLiteral("format"),
        QStringLiteral("What standard output carries: table (for people), json (one JSON object "
                       "per line: readings, and events with the key \"event\") or csv (the rows "
                       "of --csv)."),
        QStringLiteral("table|json|csv"), QStringLiteral("table")};
    const QCommandLineOption commands {
        QStringLiteral("commands"),
        QStringLiteral("Read commands while polling, one a line, from standard input (-), a file "
                       "or a FIFO: voltage V, current A, output on|off, ovp on|off, ovp-level V, "
                       "ocp on|off, ocp-level A, save N, recall N, wait S, ramp voltage|current "
                       "FROM TO STEP DWELL, quit. Each line is checked whole first; the end of "
                       "the input lets the queued commands go out and ends the run."),
        QStringLiteral("-|path")};
    const QCommandLineOption sequence {
        QStringLiteral("sequence"),
        QStringLiteral("Run a plan: a file in the language of --commands, or (named *.csv) a "
                       "table of steps whose header names the columns time or duration, and "
                       "voltage, current, output; checked whole before anything is sent, kept "
                       "on this computer's clock (each written command reports when it was "
                       "planned); the run ends with the plan."),
        QStringLiteral("file")};
    const QCommandLineOption reconnect {QStringLiteral("reconnect"),
                                        QStringLiteral("When the port vanishes, wait for it to "
                                                       "come back and go on polling.")};
    const QCommandLineOption commandEvery {
        QStringLiteral("command-every"),
        QStringLiteral("Queue a set-voltage command every ms milliseconds, each with a new value "
                       "(for soak runs); the count is printed at the end."),
        QStringLiteral("ms")};
    const QCommandLineOption duration {QStringLiteral("duration"),
                                       QStringLiteral("Stop after this many seconds."),
                                       QStringLiteral("s")};
    const QCommandLineOption statsEvery {
        QStringLiteral("stats-every"),
        QStringLiteral("Print resident memory, heap in use, descriptors and threads to stderr "
                       "every s seconds."),
        QStringLiteral("s")};
    const QCommandLineOption verbose {{QStringLiteral("v"), QStringLiteral("verbose")},
                                      QStringLiteral("Show the driver's debug log.")};
    // The supply's settings, one option each, from the host kit's setting table and in its
    // order, which is the order they go out in.
    const QList<QCommandLineOption> settings = settingOptions();
    const QCommandLineOption profiles {
        QStringLiteral("profiles"),
        QStringLiteral("Read model profiles from this JSON file, besides the built-in ones and "
                       "mydmm/profiles.json in the data folders: the supply's identity picks "
                       "the ranges its settings are checked against (see the README)."),
        QStringLiteral("file")};
    const QCommandLineOption simulator {QStringLiteral("simulator"),
                                        QStringLiteral("Path of psu-sim, used without --port."),
                                        QStringLiteral("path")};
    const QCommandLineOption simArgs {QStringLiteral("sim-arg"),
                                      QStringLiteral("Pass an option to the simulator (repeat for "
                                                     "more), e.g. --sim-arg=--load=5."),
                                      QStringLiteral("option")};
    const QCommandLineOption limitVoltage {
        QStringLiteral("limit-voltage"),
        QStringLiteral("Refuse a --voltage or --ovp-level above this (V), before anything is "
                       "sent."),
        QStringLiteral("volts")};
    const QCommandLineOption limitCurrent {
        QStringLiteral("limit-current"),
        QStringLiteral("Refuse a --current or --ocp-level above this (A), before anything is "
                       "sent."),
        QStringLiteral("amps")};
    const QCommandLineOption offOnExit {
        QStringLiteral("off-on-exit"),
        QStringLiteral("Switch the output off before closing the port, also when interrupted.")};
    const QCommandLineOption settledOnly {
        QStringLiteral("settled-only"),
        QStringLiteral("Publish only readings whose every field was asked after the last setting "
                       "written (one moment); the others are counted, not shown.")};

    // A new option has to be listed here besides being declared above. One left out is unknown to
    // the parser and, if it takes a value, to takeUsbNames(), which would then take a --usb
    // standing as its value for the option. The order is the one the help shows.
    QList<QCommandLineOption> all() const
    {
        return QList<QCommandLineOption> {help,      plugin,       port,     usb,        cycles,
                                          csv,       record,       format,   commands,   sequence,
                                          reconnect, commandEvery, duration, statsEvery, verbose}
        + settings
            + QList<QCommandLineOption> {profiles,     simulator, simArgs,     limitVoltage,
                                         limitCurrent, offOnExit, settledOnly, firstReadingTimeout};
    }

    // Makes exactly one option for each row, in the order of the rows. crossCheck() finds the row
    // of an option by its index alone, so a row skipped or moved here would pair options with the
    // wrong words.
    static QList<QCommandLineOption> settingOptions()
    {
        QList<QCommandLineOption> options;
        for (const HostKit::Settings::Row &row : HostKit::Settings::rows)
            options << QCommandLineOption(QLatin1String(row.option), QLatin1String(row.optionHelp),
                                          QLatin1String(row.optionValue));
        return options;
    }
};

// The option's refusal from the command language's: "--voltage needs a number ...", or
// "--voltage refused: voltage 13 V is above ...".
QString optionRefusal(const QString &option, const QString &word, const QString &error)
{
    // These errors already start with the word, so two dashes in front are enough: "voltage needs
    // a number" becomes "--voltage needs a number".
    if (error.startsWith(word + QStringLiteral(" needs ")))
        return QStringLiteral("--") + error;
    // An opening that says the same is cut, so that "refused:" is not told twice. Any other error
    // is kept whole: "voltage takes one value, not '1 2'" becomes "--voltage refused: voltage
    // takes one value, not '1 2'".
    const QString own = word + QStringLiteral(" refused: ");
    // Both texts go in with one arg() call: the error can quote what the user typed, and a "%1" in
    // it would be replaced by a second, chained call.
    return QStringLiteral("--%1 refused: %2")
        .arg(option, error.startsWith(own) ? error.mid(own.size()) : error);
}

// The reading step: every value converted and checked on its own. Empty on success.
QString readOptions(const QCommandLineParser &parser, const OptionTable &t, Options &o,
                    const QStringList &usbNames)
{
    // The last of two values would win unseen; only --sim-arg adds up.
    QList<const QCommandLineOption *> once {&t.plugin,       &t.port,
                                            &t.cycles,       &t.csv,
                                            &t.format,       &t.commandEvery,
                                            &t.duration,     &t.statsEvery,
                                            &t.profiles,     &t.simulator,
                                            &t.limitVoltage, &t.limitCurrent,
                                            &t.record,       &t.firstReadingTimeout};
    // The list holds addresses, so the loop has to go by reference over t.settings; the address of
    // a copy would be stale after its turn.
    for (const QCommandLineOption &setting : t.settings)
        once << &setting;
    for (const QCommandLineOption *option : qAsConst(once)) {
        // values() returns the default only when the option was not given, so a default never
        // counts beside a given value: "--cycles 5" yields one value, "--cycles 5 --cycles 6" two.
        if (parser.values(*option).size() > 1)
            return QStringLiteral("--%1 is given more than once").arg(option->names().constLast());
    }
    // psuctl takes no positional arguments. What ends here is mostly a stray word, such as the 10
    // in "--reconnect 10".
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unexpected argument '%1'")
            .arg(parser.positionalArguments().constFirst());

    o.pluginPath = parser.isSet(t.plugin) ? parser.value(t.plugin) : defaultPluginPath();
    o.portName = parser.value(t.port);
    o.usbPort = parser.isSet(t.usb);
    // Two names are one way to repeat it; a name beside a plain --usb is the other, as in "--usb
    // ttyACM0 --usb", which leaves one name but two options. Plain ones alone do not contradict
    // each other and pass.
    if (usbNames.size() > 1
        || (!usbNames.isEmpty() && parser.optionNames().count(QStringLiteral("usb")) > 1))
        return QStringLiteral("--usb is given more than once");
    if (!usbNames.isEmpty()) {
        o.usbName = usbNames.constFirst();
        // Trimmed for the test only: a name that passes is stored with its blanks as given.
        if (o.usbName.trimmed().isEmpty())
            return QStringLiteral("--usb needs a port name, not an empty one");
        if (o.usbName.contains(QLatin1Char('/')))
            return QStringLiteral("--usb takes a listed name such as ttyACM0, not a path");
    }
    // The test for isSet() matters: without --port the name is empty too, and that is a valid way
    // to run.
    if (parser.isSet(t.port) && o.portName.trimmed().isEmpty())
        return QStringLiteral("--port needs a port name");
    if (o.portName.contains(QLatin1Char('/')))
        return QStringLiteral("--port takes a listed name such as ttyUSB0, not a path");
    // An empty name would be no file at all, and no log.
    for (const QCommandLineOption *option :
         {&t.plugin, &t.csv, &t.record, &t.simulator, &t.commands, &t.sequence, &t.profiles}) {
        if (parser.isSet(*option) && parser.value(*option).isEmpty())
            return QStringLiteral("--%1 needs a file name, not an empty one")
                .arg(option->names().constLast());
    }
    // From here on an empty path means that the option was not given; HostSession decides by
    // isEmpty() whether there is a script or a plan to open. The check above keeps a given option
    // from looking like that.
    o.csvPath = parser.value(t.csv);
    o.recordPath = parser.value(t.record);
    o.commandsPath = parser.value(t.commands);
    o.sequencePath = parser.value(t.sequence);
    const QString formatName = parser.value(t.format);
    // The names are compared with their case, so "JSON" is refused. "table" assigns nothing and
    // leaves the format as it was; it is also the option's default, so a run without --format
    // takes that way.
    if (formatName == QLatin1String("json"))
        o.format = Options::Format::Json;
    else if (formatName == QLatin1String("csv"))
        o.format = Options::Format::Csv;
    else if (formatName != QLatin1String("table"))
        return QStringLiteral("--format needs table, json or csv, not '%1'").arg(formatName);
    o.offOnExit = parser.isSet(t.offOnExit);
    o.settledOnly = parser.isSet(t.settledOnly);
    o.reconnect = parser.isSet(t.reconnect);
    o.verbose = parser.isSet(t.verbose);
    // The default simulator is looked for beside the executable. Whether the file exists is not
    // checked here.
    o.simulatorPath = parser.isSet(t.simulator)
        ? parser.value(t.simulator)
        : QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("psu-sim"));
    o.simulatorArgs = parser.values(t.simArgs);
    QString profileError;
    // The standard book is read on every run, so an error in it ends the reading even without
    // --profiles. A file given with --profiles is then added to that book and does not replace it.
    o.profiles = HostKit::ProfileBook::standard(&profileError);
    if (!profileError.isEmpty())
        return profileError;
    if (parser.isSet(t.profiles) && !o.profiles.addFile(parser.value(t.profiles), &profileError))
        return profileError;

    // The reader is asked for its verdict once, after the last value. Nothing read through it may
    // be relied on before read.ok() below.
    HostKit::OptionReader read(parser);
    constexpr int noMax = std::numeric_limits<int>::max();
    read.whole(t.cycles, 0, noMax, &o.cycles);
    // Ten milliseconds is the shortest interval taken; the upper bound keeps the number within
    // what a timer accepts.
    read.whole(t.commandEvery, 10, HostKit::OptionReader::maxTimerMs, &o.commandEveryMs,
               QStringLiteral("milliseconds"));
    // Bounded in seconds with the later conversion in mind: HostSession multiplies by 1000 for its
    // timer, in whole numbers, so 5 becomes 5000.
    read.whole(t.duration, 1, HostKit::OptionReader::maxTimerSeconds, &o.durationS,
               QStringLiteral("a whole number of seconds"));
    read.whole(t.statsEvery, 1, HostKit::OptionReader::maxTimerSeconds, &o.statsEveryS,
               QStringLiteral("a whole number of seconds"));
    // A limit bounds what the command language takes at most.
    if (parser.isSet(t.firstReadingTimeout)) {
        int seconds = 0;
        read.whole(t.firstReadingTimeout, 0, HostKit::OptionReader::maxTimerSeconds, &seconds,
                   QStringLiteral("a whole number of seconds"));
        // Assigned only when the option was given. A given 0 is therefore stored as a value of its
        // own and does not fall back to the driver's timings.
        o.firstReadingTimeoutMs = seconds * 1000;
    }
    // Optional, so that a limit of 0 differs from no limit: "--limit-voltage 0" does set one.
    std::optional<double> voltageLimit;
    std::optional<double> currentLimit;
    read.number(t.limitVoltage, 0, HostKit::CommandLanguage::maxSetting, &voltageLimit);
    read.number(t.limitCurrent, 0, HostKit::CommandLanguage::maxSetting, &currentLimit);
    if (!read.ok())
        return read.error();
    // The limits are set only after every number was accepted, and they have to be in place before
    // crossCheck(), which builds its command language from them.
    if (voltageLimit)
        o.limits.setVoltageLimit(*voltageLimit);
    if (currentLimit)
        o.limits.setCurrentLimit(*currentLimit);
    return QString();
}

// The cross-checking step: options that exclude each other, and every setting as a line of
// the command language, checked by it as a line of --commands is: syntax, the range any
// supply may take, and the limits on the value as it will be written. The supply's own range
// is checked again once its identity is known (HostSession). Empty on success.
QString crossCheck(const QCommandLineParser &parser, const OptionTable &t, Options &o)
{
    if (parser.isSet(t.port) && o.usbPort)
        return QStringLiteral("--port and --usb cannot be given together");
    if (!o.commandsPath.isEmpty() && !o.sequencePath.isEmpty())
        return QStringLiteral("--commands and --sequence cannot be given together");
    // Settings are judged under the limits readOptions() stored, wherever --limit-voltage stands
    // on the command line: before or after --voltage makes no difference.
    const HostKit::CommandLanguage language(o.limits);
    for (int i = 0; i < t.settings.size(); ++i) {
        const QCommandLineOption &option = t.settings.at(i);
        if (!parser.isSet(option))
            continue;
        // Option name and command word are two fields of the same row and need not be equal. The
        // shared index is right because settingOptions() adds one option per row.
        const QString word = QLatin1String(HostKit::Settings::rows[i].word);
        const QString value = parser.value(option);
        // One value, as the option gives it: blanks inside would read as more words.
        const HostKit::CommandLanguage::Line line
            = value.trimmed().isEmpty() || value.contains(QRegularExpression(QStringLiteral("\\s")))
            ? HostKit::CommandLanguage::Line {{},
                                              QStringLiteral("%1 takes one value, not '%2'")
                                                  .arg(word, value)}
            : language.parse(word + QLatin1Char(' ') + value);
        if (!line.ok())
            return optionRefusal(option.names().constLast(), word, line.error);
        // Collected in the order of the setting table, not in the order typed, so the same
        // settings always queue the same way.
        o.settings += line.commands;
    }
    if (o.commandEveryMs > 0) {
        // 1999 is the step with the highest voltage, 1 + 1999 / 1000.0 = 2.999 V. If the limits
        // let that one pass, no later step can exceed them, so a single check before the run
        // covers the whole cycle.
        const HostKit::CommandLanguage::Line line
            = language.parse(Options::exerciseCommand(1999).text());
        if (!line.ok())
            return QStringLiteral("--command-every refused: it sets voltages up to %1 V; %2")
                .arg(Options::maxExerciseVoltage)
                .arg(line.error);
    }
    return QString();
}

} // namespace

// Maps a running count to a voltage that climbs by 1 mV and wraps: 0 gives 1 V, 1 gives 1.001 V,
// 1999 gives 2.999 V and 2000 gives 1 V again, so neighbouring counts always differ. The divisor
// has to be 1000.0, as a whole-number division would leave just 1 V and 2 V. The count must not be
// negative: the remainder would be negative too and the voltage fall below 1 V.
HostKit::Command Options::exerciseCommand(int n)
{
    HostKit::Command command;
    command.kind = HostKit::Command::Kind::Voltage;
    command.value = 1 + (n % 2000) / 1000.0;
    return command;
}

// The numbers are typed out in the text, not taken from the exit code constants, so a changed or
// new code has to be entered here by hand as well. parseOptions() puts this text at the end of the
// help.
QString exitCodeHelp()
{
    return QStringLiteral(
        "Exit codes:\n"
        "  0    done: the cycles or the duration asked for, or --help or --version\n"
        "  1    the run could not be set up (no simulator, no signal handling); or a command\n"
        "       it accepted was not written (not delivered, or not run when the run ended\n"
        "       first); or --off-on-exit could not confirm the output off\n"
        "  2    bad command line, also a value above a safety limit or an option the\n"
        "       simulator refuses; or a line of --commands was refused (the run goes on)\n"
        "  3    the plug-in does not load or is of the wrong kind\n"
        "  4    the port is not listed or cannot be opened\n"
        "  5    the port vanished (without --reconnect)\n"
        "  6    standard output, the CSV file or the recording cannot be written, or\n"
        "       lines for standard output were dropped because its reader did not keep up\n"
        "  8    a setting of the command line or a plan is outside the range of the supply\n"
        "       that answered (its model profile); nothing of them was sent\n"
        "  9    the instrument did not answer: no reading within --first-reading-timeout,\n"
        "       or it was silent when the run ended\n"
        "  127  the simulator could not start psuctl\n"
        "  130  interrupted by SIGINT, SIGTERM, SIGHUP or SIGPIPE; the port is closed first\n");
}

// The outcome is told by status and message together. Run is set only when both checking steps
// returned no text, ExitOk comes with a text to print, and a refusal returns with its message and
// the status the result started with.
ParseResult parseOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Drives a programmable DC power supply through the MyDmm plug-in and prints one line "
        "per poll cycle.\nWithout --port it starts the built-in simulator on a listed port and "
        "runs against it."));
    const OptionTable table;
    const QList<QCommandLineOption> all = table.all();
    parser.addOptions(all);
    parser.addOption(table.version);

    ParseResult result;
    // These options are taken out first because the parser is never told of them and would refuse
    // them as unknown. Their errors come before anything else, even before --help is answered.
    const QStringList rest
        = NetServe::ServeOptions::take(arguments, &result.options.serve, &result.message);
    if (!result.message.isEmpty())
        return result;
    QStringList valueOptions;
    for (const QCommandLineOption &option : all) {
        // names() lists short and long forms without dashes, which is the form takeUsbNames()
        // compares with after stripping them.
        if (!option.valueName().isEmpty())
            valueOptions << option.names();
    }
    QStringList usbNames;
    // parse() reports an error to the caller, where process() would print it and end the program
    // by itself.
    if (!parser.parse(takeUsbNames(rest, valueOptions, &usbNames))) {
        result.message = parser.errorText();
        return result;
    }
    // Answered before any value is converted, so "--help --cycles x" still shows the help. An
    // unknown option has already failed in parse(). With --version given too, the help wins.
    if (parser.isSet(table.help)) {
        result.status = ParseResult::ExitOk;
        result.message = parser.helpText() + QLatin1Char('\n') + NetServe::ServeOptions::help()
            + QLatin1Char('\n') + exitCodeHelp();
        return result;
    }
    if (parser.isSet(table.version)) {
        result.status = ParseResult::ExitOk;
        result.message = QStringLiteral("psuctl %1\n").arg(HostKit::version());
        return result;
    }
    // crossCheck() runs only after a clean reading, since it builds on the limits, the paths and
    // the interval stored by this step.
    result.message = readOptions(parser, table, result.options, usbNames);
    if (result.message.isEmpty())
        result.message = crossCheck(parser, table, result.options);
    if (result.message.isEmpty())
        result.status = ParseResult::Run;
    return result;
}
