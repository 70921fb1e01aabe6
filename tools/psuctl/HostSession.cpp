#include "HostSession.h"

#include <DmmData.h>
#include <ExitCode.h>
#include <IDmm.h>
#include <IMyDmm.h>
#include <ProcessStats.h>
#include <Reading.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QTextStream>

#include <cstdio>

using namespace HostKit;

namespace {

void printError(const QString &text)
{
    std::fprintf(stderr, "psuctl: %s\n", qPrintable(text));
    std::fflush(stderr);
}

void printLine(const QString &text)
{
    std::fprintf(stdout, "%s\n", qPrintable(text));
    std::fflush(stdout);
}

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

} // namespace

HostSession::HostSession(const Options &options, QObject *parent)
    : QObject(parent), options(options)
{
    uptime.start();
    reconnectTimer.setInterval(500);
    connect(&reconnectTimer, &QTimer::timeout, this, &HostSession::tryReopen);
    connect(&exerciseTimer, &QTimer::timeout, this, &HostSession::queueExerciseCommand);
    connect(&statsTimer, &QTimer::timeout, this, &HostSession::printStats);
}

HostSession::~HostSession()
{
    // While every member is there for the signals that closing emits.
    host.close();
}

int HostSession::start()
{
    QString error = host.load(options.pluginPath);
    if (!error.isEmpty()) {
        printError(error);
        return ExitPlugin;
    }
    error = host.createDevice(options.usbPort ? PortKind::Usb : PortKind::Named);
    if (error.isEmpty())
        error = host.connectDevice(
            this, {{SIGNAL(errorOccurred(QString)), SLOT(onDeviceError(QString))}});
    if (!error.isEmpty()) {
        printError(error);
        return ExitPort;
    }

    if (!host.portListed(options.portName)) {
        printError(options.usbPort ? QStringLiteral("no USB virtual COM port with ids %1 is listed")
                                         .arg(PluginHost::usbId())
                                   : QStringLiteral("no serial port named %1 (listed: %2)")
                                         .arg(options.portName, PluginHost::listedPortNames()));
        return ExitPort;
    }

    if (!options.csvPath.isEmpty()) {
        csv.setFileName(options.csvPath);
        if (!csv.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            printError(
                QStringLiteral("cannot write %1: %2").arg(options.csvPath, csv.errorString()));
            return ExitOutput;
        }
        csv.write("time,set_voltage,set_current,meas_voltage,meas_current,meas_power,"
                  "ovp_level,ocp_level,mode,output,ovp,ocp\n");
        csv.flush();
    }

    error = host.connectInstance(
        this,
        {{SIGNAL(updateData(QList<DmmData *>)), SLOT(onData(QList<DmmData *>))},
         {SIGNAL(closed()), SLOT(onDeviceClosed())}});
    if (error.isEmpty() && options.verbose)
        error = host.connectInstance(this, {{SIGNAL(message(QString)), SLOT(onMessage(QString))}});
    if (!error.isEmpty()) {
        printError(error);
        return ExitPlugin;
    }

    // Queued before open, the commands go out ahead of the first poll cycle.
    queueCommands();
    if (!host.open(options.portName)) {
        printError(QStringLiteral("cannot open port %1%2")
                       .arg(portLabel(),
                            lastDeviceError.isEmpty() ? QString()
                                                      : QStringLiteral(": ") + lastDeviceError));
        return ExitPort;
    }
    printError(QStringLiteral("polling %1; Ctrl-C to stop").arg(portLabel()));
    if (options.commandEveryMs > 0)
        exerciseTimer.start(options.commandEveryMs);
    // The option readers keep these within what a timer takes.
    if (options.durationS > 0)
        QTimer::singleShot(options.durationS * 1000, this, [this] { finish(ExitSuccess); });
    if (options.statsEveryS > 0) {
        printStats();
        statsTimer.start(options.statsEveryS * 1000);
    }
    return ExitSuccess;
}

void HostSession::finish(int exitCode)
{
    if (finishing)
        return;
    if (exerciseTimer.isActive() && host.dmm() && host.dmm()->isOpen()
        && exitCode != ExitInterrupted) {
        // The worker serves queued commands before every poll record, so once two more cycles
        // have been published, every command queued so far has gone out.
        exerciseTimer.stop();
        drainCycles = 2;
        drainExitCode = exitCode;
        QTimer::singleShot(30000, this, [this] { finish(drainExitCode); });
        return;
    }
    finishing = true;
    reconnectTimer.stop();
    exerciseTimer.stop();
    host.close();
    if (options.commandEveryMs > 0)
        printError(QStringLiteral("commands queued: %1").arg(exerciseCommands));
    printError(QStringLiteral("cycles published: %1").arg(published));
    if (csv.isOpen())
        csv.close();
    QCoreApplication::exit(exitCode);
}

