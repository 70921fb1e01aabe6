#ifndef MYDMM_MYDMMSIGNALS_H
#define MYDMM_MYDMMSIGNALS_H

// The signals of the plug-in object (IDmm::object()) that a host connects to, with their exact
// signatures. Each constant stands where Qt takes a SIGNAL(...) string, so that a misspelt
// signature fails to compile instead of failing to connect at run time:
//
//     QObject::connect(dmm->object(), MyDmmSignals::updateData,
//                      receiver, SLOT(onData(QList<DmmData*>)));
//     QSignalSpy spy(dmm->object(), MyDmmSignals::updateOutput);
//
// signature() gives the normalized signature itself, as QMetaObject::indexOfSignal() takes it.
// Signals marked "never emitted" exist for hosts that connect to them.
namespace MyDmmSignals {

// Of the meter base.
constexpr char opened[] = "2opened()";
constexpr char closed[] = "2closed()";
constexpr char message[] = "2message(QString)";
constexpr char display[] = "2display(const DmmData*)"; // never emitted

// Of the power-supply driver, in the order of its meta-object.
constexpr char updateVersion[] = "2updateVersion(QString)";
constexpr char updateIdn[] = "2updateIdn(QString)"; // never emitted
constexpr char updateInstrument[] = "2updateInstrument(uchar)"; // never emitted
constexpr char updateOutput[] = "2updateOutput(bool)";
constexpr char updateOutputTrack[] = "2updateOutputTrack(uchar)"; // never emitted
constexpr char updateCx[] = "2updateCx(uchar,uchar)";
constexpr char updateOvp[] = "2updateOvp(bool)";
constexpr char updateOcp[] = "2updateOcp(bool)";
constexpr char updateStroeIndex[] = "2updateStroeIndex(int)";
constexpr char updateSource[] = "2updateSource(uchar,uchar,QString)";
constexpr char updateData[] = "2updateData(QList<DmmData*>)";

// The state of the link; the property "answering" (QObject::property) holds the same.
// answeringChanged(false): a query was sent for the last time without a reply: the instrument
// stopped answering. answeringChanged(true): a reply was read again after that. Each open
// starts with answering true, signalled when it was false.
constexpr char answeringChanged[] = "2answeringChanged(bool)";
// Once per poll cycle, right before its updateData: of the cycle's poll queries, how many got
// a reply that reads as a value, how many got no reply within their tries, and how many got a
// reply that is no value (and whose field is therefore published as missing).
constexpr char cycleCounts[] = "2cycleCounts(int,int,int)";
// A command the host asked for whose bytes will never reach the instrument: still queued when
// the instance is destroyed, or written without success (the device's write reported -1; a
// query is reported once it is given up). A command that the worker had taken when the link
// went is not lost: it stays queued for the next open. The driver writes a debug line too.
constexpr char commandNotDelivered[] = "2commandNotDelivered(QString)";
// A command the host asked for has been written to the device, with its line as written
// (without line feed, numbers as the driver formats them). Once per command, in the order the
// host queued them; a query sent again is not told again. Not emitted for the poll queries or
// for the driver's own identity query after an open.
constexpr char commandWritten[] = "2commandWritten(QString)";
// Every command the host queued has been written or reported as not delivered (or taken back
// with the invokable withdrawCommands()): the host may close now without losing one. Emitted
// when the last one is settled, not when nothing was queued.
constexpr char commandsDrained[] = "2commandsDrained()";

// Every signal above, in the order of the meta-objects.
constexpr const char *const all[] = {
    opened,           closed,          message,
    display,          updateVersion,   updateIdn,
    updateInstrument, updateOutput,    updateOutputTrack,
    updateCx,         updateOvp,       updateOcp,
    updateStroeIndex, updateSource,    updateData,
    answeringChanged, cycleCounts,     commandNotDelivered,
    commandWritten,   commandsDrained,
};

// The signature without the code that marks a SIGNAL() string ('2', Qt's QSIGNAL_CODE).
constexpr const char *signature(const char *signal)
{
    return signal + 1;
}

} // namespace MyDmmSignals

#endif // MYDMM_MYDMMSIGNALS_H
