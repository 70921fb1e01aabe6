#ifndef MYDMM_DMMDATA_H
#define MYDMM_DMMDATA_H

/// \file DmmData.h
/// The record of one poll cycle, as the signal `updateData` publishes it.

#include "PsuMode.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

/// \cond MYDMM_INTERNAL
namespace MyDmmDetail {
// The storage of a record. The accessors of DmmData are inline, so hosts read these at fixed
// offsets: the order and the types are binary interface (tests/abi). Only the driver writes them.
struct DmmDataFields
{
    QDateTime m_time;
    double m_srcVoltage = 0;
    double m_srcCurrent = 0;
    double m_srcPower = 0;
    QString m_srcVoltageText;
    QString m_srcCurrentText;
    QString m_srcPowerText;
    double m_measVoltage = 0;
    double m_measCurrent = 0;
    double m_measPower = 0;
    QString m_measVoltageText;
    QString m_measCurrentText;
    QString m_measPowerText;
    double m_ovpValue = 0;
    QString m_ovpText;
    double m_ocpValue = 0;
    QString m_ocpText;
    uchar m_mode = 0;
};
} // namespace MyDmmDetail
/// \endcond

/// The record of one poll cycle: set values, measured values and protection levels, each as a
/// number and as a fixed-width text, stamped with the end of the cycle and the mode bit.
///
/// Records reach a host only through the signal `updateData(QList<DmmData*>)`, emitted in the
/// driver's owner thread once per completed poll cycle (about once a second while the
/// instrument answers), right after `cycleCounts`. A host reads them; only the driver makes and
/// writes them.
///
/// **Lifetime.** The driver owns every record. A published record stays valid, and is no longer
/// written to, from the start of the next poll cycle until DmmData::keptCycles further cycles
/// have begun (a cycle takes at least one second, so at least that many seconds), or until the
/// driver instance is destroyed, whichever comes first. Receivers must not delete records; to
/// keep values longer, copy them.
///
/// **Missing values.** A published record holds only what the instrument sent in its cycle. A
/// numeric field that got no reply, or only replies that do not read as a number, is NaN
/// (quiet NaN, test with std::isnan()), and its text is empty; never 0. The set power, which the
/// instrument does not report, keeps its construction values (0 and "000.0").
///
/// **Texts.** Each number also comes as the text the driver formatted from it, of fixed width
/// with leading zeros: volts with two decimals ("05.00"), amperes with three ("0.500"), watts
/// with one ("002.5"); both protection levels with two decimals.
///
/// The accessors are inline, so that a host needs no symbol of the plug-in to read a record. The
/// meta-object of DmmData stays inside the plug-in: a host's moc output must not see this
/// class (declare receivers in headers that only forward-declare it).
class DmmData : public QObject, protected MyDmmDetail::DmmDataFields
{
    Q_OBJECT

public:
    /// Cycles that a replaced record is kept alive after the cycle that replaced it began.
    static constexpr int keptCycles = 32;

    ~DmmData() override;

    /// The end of the poll cycle, in local time with millisecond precision.
    QDateTime time() const { return m_time; }
    /// The output voltage set, in volts, as the instrument reports it ("VOLTage?").
    double srcVoltage() const { return m_srcVoltage; }
    /// The current limit set, in amperes, as the instrument reports it ("CURRent?").
    double srcCurrent() const { return m_srcCurrent; }
    /// Always 0: the instrument does not report a set power.
    double srcPower() const { return m_srcPower; }
    /// srcVoltage() as fixed-width text ("12.50"); empty when missing.
    QString srcVoltageText() const { return m_srcVoltageText; }
    /// srcCurrent() as fixed-width text ("0.500"); empty when missing.
    QString srcCurrentText() const { return m_srcCurrentText; }
    /// Always "000.0".
    QString srcPowerText() const { return m_srcPowerText; }
    /// The measured output voltage, in volts.
    double measVoltage() const { return m_measVoltage; }
    /// The measured output current, in amperes.
    double measCurrent() const { return m_measCurrent; }
    /// The measured output power, in watts.
    double measPower() const { return m_measPower; }
    /// measVoltage() as fixed-width text ("12.48"); empty when missing.
    QString measVoltageText() const { return m_measVoltageText; }
    /// measCurrent() as fixed-width text ("0.497"); empty when missing.
    QString measCurrentText() const { return m_measCurrentText; }
    /// measPower() as fixed-width text ("006.2"); empty when missing.
    QString measPowerText() const { return m_measPowerText; }
    /// The over-voltage protection level, in volts.
    double ovpValue() const { return m_ovpValue; }
    /// ovpValue() as fixed-width text ("13.00"); empty when missing.
    QString ovpText() const { return m_ovpText; }
    /// The over-current protection level, in amperes.
    double ocpValue() const { return m_ocpValue; }
    /// ocpValue() as fixed-width text with two decimals ("01.10"); empty when missing.
    QString ocpText() const { return m_ocpText; }
    /// The mode bit of the last status word read when the cycle ended: 0 constant current (CC),
    /// 1 constant voltage (CV); see PsuMode and regulationMode(). 0 also while no status word
    /// has been read since the driver was created, which the record does not tell apart: a
    /// host that needs to know waits for the first `updateCx`.
    uchar mode() const { return m_mode; }
    /// mode() as a PsuMode.
    PsuMode regulationMode() const { return psuMode(m_mode); }

protected:
    /// Records are made by the driver only.
    explicit DmmData(QObject *parent = nullptr);
};

#endif // MYDMM_DMMDATA_H
