#include "AbiTable.h"

// By file name, wherever the driver keeps them: the include directories of mydmm_core.
#include "IDmm.h"
#include "IMyDmm.h"
#include "ISerialDevice.h"
#include "ISerialRS232.h"
#include "ISerialRS232Vir.h"
#include "MyDmm.h"

#include <QMetaMethod>
#include <QMetaProperty>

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
    return lines;
}
