#ifndef MYDMM_SERVEOPTIONS_H
#define MYDMM_SERVEOPTIONS_H

#include "AccessList.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>

#include <optional>

namespace NetServe {

// Where a server listens.
struct Endpoint
{
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0;
};

// The options every host takes for serving its supply:
//   --serve [ADDRESS:]PORT    the SCPI server (127.0.0.1:5025 when given alone)
//   --metrics [ADDRESS:]PORT  the Prometheus endpoint
//   --serve-allow CIDR        who besides the loopback may connect (repeatable)
//   --serve-read-only         every setting from a client refused
//   --serve-idle-timeout S    a SCPI client that sends nothing for S seconds is closed
struct ServeOptions
{
    static constexpr quint16 defaultScpiPort = 5025;
    static constexpr int defaultIdleTimeoutSeconds = 300;

    std::optional<Endpoint> scpi;
    std::optional<Endpoint> metrics;
    AccessList access;
    bool readOnly = false;
    int idleTimeoutSeconds = defaultIdleTimeoutSeconds;

    bool any() const { return scpi || metrics; }

    // Takes these options out of the arguments (program name first) and returns the rest for
    // the host's own parser. On a bad value sets error and leaves the options as far as read.
    static QStringList take(const QStringList &arguments, ServeOptions *options, QString *error);
    // "PORT", "ADDRESS:PORT", "[IPV6]:PORT"; the address is numeric. Empty error on success.
    static Endpoint parseEndpoint(const QString &text, const QString &option, QString *error);
    // The lines --help shows for them.
    static QString help();
};

} // namespace NetServe

#endif // MYDMM_SERVEOPTIONS_H
