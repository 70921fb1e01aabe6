#ifndef MYDMM_OPTIONS_H
#define MYDMM_OPTIONS_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// What the command line asks for, checked and converted.
struct Options
{
    QString pluginPath;
    QString portName; // empty: run against the simulator
    bool usbPort = false; // the virtual COM port, found by its USB ids
    int cycles = 0; // 0: until interrupted
    QString csvPath;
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
};

struct ParseResult
{
    enum Status { Run, ExitOk, Error } status = Error;
    Options options;
    QString message; // help or version text for ExitOk, the error for Error
};

// Parses the arguments (program name first).
ParseResult parseOptions(const QStringList &arguments);

#endif // MYDMM_OPTIONS_H
