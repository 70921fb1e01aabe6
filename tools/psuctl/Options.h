#ifndef MYDMM_OPTIONS_H
#define MYDMM_OPTIONS_H

#include <CommandLanguage.h>
#include <SafetyLimits.h>
#include <ServeOptions.h>
#include <SupplyProfile.h>

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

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
    QString recordPath; // --record: the kind by the file name (HostKit::Recorder::kindOf)
    // No first reading within this long ends the run (ExitSilent); 0: wait for ever; unset:
    // LinkTimings::firstReadingWithinMs().
    std::optional<int> firstReadingTimeoutMs;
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

    // The settings of the command line, checked by the command language with the limits, in
    // the order they go out: a recalled setup first so that explicit settings override it, a
    // save last so that it stores them.
    QVector<HostKit::Command> settings;

    // Bounds of every value psuctl sends; a command line beyond them is refused.
    HostKit::SafetyLimits limits;
    // The model profiles: the supply's identity picks the ranges its settings are checked
    // against.
    HostKit::ProfileBook profiles;
    bool offOnExit = false; // switch the output off before closing the port
    bool settledOnly = false; // publish only readings that are one moment
    NetServe::ServeOptions serve; // --serve, --metrics and their access

    // The setting of the n-th command of --command-every: distinct voltages, so that every one
    // can be found on the wire, from 1 V to maxExerciseVoltage.
    static HostKit::Command exerciseCommand(int n);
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
