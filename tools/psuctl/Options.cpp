#include "Options.h"

#include <OptionReader.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <limits>

namespace {

QString defaultPluginPath()
{
    const QDir appDir(QCoreApplication::applicationDirPath());
    // The build tree puts the plug-in beside bin/, an installation below the library folder.
    for (const QString &candidate :
         {QStringLiteral("../plugins/libMyDmm.so"), QStringLiteral(PSUCTL_INSTALLED_PLUGIN)}) {
        const QString path = appDir.absoluteFilePath(candidate);
        if (QFileInfo::exists(path))
            return QDir::cleanPath(path);
    }
    return QDir::cleanPath(appDir.absoluteFilePath(QStringLiteral("../plugins/libMyDmm.so")));
}

// Empty when every value that psuctl would send keeps within the limits, else why not.
QString checkLimits(const Options &o)
{
    using Setting = HostKit::SafetyLimits::Setting;
    const struct
    {
        const char *option;
        Setting setting;
        const std::optional<double> &value;
    } settings[] = {{"voltage", Setting::Voltage, o.voltage},
                    {"current", Setting::Current, o.current},
                    {"ovp-level", Setting::OvpLevel, o.ovpLevel},
                    {"ocp-level", Setting::OcpLevel, o.ocpLevel}};
    for (const auto &s : settings) {
        if (!s.value)
            continue;
        if (const QString refusal = o.limits.check(s.setting, *s.value); !refusal.isEmpty())
            return QStringLiteral("--%1 refused: %2").arg(QLatin1String(s.option), refusal);
    }
    const bool limited = o.limits.voltageLimit() || o.limits.currentLimit();
    // A recalled setup holds whatever was saved with it, which psuctl cannot see beforehand.
    if (o.recall && limited)
        return QStringLiteral("--recall refused: the setup it loads cannot be checked against "
                              "--limit-voltage or --limit-current");
    if (o.commandEveryMs > 0) {
        const QString refusal = o.limits.check(Setting::Voltage, Options::maxExerciseVoltage);
        if (!refusal.isEmpty())
            return QStringLiteral("--command-every refused: it sets voltages up to %1 V; %2")
                .arg(Options::maxExerciseVoltage)
                .arg(refusal);
    }
    return QString();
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
        rest << argument;
        if (i == 0)
            continue;
        if (argument == QLatin1String("--")) {
            rest << arguments.mid(i + 1);
            break;
        }
        if (argument.startsWith(usb + QLatin1Char('='))) {
            rest.last() = usb;
            names->append(argument.mid(usb.size() + 1));
        } else if (argument == usb) {
            if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1Char('-')))
                names->append(arguments.at(++i));
        } else if (argument.startsWith(QLatin1Char('-')) && !argument.contains(QLatin1Char('='))
                   && valueOptions.contains(
                       argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1))) {
            if (i + 1 < arguments.size())
                rest << arguments.at(++i);
        }
    }
    return rest;
}

} // namespace

QString exitCodeHelp()
{
    return QStringLiteral(
        "Exit codes:\n"
        "  0    done: the cycles or the duration asked for, or --help\n"
        "  1    the run could not be set up (no simulator, no signal handling), or the output\n"
        "       could not be switched off for --off-on-exit\n"
        "  2    bad command line, also a value above a safety limit or an option the\n"
        "       simulator refuses; or a line of --commands was refused (the run goes on)\n"
        "  3    the plug-in does not load or is of the wrong kind\n"
        "  4    the port is not listed or cannot be opened\n"
        "  5    the port vanished (without --reconnect)\n"
        "  6    standard output or the CSV file cannot be written\n"
        "  127  the simulator could not start psuctl\n"
        "  130  interrupted by SIGINT, SIGTERM, SIGHUP or SIGPIPE; the port is closed first\n");
}

