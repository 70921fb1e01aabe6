#ifndef BENCH_TIMEDDEVICE_H
#define BENCH_TIMEDDEVICE_H

class QObject;
class Timeline;

// Wraps a device object of the class "SerialRS232Vir" (as createSerialDevice() makes it) in a
// decorator that the driver accepts in its place: same class name, same interfaces, every call
// and signal forwarded. On the way it logs to the timeline each write the driver makes and each
// chunk of received bytes that ends a line, so that the time of a command and of its reply is
// taken where the driver meets the device.
//
// The decorator owns inner (inner becomes its child) and belongs to parent. Returns nullptr,
// leaving inner alone, when inner lacks one of the device interfaces.
QObject *createTimedDevice(QObject *inner, Timeline *timeline, QObject *parent = nullptr);

#endif // BENCH_TIMEDDEVICE_H
