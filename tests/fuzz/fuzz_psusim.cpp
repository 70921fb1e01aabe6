// Fuzz target for the simulator's reading of command lines: the instrument model that psu-sim
// answers the driver with, fed lines that anyone on the serial line may send.
//
// Input layout: the bytes are cut into lines at line feeds; each line goes to one model, in
// order. Checked for every line, besides the sanitizers:
//   - a line that the model names as a query gets exactly one reply line, any other line none;
//   - a reply holds no line end; a number reply reads back as a finite number, a status reply
//     as hexadecimal digits with the status word's value;
//   - the state stays in range: set values finite and within the limits, the store slot 0 to 5.

#include <PsuModel.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using PsuSim::Limits;
using PsuSim::PsuModel;
using PsuSim::ReplyKind;

namespace {

[[noreturn]] void fail(const char *what, const QByteArray &line)
{
    std::fprintf(stderr, "fuzz_psusim: %s: %s\n", what, line.toPercentEncoding().constData());
    std::abort();
}

bool within(double value, double top)
{
    return std::isfinite(value) && value >= 0 && value <= top;
}

void checkReply(const PsuModel &model, ReplyKind kind, const QByteArray &reply,
                const QByteArray &line)
{
    if (reply.contains('\n') || reply.contains('\r'))
        fail("a reply holds a line end", line);
    if (kind == ReplyKind::Number) {
        bool ok = false;
        const double value = reply.toDouble(&ok);
        if (!ok || !std::isfinite(value))
            fail("a number reply is no finite number", line + " -> " + reply);
    } else if (kind == ReplyKind::Status) {
        bool ok = false;
        const uint word = reply.toUInt(&ok, 16);
        if (!ok || word != model.statusWord())
            fail("a status reply is not the status word", line + " -> " + reply);
    }
}

void checkState(const PsuModel &model, const QByteArray &line)
{
    const PsuSim::Setup &setup = model.setup();
    if (!within(setup.voltage, Limits::maxVoltage) || !within(setup.current, Limits::maxCurrent)
        || !within(setup.ovpLevel, Limits::maxOvpLevel)
        || !within(setup.ocpLevel, Limits::maxOcpLevel))
        fail("a set value outside its range", line);
    if (model.storeSlot() < 0 || model.storeSlot() > Limits::storeSlots)
        fail("the store slot outside 0 to 5", line);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PsuModel model;
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                     int(qMin(size, size_t(1) << 20)));
    for (const QByteArray &line : input.split('\n')) {
        ReplyKind kind = ReplyKind::None;
        const bool query = PsuModel::queryOf(line, &kind) != nullptr;
        QString diagnostic;
        const QList<QByteArray> replies = model.handleLine(line, &diagnostic);
        if (replies.size() != (query ? 1 : 0))
            fail(query ? "a query got no single reply" : "a line that is no query got a reply",
                 line);
        for (const QByteArray &reply : replies)
            checkReply(model, kind, reply, line);
        checkState(model, line);
        model.takeVanishRequest();
    }
    return 0;
}
