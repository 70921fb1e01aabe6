#ifndef MYDMM_MYDMM_H
#define MYDMM_MYDMM_H

#include "AutoResetEvent.h"
#include "CmdDescription.h"
#include "CommandExchange.h"
#include "Dmm.h"
#include "DmmRecord.h"
#include "IMyDmm.h"

#include <QtCore/QAtomicPointer>
#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <memory>

class QMutex;
class ReadThread;

// The power-supply driver: polls the instrument in an endless cycle paced by a worker thread
// and publishes what it learns as signals. Lives in the thread that created it, which runs all
// of its slots, parses every reply and is the only one to touch the device.
class MyDmm : public Dmm, public IMyDmm
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.kv.MyDmm")
    Q_INTERFACES(IMyDmm)
    // Whether the instrument answers: see answeringChanged in MyDmmSignals.h.
    Q_PROPERTY(bool answering READ isAnswering NOTIFY answeringChanged)

public:
    explicit MyDmm(QObject *parent = nullptr);
    ~MyDmm() override;

    void processLine(const QByteArray &line) override;

public slots:
    void slotSerialDevRead(const QByteArray &data) override;

public:
    // Commands for channel ch; the instrument has one output, so ch is ignored.
    virtual void queryIdn();
    virtual void setChannelCurrent(uchar ch, double value);
    virtual void queryChannelCurrent(uchar ch);
    virtual void setChannelVoltage(uchar ch, double value);
    virtual void queryChannelVoltage(uchar ch);

    // IDmm
    bool open(ISerialDevice *handle) override;
    bool close() override;

    // IMyDmm
    bool auxFlagA() override;
    void setAuxFlagA(bool value) override;
    int interval() override;
    void setInterval(int value) override;
    int auxNumberA() override;
    void setAuxNumberA(int value) override;
    bool auxFlagB() override;
    void setAuxFlagB(bool value) override;
    void setOutput(bool on) override;
    void setOutputTrack(uchar track) override;
    void setCurrent(double value) override;
    void setVoltage(double value) override;
    void saveSetup(uchar slot) override;
    void recallSetup(uchar slot) override;
    void setOvpStatus(bool on) override;
    void setOvpValue(double value) override;
    void setOcpStatus(bool on) override;
    void setOcpValue(double value) override;
    bool ovpStatus() override;
    bool ocpStatus() override;
    bool outputStatus() override;
    QString portName() override;
    void setPortName(const QString &name) override;
    int auxNumberB() override;
    void setAuxNumberB(int value) override;

    // A copy of the poll list; it never changes after construction.
    QList<CmdDescription *> loopCommands() const;

    bool isAnswering() const { return rx.answering; }

    // Takes back the host commands that are queued and not yet on their way, and gives their
    // lines (without line feed) in order; none of them will be written, and none is reported
    // as not delivered. The command the worker holds already still goes out. Owner thread
    // only; from another thread it takes nothing.
    Q_INVOKABLE QStringList withdrawCommands();

signals:
    void updateVersion(const QString &ver);
    void updateIdn(const QString &idn); // never emitted
    void updateInstrument(uchar ch); // never emitted
    void updateOutput(bool status);
    void updateOutputTrack(uchar track); // never emitted
    void updateCx(uchar ch, uchar mode);
    void updateOvp(bool b);
    void updateOcp(bool b);
    void updateStroeIndex(int idx);
    void updateSource(uchar ch, uchar type, const QString &value);
    void updateData(QList<DmmData *> measureDatas);
    // Appended to the signals above; their meaning is in MyDmmSignals.h.
    void answeringChanged(bool answering);
    void cycleCounts(int answered, int unanswered, int unreadable);
    void commandNotDelivered(const QString &command);
    void commandWritten(const QString &command);
    void commandsDrained();
    void replyCounts(int late, int dropped);
    void identityRead(const QString &identity);
    void unpublishedCounts(int answered, int unanswered, int unreadable, int late, int dropped);
    void resyncCounts(int resyncs);
    void cycleSettled(bool settled, uint fieldsBefore);

