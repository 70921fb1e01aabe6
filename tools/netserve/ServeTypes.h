#ifndef MYDMM_SERVETYPES_H
#define MYDMM_SERVETYPES_H

#include <Reading.h>
#include <Refusal.h>

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <functional>
#include <optional>

// The two faces a host gives the SCPI server and the metrics endpoint: where the latest reading
// comes from, and where settings go. Neither knows anything of sockets.
namespace NetServe {

// How the instrument is reached right now.
enum class LinkState {
    Answering, // the port is open and the instrument answers
    Silent, // the port is open and the instrument stopped answering
    PortGone, // the port is closed or vanished
};

// What the run has counted so far.
struct Counts
{
    qint64 queriesAnswered = 0;
    qint64 queriesUnanswered = 0;
    qint64 queriesUnreadable = 0;
    qint64 commandsWritten = 0;
    qint64 commandsRefused = 0;
    qint64 commandsNotDelivered = 0;
    qint64 commandsNotRun = 0;
    // False from a driver that does not count its queries: the three query counts mean nothing.
    bool queriesCounted = false;
    // From a driver that tells them (repliesCounted): queries whose value came after their
    // first reply wait, and received lines dropped as another query's reply or none.
    qint64 queriesLate = 0;
    qint64 linesDropped = 0;
    bool repliesCounted = false;
    // From a driver that tells them (resyncsCounted): identity queries sent to bring the
    // replies back in step with the queries.
    qint64 resyncs = 0;
    bool resyncsCounted = false;
};

// Everything a client may ask about, as one value.
struct Snapshot
{
    // The latest published reading; none before the first. Its time is the reading's time.
    std::optional<HostKit::Reading> reading;
    LinkState link = LinkState::PortGone;
    // The instrument's whole identity as it answers the identity query; empty while unknown.
    QString identity;
    Counts counts;
    // Grows by one with every published reading.
    quint64 published = 0;
};

// The latest reading of the host. snapshot() is called from the server's own threads: an
// implementation must be safe to call from any thread while the host publishes.
class ReadingSource
{
public:
    virtual ~ReadingSource() = default;
    virtual Snapshot snapshot() const = 0;
};

// How one setting ended. Exactly one of these reaches its completion.
struct Outcome
{
    enum class Kind {
        Written, // the driver wrote it to the port
        Refused, // not taken; see reason
        NotDelivered, // taken, but its bytes will never reach the instrument
        NotRun, // taken, then dropped before it reached the driver (the host stopped)
    };
    // Why a setting was refused, as the host kit's checker and queue tell it.
    using Reason = HostKit::Refusal;

    Kind kind = Kind::NotRun;
    Reason reason = Reason::None;
    QString detail; // for people: why, in one line; may be empty

    static Outcome written() { return {Kind::Written, Reason::None, QString()}; }
    static Outcome refused(Reason reason, const QString &detail = QString())
    {
        return {Kind::Refused, reason, detail};
    }
};

// Where settings go: the host's one command path.
class CommandSink
{
public:
    using Completion = std::function<void(const Outcome &)>;

    virtual ~CommandSink() = default;
    // Takes one line of the host kit's command language (CommandLanguage.h), such as
    // "voltage 12", from the source named (a client's address, for the log). Called on the
    // thread of the host's event loop; done is called exactly once, on that thread too, possibly
    // before submit returns.
    virtual void submit(const QString &line, const QString &source, Completion done) = 0;
};

} // namespace NetServe

#endif // MYDMM_SERVETYPES_H
