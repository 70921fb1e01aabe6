/*
 * Turns the command line of a reference poller into filled PollOptions, or into an exit code when
 * the program should stop. parse() walks the arguments in pairs of option and value and passes
 * numbers through two strict readers that check the range. The port is looked up in the
 * environment only after the whole line is read. Options that are not given keep their initial
 * values, and the last of repeated ones wins.
 */
#include "PollOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The whole text must be a number: "90s" stops strtod() at the "s" and is refused. The range test
// negates "inside the range", so that NaN, for which both comparisons are false, is refused too.
// On failure *value is untouched.
bool readNumber(const char *text, double low, double high, double *value)
{
    char *end = nullptr;
    errno = 0;
    const double number = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(number >= low && number <= high))
        return false;
    *value = number;
    return true;
}

// The range is checked on the long, before the cast, so a large number cannot wrap into the range
// as an int.
bool readWhole(const char *text, int low, int high, int *value)
{
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || number < low || number > high)
        return false;
    *value = int(number);
    return true;
}

} // namespace

int PollOptions::parse(int argc, char **argv, const char *tool, const char *description)
{
    const auto usage = [&](FILE *to) {
        std::fprintf(to,
                     "Usage: %s --out FILE [--port PATH] [--seconds S | --cycles N] "
                     "[--warmup-cycles N]\n%s\n"
                     "  --port PATH        the serial device (default: /dev/$PSU_SIM_PORT, as "
                     "psu-sim --listed NAME --exec sets it)\n"
                     "  --seconds S        measured polling after the warm-up (default 90)\n"
                     "  --cycles N         measure N cycles instead\n"
                     "  --warmup-cycles N  cycles before measuring (default 3)\n"
                     "  --out FILE         write the results to this JSON file\n",
                     tool, description);
    };
    for (int i = 1; i < argc; ++i) {
        const char *option = argv[i];
        // Tested before the look for a value, since help takes none.
        if (!std::strcmp(option, "-h") || !std::strcmp(option, "--help")) {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: unknown option or missing value: %s\n", tool, option);
            usage(stderr);
            return 2;
        }
        const char *value = argv[++i];
        bool ok = true;
        if (!std::strcmp(option, "--port"))
            port = value;
        else if (!std::strcmp(option, "--out"))
            out = value;
        else if (!std::strcmp(option, "--seconds"))
            ok = readNumber(value, 1, 86400, &seconds);
        else if (!std::strcmp(option, "--cycles"))
            ok = readWhole(value, 1, 1000000, &cycles);
        else if (!std::strcmp(option, "--warmup-cycles"))
            ok = readWhole(value, 1, 1000, &warmupCycles);
        else {
            std::fprintf(stderr, "%s: unknown option %s\n", tool, option);
            usage(stderr);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: bad value for %s: %s\n", tool, option, value);
            return 2;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "%s: --out is required\n", tool);
        return 2;
    }
    // Also reached with an empty --port. PSU_SIM_PORT=ttyACM21 gives /dev/ttyACM21; a value that
    // starts with a slash is kept as a path.
    if (port.empty()) {
        const char *listed = std::getenv("PSU_SIM_PORT");
        if (!listed || !*listed) {
            std::fprintf(stderr, "%s: no port: give --port or run under psu-sim --exec\n", tool);
            return 2;
        }
        port = listed[0] == '/' ? std::string(listed) : std::string("/dev/") + listed;
    }
    return -1;
}
