#ifndef MYDMM_PSULINE_H
#define MYDMM_PSULINE_H

#include <QtCore/QtGlobal>
#include <QtSerialPort/QSerialPort>

// The supply's line: the USB ids of its virtual COM port and the serial settings the driver
// opens it with. Hosts, tools and tests take them from here.
namespace PsuLine {

constexpr quint16 usbVendorId = 0x0483;
constexpr quint16 usbProductId = 0x5740;

constexpr QSerialPort::BaudRate baudRate = QSerialPort::Baud115200;
constexpr QSerialPort::DataBits dataBits = QSerialPort::Data8;
constexpr QSerialPort::StopBits stopBits = QSerialPort::OneStop;
constexpr QSerialPort::Parity parity = QSerialPort::NoParity;

} // namespace PsuLine

#endif // MYDMM_PSULINE_H
