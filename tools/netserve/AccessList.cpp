#include "AccessList.h"

#include <QtCore/QStringList>

namespace NetServe {

namespace {

// A whole number as people write one in decimal: no sign, no leading zero, no blanks. Anything
// else ("010", "0x10") is read by the system's readers in another base.
bool isCanonicalDecimal(const QString &text, uint max)
{
    if (text.isEmpty() || text.size() > 3 || (text.size() > 1 && text.at(0) == QLatin1Char('0')))
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return text.toUInt() <= max;
}

bool isCanonicalIPv4(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        if (!isCanonicalDecimal(part, 255))
            return false;
    }
    return true;
}

} // namespace

QString AccessList::allow(const QString &cidr)
{
    const QString text = cidr.trimmed();
    const QString address = text.section(QLatin1Char('/'), 0, 0);
    const bool v6 = address.contains(QLatin1Char(':'));
    const bool hasPrefix = text.contains(QLatin1Char('/'));
    const QString prefix = text.section(QLatin1Char('/'), 1);
    const auto refuse = [&cidr] {
        return QStringLiteral("--serve-allow needs an address or a network in decimal such as "
                              "192.168.1.0/24, not '%1'")
            .arg(cidr);
    };
    // Only whole addresses in plain decimal are taken, so that a slip of the keyboard ("10.1/16")
    // or a leading zero ("010.0.0.1", which the system reads as octal 8.0.0.1) does not open a
    // network no one meant.
    if ((!v6 && !isCanonicalIPv4(address))
        || (hasPrefix && !isCanonicalDecimal(prefix, v6 ? 128 : 32)))
        return refuse();
    QPair<QHostAddress, int> network;
    if (text.contains(QLatin1Char('/'))) {
        network = QHostAddress::parseSubnet(text);
    } else {
        const QHostAddress host(text);
        if (!host.isNull())
            network = {host, host.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
    }
    if (network.first.isNull() || network.second < 0 || QHostAddress(address).isNull())
        return refuse();
    m_networks.append({plain(network.first), network.second});
    return QString();
}

QHostAddress AccessList::plain(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

bool AccessList::allows(const QHostAddress &peer) const
{
    const QHostAddress address = plain(peer);
    if (address.isLoopback())
        return true;
    for (const auto &network : m_networks) {
        if (address.isInSubnet(network.first, network.second))
            return true;
    }
    return false;
}

bool AccessList::everyone() const
{
    for (const auto &network : m_networks) {
        if (network.second == 0)
            return true;
    }
    return false;
}

QString AccessList::describe() const
{
    QStringList parts {QStringLiteral("loopback")};
    for (const auto &network : m_networks)
        parts << QStringLiteral("%1/%2").arg(network.first.toString()).arg(network.second);
    return parts.join(QStringLiteral(", "));
}

} // namespace NetServe
