#include "AbiTable.h"

// By file name, wherever the driver keeps them: the include directories of mydmm_core.
#include "DmmRecord.h"
#include "IDmm.h"
#include "IMyDmm.h"
#include "ISerialDevice.h"
#include "ISerialRS232.h"
#include "ISerialRS232Vir.h"
#include "MyDmm.h"

#include <QMetaMethod>
#include <QMetaProperty>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <map>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace {

// Mangled names are the same for every compiler of the Itanium ABI; the demangler spells
// typedefs (uchar) as what they stand for.
QString typeName(const std::type_info &type)
{
    int status = 0;
    const std::unique_ptr<char, void (*)(void *)> text(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return QString::fromLatin1(status == 0 ? text.get() : type.name());
}

// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte offset of its
// entry in the vtable, and a zero adjustment for a primary base. On ARM the offset stands as
// it is and the flag is the low bit of the adjustment. -1 for a function that is not virtual.
template<typename Pmf>
int vtableSlot(Pmf pmf)
{
    static_assert(std::is_member_function_pointer_v<Pmf>);
    static_assert(sizeof(Pmf) == 2 * sizeof(std::ptrdiff_t), "not the Itanium layout");
    std::ptrdiff_t words[2];
    std::memcpy(words, &pmf, sizeof words);
#if defined(__arm__) || defined(__aarch64__)
    const bool isVirtual = (words[1] & 1) != 0;
    const std::ptrdiff_t offset = words[0];
#else
    const bool isVirtual = (words[0] & 1) != 0;
    const std::ptrdiff_t offset = words[0] - 1;
#endif
    return isVirtual ? int(offset / std::ptrdiff_t(sizeof(void *))) : -1;
}

// A virtual added by a derived class takes the first slot after those of its base, so its
// slot is the number of slots the interface has, including any the table below does not name.
template<class Interface>
struct SlotCount : Interface
{
    virtual void pastTheEnd() { }
};

struct Operation
{
    const char *name;
    QString type;
    int slot;
};

template<typename Pmf>
Operation operation(const char *name, Pmf pmf)
{
    return {name, typeName(typeid(Pmf)), vtableSlot(pmf)};
}

#define ABI_OPERATION(Interface, name) operation(#name, &Interface::name)

template<class Interface>
QStringList interfaceLines(const char *name, const std::vector<Operation> &operations)
{
    const int slotCount = vtableSlot(&SlotCount<Interface>::pastTheEnd);
    QStringList lines;
    lines.append(QStringLiteral("interface %1 iid %2 slots %3 virtual-destructor %4")
                     .arg(QLatin1String(name), QLatin1String(qobject_interface_iid<Interface *>()))
                     .arg(slotCount)
                     .arg(QLatin1String(std::has_virtual_destructor_v<Interface> ? "yes" : "no")));
    std::map<int, QString> bySlot;
    for (const Operation &op : operations) {
        const QString text = QStringLiteral("%1 %2").arg(QLatin1String(op.name), op.type);
        if (op.slot < 0)
            lines.append(QStringLiteral("  not virtual: %1").arg(text));
        else if (!bySlot.emplace(op.slot, text).second)
            lines.append(QStringLiteral("  slot %1 named twice: %2").arg(op.slot).arg(text));
    }
    for (int slot = 0; slot < slotCount; ++slot) {
        const auto found = bySlot.find(slot);
        lines.append(QStringLiteral("  slot %1 %2")
                         .arg(slot)
                         .arg(found != bySlot.end()
                                  ? found->second
                                  : QStringLiteral("? (not named here: a new operation or a "
                                                   "destructor)")));
    }
    return lines;
}

QString methodTypeName(QMetaMethod::MethodType type)
{
    switch (type) {
    case QMetaMethod::Signal:
        return QStringLiteral("signal");
    case QMetaMethod::Slot:
        return QStringLiteral("slot");
    case QMetaMethod::Constructor:
        return QStringLiteral("constructor");
    case QMetaMethod::Method:
        break;
    }
    return QStringLiteral("method");
}

QString accessName(QMetaMethod::Access access)
{
    switch (access) {
    case QMetaMethod::Private:
        return QStringLiteral("private");
    case QMetaMethod::Protected:
        return QStringLiteral("protected");
    case QMetaMethod::Public:
        break;
    }
    return QStringLiteral("public");
}

// The class's own methods and properties, numbered from its offsets: a host connects by
// signature, and the numbers are what a queued connection or QMetaMethod::fromSignal keeps.
QStringList metaObjectLines(const QMetaObject &meta)
{
    QStringList lines;
    lines.append(
        QStringLiteral("meta-object %1 superclass %2")
            .arg(QLatin1String(meta.className()),
                 QLatin1String(meta.superClass() ? meta.superClass()->className() : "none")));
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        lines.append(QStringLiteral("  method %1 %2 %3 %4 %5")
                         .arg(i - meta.methodOffset())
                         .arg(methodTypeName(method.methodType()), accessName(method.access()),
                              QLatin1String(method.typeName()),
                              QString::fromLatin1(method.methodSignature())));
    }
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        lines.append(QStringLiteral("  property %1 %2 %3 notify %4")
                         .arg(i - meta.propertyOffset())
                         .arg(QLatin1String(property.typeName()), QLatin1String(property.name()),
                              property.hasNotifySignal()
                                  ? QString::fromLatin1(property.notifySignal().methodSignature())
                                  : QStringLiteral("none")));
    }
    return lines;
}

