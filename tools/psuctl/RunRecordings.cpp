/*
 * Writes one run to its recordings, the file of --csv and the file of --record, by handing each
 * reading, event and command's fate to a list of recorders. open() builds the run's context and
 * the list; the other methods walk that list, so with nothing asked for they succeed without doing
 * anything. The context is kept in m_context: setIdentity() adds the supply to it and gives it to
 * the recorders again. close() comes last, and event() passes over recorders that are closed by
 * then.
 */
#include "RunRecordings.h"

#include "RunReport.h"

#include <RecorderThread.h>

#include <QtCore/QDateTime>

using HostKit::Recorder;

bool RunRecordings::open(const Options &options, const QString &port, QObject *owner,
                         std::function<void(const QString &)> onFail)
{
    m_context.software = QStringLiteral("psuctl");
    m_context.port = port;
    m_context.voltageLimit = options.limits.voltageLimit();
    m_context.currentLimit = options.limits.currentLimit();
    for (const HostKit::Command &setting : qAsConst(options.settings))
        m_context.settings << setting.text();
    m_context.plan = !options.sequencePath.isEmpty() ? options.sequencePath : options.commandsPath;
    m_context.started = QDateTime::currentDateTime();
    QStringList paths;
    std::vector<Recorder::Kind> kinds;
    // paths and kinds grow together, so index i means the same recording in both. --csv gives CSV
    // whatever the file is called, while the kind for --record comes from its path.
    if (!options.csvPath.isEmpty()) {
        paths << options.csvPath;
        kinds.push_back(Recorder::Kind::Csv);
    }
    if (!options.recordPath.isEmpty()) {
        paths << options.recordPath;
        kinds.push_back(Recorder::kindOf(options.recordPath));
    }
    for (int i = 0; i < paths.size(); ++i) {
        std::unique_ptr<Recorder> recorder = Recorder::make(kinds[size_t(i)]);
        // A SQLite commit can take milliseconds when it checkpoints its journal: not on the
        // thread that owns the line.
        if (kinds[size_t(i)] == Recorder::Kind::Sqlite)
            recorder
                = std::make_unique<HostKit::RecorderThread>(std::move(recorder), owner, onFail);
        QString error;
        if (!recorder->open(paths.at(i), m_context, &error)) {
            RunReport::error(error);
            return false;
        }
        // Kept only once it is open: after a failure the list holds the recordings opened before,
        // for close() to end, and not the one that failed.
        m_recorders.push_back(std::move(recorder));
    }
    return true;
}

bool RunRecordings::event(const QString &event, const QJsonObject &fields, QString *error)
{
    const QDateTime time = QDateTime::currentDateTime();
    // The fates of commands have their own place; a refused line is no command.
    const bool fate
        = event.startsWith(QLatin1String("command_")) && event != QLatin1String("command_refused");
    for (const auto &recorder : m_recorders) {
        // Closed at the end of the run: what is told after that is for standard output only.
        if (!recorder->isOpen())
            continue;
        if (!(fate ? recorder->command(time, event, fields, error)
                   : recorder->event(time, event, fields, error)))
            return false;
    }
    return true;
}

bool RunRecordings::reading(const HostKit::Reading &reading, int cycle, QString *error)
{
    for (const auto &recorder : m_recorders) {
        if (!recorder->reading(reading, cycle, error))
            return false;
    }
    return true;
}

bool RunRecordings::setIdentity(const HostKit::Identity &identity, QString *error)
{
    m_context.setIdentity(identity);
    for (const auto &recorder : m_recorders) {
        if (!recorder->setContext(m_context, error))
            return false;
    }
    return true;
}

bool RunRecordings::close(QString *error)
{
    bool all = true;
    for (const auto &recorder : m_recorders) {
        QString why;
        // close() stands before all in the condition so that it runs for every recorder; the other
        // way round, the first failure would leave the later ones unclosed.
        if (!recorder->close(&why) && all) {
            *error = why;
            all = false;
        }
    }
    return all;
}
