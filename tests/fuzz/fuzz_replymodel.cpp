// The driver's parser and reply tracker against the model instrument of ReplyModel.h, with the
// phases, drops, garbled replies, the muted query and every latency drawn from the input. The
// latency may turn slower by up to twice from one phase to the next (from prompt up to 2.25
// reply waits), up to 5 waits; a value published in another field's place aborts.

#include "ReplyModel.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Reads the input byte by byte; once it is used up, a generator seeded by it goes on.
class Draws
{
public:
    Draws(const uint8_t *data, size_t size) : data(data), size(size)
    {
        for (size_t i = 0; i < size; ++i)
            state = state * 131 + data[i];
    }

    quint32 operator()(quint32 n)
    {
        quint32 value;
        if (position + 2 <= size) {
            value = quint32(data[position]) << 8 | data[position + 1];
            position += 2;
        } else {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            value = quint32(state >> 33);
        }
        return n ? value % n : 0;
    }

private:
    const uint8_t *data;
    size_t size;
    size_t position = 0;
    quint64 state = 88172645463325252ull;
};

const char *const phaseNames[] = {"p0", "p1", "p2", "p3", "p4", "p5"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("mydmm.driver.debug=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Draws draw(data, size);
    ReplyModel::Settings settings;
    settings.dropPerMille = int(draw(300));
    settings.garblePerMille = int(draw(300));
    settings.jitterPercent = int(draw(11));
    settings.setEvery = int(draw(10));
    if (draw(2))
        settings.muted = Protocol::line(
            Protocol::pollCommands[draw(quint32(std::size(Protocol::pollCommands)))]);
    double waits = 0;
    const int phases = 1 + int(draw(quint32(std::size(phaseNames))));
    for (int i = 0; i < phases; ++i) {
        // Slower by at most twice (from prompt: up to 2.25 waits), or prompt again.
        const double ceiling = std::min(5.0, waits > 0 ? 2 * waits : 2.25);
        waits = draw(4) == 0 ? 0 : ceiling * draw(1001) / 1000.0;
        if (waits < 0.05)
            waits = 0;
        settings.phases.append({phaseNames[i], waits, 30000 + qint64(draw(150)) * 1000});
    }

    ReplyModel::Run run(settings, draw);
    const ReplyModel::Result result = run.run();
    if (!result.misplaced.isEmpty()) {
        std::fprintf(stderr, "published in another field: %s\n",
                     qPrintable(result.misplaced.join(QStringLiteral("; "))));
        std::abort();
    }
    return 0;
}
