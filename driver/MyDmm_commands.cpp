// Command operations: each queues one record built from the protocol table.

#include "MyDmm.h"

#include "Protocol.h"

#include <QtCore/QThread>

using Protocol::Command;
using Protocol::typed;

namespace {

// A one-shot record of the command with its argument, if it takes one; the argument must be of
// the command's kind exactly.
template<Protocol::Argument A, typename... Value>
CmdDescription *newRecord(Protocol::TypedCommand<A> command, Value... value)
{
    return new CmdDescription(Protocol::line(command, value...),
                              Protocol::info(command.id).needReply());
}

} // namespace

void MyDmm::queueIdentity()
{
    // The driver's own query: a host is not told when it is not delivered.
    exchange.enqueue(newRecord(typed<Command::Identity>), true);
}

void MyDmm::queryIdn()
{
    exchange.enqueue(newRecord(typed<Command::Identity>));
}

void MyDmm::setChannelCurrent(uchar, double value)
{
    exchange.enqueue(newRecord(typed<Command::SetCurrent>, value));
}

void MyDmm::queryChannelCurrent(uchar)
{
    exchange.enqueue(newRecord(typed<Command::Current>));
}

void MyDmm::setChannelVoltage(uchar, double value)
{
    exchange.enqueue(newRecord(typed<Command::SetVoltage>, value));
}

void MyDmm::queryChannelVoltage(uchar)
{
    exchange.enqueue(newRecord(typed<Command::Voltage>));
}

void MyDmm::setOutput(bool on)
{
    exchange.enqueue(newRecord(typed<Command::Output>, on));
}

void MyDmm::setOutputTrack(uchar track)
{
    exchange.enqueue(newRecord(typed<Command::OutputTrack>, int(track)));
}

void MyDmm::setCurrent(double value)
{
    setChannelCurrent(0, value);
}

void MyDmm::setVoltage(double value)
{
    setChannelVoltage(0, value);
}

void MyDmm::saveSetup(uchar slot)
{
    exchange.enqueue(newRecord(typed<Command::SaveSetup>, int(slot)));
}

void MyDmm::recallSetup(uchar slot)
{
    exchange.enqueue(newRecord(typed<Command::RecallSetup>, int(slot)));
}

void MyDmm::setOvpStatus(bool on)
{
    exchange.enqueue(newRecord(typed<Command::OvpStatus>, on));
}

void MyDmm::setOvpValue(double value)
{
    exchange.enqueue(newRecord(typed<Command::OvpSetting>, value));
}

void MyDmm::setOcpStatus(bool on)
{
    exchange.enqueue(newRecord(typed<Command::OcpStatus>, on));
}

void MyDmm::setOcpValue(double value)
{
    exchange.enqueue(newRecord(typed<Command::OcpSetting>, value));
}

QStringList MyDmm::withdrawCommands()
{
    if (QThread::currentThread() != thread())
        return {};
    return exchange.withdraw();
}

QList<CmdDescription *> MyDmm::loopCommands() const
{
    return loopCmds;
}
