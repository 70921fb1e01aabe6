#ifndef MYDMM_MYDMMSIGNALS_H
#define MYDMM_MYDMMSIGNALS_H

/// \file MyDmmSignals.h
/// The signals of the plug-in object (IDmm::object()) that a host connects to, with their
/// exact signatures.
///
/// Each constant stands where Qt takes a `SIGNAL(...)` string, so that a misspelt signature
/// fails to compile instead of failing to connect at run time:
///
///     QObject::connect(dmm->object(), MyDmmSignals::updateData,
///                      receiver, SLOT(onData(QList<DmmData*>)));
///     QSignalSpy spy(dmm->object(), MyDmmSignals::updateOutput);
///
/// MyDmmSignals::signature() gives the normalized signature itself, as
/// QMetaObject::indexOfSignal() takes it.
///
/// **Thread.** Every signal is emitted in the plug-in object's owner thread (the thread that
/// created it, see IDmm). A receiver living there is called at once, inside the driver (with
/// the automatic or the direct connection type); a receiver in another thread gets a queued
/// call. A direct receiver may queue commands and read the settings and states; it must not
/// destroy the instance from inside one of its signals (use QObject::deleteLater()).
///
/// **Status word.** The instrument reports its state as a hexadecimal status word, polled once
/// per cycle ("SYSTem:STATus?"). Its bits: 0 the mode (0 constant current, 1 constant voltage,
/// see PsuMode), 1 the output is on, 2 over-voltage protection is armed, 3 over-current
/// protection is armed, 4 to 8 the store slot (see `updateStroeIndex`); bits from 9 up are not
/// used. Each status word read emits, in this order, `updateCx`, `updateOvp`, `updateOcp`,
/// `updateOutput` and `updateStroeIndex`, whether or not a value changed, each right after the
/// driver has stored its value (so a direct receiver of `updateCx` sees the new mode but the
/// previous protection states through IMyDmm). A reply that is no hexadecimal number emits
/// none of them and changes none of the states.
///
/// **Order within a cycle.** The status and set-value signals come as their replies arrive;
/// at the end of the cycle `cycleCounts`, then `updateData` with the cycle's record.
///
/// Signals marked "never emitted" exist for hosts that connect to them.
namespace MyDmmSignals {

// Of the meter base.

/// `opened()`: forwarded from the attached device's own `opened()`. The device objects of
/// libMyDmmSerial emit theirs while IDmm::open() opens the port, before the device is attached,
/// so with them it does not fire: the return value of IDmm::open() tells.
constexpr char opened[] = "2opened()";
/// `closed()`: the device's port was closed, by IDmm::close(), by the loss of the port or by
/// the device itself. Forwarded from the device's own `closed()`.
constexpr char closed[] = "2closed()";
/// `message(QString)`: a notice of the driver for a host that shows one, such as
/// "Dmm send cmd: VOLTage 12.5" for every command line written; built only while connected.
constexpr char message[] = "2message(QString)";
/// `display(const DmmData*)`: never emitted.
constexpr char display[] = "2display(const DmmData*)";

// Of the power-supply driver, in the order of its meta-object.

/// `updateVersion(QString ver)`: the instrument's identity reply ("*IDN?", queued first after
/// every open) had four comma-separated fields; `ver` is the fourth, its firmware version, as
/// sent (an instrument that ends lines with CR LF leaves the CR in it).
constexpr char updateVersion[] = "2updateVersion(QString)";
/// `updateIdn(QString)`: never emitted.
constexpr char updateIdn[] = "2updateIdn(QString)";
/// `updateInstrument(uchar)`: never emitted.
constexpr char updateInstrument[] = "2updateInstrument(uchar)";
/// `updateOutput(bool status)`: bit 1 of each status word read: whether the output is on
/// (IMyDmm::outputStatus()).
constexpr char updateOutput[] = "2updateOutput(bool)";
/// `updateOutputTrack(uchar)`: never emitted.
constexpr char updateOutputTrack[] = "2updateOutputTrack(uchar)";
/// `updateCx(uchar ch, uchar mode)`: bit 0 of each status word read. `ch` is always 1 (the
/// instrument has one output); `mode` is 0 in constant current (CC), 1 in constant voltage
/// (CV), psuMode() turns it into a PsuMode. The same bit is stamped into each record as
/// DmmData::mode().
constexpr char updateCx[] = "2updateCx(uchar,uchar)";
/// `updateOvp(bool b)`: bit 2 of each status word read: whether over-voltage protection is
/// armed (IMyDmm::ovpStatus()).
constexpr char updateOvp[] = "2updateOvp(bool)";
/// `updateOcp(bool b)`: bit 3 of each status word read: whether over-current protection is
/// armed (IMyDmm::ocpStatus()).
constexpr char updateOcp[] = "2updateOcp(bool)";
/// `updateStroeIndex(int idx)`: the store slot from bits 4 to 8 of each status word read, 1 to
/// 5: the position of the highest of those bits that is set (bit 4 gives 1, bit 8 gives 5).
/// Not emitted when none of them is set. The name, misspelt, is fixed by the binary
/// interface.
constexpr char updateStroeIndex[] = "2updateStroeIndex(int)";
/// `updateSource(uchar ch, uchar type, QString value)`: a set value was read back during the
/// poll cycle. `ch` is always 0; `type` is 0 for the voltage set (volts, "VOLTage?") and 1 for
/// the current limit (amperes, "CURRent?"); `value` is the reply text as the instrument sent
/// it, unformatted ("12.5"), also when it does not read as a number (the record then has the
/// field missing).
constexpr char updateSource[] = "2updateSource(uchar,uchar,QString)";
/// `updateData(QList<DmmData*> records)`: a poll cycle has ended; `records` holds its record
/// (one). About once a second while the instrument answers; a cycle whose queries got no reply
/// is published too, with its fields missing. See DmmData for what the records hold and how
/// long they stay valid.
constexpr char updateData[] = "2updateData(QList<DmmData*>)";

/// `answeringChanged(bool answering)`: the state of the link; the property "answering"
/// (QObject::property()) holds the same. false: a query was sent for the last time without a
/// reply (after its tries, about 6 s): the instrument stopped answering. true: a reply was
/// read again after that. Each open starts with answering true, signalled when it was false.
constexpr char answeringChanged[] = "2answeringChanged(bool)";
/// `cycleCounts(int answered, int unanswered, int unreadable)`: once per poll cycle, right
/// before its `updateData`: of the cycle's poll queries, how many got a reply that reads as a
/// value within their first reply wait, how many got no reply at all, and how many got a reply
/// that is no value (and whose field is therefore published as missing). A value that came late
/// is counted by `replyCounts` instead.
constexpr char cycleCounts[] = "2cycleCounts(int,int,int)";
/// `commandNotDelivered(QString command)`: a command the host asked for (IMyDmm) whose bytes
/// will never reach the instrument, without its line feed ("OUTPut OFF"): still queued when the
/// instance is destroyed, or written without success (the device's write reported -1; a query
/// is reported once it is given up). A command that the worker had taken when the link went is
/// not lost: it stays queued for the next open. The driver writes a debug line too.
constexpr char commandNotDelivered[] = "2commandNotDelivered(QString)";
/// `commandWritten(QString command)`: a command the host asked for (IMyDmm) has been written to
/// the device, with its line as written (without line feed, numbers as the driver formats them:
/// "VOLTage 12.5"). Once per command, in the order the host queued them; a query sent again is
/// not told again. Not emitted for the poll queries or for the driver's own identity query
/// after an open.
constexpr char commandWritten[] = "2commandWritten(QString)";
/// `commandsDrained()`: every command the host queued has been written or reported by
/// `commandNotDelivered` (or taken back by the invokable `withdrawCommands()`, owner thread only:
/// `QMetaObject::invokeMethod(dmm->object(), "withdrawCommands", Q_RETURN_ARG(QStringList,
/// lines))` gives the lines it took): the host may call IDmm::close() now without losing one.
/// Emitted when the last one is settled, not when nothing was queued. To switch the output off
/// and close, end the event loop in the receiver and close after it (the README's host):
///
///     QObject::connect(dmm->object(), MyDmmSignals::commandsDrained, receiver,
///                      SLOT(onDrained())); // calls QCoreApplication::exit()
///     psu->setOutput(false);
///     app.exec();
///     dmm->close();
constexpr char commandsDrained[] = "2commandsDrained()";
/// `replyCounts(int late, int dropped)`: once per poll cycle, right before its `cycleCounts`:
/// of the cycle's poll queries, how many got a value only after their first reply wait (sent
/// again, or waited for longer because the instrument has lately been late); and how many
/// received lines were dropped because they could be the reply to another sending than the one
/// awaited, or to none (their values are not published).
constexpr char replyCounts[] = "2replyCounts(int,int)";
/// `identityRead(QString identity)`: the whole reply to the identity query ("*IDN?", queued
/// first after every open): maker, model, serial number and version, comma-separated, as the
/// instrument sent it; each time one has been read, also when it has more than four fields
/// (then `updateVersion` does not fire; a reply of fewer fields is taken for noise). Compare it
/// with the last one to tell that another instrument answers after a port came back. `updateIdn`
/// stays silent.
constexpr char identityRead[] = "2identityRead(QString)";
/// `unpublishedCounts(int answered, int unanswered, int unreadable, int late, int dropped)`:
/// the poll queries of a cycle that ended without being published (the connection closed in
/// the middle of it), counted as `cycleCounts` and `replyCounts` count a published one. With
/// the counts of the published cycles, a host counts every query of its run. Emitted in the
/// owner thread from IDmm::close(); not for a cycle in which nothing was counted yet.
constexpr char unpublishedCounts[] = "2unpublishedCounts(int,int,int,int,int)";
/// `resyncCounts(int resyncs)`: once per poll cycle, right before its `replyCounts`, and before
/// `unpublishedCounts` when there were some: how many times since the last count the replies
/// were found possibly out of step with the queries (a line that reads as no reply to the query
/// awaited, a line while none is awaited, a reply that may still come after its wait), so that
/// the driver sent the identity query to bring them back in step before the next query. Lines
/// dropped meanwhile are counted by `replyCounts`.
constexpr char resyncCounts[] = "2resyncCounts(int)";
/// `cycleSettled(bool settled, uint fieldsBefore)`: once per poll cycle, right before its
/// `updateData`: whether the record is one moment, every field of it asked after the last setting
/// the host had written by then (`settled`); else which of its fields were asked before that
/// setting and may hold a value from before it (`fieldsBefore`, one bit each: 0 set voltage,
/// 1 set current, 2 measured voltage, 3 measured current, 4 measured power, 5 OVP level, 6 OCP
/// level, 7 the status word's states). Fields without a value are left out.
constexpr char cycleSettled[] = "2cycleSettled(bool,uint)";

/// Every signal above, in the order of the meta-objects.
constexpr const char *const all[] = {
    opened,
    closed,
    message,
    display,
    updateVersion,
    updateIdn,
    updateInstrument,
    updateOutput,
    updateOutputTrack,
    updateCx,
    updateOvp,
    updateOcp,
    updateStroeIndex,
    updateSource,
    updateData,
    answeringChanged,
    cycleCounts,
    commandNotDelivered,
    commandWritten,
    commandsDrained,
    replyCounts,
    identityRead,
    unpublishedCounts,
    resyncCounts,
    cycleSettled,
};

/// The signature of `signal` without the code that marks a `SIGNAL()` string ('2', Qt's
/// QSIGNAL_CODE): "updateData(QList<DmmData*>)".
constexpr const char *signature(const char *signal)
{
    return signal + 1;
}

} // namespace MyDmmSignals

#endif // MYDMM_MYDMMSIGNALS_H
