/*
 * Drives a benchmark run inside the Qt event loop and writes its results as JSON and, on request,
 * CSV. Two sources move the run forward: published cycles arriving in onData, which carry it from
 * warm-up through polling into the latency phase, and command writes reported to onWrite, each of
 * which leads to the next sample or to the end. Both meet in the shared timeline, whose indexes
 * mark where a phase begins and ends; the analysis functions work on it only after the run. CPU
 * and memory readings are taken at the same boundaries. finish and fail are the two ways out, and
 * whichever comes first sets the Done phase that turns the other into a no-op.
 */
#include "BenchHost.h"

#include "Analysis.h"
#include "TimedDevice.h"

#include <DmmData.h>
#include <ExitCode.h>
#include <IMyDmm.h>
#include <ProcessStats.h>
#include <SerialDeviceFactory.h>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>

using namespace HostKit;

namespace {

// Without a published cycle or a sent sample for this long, the run has stalled: a poll cycle
// takes about a second, and a command that is never answered holds the worker for about 6.3 s.
constexpr int stallMs = 20000;

// Joins the whole seconds and the microseconds of a timeval: 2 s and 500000 us give 2.5.
double seconds(const timeval &time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

void printError(const QString &text)
{
    std::fprintf(stderr, "bench_host: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// The integer counters are cast to double because QJsonValue has no constructor for long, which
// would make the call ambiguous. A double holds whole numbers exactly up to 2^53.
QJsonObject usageJson(const Usage &usage)
{
    return QJsonObject {{QStringLiteral("cpu_s"), usage.cpuS},
                        {QStringLiteral("user_s"), usage.userS},
                        {QStringLiteral("system_s"), usage.systemS},
                        {QStringLiteral("switches"), double(usage.switches)},
                        {QStringLiteral("voluntary_switches"), double(usage.voluntarySwitches)},
                        {QStringLiteral("rss_kb"), double(usage.rssKb)},
                        {QStringLiteral("peak_rss_kb"), double(usage.peakRssKb)},
                        {QStringLiteral("heap_bytes"), double(usage.heapBytes)}};
}

} // namespace

// Takes the clock first and the counters after it, so the difference of two readings covers nearly
// the same stretch of time in each field. If getrusage fails, the CPU times and switch counts stay
// 0, while the clock and the memory figures are still filled in.
Usage Usage::now()
{
    Usage usage;
    usage.ns = Timeline::monotonicNs();
    rusage self {};
    // RUSAGE_SELF sums over all threads of the process, so the work of a driver's worker thread is
    // included, not just that of the event loop.
    if (getrusage(RUSAGE_SELF, &self) == 0) {
        usage.userS = seconds(self.ru_utime);
        usage.systemS = seconds(self.ru_stime);
        usage.cpuS = usage.userS + usage.systemS;
        usage.switches = self.ru_nvcsw + self.ru_nivcsw;
        usage.voluntarySwitches = self.ru_nvcsw;
    }
    const ProcessStats stats = ProcessStats::now();
    usage.rssKb = stats.rssKb;
    usage.peakRssKb = stats.peakRssKb;
    usage.heapBytes = stats.heapBytes;
    return usage;
}

// Serves as the reference for the cost of sleeping alone. Its JSON uses the same key names for CPU
// time and switches as the poll section of a full run, so the two can be set side by side.
int runPacingBaseline(double seconds, const QString &outPath)
{
    const Usage start = Usage::now();
    const qint64 end = start.ns + qint64(seconds * 1e9);
    int pauses = 0;
    // Runs on past the end time until the number of pauses is a multiple of ten, so that only
    // whole cycles are counted. With 2.55 s and pauses of 100 ms, the time is up after the 26th
    // pause, but the loop goes on to the 30th and reports 3 cycles. The rates below therefore use
    // the measured wall time, not the requested one.
    while (Timeline::monotonicNs() < end || pauses % 10 != 0) {
        timespec pause {0, 100 * 1000 * 1000};
        // When a signal interrupts the sleep, nanosleep stores the remaining time in its second
        // argument. Passing the same struct twice resumes with just that rest, so a signal neither
        // shortens the pause nor starts it anew.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) { }
        ++pauses;
    }
    const Usage stop = Usage::now();
    const double wall = double(stop.ns - start.ns) / 1e9;
    const double cpu = stop.cpuS - start.cpuS;
    const QJsonObject root {
        {QStringLiteral("tool"), QStringLiteral("bench_host --pacing-only")},
        {QStringLiteral("seconds"), wall},
        {QStringLiteral("cycles"), pauses / 10},
        {QStringLiteral("cpu_s"), cpu},
        {QStringLiteral("cpu_s_per_hour"), cpu / wall * 3600},
        {QStringLiteral("switches"), double(stop.switches - start.switches)},
        {QStringLiteral("voluntary_switches"),
         double(stop.voluntarySwitches - start.voluntarySwitches)},
    };
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // run leaves an earlier result file as it was.
    QSaveFile out(outPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(root).toJson()) < 0
        || !out.commit()) {
        printError(QStringLiteral("cannot write %1: %2").arg(outPath, out.errorString()));
        return ExitOutput;
    }
    std::printf("pacing alone: %.3f s CPU in %.1f s\n", cpu, wall);
    return ExitSuccess;
}

BenchHost::BenchHost(const Config &config, QObject *parent)
    : QObject(parent), m_config(config), m_random(config.seed)
{
    // Single shot, because the next sample may be scheduled only once the previous command has
    // been written; a repeating timer could issue calls that overlap. The precise type avoids the
    // deviation of about 5 % that Qt allows its default coarse timers.
    m_sampleTimer.setSingleShot(true);
    m_sampleTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_sampleTimer, &QTimer::timeout, this, &BenchHost::issueSample);
    // Calling start() on the running watchdog restarts its interval, so each sign of progress
    // pushes the deadline back by the full stallMs.
    m_watchdog.setSingleShot(true);
    m_watchdog.setInterval(stallMs);
    connect(&m_watchdog, &QTimer::timeout, this, [this] {
        fail(ExitStalled,
             QStringLiteral("nothing happened for %1 s (phase %2, %3 cycles, %4 samples)")
                 .arg(stallMs / 1000)
                 .arg(int(m_phase))
                 .arg(m_cycles)
                 .arg(m_samplesIssued));
    });
    // About 17 events per cycle of about a second, and a few per sample in the latency phase,
    // where cycles go on; reserving keeps reallocation and page faults out of the measurement.
    m_timeline.reserve(
        int((std::max(config.pollSeconds, double(config.pollCycles)) + config.warmupCycles + 10)
            * 20)
        + config.samples * 40 + 1000);
    // The callback runs inside the driver's write call, so onWrite must stay short and must not
    // close the driver directly.
    m_timeline.onWrite = [this](int index) { onWrite(index); };
}

// Members are destroyed in reverse order of declaration, so without this call the timers would
// already be gone when m_kit is torn down.
BenchHost::~BenchHost()
{
    // While every member is there for the signals that closing emits.
    m_kit.release();
}

// The order of the steps matters: the plug-in is loaded, the timed device is adopted, the slots
// are connected, and only then is the port opened, so that no cycle or closing is signalled
// without a receiver.
int BenchHost::start()
{
    QString error = m_kit.load(m_config.pluginPath);
    if (!error.isEmpty()) {
        printError(error);
        return ExitPlugin;
    }

    QObject *inner = createSerialDevice(QStringLiteral("SerialRS232Vir"));
    // On success the decorator becomes the parent of inner. On failure it has not taken inner
    // over, so inner is still deleted here; if inner itself was null, that delete does nothing.
    QObject *timed = createTimedDevice(inner, &m_timeline);
    if (!timed) {
        delete inner;
        printError(QStringLiteral("no serial device object for a USB port"));
        return ExitPort;
    }
    // The decorator must pass for the real thing while staying a class of its own.
    if (qstrcmp(timed->metaObject()->className(), "SerialRS232Vir") != 0
        || timed->metaObject() == inner->metaObject()) {
        // Deletes inner as well, since it is a child of the decorator by now.
        delete timed;
        printError(QStringLiteral("the timed device does not stand in for the real one"));
        return ExitPort;
    }
    error = m_kit.adoptDevice(timed);
    if (error.isEmpty())
        error = m_kit.connectInstance(
            this,
            {{SIGNAL(updateData(QList<DmmData *>)), SLOT(onData(QList<DmmData *>))},
             {SIGNAL(closed()), SLOT(onClosed())}});
    if (!error.isEmpty()) {
        printError(error);
        return ExitPort;
    }
    if (!m_kit.open(m_config.portName)) {
        printError(QStringLiteral("cannot open the USB port %1 (listed as %2)")
                       .arg(PluginHost::usbId(),
                            m_config.portName.isEmpty() ? QStringLiteral("?") : m_config.portName));
        return ExitPort;
    }
    // Started only with the port open, so the warm-up is guarded too: if no first cycle is
    // published within stallMs, the run ends with ExitStalled.
    m_watchdog.start();
    printError(m_config.pollCycles > 0
                   ? QStringLiteral("polling: %1 warm-up cycles, then %2 cycles")
                         .arg(m_config.warmupCycles)
                         .arg(m_config.pollCycles)
                   : QStringLiteral("polling: %1 warm-up cycles, then %2 s")
                         .arg(m_config.warmupCycles)
                         .arg(m_config.pollSeconds));
    return ExitSuccess;
}

// Moves the phases on, at most one step per published cycle. With 3 warm-up and 10 poll cycles,
// the third cycle opens the polling phase and the thirteenth closes it; these 11 Cycle events
// bound exactly 10 periods. In a run limited by cycles the middle reading is never taken, and its
// ns of 0 later marks it as absent.
void BenchHost::onData(QList<DmmData *> records)
{
    // Stamped before anything else, so the host's own reading of the records does not delay the
    // time given to the cycle.
    const int index = m_timeline.add(TimelineEvent::Cycle);
    if (m_phase == Phase::Done)
        return;
    m_watchdog.start();
    // Read the record as a host would, without printing it.
    for (const DmmData *record : qAsConst(records)) {
        m_checksum += record->measVoltage() + record->measCurrent() + record->srcVoltage()
            + record->ovpValue() + record->ocpValue() + record->mode()
            + record->measPowerText().size();
    }
    ++m_cycles;

    if (m_phase == Phase::Warmup && m_cycles >= m_config.warmupCycles) {
        m_pollStart = Usage::now();
        m_pollFirst = index;
        m_phase = Phase::Poll;
    } else if (m_phase == Phase::Poll && m_config.pollCycles == 0 && m_pollMid.ns == 0
               && m_cycles - m_config.warmupCycles > DmmData::keptCycles + 2
               && m_timeline.events().at(size_t(index)).ns - m_pollStart.ns
                   >= qint64(m_config.pollSeconds * 0.5e9)) {
        // Memory growth is judged on the second half, and only once the driver holds as many
        // published records as it keeps: the first cycles only fill that up.
        m_pollMid = Usage::now();
    } else if (m_phase == Phase::Poll
               && (m_config.pollCycles > 0
                       ? m_cycles - m_config.warmupCycles >= m_config.pollCycles
                       : m_timeline.events().at(size_t(index)).ns - m_pollStart.ns
                           >= qint64(m_config.pollSeconds * 1e9))) {
        // This one reading ends the polling phase and is also the starting point for the CPU time
        // of the latency phase.
        m_pollEnd = Usage::now();
        m_pollLast = index;
        m_phase = Phase::Latency;
        // Starts behind the closing cycle, so analyseLatency looks for calls only from here on.
        m_latencyFirst = index + 1;
        printError(QStringLiteral("latency: %1 commands").arg(m_config.samples));
        if (m_config.samples > 0)
            scheduleSample();
        else
            QTimer::singleShot(0, this, &BenchHost::finish);
    }
}

// Both bounds are inclusive, and maxGapMs must not be negative. The random gap spreads the calls
// over different points of the poll cycle; the same seed gives the same series of gaps.
void BenchHost::scheduleSample()
{
    std::uniform_int_distribution<int> gap(0, m_config.maxGapMs);
    m_sampleTimer.start(gap(m_random));
}

void BenchHost::issueSample()
{
    if (m_phase != Phase::Latency)
        return;
    const int sample = m_samplesIssued++;
    // The flag and the Call event must be in place before setVoltage, so that a write following at
    // once is recognised as the answer to this sample and comes after its call in the timeline.
    m_awaitingWrite = true;
    m_timeline.add(TimelineEvent::Call, QByteArray(), sample);
    // The sample number sets the voltage: sample 0 asks for 1.00 V, sample 150 for 2.50 V.
    m_kit.psu()->setVoltage(1.0 + 0.01 * sample);
}

// Takes the first command without reply after a call as that sample's command, the same pairing
// that analyseLatency applies later. Clearing m_awaitingWrite keeps a further command from
// scheduling a second sample for the same call.
void BenchHost::onWrite(int index)
{
    if (m_phase != Phase::Latency || !m_awaitingWrite)
        return;
    if (m_timeline.events().at(size_t(index)).query)
        return; // a poll query
    m_awaitingWrite = false;
    m_watchdog.start();
    if (m_samplesIssued < m_config.samples)
        scheduleSample();
    else
        // Later, not from inside the driver's write path: finishing closes the driver, and the
        // command just handed over must first reach the line in the event loop.
        QTimer::singleShot(500, this, &BenchHost::finish);
}

void BenchHost::onClosed()
{
    // Closing by finish or fail happens with the phase already Done and is not reported. Any other
    // closing is handled from the event loop, because fail closes the driver itself and should not
    // do so while the driver is still emitting this signal.
    if (m_phase != Phase::Done)
        QTimer::singleShot(0, this, [this] { fail(ExitStalled, QStringLiteral("port closed")); });
}

void BenchHost::fail(int code, const QString &why)
{
    if (m_phase == Phase::Done)
        return;
    // Set before m_kit.close(), whose closed() signal would otherwise be taken for an unexpected
    // loss of the port.
    m_phase = Phase::Done;
    m_watchdog.stop();
    m_sampleTimer.stop();
    printError(why);
    m_kit.close();
    QCoreApplication::exit(code);
}

void BenchHost::finish()
{
    if (m_phase == Phase::Done)
        return;
    // Read before closing and before the analysis, so the cost of both stays out of the
    // measurement.
    m_latencyEnd = Usage::now();
    m_phase = Phase::Done;
    m_watchdog.stop();
    m_kit.close();
    QString error;
    // The timeline is written only if the results were; each function fills in error before it
    // returns false.
    if (!writeResults(&error) || !writeTimeline(&error)) {
        printError(error);
        QCoreApplication::exit(ExitOutput);
        return;
    }
    QCoreApplication::exit(ExitSuccess);
}

// Computes everything from the timeline and the stored readings, and creates the output file only
// once the run has proved complete.
bool BenchHost::writeResults(QString *error)
{
    const std::vector<TimelineEvent> &events = m_timeline.events();
    const CycleStats cycles = analyseCycles(events, m_pollFirst, m_pollLast);
    const QVector<LatencySample> samples = analyseLatency(events, m_latencyFirst);

    const double pollSeconds = double(m_pollEnd.ns - m_pollStart.ns) / 1e9;
    // CPU time of the whole process between the two readings. The hourly figure scales it up: 0.9
    // s used in 90 s gives 36 s per hour.
    const double pollCpu = m_pollEnd.cpuS - m_pollStart.cpuS;
    QJsonArray queries;
    for (const QByteArray &query : cycles.queries)
        queries.append(QString::fromLatin1(query));
    const QJsonObject poll {
        {QStringLiteral("seconds"), pollSeconds},
        {QStringLiteral("cycles"), cycles.cycles},
        {QStringLiteral("period_mean_ms"), cycles.periodMeanMs},
        {QStringLiteral("period_p50_ms"), cycles.periodP50Ms},
        {QStringLiteral("period_p99_ms"), cycles.periodP99Ms},
        {QStringLiteral("period_max_ms"), cycles.periodMaxMs},
        {QStringLiteral("floor_mean_ms"), cycles.floorMeanMs},
        {QStringLiteral("reply_mean_ms"), cycles.replyMeanMs},
        {QStringLiteral("reply_p99_ms"), cycles.replyP99Ms},
        {QStringLiteral("replies_per_cycle"), cycles.repliesPerCycle},
        {QStringLiteral("sendings_per_cycle"), cycles.sendingsPerCycle},
        {QStringLiteral("unanswered"), cycles.unanswered},
        {QStringLiteral("queries"), queries},
        {QStringLiteral("cpu_s"), pollCpu},
        {QStringLiteral("cpu_s_per_hour"), pollSeconds > 0 ? pollCpu / pollSeconds * 3600 : 0},
        {QStringLiteral("user_s"), m_pollEnd.userS - m_pollStart.userS},
        {QStringLiteral("system_s"), m_pollEnd.systemS - m_pollStart.systemS},
        {QStringLiteral("switches"), double(m_pollEnd.switches - m_pollStart.switches)},
        {QStringLiteral("voluntary_switches"),
         double(m_pollEnd.voluntarySwitches - m_pollStart.voluntarySwitches)},
        {QStringLiteral("start"), usageJson(m_pollStart)},
        {QStringLiteral("middle"), m_pollMid.ns == 0 ? QJsonValue() : usageJson(m_pollMid)},
        {QStringLiteral("middle_s"),
         m_pollMid.ns == 0 ? QJsonValue()
                           : QJsonValue(double(m_pollMid.ns - m_pollStart.ns) / 1e9)},
        {QStringLiteral("end"), usageJson(m_pollEnd)},
    };

    // The excess is formed per sample, because the median of the differences is in general not the
    // difference of the medians. A command called at 0 ms, with the worker free at 40 ms and the
    // write at 141.5 ms, has a floor of 140 ms and an excess of 1.5 ms.
    QVector<double> latencies;
    QVector<double> floors;
    QVector<double> excess;
    QJsonArray sampleList;
    for (const LatencySample &sample : samples) {
        latencies.append(sample.latencyMs());
        floors.append(sample.floorMs());
        excess.append(sample.latencyMs() - sample.floorMs());
        sampleList.append(QJsonObject {
            {QStringLiteral("sample"), sample.sample},
            {QStringLiteral("text"), QString::fromLatin1(sample.text)},
            {QStringLiteral("latency_ms"), sample.latencyMs()},
            {QStringLiteral("floor_ms"), sample.floorMs()},
            {QStringLiteral("call_wall_us"), double(sample.callWallUs)},
            {QStringLiteral("write_wall_us"), double(sample.writeWallUs)},
        });
    }
    // With 200 samples, the 99th percentile is the 198th smallest value, so two larger ones may
    // lie above it. Percentile 0 yields the minimum and 100 the maximum.
    const QJsonObject latency {
        {QStringLiteral("issued"), m_samplesIssued},
        {QStringLiteral("samples"), samples.size()},
        {QStringLiteral("max_gap_ms"), m_config.maxGapMs},
        {QStringLiteral("median_ms"), percentile(latencies, 50)},
        {QStringLiteral("p99_ms"), percentile(latencies, 99)},
        {QStringLiteral("max_ms"), percentile(latencies, 100)},
        {QStringLiteral("floor_median_ms"), percentile(floors, 50)},
        {QStringLiteral("floor_p99_ms"), percentile(floors, 99)},
        {QStringLiteral("excess_median_ms"), percentile(excess, 50)},
        {QStringLiteral("excess_p99_ms"), percentile(excess, 99)},
        {QStringLiteral("excess_max_ms"), percentile(excess, 100)},
        {QStringLiteral("excess_min_ms"), percentile(excess, 0)},
        {QStringLiteral("cpu_s"), m_latencyEnd.cpuS - m_pollEnd.cpuS},
        {QStringLiteral("list"), sampleList},
    };
    const QJsonObject root {
        {QStringLiteral("tool"), QStringLiteral("bench_host")},
        {QStringLiteral("plugin"), m_config.pluginPath},
        {QStringLiteral("debug_log"), m_config.debugLog},
        {QStringLiteral("event_dispatcher"),
         QString::fromLatin1(QAbstractEventDispatcher::instance()->metaObject()->className())},
        {QStringLiteral("warmup_cycles"), m_config.warmupCycles},
        {QStringLiteral("finished"), QDateTime::currentDateTime().toString(Qt::ISODate)},
        {QStringLiteral("poll"), poll},
        {QStringLiteral("latency"), latency},
        {QStringLiteral("end"), usageJson(m_latencyEnd)},
        {QStringLiteral("peak_rss_kb"), double(m_latencyEnd.peakRssKb)},
        {QStringLiteral("checksum"), m_checksum},
    };

    // analyseLatency leaves out calls that no command followed, so a lost command shows up here as
    // a smaller count. The check comes before the file is opened, so an incomplete run writes no
    // results.
    if (cycles.cycles == 0 || samples.size() != m_config.samples) {
        *error = QStringLiteral("incomplete run: %1 cycles, %2 of %3 samples")
                     .arg(cycles.cycles)
                     .arg(samples.size())
                     .arg(m_config.samples);
        return false;
    }
    QSaveFile out(m_config.outPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(root).toJson()) < 0
        || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(m_config.outPath, out.errorString());
        return false;
    }
    std::printf("cycles %d  period %.3f ms (floor %.3f ms)  cpu %.3f s in %.1f s  "
                "latency median %.3f ms (floor %.3f ms)  p99 %.3f ms (floor %.3f ms)  "
                "peak rss %ld kB\n",
                cycles.cycles, cycles.periodMeanMs, cycles.floorMeanMs, pollCpu, pollSeconds,
                percentile(latencies, 50), percentile(floors, 50), percentile(latencies, 99),
                percentile(floors, 99), m_latencyEnd.peakRssKb);
    std::fflush(stdout);
    return true;
}

