/*
 * Splits an instrument's identity reply into four fields, makes text of them and reports a change
 * between two identities. The reply is taken apart once, in fromReply(); text() and changeFrom()
 * work on the stored fields alone.
 */
#include "Identity.h"

#include "Protocol.h"

#include <QtCore/QStringList>

namespace HostKit {

Identity Identity::fromReply(const QString &reply)
{
    Identity identity;
    // The instrument may end its lines with CR LF; neither belongs to a field.
    const QString whole = reply.trimmed();
    // Empty parts count, so "MAKER,MODEL,,1.0" still has four fields, with an empty serial.
    const QStringList parts = whole.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (parts.size() != Protocol::identityFieldCount) {
        identity.m_version = whole;
        return identity;
    }
    identity.m_maker = parts.at(0).trimmed();
    identity.m_model = parts.at(1).trimmed();
    identity.m_serial = parts.at(2).trimmed();
    identity.m_version = parts.at(Protocol::identityVersionField).trimmed();
    return identity;
}

QString Identity::text() const
{
    QStringList parts;
    // Trimmed after joining, so that a missing maker or model leaves no blank at either end.
    const QString name = QStringList {m_maker, m_model}.join(QLatin1Char(' ')).trimmed();
    if (!name.isEmpty())
        parts << name;
    if (!m_serial.isEmpty())
        parts << QStringLiteral("serial %1").arg(m_serial);
    if (!m_version.isEmpty())
        parts << QStringLiteral("version %1").arg(m_version);
    return parts.join(QStringLiteral(", "));
}

QString Identity::changeFrom(const Identity &before) const
{
    // With nothing known before there is no change to tell, so the first identity read reports
    // nothing.
    if (before.isEmpty() || before == *this)
        return QString();
    return QStringLiteral("identity changed: %1 -> %2").arg(before.text(), text());
}

bool Identity::operator==(const Identity &other) const
{
    return m_maker == other.m_maker && m_model == other.m_model && m_serial == other.m_serial
        && m_version == other.m_version;
}

} // namespace HostKit
