#ifndef MYDMM_DMMDATA_H
#define MYDMM_DMMDATA_H

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

// The record of one poll cycle: set values, measured values and protection levels, each as a
// number and as a fixed-width text, stamped with the end of the cycle and the mode bit.
//
// Lifetime, for receivers of updateData(QList<DmmData*>): the driver owns every record. A
// published record stays valid, and is no longer written to, from the start of the next poll
// cycle until DmmData::keptCycles further cycles have begun (a cycle takes at least one second,
// so at least that many seconds), or until the driver instance is destroyed, whichever comes
// first. Receivers must not delete records; to keep values longer, copy them.
//
// Missing values: a published record holds only what the instrument sent in its cycle. A
// numeric field that got no reply, or only replies that do not read as a number, is NaN
// (quiet_NaN, test with std::isnan), and its text is empty; never 0. The set power, which the
// instrument does not report, keeps its construction values (0 and "000.0"). The construction
// values stand in a record until its cycle ends.
//
// The read accessors are inline so that a host needs no symbol of the plug-in to read them.
class DmmData : public QObject
{
    Q_OBJECT

public:
    // Cycles a dropped record is kept alive after the cycle that replaced it began.
    static constexpr int keptCycles = 32;

    explicit DmmData(QObject *parent = nullptr);
    ~DmmData() override;

    QDateTime time() const { return m_time; }
    double srcVoltage() const { return m_srcVoltage; }
    double srcCurrent() const { return m_srcCurrent; }
    double srcPower() const { return m_srcPower; }
    QString srcVoltageText() const { return m_srcVoltageText; }
    QString srcCurrentText() const { return m_srcCurrentText; }
    QString srcPowerText() const { return m_srcPowerText; }
    double measVoltage() const { return m_measVoltage; }
    double measCurrent() const { return m_measCurrent; }
    double measPower() const { return m_measPower; }
    QString measVoltageText() const { return m_measVoltageText; }
    QString measCurrentText() const { return m_measCurrentText; }
    QString measPowerText() const { return m_measPowerText; }
    double ovpValue() const { return m_ovpValue; }
    QString ovpText() const { return m_ovpText; }
    double ocpValue() const { return m_ocpValue; }
    QString ocpText() const { return m_ocpText; }
    uchar mode() const { return m_mode; }

    void setTime(const QDateTime &time);
    void setSrcVoltage(double value);
    void setSrcCurrent(double value);
    void setSrcVoltageText(const QString &text);
    void setSrcCurrentText(const QString &text);
    void setMeasVoltage(double value);
    void setMeasCurrent(double value);
    void setMeasPower(double value);
    void setMeasVoltageText(const QString &text);
    void setMeasCurrentText(const QString &text);
    void setMeasPowerText(const QString &text);
    void setOvpValue(double value);
    void setOvpText(const QString &text);
    void setOcpValue(double value);
    void setOcpText(const QString &text);
    void setMode(const uchar &mode);

private:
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

#endif // MYDMM_DMMDATA_H
