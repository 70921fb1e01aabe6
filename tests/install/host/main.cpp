#include "Receiver.h"

#include <MyDmm/IDmm.h>
#include <MyDmm/IMyDmm.h>
#include <MyDmm/ISerialDevice.h>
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

    Receiver receiver;
    QObject::connect(dmm->object(), SIGNAL(updateData(QList<DmmData *>)), &receiver,
                     SLOT(onData(QList<DmmData *>)));
    if (!dmm->open(serialDevice)) {
        std::fprintf(stderr, "cannot open the port\n");
        delete root;
        delete deviceObject;
        return 3;
    }
    psu->setVoltage(12.5);
    psu->setOutput(true);
    const int code = app.exec();

    // Close, then delete the driver instance before the device it used.
    dmm->close();
    delete root;
    delete deviceObject;
    return code;
}
