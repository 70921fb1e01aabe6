// floor_single: the least a poller of the supply can do, in one thread and without Qt: for each
// record a 100 ms pause, then the query written, poll() for the reply line and read() it. A
// reference for what polling costs on a machine, beside the driver's host. Run it as the host
// runs, on a listed port of the test bed, so that it pays the same preload:
//   psu-sim --listed ttyACM22 --exec -- floor_single --out single.json

#include "PollClock.h"
#include "PollList.h"
#include "PollOptions.h"
#include "PollReport.h"
#include "SerialLine.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    PollOptions options;
    const int parsed = options.parse(argc, argv, "floor_single",
                                     "Polls the supply in one thread: pause, write, poll, read.");
    if (parsed >= 0)
        return parsed;

    SerialLine line;
    std::string error;
    if (!line.open(options.port, PollList::baudRate, &error)) {
        std::fprintf(stderr, "floor_single: %s\n", error.c_str());
        return 1;
    }
    PollReport report(options, "floor_single");
    std::string reply;
    for (bool done = false; !done;) {
        for (int index = 0; index < PollList::recordCount && !done; ++index) {
            const PollList::Record &record = PollList::records[index];
            if (record.marker) {
                PollClock::sleepMs(PollList::pauseMs);
                report.paused();
                if (index == PollList::endRecord)
                    done = report.cycleEnded();
                continue;
            }
            for (int tries = 0; tries < PollList::maxTries; ++tries) {
                PollClock::sleepMs(PollList::pauseMs);
                report.paused();
                const long long sent = PollClock::nowNs();
                if (!line.writeLine(record.text)) {
                    std::fprintf(stderr, "floor_single: cannot write %s\n", record.text);
                    return 1;
                }
                const SerialLine::Wait wait = line.readLine(&reply, PollList::replyTimeoutMs);
                if (wait == SerialLine::Wait::Failed) {
                    std::fprintf(stderr, "floor_single: the port failed or hung up\n");
                    return 1;
                }
                if (wait == SerialLine::Wait::TimedOut) {
                    report.unanswered();
                    continue;
                }
                report.replied(double(PollClock::nowNs() - sent) / 1e6, reply, record.hexReply);
                break;
            }
        }
    }
    if (!report.write(&error)) {
        std::fprintf(stderr, "floor_single: %s\n", error.c_str());
        return 1;
    }
    report.summary();
    return 0;
}
