#ifndef MYDMM_PANELOPTIONS_H
#define MYDMM_PANELOPTIONS_H

#include <ServeOptions.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

// What the panel is started with.
struct PanelOptions
{
    QString pluginPath;
    QString simulatorPath;
    QStringList simulatorArgs; // empty: the ones last used (settings)
    // Connect at once: a listed port name, "usb" or "simulator"; empty: wait for the user.
    QString connect;
    QString settingsFile; // empty: the user's settings
    QString screenshot; // save a picture of the window there after a few cycles, then quit
    NetServe::ServeOptions serve; // --serve, --metrics and their access
    // Those options as given, for a panel started again under the simulator: that one serves.
    QStringList serveArguments;
    QString error; // why the command line was refused
    QString text; // what --help or --version asked for; then nothing else is done

    // Exit code of a panel under the simulator that leaves to be started again with other
    // simulator options (saved in the settings); the panel that started it does so.
    static constexpr int restartExitCode = 75;

    // Needs a QCoreApplication (its name and version go into --help and --version), not a
    // display.
    static PanelOptions parse(const QStringList &arguments);
    // Whether the command line asks only for --help or --version: answered without a window,
    // so without a display.
    static bool wantsTextOnly(int argc, char *argv[]);
};

#endif // MYDMM_PANELOPTIONS_H
