// The driver's parser and reply tracker against the model instrument of ReplyModel.h, with the
// phases, the rates of drops (up to 15 %), garbled replies and the line's extra lines (noise
// before and after a reply, duplicates, lines nobody asked for, replies split across the
// pause, replies held until the next line), the muted query and the set commands taken from
// the input, and each draw of the run from a generator it seeds. The latency of a phase is
// anything from prompt to 7 reply waits, past the longest reply wait and within the time an
// identity query stays owed; a value published in another field's place aborts.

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

    // From now on the generator alone: the drops, garbles and latencies of the run are
    // independent draws, as the model has them, not runs of equal input bytes.
    void generatorOnly() { position = size; }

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
    // REPLYMODEL_DEBUG=1 shows the driver's log of a run, to tell why an input fails.
    QLoggingCategory::setFilterRules(qEnvironmentVariableIsSet("REPLYMODEL_DEBUG")
                                         ? QStringLiteral("mydmm.driver.debug=true")
                                         : QStringLiteral("mydmm.driver.debug=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Draws draw(data, size);
    ReplyModel::Settings settings;
    settings.dropPerMille = int(draw(151));
    settings.garblePerMille = int(draw(300));
    settings.jitterPercent = int(draw(11));
    settings.setEvery = int(draw(10));
    settings.noiseBeforePerMille = int(draw(4)) * int(draw(100));
    settings.noiseAfterPerMille = int(draw(4)) * int(draw(100));
    settings.duplicatePerMille = int(draw(4)) * int(draw(100));
    settings.unsolicitedPerMille = int(draw(4)) * int(draw(100));
    settings.splitPerMille = int(draw(4)) * int(draw(100));
    settings.hold = draw(8) == 0;
    if (draw(2))
        settings.muted = Protocol::line(
            Protocol::pollCommands[draw(quint32(std::size(Protocol::pollCommands)))]);
    const int phases = 1 + int(draw(quint32(std::size(phaseNames))));
    for (int i = 0; i < phases; ++i) {
        // Up to 7 waits, 7.7 with the jitter: within the 8 waits an identity query is owed.
        double waits = draw(4) == 0 ? 0 : 7.0 * draw(1001) / 1000.0;
        if (waits < 0.05)
            waits = 0;
        settings.phases.append({phaseNames[i], waits, 30000 + qint64(draw(150)) * 1000});
    }

    if (qEnvironmentVariableIsSet("REPLYMODEL_DEBUG"))
        std::fprintf(stderr,
                     "drop %d garble %d noise %d/%d duplicate %d unsolicited %d split %d hold %d "
                     "set every %d muted %s\n",
                     settings.dropPerMille, settings.garblePerMille, settings.noiseBeforePerMille,
                     settings.noiseAfterPerMille, settings.duplicatePerMille,
                     settings.unsolicitedPerMille, settings.splitPerMille, int(settings.hold),
                     settings.setEvery, qPrintable(settings.muted));
    if (qEnvironmentVariableIsSet("REPLYMODEL_DEBUG"))
        for (const ReplyModel::Phase &phase : qAsConst(settings.phases))
            std::fprintf(stderr, "phase %s: %.2f waits for %lld ms, jitter %d %%\n", phase.name,
                         phase.waits, phase.lengthMs, settings.jitterPercent);
    draw.generatorOnly();
    ReplyModel::Run run(settings, draw);
    const ReplyModel::Result result = run.run();
    if (!result.misplaced.isEmpty()) {
        std::fprintf(stderr, "published in another field: %s\n",
                     qPrintable(result.misplaced.join(QStringLiteral("; "))));
        std::abort();
    }
    return 0;
}
