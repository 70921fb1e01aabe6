#include "MyDmm.h"

#include "DriverLog.h"
#include "Protocol.h"

#include <QtCore/QMetaType>
#include <QtCore/QMutex>

Q_LOGGING_CATEGORY(lcDriver, "mydmm.driver", QtWarningMsg)

MyDmm::MyDmm(QObject *parent)
    : Dmm(parent)
    , timerId(0)
    , tickFlag(true)
    , m_auxFlagA(false)
    , m_interval(1000)
    , m_auxNumberA(1000)
    , m_auxFlagB(true)
    , lineBuffer(new LineRecord)
    , readThread(nullptr)
    , currentCmd(new CmdDescription(QString(), false))
    , queueMutex(new QMutex)
    , outputOn(false)
    , cxMode(0)
    , storeIndex(0)
    , ovpOn(false)
    , ocpOn(false)
    , m_portName(QStringLiteral("COM1"))
    , m_auxNumberB(0)
    , exchange(cmdQueue, *queueMutex, currentCmd, loopCmds, replyEvent, stopEvent)
{
    // Lines are copied into one buffer; reserving keeps its capacity across lines.
    lineBuffer->bytes.reserve(256);
    dataList.append(new DmmRecord(nullptr));
    // Automatic connections to receivers in other threads look the argument type of
    // updateData up by name when it is first emitted; unknown, the call would be dropped.
    qRegisterMetaType<QList<DmmData *>>();

    exchange.notDelivered = [this](const QString &command) {
        qCDebug(lcDriver).noquote() << "Dmm could not deliver cmd:" << command;
        emit commandNotDelivered(command);
    };
    exchange.written = [this](const QString &command) { emit commandWritten(command); };
    exchange.drained = [this] { emit commandsDrained(); };
    queueIdentity();

    loopCmds.append(new CmdDescription(Protocol::beginMarker(), false, 1));
    for (const auto command : Protocol::pollCommands) {
        loopCmds.append(new CmdDescription(Protocol::line(command) + QLatin1Char(Protocol::lineEnd),
                                           Protocol::info(command.id).needReply()));
    }
    loopCmds.append(new CmdDescription(Protocol::endMarker(), false, 1));
    rx.pollOutcomes.fill(PollOutcome::None, loopCmds.size());
}

MyDmm::~MyDmm()
{
    // Closing stops and deletes the worker; one is held only while the instance is open.
    if (isOpen())
        closeConnection();
    Q_ASSERT(!readThread);
    // A worker that never stopped still uses this instance: it must end before we go.
    exchange.waitForStrayWorkers();
    // What the host queued and the instrument never got, the host is told of.
    exchange.abandonAll();

    qDeleteAll(cmdQueue);
    qDeleteAll(loopCmds);
    qDeleteAll(dataList);
    qDeleteAll(droppedData);
}

bool MyDmm::auxFlagA()
{
    return m_auxFlagA;
}

void MyDmm::setAuxFlagA(bool value)
{
    m_auxFlagA = value;
}

int MyDmm::interval()
{
    return m_interval;
}

int MyDmm::auxNumberA()
{
    return m_auxNumberA;
}

void MyDmm::setAuxNumberA(int value)
{
    m_auxNumberA = value;
}

bool MyDmm::auxFlagB()
{
    return m_auxFlagB;
}

void MyDmm::setAuxFlagB(bool value)
{
    m_auxFlagB = value;
}

bool MyDmm::ovpStatus()
{
    return ovpOn;
}

bool MyDmm::ocpStatus()
{
    return ocpOn;
}

bool MyDmm::outputStatus()
{
    return outputOn;
}

QString MyDmm::portName()
{
    return m_portName;
}

void MyDmm::setPortName(const QString &name)
{
    m_portName = name;
}

int MyDmm::auxNumberB()
{
    return m_auxNumberB;
}

void MyDmm::setAuxNumberB(int value)
{
    m_auxNumberB = value;
}
