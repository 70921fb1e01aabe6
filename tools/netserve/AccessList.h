#ifndef MYDMM_ACCESSLIST_H
#define MYDMM_ACCESSLIST_H

#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtNetwork/QHostAddress>

namespace NetServe {

// Who may connect: peers on the loopback always, others only inside a network named with
// allow(). An IPv4 peer seen through an IPv6 socket (::ffff:a.b.c.d) counts as IPv4.
class AccessList
{
public:
    // Takes "192.168.1.0/24", "10.0.0.7" (one host), "fd00::/8"; IPv4 only in plain decimal.
    // Empty on success, else why not.
    QString allow(const QString &cidr);
    bool allows(const QHostAddress &peer) const;
    bool loopbackOnly() const { return m_networks.isEmpty(); }
    // A network of prefix 0 was allowed (0.0.0.0/0, ::/0): every address may connect.
    bool everyone() const;
    // "loopback" or "loopback, 192.168.1.0/24, ...".
    QString describe() const;

    // The address as an IPv4 one when it is an IPv4 address mapped into IPv6.
    static QHostAddress plain(const QHostAddress &address);

private:
    QVector<QPair<QHostAddress, int>> m_networks;
};

} // namespace NetServe

#endif // MYDMM_ACCESSLIST_H