void HostSession::queueCommands()
{
    IMyDmm *psu = host.psu();
    // A recalled setup comes first so that explicit settings override it; a save comes last so
    // that it stores them.
    if (options.recall)
        psu->recallSetup(uchar(*options.recall));
    if (options.voltage)
        psu->setVoltage(*options.voltage);
    if (options.current)
        psu->setCurrent(*options.current);
    if (options.ovpLevel)
        psu->setOvpValue(*options.ovpLevel);
    if (options.ocpLevel)
        psu->setOcpValue(*options.ocpLevel);
    if (options.ovp)
        psu->setOvpStatus(*options.ovp);
    if (options.ocp)
        psu->setOcpStatus(*options.ocp);
    if (options.output)
        psu->setOutput(*options.output);
    if (options.save)
        psu->saveSetup(uchar(*options.save));
}

void HostSession::queueExerciseCommand()
{
    // Distinct values, so that every command can be found on the wire exactly once.
    ++exerciseCommands;
    host.psu()->setVoltage(1 + (exerciseCommands % 2000) / 1000.0);
}

void HostSession::printStats()
{
    const ProcessStats stats = ProcessStats::now();
    printError(QStringLiteral("stats uptime_ms=%1 cycles=%2 rss_kb=%3 heap_bytes=%4 fds=%5 "
                              "threads=%6")
                   .arg(uptime.elapsed())
                   .arg(published)
                   .arg(stats.rssKb)
                   .arg(stats.heapBytes)
                   .arg(stats.descriptors)
                   .arg(stats.threads));
}

void HostSession::onData(QList<DmmData *> records)
{
    if (records.isEmpty() || finishing)
        return;
    const Reading r = Reading::fromRecord(*records.constFirst(), *host.psu());
    const QString time = r.time.toString(Qt::ISODateWithMs);
    printLine(QStringLiteral("%1  set %2 V %3 A  meas %4 V %5 A %6 W  ovp %7 V  ocp %8 A  "
                             "%9  output %10  ovp %11  ocp %12")
                  .arg(time, r.srcVoltage.text, r.srcCurrent.text, r.measVoltage.text,
                       r.measCurrent.text, r.measPower.text, r.ovpLevel.text, r.ocpLevel.text,
                       r.modeText())
                  .arg(onOff(r.output), onOff(r.ovpArmed), onOff(r.ocpArmed)));
    if (csv.isOpen()) {
        QTextStream out(&csv);
        out << time << ',' << r.srcVoltage.text << ',' << r.srcCurrent.text << ','
            << r.measVoltage.text << ',' << r.measCurrent.text << ',' << r.measPower.text << ','
            << r.ovpLevel.text << ',' << r.ocpLevel.text << ',' << r.modeText() << ','
            << onOff(r.output) << ',' << onOff(r.ovpArmed) << ',' << onOff(r.ocpArmed) << '\n';
        out.flush();
        if (csv.error() != QFileDevice::NoError) {
            printError(
                QStringLiteral("cannot write %1: %2").arg(csv.fileName(), csv.errorString()));
            finish(ExitOutput);
            return;
        }
    }
    ++published;
    if (drainCycles > 0) {
        if (--drainCycles == 0)
            finish(drainExitCode);
        return;
    }
    if (options.cycles > 0 && published >= options.cycles)
        finish(ExitSuccess);
}

void HostSession::onDeviceClosed()
{
    if (finishing || vanished)
        return;
    // Leave the device's signal before closing the driver.
    QTimer::singleShot(0, this, &HostSession::handleVanished);
}

void HostSession::handleVanished()
{
    if (finishing || vanished)
        return;
    vanished = true;
    printError(QStringLiteral("port %1 vanished%2")
                   .arg(portLabel(),
                        lastDeviceError.isEmpty()
                            ? QString()
                            : QStringLiteral(" (") + lastDeviceError + QLatin1Char(')')));
    host.close();
    if (!options.reconnect) {
        finish(ExitVanished);
        return;
    }
    printError(QStringLiteral("waiting for %1 to come back").arg(portLabel()));
    gap.start();
    reconnectTimer.start();
}

void HostSession::tryReopen()
{
    if (finishing || !host.portListed(options.portName))
        return;
    lastDeviceError.clear();
    if (!host.open(options.portName))
        return; // listed but not ready yet; try again
    reconnectTimer.stop();
    vanished = false;
    printError(QStringLiteral("port %1 is back after %2 s; polling again")
                   .arg(portLabel())
                   .arg(gap.elapsed() / 1000.0, 0, 'f', 1));
}

void HostSession::onMessage(const QString &message)
{
    std::fprintf(stderr, "%s", qPrintable(message));
}

void HostSession::onDeviceError(const QString &message)
{
    lastDeviceError = message;
}

QString HostSession::portLabel() const
{
    return PluginHost::portLabel(options.usbPort ? PortKind::Usb : PortKind::Named,
                                 options.portName);
}
