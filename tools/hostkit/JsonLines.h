#ifndef MYDMM_JSONLINES_H
#define MYDMM_JSONLINES_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <optional>

class QDateTime;

namespace HostKit {

struct Quantity;
struct Reading;

// Readings and events as JSON Lines, one object per line, for programs that drive a host tool
// through a pipe. A reading has the keys of the CSV log's columns:
//
//     {"time":"2026-12-23T10:00:00.250+01:00","set_voltage":5,"set_current":1,
//      "meas_voltage":4.98,"meas_current":0.498,"meas_power":2.5,"ovp_level":32,
//      "ocp_level":5.2,"mode":"CV","output":true,"ovp":false,"ocp":false}
//
// with the time as the CSV log writes it, quantities as numbers and null when not known, the
// mode "CV", "CC" or null, the states as booleans and null when not known. An event has the key
// "event" with its name, and "time"; a reading never has "event", so a reader tells them apart by
// that key alone.
class JsonLines
{
public:
    // The name and version of what a host tool's first object says it follows
    // (doc/psuctl-jsonl.schema.json); a new version is one that a reader of the old could
    // misread.
    static constexpr char schema[] = "psuctl-jsonl/1";

    // How one cycle's queries went, as a reading of psuctl carries them (the key "link").
    struct CycleLink
    {
        int answered = 0;
        int unanswered = 0;
        int unreadable = 0;
        // From a driver that tells them: the answers taken late and the lines dropped.
        bool repliesKnown = false;
        int late = 0;
        int dropped = 0;
        // From a driver that tells them: how often the replies were brought back in step.
        bool resyncsKnown = false;
        int resyncs = 0;

        // The object of the key "link".
        QJsonObject object() const;
    };

    static QJsonObject reading(const Reading &reading);
    static QJsonObject event(const QString &name, const QDateTime &time);
    // A number, or null when the quantity is not known (JSON has no NaN).
    static QJsonValue number(const Quantity &quantity);
    static QJsonValue number(double value);
    // The compact text of the object and a line feed: one line, whatever its strings hold.
    static QByteArray line(const QJsonObject &object);
    // The line of a reading with its cycle's number ("cycle") and link counts ("link", null
    // when not known), byte for byte what line() writes of that object, without building it:
    // a reading goes out every cycle.
    static QByteArray readingLine(const Reading &reading, int cycle,
                                  const std::optional<CycleLink> &link);
    // A number as line() writes it: a whole number below 2^64 without exponent, any other
    // finite value in its shortest form, null for the others.
    static QByteArray numberText(double value);
    static void appendNumberText(QByteArray &into, double value);
};

} // namespace HostKit

#endif // MYDMM_JSONLINES_H
