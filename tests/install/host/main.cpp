// A host of the driver plug-in, built against the installed package: it loads the plug-in,
// attaches a serial device object of libMyDmmSerial, sets a voltage and waits for a poll cycle
// that shows it.
//   mydmm_host              the supply's USB virtual COM port, found by its USB ids
//   mydmm_host --port NAME  a serial port by the name the system lists it under
// The driver opens only ports the system lists; for development, psu-sim lists one:
//   psu-sim --listed ttyACM0 --usb 0483:5740 --exec -- mydmm_host

#include "Receiver.h"

#include <IDmm.h>
#include <IMyDmm.h>
#include <ISerialDevice.h>
#include <SerialDeviceFactory.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPluginLoader>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int portAt = args.indexOf(QStringLiteral("--port"));
    const QString portName = portAt > 0 ? args.value(portAt + 1) : QString();

    QPluginLoader loader(QStringLiteral(MYDMM_PLUGIN));
    QObject *root = loader.instance(); // the single driver instance, owned by the host
    IDmm *dmm = qobject_cast<IDmm *>(root);
    IMyDmm *psu = qobject_cast<IMyDmm *>(root);
    if (!dmm || !psu) {
        std::fprintf(stderr, "mydmm_host: %s\n", qPrintable(loader.errorString()));
        return 2;
    }

    // SerialRS232 opens the port named by setPortName(); SerialRS232Vir finds the supply's USB
    // virtual COM port by its USB ids.
    QObject *deviceObject = createSerialDevice(portName.isEmpty() ? QStringLiteral("SerialRS232Vir")
                                                                  : QStringLiteral("SerialRS232"));
    ISerialDevice *serialDevice = qobject_cast<ISerialDevice *>(deviceObject);

    Receiver receiver(12.5);
    QObject::connect(dmm->object(), SIGNAL(updateData(QList<DmmData *>)), &receiver,
                     SLOT(onData(QList<DmmData *>)));
    QObject::connect(dmm->object(), SIGNAL(closed()), &receiver, SLOT(onClosed()));

    psu->setPortName(portName);
    if (!dmm->open(serialDevice)) {
        std::fprintf(stderr, "mydmm_host: cannot open the port\n");
        delete root;
        delete deviceObject;
        return 3;
    }
    psu->setVoltage(12.5);
    psu->setOutput(true);

    QTimer::singleShot(30000, &app, [] {
        std::fprintf(stderr, "mydmm_host: no cycle with the voltage set within 30 s\n");
        QCoreApplication::exit(1);
    });
    const int code = app.exec();

    // Close before deleting: the driver instance first, then the device it used.
    QObject::disconnect(dmm->object(), nullptr, &receiver, nullptr);
    dmm->close();
    delete root;
    delete deviceObject;
    std::printf("cycles: %d\n", receiver.cycles());
    return code == 0 && receiver.sawWantedVoltage() ? 0 : 1;
}
