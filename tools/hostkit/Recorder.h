#ifndef MYDMM_RECORDER_H
#define MYDMM_RECORDER_H

#include "CommandQueue.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace HostKit {

class Identity;
struct Reading;

// What a recording must say about its run so that a file found a month later tells what it
// measured: which software wrote it, which port, which instrument (once it has told), the
// limits and settings of the command line, and the unit of every column.
struct RunContext
{
    QString software; // "psuctl", "psupanel"
    QString port; // as the run names it: "USB 0483:5740 ttyACM0", "ttyUSB0"
    std::optional<double> voltageLimit;
    std::optional<double> currentLimit;
    QStringList settings; // the settings of the command line, in the command language
    QString plan; // the file of --sequence or --commands, when there is one
    QDateTime started;
    // From the instrument's identity reply; empty until it has answered.
    QString identity;
    QString maker;
    QString model;
    QString serial;
    QString firmware;

    void setIdentity(const Identity &identity);
    // The context as one JSON object: every field above, null where not known, the software's
    // version, and "units" (columnUnits()).
    QJsonObject object() const;
    // For every column of a reading: its unit ("V", "A", "W"), or what its values are
    // ("CV or CC", "on or off", "ISO 8601 ...").
    static QJsonObject columnUnits();
};

// Writes one run to a file that carries its context: every reading, every command's fate with
// its time, the run's events, and the RunContext. Each implementation keeps what it wrote
// readable when the process is killed between two calls. A call that fails returns false with
// *error ("cannot write PATH: REASON"); the recording may be tried again with the next call.
class Recorder
{
public:
    enum class Kind { Csv, JsonLines, Sqlite };

    virtual ~Recorder();
    Recorder() = default;
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Creates the file (or empties it) and writes the context.
    virtual bool open(const QString &path, const RunContext &context, QString *error) = 0;
    // The context changed (the identity arrived, or the instrument is another one).
    virtual bool setContext(const RunContext &context, QString *error) = 0;
    // One published reading; cycle counts from 1. It closes the recording's cycle: what came
    // since the last reading is kept with it.
    virtual bool reading(const Reading &reading, int cycle, QString *error) = 0;
    // A command's fate: the event "command_written", "command_not_delivered" or
    // "command_not_run" with the fields psuctl's JSON Lines give it.
    virtual bool command(const QDateTime &time, const QString &event, const QJsonObject &fields,
                         QString *error)
        = 0;
    // Any other event of the run, with its fields.
    virtual bool event(const QDateTime &time, const QString &name, const QJsonObject &fields,
                       QString *error)
        = 0;
    // Keeps what is still held and closes; the context gets the end time.
    virtual bool close(QString *error) = 0;
    virtual bool isOpen() const = 0;

    // A command's fate as psuctl tells it and the recordings keep it: the event name
    // ("command_written", ...) and its fields: command, source, line, queued, wire, and
    // lag_ms, planned and late_ms when written, reason otherwise. `now` is when it settled.
    static QString fateEvent(CommandQueue::Fate fate);
    static QJsonObject fateFields(const CommandQueue::Entry &entry, CommandQueue::Fate fate,
                                  const QString &reason, qint64 lagMs, const QDateTime &now);

    // The kind a file name asks for: *.sqlite, *.sqlite3 and *.db are SQLite, *.jsonl and
    // *.ndjson JSON Lines, anything else CSV.
    static Kind kindOf(const QString &path);
    static std::unique_ptr<Recorder> make(Kind kind);
};

} // namespace HostKit

#endif // MYDMM_RECORDER_H
