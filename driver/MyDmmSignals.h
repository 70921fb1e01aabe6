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

// Every signal above, in the order of the meta-objects.
constexpr const char *const all[] = {
    opened,    closed,           message,          display,           updateVersion,
    updateIdn, updateInstrument, updateOutput,     updateOutputTrack, updateCx,
    updateOvp, updateOcp,        updateStroeIndex, updateSource,      updateData,
};

// The signature without the code that marks a SIGNAL() string ('2', Qt's QSIGNAL_CODE).
constexpr const char *signature(const char *signal)
{
    return signal + 1;
}

} // namespace MyDmmSignals

#endif // MYDMM_MYDMMSIGNALS_H
