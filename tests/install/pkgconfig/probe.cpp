// A host built with pkg-config alone (no CMake, no moc): every installed header as hosts
// include it, the plug-in found through "pkg-config --variable=plugin mydmm", loaded and cast.

#include <MyDmm/DmmData.h>
#include <MyDmm/IDmm.h>
#include <MyDmm/IMyDmm.h>
#include <MyDmm/ISerialDevice.h>
#include <MyDmm/ISerialRS232.h>
#include <MyDmm/ISerialRS232Vir.h>
#include <MyDmm/MyDmmSignals.h>
#include <MyDmm/PsuLine.h>
#include <MyDmm/PsuMode.h>
#include <MyDmm/SerialDeviceFactory.h>
#include <MyDmm/SerialRS232.h>
#include <MyDmm/SerialRS232Vir.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPluginLoader>

#include <cstdio>
#include <memory>

// Loads the plug-in named by its one argument, casts the root object to both driver interfaces,
// then creates a serial device object and casts that as well, without opening a port. Each failed
// step returns its own code, 2 to 5, which tells the caller how far it got.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: probe PLUGIN\n");
        return 2;
    }
    QPluginLoader loader(QString::fromLocal8Bit(argv[1]));
    QObject *root = loader.instance();
    IDmm *dmm = qobject_cast<IDmm *>(root);
    IMyDmm *psu = qobject_cast<IMyDmm *>(root);
    // qobject_cast passes null through, so this catches a failed load as well as a missing
    // interface.
    if (!dmm || !psu) {
        std::fprintf(stderr, "%s\n", qPrintable(loader.errorString()));
        return 3;
    }
    const std::unique_ptr<QObject> device(createSerialDevice(QStringLiteral("SerialRS232Vir")));
    if (!qobject_cast<ISerialDevice *>(device.get())
        || !qobject_cast<ISerialRS232Vir *>(device.get())) {
        std::fprintf(stderr, "no serial device object\n");
        return 4;
    }
    // indexOfSignal() wants the bare signature, without the digit SIGNAL() puts in front, and
    // gives -1 for an unknown signal.
    if (root->metaObject()->indexOfSignal(MyDmmSignals::signature(MyDmmSignals::updateCx)) < 0)
        return 5;
    // Checked while compiling: a changed mapping of 0 or 1 stops the build, not the run.
    static_assert(psuMode(0) == PsuMode::ConstantCurrent && psuMode(1) == PsuMode::ConstantVoltage);
    std::printf("loaded %s: interval %d ms, USB %04x:%04x\n", root->metaObject()->className(),
                psu->interval(), PsuLine::usbVendorId, PsuLine::usbProductId);
    delete root;
    return 0;
}
