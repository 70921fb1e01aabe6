// truth_check: are the values psuctl published what the simulator answered? Reads psu-sim's
// transcript (--transcript) and psuctl's JSON Lines (--format json), pairs every published
// field with the simulator's replies in its cycle (TruthCheck.h) and prints the counts and the
// first wrong values. For soak scripts: exit 0 when no value is wrong, 1 when one is, 2 when
// the input cannot be read.

#include "TruthCheck.h"

#include <QtCore/QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Scripts test these numbers, and usage() prints them as text: the two must change together.
constexpr int exitRight = 0;
constexpr int exitWrong = 1;
constexpr int exitUsage = 2;

int usage(const char *why)
{
    std::fprintf(stderr,
                 "truth_check: %s\n"
                 "usage: truth_check [--show N] TRANSCRIPT JSONL\n"
                 "  TRANSCRIPT  psu-sim's --transcript file\n"
                 "  JSONL       psuctl's --format json output, - for standard input\n"
                 "  --show N    describe the first N wrong values (default 5)\n"
                 "Exit codes: 0 no value wrong, 1 a value wrong, 2 input that cannot be read.\n",
                 why);
    return exitUsage;
}

// Takes "-" as standard input, for either of the two paths.
bool readAll(const char *path, QByteArray *text)
{
    QFile file;
    // The comma runs setFileName before open inside the one condition; standard input needs no
    // name.
    const bool open = std::strcmp(path, "-") == 0
        ? file.open(stdin, QIODevice::ReadOnly)
        : (file.setFileName(QFile::decodeName(path)), file.open(QIODevice::ReadOnly));
    if (!open) {
        std::fprintf(stderr, "truth_check: cannot read %s: %s\n", path,
                     qPrintable(file.errorString()));
        return false;
    }
    *text = file.readAll();
    return file.error() == QFileDevice::NoError;
}

} // namespace

int main(int argc, char **argv)
{
    // The same default as check's `described` and as the usage text.
    int show = 5;
    const char *paths[2] = {nullptr, nullptr};
    int given = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--show") == 0) {
            if (i + 1 >= argc)
                return usage("--show needs a number");
            char *end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            // An empty argument needs its own test, as strtol stops at its start, where *end is
            // already zero. A number too large for long comes back as the largest long and fails
            // the upper bound.
            if (*argv[i] == '\0' || *end != '\0' || n < 0 || n > 100000)
                return usage("--show: expected a number from 0 to 100000");
            show = int(n);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            // A lone "-" does not come here: its second character is the terminating zero, so it
            // is taken as a path.
            return usage("unknown option");
        } else if (given < 2) {
            paths[given++] = argv[i];
        } else {
            return usage("too many arguments");
        }
    }
    if (given != 2)
        return usage("a transcript and a JSON Lines file are needed");

    QByteArray transcript;
    QByteArray jsonLines;
    if (!readAll(paths[0], &transcript) || !readAll(paths[1], &jsonLines))
        return exitUsage;
    QList<TruthCheck::Answer> answers;
    QList<TruthCheck::Record> records;
    QString error;
    // The transcript is read first; when both inputs are bad, its error is the one reported.
    if (!TruthCheck::readAnswers(transcript, &answers, &error)
        || !TruthCheck::readJsonLines(jsonLines, &records, &error)) {
        std::fprintf(stderr, "truth_check: %s\n", qPrintable(error));
        return exitUsage;
    }
    // A warning that leaves the exit code to the counts: with no value published either, it is
    // still 0.
    if (answers.isEmpty())
        std::fprintf(stderr,
                     "truth_check: the transcript holds no ANSWER line: every published "
                     "value counts as wrong\n");

    const TruthCheck::Result result = TruthCheck::check(answers, records, show);
    std::printf("%s\n", qPrintable(result.summary()));
    for (const QString &line : result.wrongLines())
        std::printf("wrong: %s\n", qPrintable(line));
    std::fflush(stdout);
    // Missing values do not fail the run; the summary line shows them.
    return result.wrong > 0 ? exitWrong : exitRight;
}
