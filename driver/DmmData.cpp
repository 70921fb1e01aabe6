/*
 * Gives a new record its starting texts and stores what the driver writes later; each setter
 * assigns one field without check, lock or signal, so a number and its text agree only if the
 * caller sets both.
 */
#include "DmmRecord.h"

DmmData::DmmData(QObject *parent) : QObject(parent)
{
    m_srcVoltageText = QStringLiteral("00.00");
    m_srcCurrentText = QStringLiteral("0.000");
    // No setter reaches the set power, so this text and its number 0 last as long as the record.
    m_srcPowerText = QStringLiteral("000.0");
    m_measVoltageText = QStringLiteral("00.00");
    m_measCurrentText = QStringLiteral("0.000");
    m_measPowerText = QStringLiteral("000.0");
    m_ovpText = QStringLiteral("00.00");
    m_ocpText = QStringLiteral("000.0");
}

DmmData::~DmmData() = default;

DmmRecord::DmmRecord(QObject *parent) : DmmData(parent) { }

void DmmRecord::setTime(const QDateTime &time)
{
    m_time = time;
}

// NaN, the mark of a missing value, is stored as it comes; the matching text has to be emptied
// separately.
void DmmRecord::setSrcVoltage(double value)
{
    m_srcVoltage = value;
}

void DmmRecord::setSrcCurrent(double value)
{
    m_srcCurrent = value;
}

void DmmRecord::setSrcVoltageText(const QString &text)
{
    m_srcVoltageText = text;
}

void DmmRecord::setSrcCurrentText(const QString &text)
{
    m_srcCurrentText = text;
}

void DmmRecord::setMeasVoltage(double value)
{
    m_measVoltage = value;
}

void DmmRecord::setMeasCurrent(double value)
{
    m_measCurrent = value;
}

void DmmRecord::setMeasPower(double value)
{
    m_measPower = value;
}

void DmmRecord::setMeasVoltageText(const QString &text)
{
    m_measVoltageText = text;
}

void DmmRecord::setMeasCurrentText(const QString &text)
{
    m_measCurrentText = text;
}

void DmmRecord::setMeasPowerText(const QString &text)
{
    m_measPowerText = text;
}

void DmmRecord::setOvpValue(double value)
{
    m_ovpValue = value;
}

void DmmRecord::setOvpText(const QString &text)
{
    m_ovpText = text;
}

void DmmRecord::setOcpValue(double value)
{
    m_ocpValue = value;
}

void DmmRecord::setOcpText(const QString &text)
{
    m_ocpText = text;
}

// Stored unmasked, and regulationMode() passes it on whole, so callers must extract the mode bit
// first.
void DmmRecord::setMode(uchar mode)
{
    m_mode = mode;
}
