#ifndef MYDMM_RUNRECORDINGS_H
#define MYDMM_RUNRECORDINGS_H

#include "Options.h"

#include <Identity.h>
#include <Reading.h>
#include <Recorder.h>

#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <vector>

// The recordings of a run (--csv and --record) with what they say about it: its context, every
// reading, event and command's fate. Each call answers false with the error of the first
// recording that failed.
class RunRecordings
{
public:
    // Opens every recording asked for; false after printing why. A SQLite recording writes on
    // a thread of its own (owner: its parent object), failing through onFail.
    bool open(const Options &options, const QString &port, QObject *owner,
              std::function<void(const QString &)> onFail);
    const HostKit::RunContext &context() const { return m_context; }
    bool event(const QString &event, const QJsonObject &fields, QString *error);
    bool reading(const HostKit::Reading &reading, int cycle, QString *error);
    // The supply told who it is (or another one answers now).
    bool setIdentity(const HostKit::Identity &identity, QString *error);
    // Closes every recording; false with the first error.
    bool close(QString *error);

private:
    HostKit::RunContext m_context;
    std::vector<std::unique_ptr<HostKit::Recorder>> m_recorders;
};

#endif // MYDMM_RUNRECORDINGS_H
