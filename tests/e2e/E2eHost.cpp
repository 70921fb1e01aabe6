#include "E2eHost.h"

#include <DmmData.h>
#include <IDmm.h>
#include <IMyDmm.h>
#include <ISerialDevice.h>
#include <SerialDeviceFactory.h>

#include <QtCore/QDeadlineTimer>
#include <QtTest/QTest>

E2eHost::~E2eHost()
{
    if (dmm && dmm->isOpen())
        dmm->close();
    // The instance refers to the device while open; it goes first.
    delete root;
    delete deviceObject;
}

QString E2eHost::setUp(const QString &deviceClass)
{
    loader.setFileName(QStringLiteral(MYDMM_PLUGIN_PATH));
    if (!loader.load())
        return loader.errorString();
    root = loader.instance();
    if (!root)
        return loader.errorString();
    dmm = qobject_cast<IDmm *>(root);
    psu = qobject_cast<IMyDmm *>(root);
    if (!dmm || !psu)
        return QStringLiteral("the instance implements IDmm %1, IMyDmm %2")
            .arg(dmm != nullptr)
            .arg(psu != nullptr);
    if (dmm->object() != root)
        return QStringLiteral("IDmm::object() is not the instance");

    struct Wire
    {
        QObject *sender;
        const char *signal;
        const char *slot;
    };
    const Wire instanceWires[] = {
        {root, SIGNAL(updateData(QList<DmmData *>)), SLOT(onData(QList<DmmData *>))},
        {root, SIGNAL(updateVersion(QString)), SLOT(onVersion(QString))},
        {root, SIGNAL(updateCx(uchar, uchar)), SLOT(onCx(uchar, uchar))},
        {root, SIGNAL(updateOutput(bool)), SLOT(onOutput(bool))},
        {root, SIGNAL(closed()), SLOT(onClosed())},
    };
    for (const Wire &wire : instanceWires) {
        if (!connect(wire.sender, wire.signal, this, wire.slot))
            return QStringLiteral("cannot connect %1").arg(QLatin1String(wire.signal));
    }

    deviceObject = createSerialDevice(deviceClass);
    device = qobject_cast<ISerialDevice *>(deviceObject);
    if (!device)
        return QStringLiteral("no device object of class %1").arg(deviceClass);
    if (!connect(deviceObject, SIGNAL(closed()), this, SLOT(onDeviceClosed())))
        return QStringLiteral("cannot connect the device's closed()");
    if (deviceClass == QLatin1String("SerialRS232Vir")
        && !connect(deviceObject, SIGNAL(removed()), this, SLOT(onDeviceRemoved())))
        return QStringLiteral("cannot connect the device's removed()");
    return QString();
}

bool E2eHost::open(const QString &portName)
{
    psu->setPortName(portName);
    return dmm->open(device);
}

bool E2eHost::waitForRecords(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (int(readings.size()) < count && !deadline.hasExpired())
        QTest::qWait(20);
    return int(readings.size()) >= count;
}

void E2eHost::onData(QList<DmmData *> records)
{
    Reading r;
    r.recordsInList = records.size();
    if (!records.isEmpty()) {
        const DmmData *d = records.constFirst();
        r.time = d->time();
        r.srcVoltage = d->srcVoltage();
        r.srcCurrent = d->srcCurrent();
        r.srcPower = d->srcPower();
        r.srcVoltageText = d->srcVoltageText();
        r.srcCurrentText = d->srcCurrentText();
        r.srcPowerText = d->srcPowerText();
        r.measVoltage = d->measVoltage();
        r.measCurrent = d->measCurrent();
        r.measPower = d->measPower();
        r.measVoltageText = d->measVoltageText();
        r.measCurrentText = d->measCurrentText();
        r.measPowerText = d->measPowerText();
        r.ovpValue = d->ovpValue();
        r.ovpText = d->ovpText();
        r.ocpValue = d->ocpValue();
        r.ocpText = d->ocpText();
        r.mode = d->mode();
    }
    r.output = psu->outputStatus();
    r.ovp = psu->ovpStatus();
    r.ocp = psu->ocpStatus();
    readings.push_back(r);
}

void E2eHost::onVersion(const QString &version)
{
    versions << version;
}

void E2eHost::onCx(uchar channel, uchar mode)
{
    cx << qMakePair(int(channel), int(mode));
}

void E2eHost::onOutput(bool on)
{
    outputs << on;
}

void E2eHost::onClosed()
{
    ++closedCount;
}

void E2eHost::onDeviceClosed()
{
    ++deviceClosedCount;
}

void E2eHost::onDeviceRemoved()
{
    ++removedCount;
}