ParseResult parseOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Drives a programmable DC power supply through the MyDmm plug-in and prints one line "
        "per poll cycle.\nWithout --port it starts the built-in simulator on a listed port and "
        "runs against it."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption plugin(QStringLiteral("plugin"),
                                    QStringLiteral("Path of libMyDmm.so."), QStringLiteral("path"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Serial port name as the system lists it "
                                                 "(e.g. ttyUSB0)."),
                                  QStringLiteral("name"));
    const QCommandLineOption usb(
        QStringLiteral("usb"),
        QStringLiteral("Use the USB virtual COM port of the supply, found by its USB ids: the "
                       "first one listed, or with --usb NAME (or --usb=NAME) the port of that "
                       "name among those with the ids."));
    const QCommandLineOption cycles(QStringLiteral("cycles"),
                                    QStringLiteral("Stop after n published cycles (0: never)."),
                                    QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption csv(QStringLiteral("csv"),
                                 QStringLiteral("Also write every cycle to this CSV file."),
                                 QStringLiteral("file"));
    const QCommandLineOption format(
        QStringLiteral("format"),
        QStringLiteral("What standard output carries: table (for people), json (one JSON object "
                       "per line: readings, and events with the key \"event\") or csv (the rows "
                       "of --csv)."),
        QStringLiteral("table|json|csv"), QStringLiteral("table"));
    const QCommandLineOption commands(
        QStringLiteral("commands"),
        QStringLiteral("Read commands while polling, one a line, from standard input (-), a file "
                       "or a FIFO: voltage V, current A, output on|off, ovp on|off, ovp-level V, "
                       "ocp on|off, ocp-level A, save N, recall N, wait S, ramp voltage|current "
                       "FROM TO STEP DWELL, quit. Each line is checked whole first; the end of "
                       "the input lets the queued commands go out and ends the run."),
        QStringLiteral("-|path"));
    const QCommandLineOption sequence(
        QStringLiteral("sequence"),
        QStringLiteral("Run a plan: a file in the language of --commands, or (named *.csv) a "
                       "table of steps whose header names the columns time or duration, and "
                       "voltage, current, output; checked whole before anything is sent, kept "
                       "on this computer's clock (each written command reports when it was "
                       "planned); the run ends with the plan."),
        QStringLiteral("file"));
    const QCommandLineOption reconnect(QStringLiteral("reconnect"),
                                       QStringLiteral("When the port vanishes, wait for it to "
                                                      "come back and go on polling."));
    const QCommandLineOption commandEvery(
        QStringLiteral("command-every"),
        QStringLiteral("Queue a set-voltage command every ms milliseconds, each with a new value "
                       "(for soak runs); the count is printed at the end."),
        QStringLiteral("ms"));
    const QCommandLineOption duration(QStringLiteral("duration"),
                                      QStringLiteral("Stop after this many seconds."),
                                      QStringLiteral("s"));
    const QCommandLineOption statsEvery(
        QStringLiteral("stats-every"),
        QStringLiteral("Print resident memory, heap in use, descriptors and threads to stderr "
                       "every s seconds."),
        QStringLiteral("s"));
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")},
                                     QStringLiteral("Show the driver's debug log."));
    const QCommandLineOption voltage(QStringLiteral("voltage"),
                                     QStringLiteral("Set the output voltage (V)."),
                                     QStringLiteral("volts"));
    const QCommandLineOption current(QStringLiteral("current"),
                                     QStringLiteral("Set the current limit (A)."),
                                     QStringLiteral("amps"));
    const QCommandLineOption output(QStringLiteral("output"),
                                    QStringLiteral("Switch the output on or off."),
                                    QStringLiteral("on|off"));
    const QCommandLineOption ovp(QStringLiteral("ovp"),
                                 QStringLiteral("Arm or disarm over-voltage protection."),
                                 QStringLiteral("on|off"));
    const QCommandLineOption ovpLevel(QStringLiteral("ovp-level"),
                                      QStringLiteral("Set the over-voltage protection level (V)."),
                                      QStringLiteral("volts"));
    const QCommandLineOption ocp(QStringLiteral("ocp"),
                                 QStringLiteral("Arm or disarm over-current protection."),
                                 QStringLiteral("on|off"));
    const QCommandLineOption ocpLevel(QStringLiteral("ocp-level"),
                                      QStringLiteral("Set the over-current protection level (A)."),
                                      QStringLiteral("amps"));
    const QCommandLineOption save(QStringLiteral("save"),
                                  QStringLiteral("Save the setup to store slot n (0-255)."),
                                  QStringLiteral("n"));
    const QCommandLineOption recall(QStringLiteral("recall"),
                                    QStringLiteral("Recall the setup of store slot n (0-255)."),
                                    QStringLiteral("n"));
    const QCommandLineOption simulator(QStringLiteral("simulator"),
                                       QStringLiteral("Path of psu-sim, used without --port."),
                                       QStringLiteral("path"));
    const QCommandLineOption simArgs(QStringLiteral("sim-arg"),
                                     QStringLiteral("Pass an option to the simulator (repeat for "
                                                    "more), e.g. --sim-arg=--load=5."),
                                     QStringLiteral("option"));
    const QCommandLineOption limitVoltage(
        QStringLiteral("limit-voltage"),
        QStringLiteral("Refuse a --voltage or --ovp-level above this (V), before anything is "
                       "sent."),
        QStringLiteral("volts"));
    const QCommandLineOption limitCurrent(
        QStringLiteral("limit-current"),
        QStringLiteral("Refuse a --current or --ocp-level above this (A), before anything is "
                       "sent."),
        QStringLiteral("amps"));
    const QCommandLineOption offOnExit(
        QStringLiteral("off-on-exit"),
        QStringLiteral("Switch the output off before closing the port, also when interrupted."));
    const QList<QCommandLineOption> all {
        help,     plugin,   port,      usb,          cycles,       csv,          format,
        commands, sequence, reconnect, commandEvery, duration,     statsEvery,   verbose,
        voltage,  current,  output,    ovp,          ovpLevel,     ocp,          ocpLevel,
        save,     recall,   simulator, simArgs,      limitVoltage, limitCurrent, offOnExit};
    parser.addOptions(all);

    ParseResult result;
    const QStringList rest
        = NetServe::ServeOptions::take(arguments, &result.options.serve, &result.message);
    if (!result.message.isEmpty())
        return result;
    QStringList valueOptions;
    for (const QCommandLineOption &option : all) {
        if (!option.valueName().isEmpty())
            valueOptions << option.names();
    }
    QStringList usbNames;
    if (!parser.parse(takeUsbNames(rest, valueOptions, &usbNames))) {
        result.message = parser.errorText();
        return result;
    }
    if (parser.isSet(help)) {
        result.status = ParseResult::ExitOk;
        result.message = parser.helpText() + QLatin1Char('\n') + NetServe::ServeOptions::help()
            + QLatin1Char('\n') + exitCodeHelp();
        return result;
    }
    // The last of two values would win unseen; only --sim-arg adds up.
    for (const QCommandLineOption *option :
         {&plugin,     &port,    &cycles,  &csv,       &format,       &commandEvery, &duration,
          &statsEvery, &voltage, &current, &output,    &ovp,          &ovpLevel,     &ocp,
          &ocpLevel,   &save,    &recall,  &simulator, &limitVoltage, &limitCurrent}) {
        if (parser.values(*option).size() > 1) {
            result.message
                = QStringLiteral("--%1 is given more than once").arg(option->names().constLast());
            return result;
        }
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.message = QStringLiteral("unexpected argument '%1'")
                             .arg(parser.positionalArguments().constFirst());
        return result;
    }

    Options &o = result.options;
    o.pluginPath = parser.isSet(plugin) ? parser.value(plugin) : defaultPluginPath();
    o.portName = parser.value(port);
    o.usbPort = parser.isSet(usb);
    if (usbNames.size() > 1
        || (!usbNames.isEmpty() && parser.optionNames().count(QStringLiteral("usb")) > 1)) {
        result.message = QStringLiteral("--usb is given more than once");
        return result;
    }
    if (parser.isSet(port) && o.usbPort) {
        result.message = QStringLiteral("--port and --usb cannot be given together");
        return result;
    }
    if (!usbNames.isEmpty()) {
        o.usbName = usbNames.constFirst();
        if (o.usbName.trimmed().isEmpty()) {
            result.message = QStringLiteral("--usb needs a port name, not an empty one");
            return result;
        }
        if (o.usbName.contains(QLatin1Char('/'))) {
            result.message
                = QStringLiteral("--usb takes a listed name such as ttyACM0, not a path");
            return result;
        }
    }
    if (parser.isSet(port) && o.portName.trimmed().isEmpty()) {
        result.message = QStringLiteral("--port needs a port name");
        return result;
    }
    if (o.portName.contains(QLatin1Char('/'))) {
        result.message = QStringLiteral("--port takes a listed name such as ttyUSB0, not a path");
        return result;
    }
    // An empty name would be no file at all, and no log.
    for (const QCommandLineOption *option : {&plugin, &csv, &simulator, &commands, &sequence}) {
        if (parser.isSet(*option) && parser.value(*option).isEmpty()) {
            result.message = QStringLiteral("--%1 needs a file name, not an empty one")
                                 .arg(option->names().constLast());
            return result;
        }
    }
    o.csvPath = parser.value(csv);
    o.commandsPath = parser.value(commands);
    o.sequencePath = parser.value(sequence);
    if (!o.commandsPath.isEmpty() && !o.sequencePath.isEmpty()) {
        result.message = QStringLiteral("--commands and --sequence cannot be given together");
        return result;
    }
    const QString formatName = parser.value(format);
    if (formatName == QLatin1String("json")) {
        o.format = Options::Format::Json;
    } else if (formatName == QLatin1String("csv")) {
        o.format = Options::Format::Csv;
    } else if (formatName != QLatin1String("table")) {
        result.message
            = QStringLiteral("--format needs table, json or csv, not '%1'").arg(formatName);
        return result;
    }
    o.offOnExit = parser.isSet(offOnExit);
    o.reconnect = parser.isSet(reconnect);
    o.verbose = parser.isSet(verbose);
    o.simulatorPath = parser.isSet(simulator)
        ? parser.value(simulator)
        : QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("psu-sim"));
    o.simulatorArgs = parser.values(simArgs);

    HostKit::OptionReader read(parser);
    constexpr int noMax = std::numeric_limits<int>::max();
    read.whole(cycles, 0, noMax, &o.cycles);
    read.whole(commandEvery, 10, HostKit::OptionReader::maxTimerMs, &o.commandEveryMs,
               QStringLiteral("milliseconds"));
    read.whole(duration, 1, HostKit::OptionReader::maxTimerSeconds, &o.durationS,
               QStringLiteral("a whole number of seconds"));
    read.whole(statsEvery, 1, HostKit::OptionReader::maxTimerSeconds, &o.statsEveryS,
               QStringLiteral("a whole number of seconds"));
    read.number(voltage, 0, 1000, &o.voltage);
    read.number(current, 0, 1000, &o.current);
    read.number(ovpLevel, 0, 1000, &o.ovpLevel);
    read.number(ocpLevel, 0, 1000, &o.ocpLevel);
    read.onOff(output, &o.output);
    read.onOff(ovp, &o.ovp);
    read.onOff(ocp, &o.ocp);
    read.whole(save, 0, 255, &o.save, QStringLiteral("a slot number"));
    read.whole(recall, 0, 255, &o.recall, QStringLiteral("a slot number"));
    std::optional<double> voltageLimit;
    std::optional<double> currentLimit;
    read.number(limitVoltage, 0, 1000, &voltageLimit);
    read.number(limitCurrent, 0, 1000, &currentLimit);
    if (!read.ok()) {
        result.message = read.error();
        return result;
    }
    if (voltageLimit)
        o.limits.setVoltageLimit(*voltageLimit);
    if (currentLimit)
        o.limits.setCurrentLimit(*currentLimit);
    if (const QString refusal = checkLimits(o); !refusal.isEmpty()) {
        result.message = refusal;
        return result;
    }

    result.status = ParseResult::Run;
    return result;
}
