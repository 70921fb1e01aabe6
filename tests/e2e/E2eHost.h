#ifndef MYDMM_E2EHOST_H
#define MYDMM_E2EHOST_H

// The host of the end-to-end tests: the plug-in's instance and interfaces, one serial device
// object, and what the instance's signals reported.
//
// DmmData is only declared here, never defined: moc, seeing the whole class, would register
// QList<DmmData*> for the slot below, which needs DmmData::staticMetaObject, a symbol that the
// plug-in does not export. A host's receiver header has to do the same.

#include <PluginHost.h>
#include <Reading.h>
#include <StatusTracker.h>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

class DmmData;
class IDmm;
class IMyDmm;
class ISerialDevice;

using HostKit::Reading;

class E2eHost : public QObject
{
    Q_OBJECT

public:
    E2eHost() = default;
    ~E2eHost() override;

    // Loads the plug-in, connects to the instance by signature, as a host without the
    // plug-in's symbols has to, and creates the device object. Empty on success, else why not.
    QString setUp(HostKit::PortKind kind);
    // Names the plain port (the virtual port ignores it) and opens.
    bool open(const QString &portName);
    // Waits, running the event loop, until this many records have been seen in all.
    bool waitForRecords(int count, int timeoutMs);

    HostKit::PluginHost kit;
    IDmm *dmm = nullptr;
    IMyDmm *psu = nullptr;
    ISerialDevice *device = nullptr;
    // The states the instrument reported, as every host follows them.
    HostKit::StatusTracker status;

    // The first record of every list published, and the size of that list.
    std::vector<Reading> readings;
    QList<int> recordsInList;
    QStringList versions;
    QList<QPair<int, int>> cx; // channel, mode
    QList<bool> outputs;
    int closedCount = 0;
    int deviceClosedCount = 0;
    int removedCount = 0;
    int pendingLate = -1; // of the replyCounts before the next cycleCounts
    int pendingDropped = -1;
    QList<bool> answering; // answeringChanged, in order
    // cycleCounts: answered in time, unanswered, unreadable; then replyCounts: late, dropped.
    QList<QList<int>> counts;
    QStringList notDelivered;

public slots:
    void onData(QList<DmmData *> records);
    void onVersion(const QString &version);
    void onCx(uchar channel, uchar mode);
    void onOutput(bool on);
    void onClosed();
    void onDeviceClosed();
    void onDeviceRemoved();
    void onAnswering(bool answering);
    void onCounts(int answered, int unanswered, int unreadable);
    void onReplyCounts(int late, int dropped);
    void onNotDelivered(const QString &command);
};

#endif // MYDMM_E2EHOST_H
