#ifndef MYDMM_PSULINE_H
#define MYDMM_PSULINE_H

/// \file PsuLine.h
/// The supply's USB ids and serial line settings.

#include <QtCore/QtGlobal>
#include <QtSerialPort/QSerialPort>

/// The supply's line: the USB ids of its virtual COM port and the serial settings the driver
/// opens it with (115200 baud, 8 data bits, no parity, one stop bit, no flow control). Hosts,
/// tools and tests take them from here.
namespace PsuLine {

/// The USB vendor id of the supply's virtual COM port.
constexpr quint16 usbVendorId = 0x0483;
/// The USB product id of the supply's virtual COM port.
constexpr quint16 usbProductId = 0x5740;

/// Bits per second.
constexpr QSerialPort::BaudRate baudRate = QSerialPort::Baud115200;
/// Data bits per character.
constexpr QSerialPort::DataBits dataBits = QSerialPort::Data8;
/// Stop bits per character.
constexpr QSerialPort::StopBits stopBits = QSerialPort::OneStop;
/// Parity.
constexpr QSerialPort::Parity parity = QSerialPort::NoParity;

} // namespace PsuLine

#endif // MYDMM_PSULINE_H
