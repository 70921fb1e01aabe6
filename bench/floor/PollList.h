#ifndef MYDMM_POLLLIST_H
#define MYDMM_POLLLIST_H

// The poll cycle of the supply as the driver runs it, written out here rather than taken from
// the driver's headers: the reference pollers are peers of the driver and must not share its
// code. Ten records a cycle; the markers send nothing, every record is preceded by a pause.
namespace PollList {

struct Record
{
    const char *text;
    bool marker;
    bool hexReply; // the status word comes back in hexadecimal, the rest as decimal numbers
};

constexpr Record records[] = {
    {"BEGIN", true, false},
    {"SYSTem:STATus?", false, true},
    {"VOLTage?", false, false},
    {"CURRent?", false, false},
    {"MEASure:VOLTage?", false, false},
    {"MEASure:CURRent?", false, false},
    {"MEASure:POWEr?", false, false},
    {"OVP:VALUE?", false, false},
    {"OCP:VALUE?", false, false},
    {"END", true, false},
};
constexpr int recordCount = int(sizeof records / sizeof records[0]);
constexpr int beginRecord = 0;
constexpr int endRecord = recordCount - 1;

constexpr int pauseMs = 100;
constexpr int replyTimeoutMs = 2000;
constexpr int maxTries = 3;
constexpr int baudRate = 115200;

} // namespace PollList

#endif // MYDMM_POLLLIST_H
