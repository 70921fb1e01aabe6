// soak_host: psuctl with the driver's timings scaled down, for accelerated soak runs. The host
// code is psuctl's own (its session, command runner and options); only the driver's pause and
// reply wait are divided by --time-scale before the first worker starts, so that a poll cycle
// with every fault kind takes a fraction of its real time and a long run fits in an afternoon.
//   soak_host --time-scale N PSUCTL-OPTIONS...   (a port must be named: --port or --usb)
// The stop and close waits keep their lengths: they bound a shutdown, they pace nothing.

#include "HostSession.h"
#include "MyDmm.h"
#include "MyDmmTestAccess.h"
#include "Options.h"

#include <ExitCode.h>
#include <IDmm.h>
#include <QtDispatcher.h>
#include <SignalPipe.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPluginLoader>
#include <QtCore/QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <malloc.h>

using namespace HostKit;

namespace {

// The instance that PluginHost::load will be given: Qt keeps one root object per plug-in file,
// whichever loader asks for it.
MyDmm *driverOf(const QString &pluginPath, QString *error)
{
    QPluginLoader loader(QFileInfo(pluginPath).absoluteFilePath());
    QObject *instance = loader.instance();
    IDmm *dmm = instance ? qobject_cast<IDmm *>(instance) : nullptr;
    if (!dmm) {
        *error = QStringLiteral("cannot load plug-in %1: %2").arg(pluginPath, loader.errorString());
        return nullptr;
    }
    // The plug-in exports no type information; it is this build's driver, so the cast is sound.
    return static_cast<MyDmm *>(dmm);
}

Timings scaled(Timings timings, int scale)
{
    timings.pauseMs = std::max(1, timings.pauseMs / scale);
    timings.replyWaitMs = std::max(1, timings.replyWaitMs / scale);
    return timings;
}

// The main heap's shape, beside psuctl's stats lines: what the allocator holds from the system,
// what of it is in use, what is free and how much of the free is the untouched top. A heap
// whose top shrinks while the bytes in use stay flat is touching pages it had not used before.
void printHeapShape(const QElapsedTimer &uptime)
{
    const struct mallinfo2 info = ::mallinfo2();
    std::fprintf(stderr,
                 "psuctl: malloc uptime_ms=%lld arena=%zu in_use=%zu free=%zu top=%zu "
                 "free_chunks=%zu fast_free=%zu mmapped=%zu\n",
                 static_cast<long long>(uptime.elapsed()), info.arena, info.uordblks, info.fordblks,
                 info.keepcost, info.ordblks, info.fsmblks, info.hblkhd);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char *argv[])
{
    const auto app = QtDispatcher::make<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("psuctl"));

    QStringList arguments = QCoreApplication::arguments();
    bool scaleOk = false;
    const int scale = arguments.size() > 2 && arguments.at(1) == QLatin1String("--time-scale")
        ? arguments.at(2).toInt(&scaleOk)
        : 0;
    if (!scaleOk || scale < 1 || scale > 100) {
        std::fprintf(stderr, "usage: soak_host --time-scale N (1 to 100) PSUCTL-OPTIONS...\n");
        return ExitUsage;
    }
    arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
    const ParseResult parsed = parseOptions(arguments);
    if (parsed.status != ParseResult::Run) {
        std::fprintf(stderr, "psuctl: %s\n", qPrintable(parsed.message));
        return parsed.status == ParseResult::ExitOk ? ExitSuccess : ExitUsage;
    }
    const Options &options = parsed.options;
    if (options.portName.isEmpty() && !options.usbPort) {
        std::fprintf(stderr, "psuctl: soak_host needs --port or --usb\n");
        return ExitUsage;
    }
    if (!options.verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    QString error;
    MyDmm *driver = driverOf(options.pluginPath, &error);
    if (!driver) {
        std::fprintf(stderr, "psuctl: %s\n", qPrintable(error));
        return ExitPlugin;
    }
    const Timings timings = scaled(MyDmmTestAccess::timings(*driver), scale);
    MyDmmTestAccess::setTimings(*driver, timings);
    std::fprintf(stderr, "psuctl: time scale 1/%d: pause %d ms, reply wait %d ms\n", scale,
                 timings.pauseMs, timings.replyWaitMs);

    SignalPipe signalPipe;
    if (!signalPipe.install(&error, {SIGINT, SIGTERM, SIGHUP, SIGPIPE})) {
        std::fprintf(stderr, "psuctl: cannot install signal handlers: %s\n", qPrintable(error));
        return ExitFailure;
    }
    QElapsedTimer uptime;
    uptime.start();
    HostSession session(options);
    QTimer heapShape;
    if (options.statsEveryS > 0) {
        QObject::connect(&heapShape, &QTimer::timeout, [&uptime] { printHeapShape(uptime); });
        heapShape.start(options.statsEveryS * 1000);
    }
    QObject::connect(&signalPipe, &SignalPipe::received, &session,
                     [&session, told = false]() mutable {
                         if (!told)
                             std::fprintf(stderr, "psuctl: interrupted, closing\n");
                         told = true;
                         session.finish(ExitInterrupted);
                     });
    const int started = session.start();
    if (started != ExitSuccess)
        return started;
    return app->exec();
}
