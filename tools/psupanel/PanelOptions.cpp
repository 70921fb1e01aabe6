/*
 * Turns the command line into a PanelOptions in two passes: ServeOptions::take() removes the
 * serving options, then QCommandLineParser reads the rest. parse() returns as soon as error or
 * text is set, with the later fields still at their defaults, so a caller looks at those two
 * first. wantsTextOnly() works on the raw argv and needs no application object.
 */
#include "PanelOptions.h"

#include <SimulatorLauncher.h>
#include <ToolPaths.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>

PanelOptions PanelOptions::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Live readouts, controls and a plot of the power supply, through the MyDmm plug-in."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption plugin(
        QStringLiteral("driver-plugin"),
        QStringLiteral("Path of libMyDmm.so (Qt itself takes --plugin)."), QStringLiteral("path"));
    const QCommandLineOption simulator(QStringLiteral("simulator"),
                                       QStringLiteral("Path of psu-sim."), QStringLiteral("path"));
    const QCommandLineOption simArg(QStringLiteral("sim-arg"),
                                    QStringLiteral("Pass an option to the simulator (repeat for "
                                                   "more), e.g. --sim-arg=--load=5."),
                                    QStringLiteral("option"));
    const QCommandLineOption connect(
        QStringLiteral("connect"),
        QStringLiteral("Connect at start: a port name as listed, usb or simulator."),
        QStringLiteral("port"));
    const QCommandLineOption settings(QStringLiteral("settings"),
                                      QStringLiteral("Keep the settings in this file."),
                                      QStringLiteral("file"));
    const QCommandLineOption screenshot(
        QStringLiteral("screenshot"),
        QStringLiteral("Save a PNG of the window after ten readings, then quit."),
        QStringLiteral("file"));
    parser.addOptions({plugin, simulator, simArg, connect, settings, screenshot});

    PanelOptions o;
    const QStringList rest = NetServe::ServeOptions::take(arguments, &o.serve, &o.error);
    if (!o.error.isEmpty())
        return o;
    // What take() left out, in its order, is the serving options.
    for (int i = 1, r = 1; i < arguments.size(); ++i) {
        // Walks both lists together: with arguments {p, A, B, C} and rest {p, B}, A differs from B
        // and goes to serveArguments, B matches and moves r past the end, and C follows A. rest
        // must keep the program name and the given order.
        if (r < rest.size() && arguments.at(i) == rest.at(r))
            ++r;
        else
            o.serveArguments << arguments.at(i);
    }
    // parse(), unlike process(), neither prints nor exits. An unknown option is an error even
    // beside --help, since help is looked at only afterwards.
    if (!parser.parse(rest)) {
        o.error = parser.errorText();
        return o;
    }
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        o.text = parser.helpText() + QLatin1Char('\n') + NetServe::ServeOptions::help();
        return o;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        o.text = QStringLiteral("psupanel %1\n").arg(QCoreApplication::applicationVersion());
        return o;
    }
    // An option given with an empty value still counts as set, so the default path is not used
    // then.
    o.pluginPath = parser.isSet(plugin)
        ? parser.value(plugin)
        : HostKit::ToolPaths::defaultPluginPath(QStringLiteral(PSUPANEL_INSTALLED_PLUGIN));
    o.simulatorPath = parser.isSet(simulator) ? parser.value(simulator)
                                              : HostKit::SimulatorLauncher::defaultSimulatorPath();
    // values() keeps each --sim-arg in order, while value() yields the last one of a repeated
    // option and an empty string for an absent one.
    o.simulatorArgs = parser.values(simArg);
    o.connect = parser.value(connect);
    o.settingsFile = parser.value(settings);
    o.screenshot = parser.value(screenshot);
    return o;
}

bool PanelOptions::wantsTextOnly(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        // After "--" a -h is a positional argument: {psupanel, --, -h} gives false.
        if (a == "--")
            break;
        if (a == "-h" || a == "--help" || a == "--help-all" || a == "-v" || a == "--version")
            return true;
    }
    return false;
}
