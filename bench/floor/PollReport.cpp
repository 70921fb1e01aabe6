/*
 * Collects the timing of a poller while it runs and turns it into a JSON file and a one-line
 * summary. The poller reports its pauses, replies and time-outs, which add up to the floor of the
 * current cycle; cycleEnded() then files that floor beside the measured period and starts the next
 * sum. It also opens the measured window after the warm-up and closes it once the wanted length is
 * reached. write() and summary() work on the difference between the two Usage snapshots, so they
 * belong after cycleEnded() has returned true.
 */
#include "PollReport.h"

#include "PollClock.h"
#include "PollList.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace {

double mean(const std::vector<double> &values)
{
    double sum = 0;
    for (double value : values)
        sum += value;
    return values.empty() ? 0 : sum / double(values.size());
}

// Nearest rank, rounded up.
double percentile(std::vector<double> values, int p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Integer arithmetic rounds the rank up: 200 values at p = 99 give (19800 + 99) / 100 = 198,
    // the 198th smallest. With p = 100 it is the largest value, which write() uses for the
    // maximum.
    size_t rank = (values.size() * size_t(p) + 99) / 100;
    rank = std::max<size_t>(1, std::min(rank, values.size()));
    return values[rank - 1];
}

// Reads the peak resident size from the VmHWM line; strtol() skips the blanks before the number
// and stops at the unit. -1 means that the file or the line was not there.
long peakRssKb()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (!std::strncmp(line, "VmHWM:", 6)) {
            kb = std::strtol(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kb;
}

// The text as a JSON string: quotes, backslashes and control characters escaped.
std::string jsonString(const std::string &text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if ((unsigned char)c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned((unsigned char)c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

double seconds(const timeval &time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

} // namespace

PollReport::Usage PollReport::Usage::now()
{
    Usage usage;
    usage.ns = PollClock::nowNs();
    rusage self {};
    if (getrusage(RUSAGE_SELF, &self) == 0) {
        usage.userS = seconds(self.ru_utime);
        usage.systemS = seconds(self.ru_stime);
        usage.voluntary = self.ru_nvcsw;
        usage.involuntary = self.ru_nivcsw;
    }
    return usage;
}

PollReport::PollReport(const PollOptions &options, const char *tool)
    : m_options(options), m_tool(tool)
{
    // Room is taken ahead so that the vectors need not grow while measuring. Ten pauses of 100 ms
    // make a cycle last at least a second, so one entry per second is enough: 90 s give 106
    // periods and, with eight queries a cycle, 848 replies.
    const size_t expected = size_t(options.cycles > 0 ? options.cycles : options.seconds) + 16;
    m_periodsMs.reserve(expected);
    m_floorsMs.reserve(expected);
    m_repliesMs.reserve(expected * 8);
}

void PollReport::paused()
{
    m_cycleFloorMs += PollList::pauseMs;
}

void PollReport::replied(double roundTripMs, const std::string &reply, bool hex)
{
    m_cycleFloorMs += roundTripMs;
    if (m_measuring)
        m_repliesMs.push_back(roundTripMs);
    const char *text = reply.c_str();
    char *end = nullptr;
    errno = 0;
    const double value = hex ? double(std::strtoul(text, &end, 16)) : std::strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    // Blanks after the number are accepted, other text is not: "12.5V" counts as a bad reply and
    // stays out of the checksum, as does a number out of range.
    if (end == text || !end || *end != '\0' || errno != 0)
        ++m_badReplies;
    else
        m_checksum += value;
}

void PollReport::unanswered()
{
    m_cycleFloorMs += PollList::replyTimeoutMs;
    if (m_measuring)
        ++m_unanswered;
}

bool PollReport::cycleEnded()
{
    const long long now = PollClock::nowNs();
    ++m_cycles;
    if (m_measuring) {
        m_periodsMs.push_back(double(now - m_lastEndNs) / 1e6);
        m_floorsMs.push_back(m_cycleFloorMs);
        // With 3 warm-up cycles, the fourth end is measured cycle 1. The limit is tested only at a
        // cycle's end, so a window given in seconds runs on to the end of the cycle in which they
        // pass.
        const int measured = m_cycles - m_options.warmupCycles;
        const bool over = m_options.cycles > 0
            ? measured >= m_options.cycles
            : double(now - m_start.ns) >= m_options.seconds * 1e9;
        if (over) {
            m_end = Usage::now();
            m_measuring = false;
            m_done = true;
        }
    } else if (!m_done && m_cycles >= m_options.warmupCycles) {
        // The last warm-up end opens the window, and the next end gives the first period. The two
        // counts start afresh here, while the checksum keeps the warm-up replies.
        m_start = Usage::now();
        m_measuring = true;
        m_unanswered = 0;
        m_badReplies = 0;
    }
    m_lastEndNs = now;
    m_cycleFloorMs = 0;
    return m_done;
}

bool PollReport::write(std::string *error) const
{
    if (!m_done || m_periodsMs.empty()) {
        *error = "no measured cycle";
        return false;
    }
    // Written beside the target and renamed at the end, so that a reader finds either the earlier
    // file or a complete new one.
    const std::string temporary = m_options.out + ".part";
    FILE *out = std::fopen(temporary.c_str(), "w");
    if (!out) {
        *error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const double wall = double(m_end.ns - m_start.ns) / 1e9;
    const double user = m_end.userS - m_start.userS;
    const double system = m_end.systemS - m_start.systemS;
    const long voluntary = m_end.voluntary - m_start.voluntary;
    const long involuntary = m_end.involuntary - m_start.involuntary;
    std::fprintf(out, "{\n  \"tool\": %s,\n  \"port\": %s,\n", jsonString(m_tool).c_str(),
                 jsonString(m_options.port).c_str());
    std::fprintf(out, "  \"warmup_cycles\": %d,\n  \"total_cycles\": %d,\n", m_options.warmupCycles,
                 m_cycles);
    std::fprintf(out, "  \"poll\": {\n    \"seconds\": %.6f,\n    \"cycles\": %zu,\n", wall,
                 m_periodsMs.size());
    std::fprintf(out,
                 "    \"period_mean_ms\": %.6f,\n    \"period_p50_ms\": %.6f,\n"
                 "    \"period_p99_ms\": %.6f,\n    \"period_max_ms\": %.6f,\n"
                 "    \"floor_mean_ms\": %.6f,\n    \"reply_mean_ms\": %.6f,\n"
                 "    \"reply_p99_ms\": %.6f,\n    \"unanswered\": %d,\n"
                 "    \"bad_replies\": %d,\n",
                 mean(m_periodsMs), percentile(m_periodsMs, 50), percentile(m_periodsMs, 99),
                 percentile(m_periodsMs, 100), mean(m_floorsMs), mean(m_repliesMs),
                 percentile(m_repliesMs, 99), m_unanswered, m_badReplies);
    std::fprintf(out, "    \"queries\": [");
    const char *separator = "";
    for (const PollList::Record &record : PollList::records) {
        if (record.marker)
            continue;
        std::fprintf(out, "%s\"%s\"", separator, record.text);
        separator = ", ";
    }
    // The hourly figure scales the window up: 0.09 s of CPU time in 90 s gives 3.6 s per hour.
    std::fprintf(out,
                 "],\n    \"cpu_s\": %.6f,\n    \"cpu_s_per_hour\": %.6f,\n"
                 "    \"user_s\": %.6f,\n    \"system_s\": %.6f,\n    \"switches\": %ld,\n"
                 "    \"voluntary_switches\": %ld\n  },\n",
                 user + system, wall > 0 ? (user + system) / wall * 3600 : 0, user, system,
                 voluntary + involuntary, voluntary);
    std::fprintf(out, "  \"peak_rss_kb\": %ld,\n  \"checksum\": %.6f\n}\n", peakRssKb(),
                 m_checksum);
    // ferror() remembers a failure of the earlier fprintf() calls, whose results are not tested.
    // fclose() stands first in the condition below, so the stream is closed even then.
    const bool written = std::fflush(out) == 0 && !std::ferror(out);
    if (std::fclose(out) != 0 || !written
        || std::rename(temporary.c_str(), m_options.out.c_str()) != 0) {
        *error = "cannot write " + m_options.out + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

void PollReport::summary() const
{
    const double wall = double(m_end.ns - m_start.ns) / 1e9;
    const double cpu = m_end.userS - m_start.userS + m_end.systemS - m_start.systemS;
    std::fprintf(stderr,
                 "%s: %zu cycles, period %.3f ms (floor %.3f ms), cpu %.3f s in %.1f s, "
                 "%d unanswered, %d bad replies\n",
                 m_tool, m_periodsMs.size(), mean(m_periodsMs), mean(m_floorsMs), cpu, wall,
                 m_unanswered, m_badReplies);
}
