#ifndef MYDMM_HOSTKIT_REFUSAL_H
#define MYDMM_HOSTKIT_REFUSAL_H

#include "ExitCode.h"

namespace HostKit {

// Why a setting was not taken, so that every face can answer in its own terms (an exit code,
// an SCPI error) without reading the message meant for people.
enum class Refusal {
    None,
    Malformed, // not a command of the language as written: no number, a stray word, too long
    UnknownCommand, // the language has no such word
    OutOfRange, // a value outside the supply's range (or the range any setting may take)
    AboveLimit, // within the supply's range, above a safety limit the host set
    Protected, // not taken from this source, or not checkable (a recall under limits)
    NotDeliverable, // the port is not open: nothing could reach the instrument
    QueueFull, // the host's command queue has no room
    Ending, // the run is ending: no setting may follow the switch-off
};

// psuctl's exit code for a setting it had to refuse.
constexpr int exitCodeFor(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        return ExitSuccess;
    case Refusal::Malformed:
    case Refusal::UnknownCommand:
    case Refusal::AboveLimit:
    case Refusal::Protected:
        return ExitUsage;
    case Refusal::OutOfRange:
        return ExitRange;
    case Refusal::NotDeliverable:
    case Refusal::QueueFull:
    case Refusal::Ending:
        return ExitFailure;
    }
    return ExitFailure;
}

} // namespace HostKit

#endif // MYDMM_HOSTKIT_REFUSAL_H
