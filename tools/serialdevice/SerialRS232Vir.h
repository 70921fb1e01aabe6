#ifndef SERIALRS232VIR_H
#define SERIALRS232VIR_H

/// \file SerialRS232Vir.h
/// The device object of libMyDmmSerial for a USB virtual COM port.

#include "SerialRS232.h"

#include "ISerialRS232Vir.h"

/// Device object for a USB virtual COM port. Besides what SerialRS232 does, it finds the port of a
/// USB device by its ids and announces the loss of the open port (unplugging) with removed(),
/// emitted once, before the port is closed and closed() is emitted.
class MYDMMSERIAL_EXPORT SerialRS232Vir : public SerialRS232, public ISerialRS232Vir
{
    Q_OBJECT
    Q_INTERFACES(ISerialRS232Vir)

public:
    /// A closed device object, owned by `parent` when one is given.
    explicit SerialRS232Vir(QObject *parent = nullptr);
    /// Closes an open port, with `closed()` (not `removed()`).
    ~SerialRS232Vir() override;

    // ISerialRS232 and ISerialRS232Vir
    ISerialDevice *device() override;

    /// ISerialRS232Vir: the first listed port whose USB vendor and product ids match, or a null
    /// port info. Ids outside 0..0xFFFF match nothing.
    QSerialPortInfo portInfo(int vendorId, int productId) override;

signals:
    /// The open port was lost (unplugged); emitted once, before `closed()`.
    void removed();

protected:
    /// Emits `removed()`, then closes the port.
    void portLost() override;
};

#endif // SERIALRS232VIR_H
