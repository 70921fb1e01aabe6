#include "HostSession.h"

#include "DmmData.h"
#include "IDmm.h"
#include "IMyDmm.h"
#include "ISerialDevice.h"
#include "ISerialRS232Vir.h"
#include "SerialDeviceFactory.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QTextStream>
#include <QtSerialPort/QSerialPortInfo>

#include <cstdio>
#include <malloc.h>

namespace {

// USB ids of the supply's virtual COM port, as the driver looks for them.
constexpr int usbVendorId = 0x0483;
constexpr int usbProductId = 0x5740;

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

QString modeText(uchar mode)
{
    return mode ? QStringLiteral("CV") : QStringLiteral("CC");
}

QString listedPortNames()
{
    QStringList names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports)
        names.append(port.portName());
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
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
    if (dmm && dmm->isOpen())
        dmm->close();
    // The instance is the plug-in's root object; delete it before the device it refers to.
    delete root;
    delete deviceObject;
}

int HostSession::start()
{
    loader.setFileName(options.pluginPath);
    if (!loader.load()) {
        printError(QStringLiteral("cannot load plug-in %1: %2")
                       .arg(options.pluginPath, loader.errorString()));
        return ExitPlugin;
    }
    root = loader.instance();
    dmm = qobject_cast<IDmm *>(root);
    psu = qobject_cast<IMyDmm *>(root);
    if (!dmm || !psu) {
        printError(QStringLiteral("%1 is not a power-supply driver plug-in (no IDmm/IMyDmm)")
                       .arg(options.pluginPath));
        root = nullptr; // not ours to delete
        return ExitPlugin;
    }

    deviceObject = createSerialDevice(options.usbPort ? QStringLiteral("SerialRS232Vir")
                                                      : QStringLiteral("SerialRS232"));
    device = qobject_cast<ISerialDevice *>(deviceObject);
    if (!device) {
        printError(QStringLiteral("no serial device object available"));
        return ExitPort;
    }
    connect(deviceObject, SIGNAL(errorOccurred(QString)), this, SLOT(onDeviceError(QString)));

    if (!portListed()) {
        printError(options.usbPort
                       ? QStringLiteral("no USB virtual COM port with ids %1:%2 is listed")
                             .arg(usbVendorId, 4, 16, QLatin1Char('0'))
                             .arg(usbProductId, 4, 16, QLatin1Char('0'))
                       : QStringLiteral("no serial port named %1 (listed: %2)")
                             .arg(options.portName, listedPortNames()));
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

    connect(root, SIGNAL(updateData(QList<DmmData *>)), this, SLOT(onData(QList<DmmData *>)));
    connect(root, SIGNAL(closed()), this, SLOT(onDeviceClosed()));
    if (options.verbose)
        connect(root, SIGNAL(message(QString)), this, SLOT(onMessage(QString)));

    psu->setPortName(options.portName);
    // Queued before open, the commands go out ahead of the first poll cycle.
    queueCommands();
    if (!dmm->open(device)) {
        printError(QStringLiteral("cannot open port %1%2")
                       .arg(portLabel(),
                            lastDeviceError.isEmpty() ? QString()
                                                      : QStringLiteral(": ") + lastDeviceError));
        return ExitPort;
    }
    printError(QStringLiteral("polling %1; Ctrl-C to stop").arg(portLabel()));
    if (options.commandEveryMs > 0)
        exerciseTimer.start(options.commandEveryMs);
    if (options.durationS > 0)
        QTimer::singleShot(options.durationS * 1000LL, this, [this] { finish(ExitSuccess); });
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
    if (exerciseTimer.isActive() && dmm && dmm->isOpen() && exitCode != ExitInterrupted) {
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
    if (dmm && dmm->isOpen())
        dmm->close();
    if (options.commandEveryMs > 0)
        printError(QStringLiteral("commands queued: %1").arg(exerciseCommands));
    printError(QStringLiteral("cycles published: %1").arg(published));
    if (csv.isOpen())
        csv.close();
    QCoreApplication::exit(exitCode);
}

void HostSession::queueCommands()
{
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
    psu->setVoltage(1 + (exerciseCommands % 2000) / 1000.0);
}

void HostSession::printStats()
{
    long rssKb = -1;
    long threads = -1;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                rssKb = line.mid(6).trimmed().split(' ').value(0).toLong();
            else if (line.startsWith("Threads:"))
                threads = line.mid(8).trimmed().toLong();
        }
    }
    const long fds
        = long(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    const struct mallinfo2 heap = ::mallinfo2();
    printError(QStringLiteral("stats uptime_ms=%1 cycles=%2 rss_kb=%3 heap_bytes=%4 fds=%5 "
                              "threads=%6")
                   .arg(uptime.elapsed())
                   .arg(published)
                   .arg(rssKb)
                   .arg(qulonglong(heap.uordblks))
                   .arg(fds)
                   .arg(threads));
}

void HostSession::onData(QList<DmmData *> records)
{
    if (records.isEmpty() || finishing)
        return;
    const DmmData *r = records.constFirst();
    const QString time = r->time().toString(Qt::ISODateWithMs);
    printLine(
        QStringLiteral("%1  set %2 V %3 A  meas %4 V %5 A %6 W  ovp %7 V  ocp %8 A  "
                       "%9  output %10  ovp %11  ocp %12")
            .arg(time, r->srcVoltageText(), r->srcCurrentText(), r->measVoltageText(),
                 r->measCurrentText(), r->measPowerText(), r->ovpText(), r->ocpText(),
                 modeText(r->mode()))
            .arg(onOff(psu->outputStatus()), onOff(psu->ovpStatus()), onOff(psu->ocpStatus())));
    if (csv.isOpen()) {
        QTextStream out(&csv);
        out << time << ',' << r->srcVoltageText() << ',' << r->srcCurrentText() << ','
            << r->measVoltageText() << ',' << r->measCurrentText() << ',' << r->measPowerText()
            << ',' << r->ovpText() << ',' << r->ocpText() << ',' << modeText(r->mode()) << ','
            << onOff(psu->outputStatus()) << ',' << onOff(psu->ovpStatus()) << ','
            << onOff(psu->ocpStatus()) << '\n';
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
    if (dmm->isOpen())
        dmm->close();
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
    if (finishing || !portListed())
        return;
    lastDeviceError.clear();
    if (!dmm->open(device))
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

bool HostSession::portListed() const
{
    if (options.usbPort) {
        auto *virtualPort = qobject_cast<ISerialRS232Vir *>(deviceObject);
        return virtualPort && !virtualPort->portInfo(usbVendorId, usbProductId).isNull();
    }
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
        if (port.portName() == options.portName)
            return true;
    }
    return false;
}

QString HostSession::portLabel() const
{
    return options.usbPort ? QStringLiteral("USB %1:%2")
                                 .arg(usbVendorId, 4, 16, QLatin1Char('0'))
                                 .arg(usbProductId, 4, 16, QLatin1Char('0'))
                           : options.portName;
}
