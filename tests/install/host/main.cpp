#include "Receiver.h"

#include <MyDmm/IDmm.h>
#include <MyDmm/IMyDmm.h>
#include <MyDmm/ISerialDevice.h>
#include <MyDmm/MyDmmSignals.h>
#include <MyDmm/SerialDeviceFactory.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPluginLoader>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QPluginLoader loader(QStringLiteral(MYDMM_PLUGIN));
    QObject *root = loader.instance(); // the single driver instance
    IDmm *dmm = qobject_cast<IDmm *>(root);
    IMyDmm *psu = qobject_cast<IMyDmm *>(root);
    if (!dmm || !psu) {
        std::fprintf(stderr, "%s\n", qPrintable(loader.errorString()));
        return 2;
    }

    // The device object, from libMyDmmSerial: "SerialRS232Vir" finds the supply's USB virtual
    // COM port by its USB ids (PsuLine.h); "SerialRS232" opens the port named by setPortName().
    QObject *deviceObject = createSerialDevice(QStringLiteral("SerialRS232Vir"));
    ISerialDevice *serialDevice = qobject_cast<ISerialDevice *>(deviceObject);

    Receiver receiver(psu);
    QObject::connect(dmm->object(), MyDmmSignals::updateData, &receiver,
                     SLOT(onData(QList<DmmData *>)));
    // The receiver only ends the event loop; main() closes after it, outside the signal.
    QObject::connect(dmm->object(), MyDmmSignals::commandsDrained, &receiver, SLOT(onDrained()));
    QObject::connect(dmm->object(), MyDmmSignals::commandNotDelivered, &receiver,
                     SLOT(onNotDelivered(QString)));
    if (!dmm->open(serialDevice)) {
        std::fprintf(stderr, "cannot open the port\n");
        delete root;
        delete deviceObject;
        return 3;
    }
    psu->setVoltage(12.5);
    psu->setOutput(true);
    const int code = app.exec();

    // The output is off: close, then delete the driver instance before the device it used.
    dmm->close();
    delete root;
    delete deviceObject;
    return code;
}
