#include "DmmData.h"

DmmData::DmmData(QObject *parent)
    : QObject(parent)
    , m_srcVoltageText(QStringLiteral("00.00"))
    , m_srcCurrentText(QStringLiteral("0.000"))
    , m_srcPowerText(QStringLiteral("000.0"))
    , m_measVoltageText(QStringLiteral("00.00"))
    , m_measCurrentText(QStringLiteral("0.000"))
    , m_measPowerText(QStringLiteral("000.0"))
    , m_ovpText(QStringLiteral("00.00"))
    , m_ocpText(QStringLiteral("000.0"))
{ }

DmmData::~DmmData() = default;

void DmmData::setTime(const QDateTime &time)
{
    m_time = time;
}

void DmmData::setSrcVoltage(double value)
{
    m_srcVoltage = value;
}

void DmmData::setSrcCurrent(double value)
{
    m_srcCurrent = value;
}

void DmmData::setSrcVoltageText(const QString &text)
{
    m_srcVoltageText = text;
}

void DmmData::setSrcCurrentText(const QString &text)
{
    m_srcCurrentText = text;
}

void DmmData::setMeasVoltage(double value)
{
    m_measVoltage = value;
}

void DmmData::setMeasCurrent(double value)
{
    m_measCurrent = value;
}

void DmmData::setMeasPower(double value)
{
    m_measPower = value;
}

void DmmData::setMeasVoltageText(const QString &text)
{
    m_measVoltageText = text;
}

void DmmData::setMeasCurrentText(const QString &text)
{
    m_measCurrentText = text;
}

void DmmData::setMeasPowerText(const QString &text)
{
    m_measPowerText = text;
}

void DmmData::setOvpValue(double value)
{
    m_ovpValue = value;
}

void DmmData::setOvpText(const QString &text)
{
    m_ovpText = text;
}

void DmmData::setOcpValue(double value)
{
    m_ocpValue = value;
}

void DmmData::setOcpText(const QString &text)
{
    m_ocpText = text;
}

void DmmData::setMode(const uchar &mode)
{
    m_mode = mode;
}
