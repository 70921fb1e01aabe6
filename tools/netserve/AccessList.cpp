/*
 * Keeps a list of networks and tests peers against it. allow() checks the text before it stores
 * anything, so a refused entry leaves the list as it was; allows() and describe() read the same
 * list and add the loopback themselves.
 */
#include "AccessList.h"

#include <QtCore/QStringList>

namespace NetServe {

QString AccessList::allow(const QString &cidr)
{
    const QString text = cidr.trimmed();
    QPair<QHostAddress, int> network;
    if (text.contains(QLatin1Char('/'))) {
        network = QHostAddress::parseSubnet(text);
    } else {
        const QHostAddress host(text);
        if (!host.isNull())
            network = {host, host.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
    }
    // parseSubnet takes "10.1/16" as 10.1.0.0; only whole addresses are taken here, so that a
    // slip of the keyboard does not open a network no one meant.
    const QString address = text.section(QLatin1Char('/'), 0, 0);
    const bool whole = address.contains(QLatin1Char(':')) || address.count(QLatin1Char('.')) == 3;
    // A failed parseSubnet() gives a null address and -1 bits, a bad lone address leaves the
    // pair's address null; both end here.
    if (network.first.isNull() || network.second < 0 || !whole || QHostAddress(address).isNull())
        return QStringLiteral("--serve-allow needs an address or a network such as "
                              "192.168.1.0/24, not '%1'")
            .arg(cidr);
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

QString AccessList::describe() const
{
    QStringList parts {QStringLiteral("loopback")};
    for (const auto &network : m_networks)
        parts << QStringLiteral("%1/%2").arg(network.first.toString()).arg(network.second);
    return parts.join(QStringLiteral(", "));
}

} // namespace NetServe
