#ifndef MYDMM_SERVICE_H
#define MYDMM_SERVICE_H

#include "DriverLink.h"
#include "MetricsServer.h"
#include "ScpiServer.h"
#include "ServeOptions.h"

#include <SafetyLimits.h>

#include <QtCore/QObject>

namespace NetServe {

// What a host runs to share its supply: the SCPI server and the metrics endpoint as the serve
// options ask, over a DriverLink that follows the host's driver session.
class Service : public QObject
{
    Q_OBJECT

public:
    explicit Service(QObject *parent = nullptr);
    ~Service() override;

    // Listens as the options ask (nothing when they ask for nothing). Settings are checked
    // against these limits. Empty on success, else why not, with nothing left listening.
    QString start(const ServeOptions &options, const HostKit::SafetyLimits &limits);
    void stop();
    // The session to serve; see DriverLink.
    QString attach(HostKit::DriverSession *session) { return m_link.attach(session); }
    void detach() { m_link.detach(); }
    // attach() and start() in one.
    QString serve(const ServeOptions &options, const HostKit::SafetyLimits &limits,
                  HostKit::DriverSession *session)
    {
        const QString error = attach(session);
        return error.isEmpty() ? start(options, limits) : error;
    }

    DriverLink &link() { return m_link; }
    ScpiServer &scpi() { return m_scpi; }
    MetricsServer &metrics() { return m_metrics; }

signals:
    // One line for the host's log.
    void notice(const QString &text);

private:
    DriverLink m_link;
    ScpiServer m_scpi;
    MetricsServer m_metrics;
};

} // namespace NetServe

#endif // MYDMM_SERVICE_H
