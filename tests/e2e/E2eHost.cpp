/*
 * Brings the plug-in up for a test and turns each signal it emits into an entry or a count that
 * the test can check later. setUp() has to succeed before open(), because it loads the plug-in,
 * connects the slots and creates the device. The slots then fill the lists while an event loop
 * runs, as it does inside waitForRecords().
 */
#include "E2eHost.h"

#include <DmmData.h>
#include <IDmm.h>

#include <QtCore/QDeadlineTimer>
#include <QtTest/QTest>

using HostKit::PortKind;

E2eHost::~E2eHost()
{
    // Closing emits closed(), counted by this object: close while it is whole.
    kit.close();
}

QString E2eHost::setUp(PortKind kind)
{
    QString error = kit.load(QStringLiteral(MYDMM_PLUGIN_PATH));
    if (!error.isEmpty())
        return error;
    dmm = kit.dmm();
    psu = kit.psu();
    // The slots are connected to the instance while the tests read properties through object(), so
    // both must be the same object.
    if (dmm->object() != kit.instance())
        return QStringLiteral("IDmm::object() is not the instance");
    error = kit.connectInstance(
        this,
        {
            {SIGNAL(updateData(QList<DmmData *>)), SLOT(onData(QList<DmmData *>))},
            {SIGNAL(updateVersion(QString)), SLOT(onVersion(QString))},
            {SIGNAL(updateCx(uchar, uchar)), SLOT(onCx(uchar, uchar))},
            {SIGNAL(updateOutput(bool)), SLOT(onOutput(bool))},
            {SIGNAL(closed()), SLOT(onClosed())},
            {SIGNAL(answeringChanged(bool)), SLOT(onAnswering(bool))},
            {SIGNAL(cycleCounts(int, int, int)), SLOT(onCounts(int, int, int))},
            {SIGNAL(replyCounts(int, int)), SLOT(onReplyCounts(int, int))},
            {SIGNAL(commandNotDelivered(QString)), SLOT(onNotDelivered(QString))},
        });
    if (error.isEmpty())
        error = status.connectTo(kit.instance());
    if (error.isEmpty())
        error = kit.createDevice(kind);
    if (error.isEmpty())
        error = kit.connectDevice(this, {{SIGNAL(closed()), SLOT(onDeviceClosed())}});
    // Only the USB kind of device has removed() connected, so removedCount stays 0 for a named
    // port.
    if (error.isEmpty() && kind == PortKind::Usb)
        error = kit.connectDevice(this, {{SIGNAL(removed()), SLOT(onDeviceRemoved())}});
    device = kit.device();
    return error;
}

bool E2eHost::open(const QString &portName)
{
    return kit.open(portName);
}

bool E2eHost::waitForRecords(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (int(readings.size()) < count && !deadline.hasExpired())
        QTest::qWait(20);
    // Counted again after the loop, so records that arrive during the last 20 ms wait still count.
    return int(readings.size()) >= count;
}

void E2eHost::onData(QList<DmmData *> records)
{
    recordsInList << records.size();
    // An empty list still adds a default Reading, which keeps readings and recordsInList at the
    // same index.
    readings.push_back(records.isEmpty() ? Reading()
                                         : Reading::fromRecord(*records.constFirst(), status));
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

void E2eHost::onAnswering(bool value)
{
    answering << value;
}

void E2eHost::onReplyCounts(int late, int dropped)
{
    pendingLate = late;
    pendingDropped = dropped;
}

void E2eHost::onCounts(int answered, int unanswered, int unreadable)
{
    // replyCounts comes right before, for the same cycle.
    counts << QList<int> {answered, unanswered, unreadable, pendingLate, pendingDropped};
    // Back to -1, so a cycleCounts without its own replyCounts stores -1 instead of the previous
    // cycle's numbers. With seven replies in time and one late, the entry is {7, 0, 0, 1, 0}.
    pendingLate = pendingDropped = -1;
}

void E2eHost::onNotDelivered(const QString &command)
{
    notDelivered << command;
}
