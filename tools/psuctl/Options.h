#ifndef MYDMM_OPTIONS_H
#define MYDMM_OPTIONS_H

#include <SafetyLimits.h>
#include <ServeOptions.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// What the command line asks for, checked and converted.
struct Options
{
    // What standard output carries: the human table, JSON Lines (readings and events) or the CSV
    // of --csv.
    enum class Format { Table, Json, Csv };

    QString pluginPath;
    QString portName; // empty: run against the simulator
    bool usbPort = false; // the virtual COM port, found by its USB ids
    QString
        usbName; // with usbPort: the port of this name among those with the ids; empty: the first
    int cycles = 0; // 0: until interrupted
    QString csvPath;
    Format format = Format::Table;
    QString commandsPath; // "-": standard input; empty: none
    QString sequencePath; // a plan in the command language, run on the host's clock
    bool reconnect = false;
    bool verbose = false;
    int commandEveryMs = 0; // queue a set-voltage command this often (soak runs)
    int durationS = 0; // 0: no limit
    int statsEveryS = 0; // 0: no resource statistics
    QString simulatorPath;
    QStringList simulatorArgs;

    std::optional<double> voltage;
    std::optional<double> current;
    std::optional<bool> output;
    std::optional<bool> ovp;
    std::optional<double> ovpLevel;
    std::optional<bool> ocp;
    std::optional<double> ocpLevel;
    std::optional<int> save;
    std::optional<int> recall;

    // Bounds of the set values above; a command line beyond them is refused.
    HostKit::SafetyLimits limits;
    bool offOnExit = false; // switch the output off before closing the port
    NetServe::ServeOptions serve; // --serve, --metrics and their access

    // The voltage of the n-th command of --command-every: distinct values, so that every one can
    // be found on the wire, from 1 V to maxExerciseVoltage.
    static double exerciseVoltage(int n) { return 1 + (n % 2000) / 1000.0; }
    static constexpr double maxExerciseVoltage = 2.999;
};

struct ParseResult
{
    enum Status { Run, ExitOk, Error } status = Error;
    Options options;
    QString message; // help or version text for ExitOk, the error for Error
};

// What each exit code of psuctl means, as --help and the README list it.
QString exitCodeHelp();

// Parses the arguments (program name first).
ParseResult parseOptions(const QStringList &arguments);

#endif // MYDMM_OPTIONS_H