bool BenchHost::writeTimeline(QString *error) const
{
    // The timeline is optional, so an empty path counts as success.
    if (m_config.timelinePath.isEmpty())
        return true;
    // Indexed by event.kind, so the entries must keep the order of the enum; a new kind without an
    // entry would read past the end.
    static const char *const kinds[] = {"write", "reply", "cycle", "call"};
    QSaveFile out(m_config.timelinePath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
        *error
            = QStringLiteral("cannot write %1: %2").arg(m_config.timelinePath, out.errorString());
        return false;
    }
    const std::vector<TimelineEvent> &events = m_timeline.events();
    // Times are given relative to the first event, so the first row starts at 0.000. The check is
    // needed because front() must not be called on an empty vector.
    const qint64 origin = events.empty() ? 0 : events.front().ns;
    out.write("ms,wall_us,kind,sample,line,text\n");
    for (const TimelineEvent &event : events) {
        // Trimming removes the line end of a command, which would otherwise split its row in two.
        // The line column is filled only for writes.
        out.write(QByteArray::number(double(event.ns - origin) / 1e6, 'f', 3) + ','
                  + QByteArray::number(event.wallUs) + ',' + kinds[event.kind] + ','
                  + QByteArray::number(event.sample) + ','
                  + (event.kind != TimelineEvent::Write ? ""
                         : event.query                  ? "query"
                                                        : "command")
                  + ',' + event.text.trimmed() + '\n');
    }
    // The single writes are not checked, because QSaveFile remembers a write error and then
    // refuses the commit.
    if (!out.commit()) {
        *error
            = QStringLiteral("cannot write %1: %2").arg(m_config.timelinePath, out.errorString());
        return false;
    }
    return true;
}
