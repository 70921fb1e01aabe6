#ifndef MYDMM_BENCHHOST_H
#define MYDMM_BENCHHOST_H

#include "Timeline.h"

#include <PluginHost.h>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <random>

// Only declared: see the README on receivers of updateData.
class DmmData;

// Process resources at one moment.
struct Usage
{
    qint64 ns = 0; // monotonic clock
    double cpuS = 0; // user + system, all threads
    double userS = 0;
    double systemS = 0;
    long switches = 0; // context switches, voluntary and not, all threads
    long voluntarySwitches = 0; // the thread waited: a sleep, a poll, a lock
    long rssKb = -1;
    long peakRssKb = -1;
    qint64 heapBytes = -1; // allocated by malloc and in use

    static Usage now();
};

// Sleeps like the driver's worker paces, ten pauses of 100 ms per cycle, and nothing else, for
// the given time; writes what that alone costs in CPU time to a JSON file. Returns an exit code
// (HostKit::ExitCode).
int runPacingBaseline(double seconds, const QString &outPath);

// The benchmark host: loads the plug-in like any host, opens the supply's USB port through a
// timed device object and runs two phases. Polling: after a few cycles of warm-up, the driver
// polls undisturbed for a set time; cycle periods, reply round trips and the process's CPU time
// are taken. Latency: the host calls setVoltage at random moments, one command at a time, and
// each call is timed to the moment the driver writes the command to the device. The results go
// to a JSON file.
class BenchHost : public QObject
{
    Q_OBJECT

public:
    struct Config
    {
        QString pluginPath;
        QString portName;
        QString outPath;
        QString timelinePath; // every event as CSV, when set
        int warmupCycles = 3;
        double pollSeconds = 90;
        int pollCycles = 0; // when above 0: the polling phase lasts this many cycles instead
        int samples = 200;
        int maxGapMs = 400;
        quint32 seed = 1;
        bool debugLog = false;
    };
    // Distinct voltages, so that every command can be found on the wire: 1.00 V up in 10 mV
    // steps, within the supply's range.
    static constexpr int maxSamples = 2900;

    explicit BenchHost(const Config &config, QObject *parent = nullptr);
    ~BenchHost() override;

    // Loads, opens and starts the polling phase; an exit code other than ExitSuccess on failure.
    int start();

public slots:
    void onData(QList<DmmData *> records);
    void onClosed();

private:
    enum class Phase { Warmup, Poll, Latency, Done };

    void onWrite(int index);
    void scheduleSample();
    void issueSample();
    void finish();
    void fail(int code, const QString &why);
    bool writeResults(QString *error);
    bool writeTimeline(QString *error) const;

    Config m_config;
    // The timeline outlives the kit: the timed device writes to it until it is deleted.
    Timeline m_timeline;
    HostKit::PluginHost m_kit;

    Phase m_phase = Phase::Warmup;
    int m_cycles = 0;
    int m_pollFirst = -1; // timeline indexes of the Cycle events that bound the polling phase
    int m_pollLast = -1;
    int m_latencyFirst = -1;
    Usage m_pollStart;
    Usage m_pollMid;
    Usage m_pollEnd;
    Usage m_latencyEnd;
    int m_samplesIssued = 0;
    bool m_awaitingWrite = false;
    std::mt19937 m_random;
    QTimer m_sampleTimer;
    QTimer m_watchdog;
    double m_checksum = 0; // what the host read of the records, so that reading is not dropped
};

#endif // MYDMM_BENCHHOST_H
