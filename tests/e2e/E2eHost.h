#ifndef E2EHOST_H
#define E2EHOST_H

// The host of the end-to-end tests: the plug-in's instance and interfaces, one serial device
// object, and what the instance's signals reported.
//
// DmmData is only declared here, never defined: moc, seeing the whole class, would register
// QList<DmmData*> for the slot below, which needs DmmData::staticMetaObject, a symbol that the
// plug-in does not export. A host's receiver header has to do the same.

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QPluginLoader>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

class DmmData;
class IDmm;
class IMyDmm;
class ISerialDevice;

// A published record, copied at once: the driver keeps records alive for a limited number of
// cycles only.
struct Reading
{
    int recordsInList = 0;
    QDateTime time;
    double srcVoltage = 0;
    double srcCurrent = 0;
    double srcPower = 0;
    QString srcVoltageText;
    QString srcCurrentText;
    QString srcPowerText;
    double measVoltage = 0;
    double measCurrent = 0;
    double measPower = 0;
    QString measVoltageText;
    QString measCurrentText;
    QString measPowerText;
    double ovpValue = 0;
    QString ovpText;
    double ocpValue = 0;
    QString ocpText;
    int mode = -1;
    // The last states of the status word, read when the record is published.
    bool output = false;
    bool ovp = false;
    bool ocp = false;
};

class E2eHost : public QObject
{
    Q_OBJECT

public:
    E2eHost() = default;
    ~E2eHost() override;

    // Loads the plug-in, connects to the instance by signature, as a host without the
    // plug-in's symbols has to, and creates the device object. Empty on success, else why not.
    QString setUp(const QString &deviceClass);
    // Names the plain port (the virtual port ignores it) and opens.
    bool open(const QString &portName);
    // Waits, running the event loop, until this many records have been seen in all.
    bool waitForRecords(int count, int timeoutMs);

    QPluginLoader loader;
    QObject *root = nullptr;
    IDmm *dmm = nullptr;
    IMyDmm *psu = nullptr;
    QObject *deviceObject = nullptr;
    ISerialDevice *device = nullptr;

    std::vector<Reading> readings;
    QStringList versions;
    QList<QPair<int, int>> cx; // channel, mode
    QList<bool> outputs;
    int closedCount = 0;
    int deviceClosedCount = 0;
    int removedCount = 0;

public slots:
    void onData(QList<DmmData *> records);
    void onVersion(const QString &version);
    void onCx(uchar channel, uchar mode);
    void onOutput(bool on);
    void onClosed();
    void onDeviceClosed();
    void onDeviceRemoved();
};

#endif // E2EHOST_H