// Hosts read records through inline accessors, which compile to loads at fixed offsets: the
// size and the offset of the field behind each accessor are binary interface too. Each field is
// given a value of its own through the driver's writing side and found in the object's bytes.
using WritableRecord = DmmRecord;

template<typename Value>
int offsetOf(const WritableRecord &record, const Value &value)
{
    unsigned char pattern[sizeof(Value)];
    std::memcpy(pattern, static_cast<const void *>(&value), sizeof pattern);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
    int found = -1;
    for (std::size_t at = sizeof(QObject); at + sizeof pattern <= sizeof(WritableRecord);
         at += alignof(Value)) {
        if (std::memcmp(bytes + at, pattern, sizeof pattern) == 0)
            found = found < 0 ? int(at) : -2; // -2: not unique
    }
    return found;
}

QStringList recordLines()
{
    WritableRecord record;
    QStringList lines;
    lines.append(QStringLiteral("record DmmData size %1 align %2 base QObject size %3")
                     .arg(sizeof(DmmData))
                     .arg(alignof(DmmData))
                     .arg(sizeof(QObject)));
    auto add = [&](const char *accessor, int offset) {
        lines.append(
            QStringLiteral("  field %1 offset %2").arg(QLatin1String(accessor)).arg(offset));
    };
    record.setTime(QDateTime::fromMSecsSinceEpoch(1234567890123, Qt::UTC));
    const QDateTime time = record.time();
    add("time", offsetOf(record, time));

    struct Number
    {
        const char *name;
        void (WritableRecord::*set)(double);
        double (DmmData::*get)() const;
    };
    const Number numbers[] = {
        {"srcVoltage", &WritableRecord::setSrcVoltage, &DmmData::srcVoltage},
        {"srcCurrent", &WritableRecord::setSrcCurrent, &DmmData::srcCurrent},
        {"measVoltage", &WritableRecord::setMeasVoltage, &DmmData::measVoltage},
        {"measCurrent", &WritableRecord::setMeasCurrent, &DmmData::measCurrent},
        {"measPower", &WritableRecord::setMeasPower, &DmmData::measPower},
        {"ovpValue", &WritableRecord::setOvpValue, &DmmData::ovpValue},
        {"ocpValue", &WritableRecord::setOcpValue, &DmmData::ocpValue},
    };
    double unique = 1000.125;
    for (const Number &n : numbers) {
        (record.*n.set)(unique += 1);
        add(n.name, offsetOf(record, (record.*n.get)()));
    }
    struct Text
    {
        const char *name;
        void (WritableRecord::*set)(const QString &);
        QString (DmmData::*get)() const;
    };
    const Text texts[] = {
        {"srcVoltageText", &WritableRecord::setSrcVoltageText, &DmmData::srcVoltageText},
        {"srcCurrentText", &WritableRecord::setSrcCurrentText, &DmmData::srcCurrentText},
        {"measVoltageText", &WritableRecord::setMeasVoltageText, &DmmData::measVoltageText},
        {"measCurrentText", &WritableRecord::setMeasCurrentText, &DmmData::measCurrentText},
        {"measPowerText", &WritableRecord::setMeasPowerText, &DmmData::measPowerText},
        {"ovpText", &WritableRecord::setOvpText, &DmmData::ovpText},
        {"ocpText", &WritableRecord::setOcpText, &DmmData::ocpText},
    };
    for (const Text &t : texts) {
        (record.*t.set)(QString::fromLatin1(t.name)); // a string of its own: its own data
        add(t.name, offsetOf(record, (record.*t.get)()));
    }
    add("srcPowerText", offsetOf(record, record.srcPowerText()));

    // The mode is one byte: the offset that holds each of two values set in turn.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
    int modeOffset = -1;
    for (std::size_t at = sizeof(QObject); at < sizeof(DmmData); ++at) {
        record.setMode(0xA5);
        const bool first = bytes[at] == 0xA5;
        record.setMode(0x5A);
        if (first && bytes[at] == 0x5A)
            modeOffset = modeOffset < 0 ? int(at) : -2;
    }
    add("mode", modeOffset);

    // srcPower has no writer and stays 0: the only zero word left among the fields.
    std::vector<int> taken;
    for (const QString &line : lines.mid(1))
        taken.push_back(line.section(QLatin1Char(' '), -1).toInt() / int(sizeof(double)));
    int powerOffset = -1;
    for (std::size_t at = sizeof(QObject); at + sizeof(double) <= sizeof(DmmData);
         at += sizeof(double)) {
        if (std::find(taken.begin(), taken.end(), int(at / sizeof(double))) != taken.end())
            continue;
        double value;
        std::memcpy(&value, bytes + at, sizeof value);
        if (value == 0 && record.srcPower() == 0)
            powerOffset = powerOffset < 0 ? int(at) : -2;
    }
    add("srcPower", powerOffset);
    return lines;
}

} // namespace