public slots:
    void slotUSBRemoved();
    void slotReadThreadFinished();
    void slotLoopCommandBegin();
    void slotLoopCommandEnd();
    void slotWrite(CmdDescription *cmd);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    friend struct MyDmmTestAccess;

    struct LineRecord
    {
        QByteArray bytes;
    };

    // Replies that are no value, logged once per kind and open period.
    enum class Unreadable { Number, StatusWord };

    // One bit per field of a cycle: the numbers in the order of Protocol::Reply, then the status
    // word; none for a reply that fills no field.
    static quint32 fieldBit(Protocol::Reply reply);
    void parseReply(const QByteArray &line);
    // A line taken as the reply to current that reads as no such reply: its field stays
    // missing.
    void takeUnreadable(CmdDescription *current, const QString &reply);
    // The replies may have been out of step: the fields taken since the stream was last proven
    // in step, in this cycle, become missing again.
    void retractUnprovenFields();
    void noteUnreadable(Unreadable kind, const QString &reply);
    // Lines that are no reply to the command sent, logged once per kind and open period.
    enum class Dropped { Late, Echo };
    void noteDropped(Dropped kind, const char *what, const QString &line);
    // Every numeric field that no readable reply filled in this cycle becomes NaN, its text empty.
    void markMissingFields(DmmData *record) const;
    // What became of the poll queries of the cycle so far.
    struct CycleCounts
    {
        int answered = 0;
        int late = 0;
        int unanswered = 0;
        int unreadable = 0;
        int dropped = 0;
    };
    CycleCounts countCycle() const;
    // The cycle ends without being published: its counts are told all the same.
    void countUnpublishedCycle();
    // The resynchronisations since the last told; tells them when there were some or always.
    void tellResyncs(bool always);

    void queueIdentity();
    bool closeConnection();
    void stopWorker();
    // The worker sent a query for the last time and got no reply.
    void triesUsedUp(CmdDescription *record);
    void setAnswering(bool value);
    // What became of the poll query record in this cycle.
    enum class PollOutcome : quint8 { None, Answered, Late, Unreadable, Unanswered };
    void notePollOutcome(const CmdDescription *record, PollOutcome outcome);
    void dropWrite(CmdDescription *cmd);
    void disconnectRemoval();

    platform::AutoResetEvent replyEvent;
    platform::AutoResetEvent stopEvent;
    int timerId;
    bool tickFlag;
    bool m_auxFlagA;
    int m_interval;
    int m_auxNumberA;
    bool m_auxFlagB;
    QByteArray rxBuffer;
    std::unique_ptr<LineRecord> lineBuffer;
    QString idn;
    QString version;
    ReadThread *readThread;
    QList<CmdDescription *> cmdQueue; // only the exchange touches it, under queueMutex
    QList<CmdDescription *> loopCmds;
    QAtomicPointer<CmdDescription> currentCmd;
    std::unique_ptr<QMutex> queueMutex;
    QList<DmmData *> dataList;
    bool outputOn;
    uchar cxMode;
    int storeIndex;
    bool ovpOn;
    bool ocpOn;
    QString m_portName;
    int m_auxNumberB;

    // Bookkeeping that keeps the driver sound over long runs.

    // Records dropped from dataList, kept for DmmData::keptCycles cycles for late receivers.
    QList<DmmData *> droppedData;
    // The device object whose removed() is connected to slotUSBRemoved.
    QPointer<QObject> removalSource;
    // What received lines and the cycles change, as construction leaves it.
    struct ReceiveState
    {
        // Bytes of a line that exceeded the length bound are skipped up to its line feed.
        bool skippingLongLine = false;
        bool framing = false;
        int rxScanned = 0;
        // The numeric fields filled by a readable reply since the cycle began, one bit each.
        quint32 cycleFilled = 0;
        // Of those, the ones taken since the stream of replies was last proven in step.
        quint32 unprovenFields = 0;
        // The fields whose queries went out since the cycle began (fieldBit), and of those the
        // ones that went out before the last host setting written in the cycle.
        quint32 cycleAsked = 0;
        quint32 askedBeforeWrite = 0;
        quint32 unreadableLogged = 0; // kinds of Unreadable and Dropped logged in this open period
        quint64 lateLines = 0; // late replies dropped since construction
        quint64 resyncsTold = 0; // of the exchange's count, told by resyncCounts so far
        int cycleDropped = 0; // lines dropped as late since the cycle began
        bool answering = true;
        // By poll position, since the cycle began; sized when the first outcome is noted.
        QVector<PollOutcome> pollOutcomes;
    };
    ReceiveState rx;
    // Everything the worker and this thread share goes through here.
    CommandExchange exchange;
};

#endif // MYDMM_MYDMM_H
