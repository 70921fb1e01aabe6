// Runs inside psu-sim's test bed: lists the serial ports as Qt sees them, opens one with
// QSerialPort and talks to the simulator. With --vanish it then asks for an unplug and
// reports how the port went away. With --return (psu-sim run with --return-after) it also
// sets a voltage before the unplug, waits for the port to be listed again, opens it anew and
// reads the voltage back; --cycles N does that N times.
//
// Output, one item per line:
//   PORT name|vid|pid|system location|manufacturer|description|serial   (vid, pid "-" if none)
//   OPEN ok | OPEN failed <error>
//   REPLY <line>
//   GONE with-error|without-error listed=<0|1>
//   BACK PORT ... (as above) | BACK missing                              (--return)

#include <PsuLine.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>

#include <cstdio>

namespace {

void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

QString hexId(bool present, quint16 id)
{
    return present ? QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')) : QStringLiteral("-");
}

QString describe(const QSerialPortInfo &info)
{
    return QStringLiteral("PORT %1|%2|%3|%4|%5|%6|%7")
        .arg(info.portName(), hexId(info.hasVendorIdentifier(), info.vendorIdentifier()),
             hexId(info.hasProductIdentifier(), info.productIdentifier()), info.systemLocation(),
             info.manufacturer(), info.description(), info.serialNumber());
}

// The port's entry in the system list, or an empty string.
QString listing(const QString &name)
{
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        if (info.portName() == name)
            return describe(info);
    }
    return QString();
}

bool listed(const QString &name)
{
    return !listing(name).isEmpty();
}

QByteArray readLine(QSerialPort &port, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!port.canReadLine() && clock.elapsed() < timeoutMs)
        port.waitForReadyRead(100);
    return port.readLine().trimmed();
}

bool openPort(QSerialPort &port)
{
    // Exclusive locking is not emulated, so error() may show an unsupported operation after a
    // successful open: open()'s result is what counts.
    if (!port.open(QIODevice::ReadWrite)) {
        print(QStringLiteral("OPEN failed %1").arg(port.errorString()));
        return false;
    }
    print(QStringLiteral("OPEN ok"));
    port.clearError();
    return true;
}

// Sends the queries and prints the replies; returns how many got none.
int exchange(QSerialPort &port, const QList<QByteArray> &queries)
{
    int failures = 0;
    for (const QByteArray &query : queries) {
        port.write(query + '\n');
        port.waitForBytesWritten(1000);
        const QByteArray reply = readLine(port, 3000);
        print(QStringLiteral("REPLY ") + QString::fromLatin1(reply));
        failures += reply.isEmpty() ? 1 : 0;
    }
    return failures;
}

// Asks for an unplug and waits until the line is down and the port unlisted; returns 1 when
// either did not happen.
int unplug(QSerialPort &port, const QString &name)
{
    port.write("SIM:VANISH\n");
    port.waitForBytesWritten(1000);
    QElapsedTimer clock;
    clock.start();
    while (port.error() == QSerialPort::NoError && clock.elapsed() < 10000) {
        port.waitForReadyRead(100);
        port.readAll();
    }
    // The device leaves the system list right after the line hangs up.
    bool stillListed = listed(name);
    while (stillListed && clock.elapsed() < 10000) {
        QThread::msleep(50);
        stillListed = listed(name);
    }
    // Which error depends on the errno that QSerialPort finds after the read of a hung-up
    // terminal returned 0; any error will do.
    const QMetaEnum errors = QMetaEnum::fromType<QSerialPort::SerialPortError>();
    std::fprintf(stderr, "probe: port error %s\n", errors.valueToKey(port.error()));
    print(QStringLiteral("GONE %1 listed=%2")
              .arg(port.error() == QSerialPort::NoError ? QStringLiteral("without-error")
                                                        : QStringLiteral("with-error"))
              .arg(stillListed ? 1 : 0));
    return (port.error() == QSerialPort::NoError || stillListed) ? 1 : 0;
}

// Waits for the port to be listed again and prints its entry.
bool awaitReturn(const QString &name)
{
    QElapsedTimer clock;
    clock.start();
    QString entry = listing(name);
    while (entry.isEmpty() && clock.elapsed() < 10000) {
        QThread::msleep(50);
        entry = listing(name);
    }
    print(entry.isEmpty() ? QStringLiteral("BACK missing") : QStringLiteral("BACK ") + entry);
    return !entry.isEmpty();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const auto usage = [] {
        std::fprintf(stderr,
                     "usage: psu-sim-probe PORTNAME|- [--vanish] [--return [--cycles N]]\n");
        return 2;
    };
    if (args.size() < 2)
        return usage();
    // "-": the port psu-sim picked, as it tells its child.
    const QString name
        = args.at(1) == QLatin1String("-") ? qEnvironmentVariable("PSU_SIM_PORT") : args.at(1);
    if (name.isEmpty())
        return usage();
    const bool returning = args.contains(QStringLiteral("--return"));
    const bool vanish = returning || args.contains(QStringLiteral("--vanish"));
    int cycles = 1;
    const int cyclesAt = args.indexOf(QStringLiteral("--cycles"));
    if (cyclesAt >= 0) {
        bool ok = false;
        cycles = args.value(cyclesAt + 1).toInt(&ok);
        if (!ok || cycles < 1 || !returning)
            return usage();
    }

    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        print(describe(info));

    QSerialPort port;
    port.setPortName(name);
    port.setBaudRate(PsuLine::baudRate);
    port.setDataBits(PsuLine::dataBits);
    port.setStopBits(PsuLine::stopBits);
    port.setParity(PsuLine::parity);
    if (!openPort(port))
        return 3;
    int failures = exchange(port, {"*IDN?", "MEASure:VOLTage?"});

    for (int cycle = 0; vanish && cycle < cycles; ++cycle) {
        // A value of its own per cycle: reading it back after the return shows that the
        // supply kept it, and that the reply is not one left over from an earlier round.
        if (returning)
            port.write("VOLTage " + QByteArray::number(10 + cycle) + '\n');
        failures += unplug(port, name);
        if (!returning)
            break;
        // Opened anew, as a client does after an unplug; close() also drops the lock file.
        port.close();
        if (!awaitReturn(name) || !openPort(port)) {
            ++failures;
            break;
        }
        failures += exchange(port, {"VOLTage?", "*IDN?"});
    }
    port.close();
    return failures == 0 ? 0 : 4;
}
