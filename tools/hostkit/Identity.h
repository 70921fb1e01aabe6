#ifndef MYDMM_HOSTKIT_IDENTITY_H
#define MYDMM_HOSTKIT_IDENTITY_H

#include <QtCore/QString>

namespace HostKit {

// What an instrument says it is, from its whole identity reply (the driver's identityRead
// signal): maker, model, serial and version. Two identities are the same instrument only when
// all four agree: a supply of another model or serial with the same firmware is another one.
class Identity
{
public:
    Identity() = default;
    // From the reply as read. A reply that is not four comma-separated fields keeps its whole
    // text as the version, so that a change of it still shows.
    static Identity fromReply(const QString &reply);

    bool isEmpty() const
    {
        return m_maker.isEmpty() && m_model.isEmpty() && m_serial.isEmpty() && m_version.isEmpty();
    }
    QString maker() const { return m_maker; }
    QString model() const { return m_model; }
    QString serial() const { return m_serial; }
    QString version() const { return m_version; }

    // "MAKER MODEL, serial SERIAL, version VERSION", leaving out what is empty.
    QString text() const;
    // "identity changed: OLD -> NEW" when this differs from before (and before is known);
    // empty when nothing changed.
    QString changeFrom(const Identity &before) const;

    bool operator==(const Identity &other) const;
    bool operator!=(const Identity &other) const { return !(*this == other); }

private:
    QString m_maker;
    QString m_model;
    QString m_serial;
    QString m_version;
};

} // namespace HostKit

#endif // MYDMM_HOSTKIT_IDENTITY_H
