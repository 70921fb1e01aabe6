#pragma once

#include "LineServer.h"
#include "ListedPort.h"
#include "PsuModel.h"

#include <ExitCode.h>

#include <QString>
#include <QStringList>

namespace PsuSim {

struct Config
{
    enum class Mode { Pty, Listed };
    Mode mode = Mode::Pty;
    QString link;
    ListedDevice listed;
    // With --listed auto[:PREFIX], the prefix of the names to pick from; empty: the name is given.
    QString autoPrefix;
    QStringList command; // run inside the simulated environment; empty: none
    PsuModel::Options model;
    Faults faults;
    int muteAfterMs = -1; // stop answering this long after the start; -1: never
    int vanishAfterMs = -1;
    int vanishEveryMs = -1; // after each return; needs returnAfterMs
    int returnAfterMs = -1; // a vanished port comes back after this; -1: never
    QByteArray identityAfterReturn; // answered to "*IDN?" once the port came back; empty: same
    QString transcript;
    bool quiet = false;
};

// Exit codes of the simulator itself, those of the host tools (psuctl runs itself under the
// simulator and both must read the same); with --exec it exits with the child's code instead.
using HostKit::ExitCannotRun;
using HostKit::ExitFailure;
using HostKit::ExitUsage;
constexpr int ExitOk = HostKit::ExitSuccess;

// Reads the command line (arguments()[0] is the program). Returns -1 when the simulator is to
// run; otherwise the exit code, with the text to print in *output (help, version or error).
int parseArguments(const QStringList &arguments, Config *config, QString *output);

} // namespace PsuSim
