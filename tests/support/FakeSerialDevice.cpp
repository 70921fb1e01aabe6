/*
 * Records each call with its arguments or a count, then answers from public fields that the test
 * sets beforehand. Signals go out from inside the call, so a directly connected slot runs before
 * the call returns.
 */
#include "FakeSerialDevice.h"

SerialRS232::SerialRS232(QObject *parent) : QObject(parent)
{
    clock.start();
}

bool SerialRS232::isOpen()
{
    ++isOpenCalls;
    return portOpen;
}

void SerialRS232::close()
{
    ++closeCalls;
    portOpen = false;
    if (emitClosedInClose)
        emit closed();
}

int SerialRS232::write(const QByteArray &data)
{
    writes.append({clock.elapsed(), data});
    if (onWrite)
        onWrite(data);
    // For non-empty data a result of 0 cannot be simulated; -1 or a short count passes through.
    return writeResult != 0 ? writeResult : data.size();
}

bool SerialRS232::openPort(QSerialPortInfo info, int baudRate, int dataBits, int stopBits,
                           int parity)
{
    openPortCalls.append({info, baudRate, dataBits, stopBits, parity});
    portOpen = opensPort;
    if (portOpen)
        emit opened();
    return portOpen;
}

QByteArray SerialRS232::allWritten() const
{
    QByteArray all;
    for (const WrittenChunk &chunk : writes)
        all += chunk.bytes;
    return all;
}

QList<QByteArray> SerialRS232::writtenLines() const
{
    QList<QByteArray> lines = allWritten().split('\n');
    // "A\nB\n" splits into "A", "B" and an empty piece, which goes; empty lines further up stay.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QSerialPortInfo SerialRS232Vir::portInfo(int vendorId, int productId)
{
    portInfoCalls.append({vendorId, productId});
    return portInfoResult;
}
