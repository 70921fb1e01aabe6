// wake_touch: what a wake-up costs with a given working set. Two threads hand a token back and
// forth through eventfds as floor_twothread does: the worker pauses, wakes the main thread and
// waits until the main thread wakes it back. After each wake-up the woken thread reads a few
// cache lines in each of --pages distinct 4 KiB pages of its own, so that CPU time per round
// against --pages prices a page brought back after a pause. Prices differ between an idle
// machine and one busy with other work; --stream makes such work:
//   wake_touch --pages 400 --rounds 300            one JSON object on standard output
//   wake_touch --stream 64 --seconds 60            reads through 64 MiB over and over

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t pageSize = 4096;
constexpr std::size_t lineSize = 64;

struct Options
{
    long pages = 0;
    long lines = 4;
    long rounds = 300;
    long pauseMs = 100;
    long streamMiB = 0;
    long seconds = 60;
};

[[noreturn]] void usage(int code)
{
    std::fputs("Usage: wake_touch [--pages N] [--lines L] [--rounds R] [--pause-ms P]\n"
               "       wake_touch --stream MIB [--seconds S]\n",
               code == 0 ? stdout : stderr);
    std::exit(code);
}

long number(const char *text, long min, long max)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        std::fprintf(stderr, "wake_touch: not a number from %ld to %ld: %s\n", min, max, text);
        std::exit(2);
    }
    return value;
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help")
            usage(0);
        if (i + 1 >= argc)
            usage(2);
        const char *value = argv[++i];
        if (arg == "--pages")
            o.pages = number(value, 0, 1 << 16);
        else if (arg == "--lines")
            o.lines = number(value, 1, pageSize / lineSize);
        else if (arg == "--rounds")
            o.rounds = number(value, 1, 1 << 20);
        else if (arg == "--pause-ms")
            o.pauseMs = number(value, 0, 10000);
        else if (arg == "--stream")
            o.streamMiB = number(value, 1, 1 << 16);
        else if (arg == "--seconds")
            o.seconds = number(value, 1, 1 << 20);
        else
            usage(2);
    }
    return o;
}

// Pages of their own for each thread, kept at 4 KiB (no transparent huge page would stand for
// hundreds of them in the TLB) and faulted in before the measurement.
volatile std::uint8_t *mapPages(long pages)
{
    const std::size_t length = std::size_t(pages > 0 ? pages : 1) * pageSize;
    void *area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        std::perror("wake_touch: mmap");
        std::exit(1);
    }
    madvise(area, length, MADV_NOHUGEPAGE);
    std::memset(area, 1, length);
    return static_cast<volatile std::uint8_t *>(area);
}

volatile std::uint64_t sink;

void touch(volatile std::uint8_t *area, const Options &o)
{
    std::uint64_t sum = 0;
    for (long page = 0; page < o.pages; ++page) {
        // Lines spread over the page, not the first L in a row, which the prefetcher would hide.
        for (long line = 0; line < o.lines; ++line)
            sum += area[std::size_t(page) * pageSize + std::size_t(line * 7) % 64 * lineSize];
    }
    sink = sink + sum;
}

void post(int fd, std::uint64_t value)
{
    while (write(fd, &value, sizeof value) < 0 && errno == EINTR) { }
}

std::uint64_t take(int fd)
{
    std::uint64_t value = 0;
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) { }
    return value;
}

double cpuMicroseconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec
        + usage.ru_stime.tv_usec;
}

int stream(const Options &o)
{
    const std::size_t length = std::size_t(o.streamMiB) << 20;
    volatile std::uint8_t *area = mapPages(long(length / pageSize));
    const std::time_t end = std::time(nullptr) + o.seconds;
    while (std::time(nullptr) < end) {
        for (std::size_t i = 0; i < length; i += lineSize)
            area[i] = std::uint8_t(area[i] + 1);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    if (o.streamMiB > 0)
        return stream(o);

    volatile std::uint8_t *mainPages = mapPages(o.pages);
    volatile std::uint8_t *workerPages = mapPages(o.pages);
    const int toMain = eventfd(0, EFD_CLOEXEC);
    const int toWorker = eventfd(0, EFD_CLOEXEC);
    if (toMain < 0 || toWorker < 0) {
        std::perror("wake_touch: eventfd");
        return 1;
    }
    constexpr std::uint64_t round = 1;
    constexpr std::uint64_t done = 2;

    const double before = cpuMicroseconds();
    std::thread worker([&] {
        const timespec pause {o.pauseMs / 1000, o.pauseMs % 1000 * 1000000};
        for (long r = 0; r < o.rounds; ++r) {
            nanosleep(&pause, nullptr);
            touch(workerPages, o);
            post(toMain, round);
            take(toWorker);
            touch(workerPages, o);
        }
        post(toMain, done);
    });
    while (take(toMain) != done) {
        touch(mainPages, o);
        post(toWorker, round);
    }
    worker.join();
    const double perRound = (cpuMicroseconds() - before) / double(o.rounds);

    // Three wake-ups a round: the worker's after its pause, the main thread's, the worker's.
    std::printf("{\"tool\": \"wake_touch\", \"pages\": %ld, \"lines\": %ld, \"rounds\": %ld, "
                "\"pause_ms\": %ld, \"page_touches_per_round\": %ld, \"cpu_us_per_round\": %.2f}\n",
                o.pages, o.lines, o.rounds, o.pauseMs, 3 * o.pages, perRound);
    return 0;
}