QStringList abiTable()
{
    QStringList lines;
    lines += interfaceLines<IDmm>("IDmm",
                                  {ABI_OPERATION(IDmm, object), ABI_OPERATION(IDmm, open),
                                   ABI_OPERATION(IDmm, close), ABI_OPERATION(IDmm, isOpen)});
    lines += interfaceLines<IMyDmm>(
        "IMyDmm", {ABI_OPERATION(IMyDmm, auxFlagA),     ABI_OPERATION(IMyDmm, setAuxFlagA),
                   ABI_OPERATION(IMyDmm, interval),     ABI_OPERATION(IMyDmm, setInterval),
                   ABI_OPERATION(IMyDmm, auxNumberA),   ABI_OPERATION(IMyDmm, setAuxNumberA),
                   ABI_OPERATION(IMyDmm, auxFlagB),     ABI_OPERATION(IMyDmm, setAuxFlagB),
                   ABI_OPERATION(IMyDmm, setOutput),    ABI_OPERATION(IMyDmm, setOutputTrack),
                   ABI_OPERATION(IMyDmm, setCurrent),   ABI_OPERATION(IMyDmm, setVoltage),
                   ABI_OPERATION(IMyDmm, saveSetup),    ABI_OPERATION(IMyDmm, recallSetup),
                   ABI_OPERATION(IMyDmm, setOvpStatus), ABI_OPERATION(IMyDmm, setOvpValue),
                   ABI_OPERATION(IMyDmm, setOcpStatus), ABI_OPERATION(IMyDmm, setOcpValue),
                   ABI_OPERATION(IMyDmm, ovpStatus),    ABI_OPERATION(IMyDmm, ocpStatus),
                   ABI_OPERATION(IMyDmm, outputStatus), ABI_OPERATION(IMyDmm, portName),
                   ABI_OPERATION(IMyDmm, setPortName),  ABI_OPERATION(IMyDmm, auxNumberB),
                   ABI_OPERATION(IMyDmm, setAuxNumberB)});
    lines += interfaceLines<ISerialDevice>(
        "ISerialDevice",
        {ABI_OPERATION(ISerialDevice, object), ABI_OPERATION(ISerialDevice, isOpen),
         ABI_OPERATION(ISerialDevice, close), ABI_OPERATION(ISerialDevice, write)});
    lines += interfaceLines<ISerialRS232>(
        "ISerialRS232",
        {ABI_OPERATION(ISerialRS232, device), ABI_OPERATION(ISerialRS232, openPort)});
    lines += interfaceLines<ISerialRS232Vir>(
        "ISerialRS232Vir",
        {ABI_OPERATION(ISerialRS232Vir, device), ABI_OPERATION(ISerialRS232Vir, portInfo)});

    // The driver's object as hosts see it: its own meta-object and those of its bases.
    for (const QMetaObject *meta = &MyDmm::staticMetaObject;
         meta && meta != &QObject::staticMetaObject; meta = meta->superClass())
        lines += metaObjectLines(*meta);
    lines += recordLines();
    return lines;
}
