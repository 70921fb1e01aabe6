/*
 * Splits a command line into the serve options and the arguments left for the host's own parser,
 * checking values on the way. take() walks the arguments by index, so a value that stands in the
 * next argument is consumed by moving that index on; endpoints go through parseEndpoint(). Errors
 * travel as text through the error pointer: look at it before using the returned list or endpoint,
 * since both come back partly filled after a failure.
 */
#include "ServeOptions.h"

namespace NetServe {

namespace {

const QString serveName = QStringLiteral("--serve");
const QString metricsName = QStringLiteral("--metrics");
const QString allowName = QStringLiteral("--serve-allow");
const QString readOnlyName = QStringLiteral("--serve-read-only");
const QString idleName = QStringLiteral("--serve-idle-timeout");

// Whether the argument after an option without '=' is its value: an endpoint, not an option.
bool looksLikeEndpoint(const QString &text)
{
    // A digit or '[' is enough to claim the argument: --serve 5025 takes 5025, while in --serve
    // file.txt the name stays with the host's arguments. The empty test comes first because at(0)
    // needs a character.
    return !text.isEmpty() && !text.startsWith(QLatin1Char('-'))
        && (text.at(0).isDigit() || text.startsWith(QLatin1Char('[')));
}

} // namespace

Endpoint ServeOptions::parseEndpoint(const QString &text, const QString &option, QString *error)
{
    Endpoint endpoint;
    QString portText = text;
    const auto fail = [&] {
        *error = QStringLiteral("%1 needs [ADDRESS:]PORT such as 5025 or 0.0.0.0:5025, not '%2'")
                     .arg(option, text);
        return endpoint;
    };
    error->clear();
    if (text.startsWith(QLatin1Char('['))) {
        // With [::1]:5025 close is 4, so mid(1, 3) gives ::1 and mid(6) gives 5025. Brackets with
        // no port after them fail here.
        const int close = text.indexOf(QLatin1String("]:"));
        if (close < 0)
            return fail();
        endpoint.address = QHostAddress(text.mid(1, close - 1));
        portText = text.mid(close + 2);
        if (endpoint.address.protocol() != QAbstractSocket::IPv6Protocol)
            return fail();
    } else if (text.contains(QLatin1Char(':'))) {
        // Cut at the last colon: an IPv6 address without brackets, such as ::1:5025, leaves ::1 on
        // the left and fails the IPv4 test, as do host names and an empty address.
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        endpoint.address = QHostAddress(text.left(colon));
        portText = text.mid(colon + 1);
        if (endpoint.address.protocol() != QAbstractSocket::IPv4Protocol)
            return fail();
    }
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    // toUInt() accepts a leading plus sign, so that is refused by hand. The range test must come
    // before the cast to quint16, which would turn 65541 into 5. Zero passes.
    if (!ok || port > 65535 || portText.startsWith(QLatin1Char('+')))
        return fail();
    endpoint.port = quint16(port);
    return endpoint;
}

QStringList ServeOptions::take(const QStringList &arguments, ServeOptions *o, QString *error)
{
    QStringList rest;
    error->clear();
    bool serveSeen = false;
    bool metricsSeen = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (i == 0 || !argument.startsWith(QLatin1String("--"))) {
            rest << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            // The separator goes along with what follows it, so the host's parser still sees where
            // the options end.
            rest << arguments.mid(i);
            break;
        }
        const int equals = argument.indexOf(QLatin1Char('='));
        const QString name = equals < 0 ? argument : argument.left(equals);
        std::optional<QString> value;
        if (equals >= 0)
            value = argument.mid(equals + 1);
        // Prefers the text after '='; failing that it takes the following argument, whatever it
        // looks like, and moves i past it. Call it once per option, as a second call could eat
        // another argument.
        const auto next = [&]() -> std::optional<QString> {
            if (value)
                return value;
            if (i + 1 < arguments.size())
                return arguments.at(++i);
            return std::nullopt;
        };
        if (name == serveName || name == metricsName) {
            const bool serve = name == serveName;
            if ((serve && serveSeen) || (!serve && metricsSeen)) {
                *error = QStringLiteral("%1 is given more than once").arg(name);
                return rest;
            }
            (serve ? serveSeen : metricsSeen) = true;
            // The port may be left out of --serve alone.
            if (!value && i + 1 < arguments.size() && looksLikeEndpoint(arguments.at(i + 1)))
                value = arguments.at(++i);
            if (!value && serve) {
                o->scpi = Endpoint {QHostAddress::LocalHost, defaultScpiPort};
                continue;
            }
            if (!value) {
                *error = QStringLiteral("%1 needs [ADDRESS:]PORT").arg(name);
                return rest;
            }
            const Endpoint endpoint = parseEndpoint(*value, name, error);
            if (!error->isEmpty())
                return rest;
            (serve ? o->scpi : o->metrics) = endpoint;
        } else if (name == allowName) {
            const std::optional<QString> cidr = next();
            if (!cidr) {
                *error = QStringLiteral("%1 needs an address or a network").arg(name);
                return rest;
            }
            *error = o->access.allow(*cidr);
            if (!error->isEmpty())
                return rest;
        } else if (name == idleName) {
            const std::optional<QString> seconds = next();
            bool ok = false;
            const int value = seconds ? seconds->toInt(&ok) : 0;
            // A day at most: beyond, a forgotten connection holds its place for good.
            if (!ok || value < 1 || value > 86400 || seconds->startsWith(QLatin1Char('+'))) {
                *error = QStringLiteral("%1 needs a number of seconds from 1 to 86400").arg(name);
                return rest;
            }
            o->idleTimeoutSeconds = value;
        } else if (name == readOnlyName && equals < 0) {
            o->readOnly = true;
        } else {
            // Also reached by --serve-read-only=x, since that option takes no value: the host's
            // parser gets to judge it.
            rest << argument;
        }
    }
    // Tested after the loop because the options may come in any order: --serve-read-only ahead of
    // --serve is fine.
    if ((!o->access.loopbackOnly() || o->readOnly) && !o->any())
        *error = QStringLiteral("--serve-allow and --serve-read-only need --serve or --metrics");
    return rest;
}

QString ServeOptions::help()
{
    // The defaults are spelled out in this text: keep 5025 and 300 in step with defaultScpiPort
    // and defaultIdleTimeoutSeconds.
    return QStringLiteral(
        "Serving the supply (SCPI sockets and metrics have no login; see the README):\n"
        "  --serve [ADDRESS:]PORT    SCPI server, one command a line; 127.0.0.1:5025 when\n"
        "                            given alone. Queries are answered from the latest\n"
        "                            reading.\n"
        "  --metrics [ADDRESS:]PORT  Prometheus text format at /metrics (127.0.0.1 unless an\n"
        "                            address is given).\n"
        "  --serve-allow CIDR        Let this network connect besides the loopback (repeat\n"
        "                            for more), e.g. 192.168.1.0/24; all others are refused.\n"
        "  --serve-read-only         Refuse every setting from a client (-203).\n"
        "  --serve-idle-timeout S    Close a SCPI client that sends nothing for S seconds\n"
        "                            (default 300).\n");
}

} // namespace NetServe
