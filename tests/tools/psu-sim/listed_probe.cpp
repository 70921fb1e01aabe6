// Runs inside psu-sim's test bed: lists the serial ports as Qt sees them, opens one with
// QSerialPort and talks to the simulator. With --vanish it then asks for an unplug and
// reports how the port went away.
//
// Output, one item per line:
//   PORT name|vid|pid|system location|manufacturer|description|serial   (vid, pid "-" if none)
//   OPEN ok | OPEN failed <error>
//   REPLY <line>
//   GONE with-error|without-error listed=<0|1>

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

bool listed(const QString &name)
{
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        if (info.portName() == name)
            return true;
    }
    return false;
}

QByteArray readLine(QSerialPort &port, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!port.canReadLine() && clock.elapsed() < timeoutMs)
        port.waitForReadyRead(100);
    return port.readLine().trimmed();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: psu-sim-probe PORTNAME [--vanish]\n");
        return 2;
    }
    const QString name = args.at(1);
    const bool vanish = args.contains(QStringLiteral("--vanish"));

    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        print(QStringLiteral("PORT %1|%2|%3|%4|%5|%6|%7")
                  .arg(info.portName(), hexId(info.hasVendorIdentifier(), info.vendorIdentifier()),
                       hexId(info.hasProductIdentifier(), info.productIdentifier()),
                       info.systemLocation(), info.manufacturer(), info.description(),
                       info.serialNumber()));
    }

    QSerialPort port;
    port.setPortName(name);
    port.setBaudRate(115200);
    // Exclusive locking is not emulated, so error() may show an unsupported operation after a
    // successful open: open()'s result is what counts.
    if (!port.open(QIODevice::ReadWrite)) {
        print(QStringLiteral("OPEN failed %1").arg(port.errorString()));
        return 3;
    }
    print(QStringLiteral("OPEN ok"));
    port.clearError();

    int failures = 0;
    for (const char *query : {"*IDN?\n", "MEASure:VOLTage?\n"}) {
        port.write(query);
        port.waitForBytesWritten(1000);
        const QByteArray reply = readLine(port, 3000);
        print(QStringLiteral("REPLY ") + QString::fromLatin1(reply));
        failures += reply.isEmpty() ? 1 : 0;
    }

    if (vanish) {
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
        failures += (port.error() == QSerialPort::NoError || stillListed) ? 1 : 0;
    }
    port.close();
    return failures == 0 ? 0 : 4;
}
