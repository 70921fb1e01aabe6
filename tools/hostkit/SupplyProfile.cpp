/*
 * Keeps a list of supplies with their voltage, current, protection and slot ranges, and picks the
 * one that fits an instrument's identity. The book starts with the simulated supply; standard()
 * adds the profile files it finds, passing each through addFile(), parse() and add(), where a
 * later profile replaces an earlier one of the same maker and model. find() then looks up that
 * pair and falls back to the generic profile when nothing matches.
 */
#include "SupplyProfile.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>
#include <QtCore/QStandardPaths>

#include <cmath>

namespace HostKit {

namespace {

// Gives the fewest digits that read back as the same double, so 5.5 prints as 5.5 and 30 as 30.
QString shortest(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

constexpr double maxAnalog = 1000;

} // namespace

bool SupplyRanges::operator==(const SupplyRanges &o) const
{
    return voltage == o.voltage && current == o.current && ovpLevel == o.ovpLevel
        && ocpLevel == o.ocpLevel && firstSlot == o.firstSlot && lastSlot == o.lastSlot;
}

QString SupplyProfile::text() const
{
    const QString name = isGeneric() ? QStringLiteral("generic (model unknown)")
                                     : QStringLiteral("%1 %2 (%3)").arg(maker, model, source);
    return QStringLiteral("%1: 0 to %2 V, 0 to %3 A, OVP 0 to %4 V, OCP 0 to %5 A, slots %6 to %7")
        .arg(name, shortest(ranges.voltage), shortest(ranges.current), shortest(ranges.ovpLevel),
             shortest(ranges.ocpLevel))
        .arg(ranges.firstSlot)
        .arg(ranges.lastSlot);
}

SupplyProfile SupplyProfile::generic()
{
    SupplyProfile profile;
    profile.source = QStringLiteral("generic");
    return profile;
}

SupplyProfile SupplyProfile::simulated()
{
    SupplyProfile profile;
    profile.maker = QStringLiteral("KV");
    profile.model = QStringLiteral("SIMPSU-1");
    profile.source = QStringLiteral("built in");
    profile.ranges = {30, 5, 33, 5.5, 1, 5};
    return profile;
}

ProfileBook::ProfileBook()
{
    m_profiles << SupplyProfile::simulated();
}

ProfileBook ProfileBook::standard(QString *error)
{
    ProfileBook book;
    // locateAll lists the user's folder first; the user's file must win, so it goes last.
    QStringList files = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                  QStringLiteral("mydmm/profiles.json"));
    std::reverse(files.begin(), files.end());
    // A refused file does not stop the others. error, which may be null here, ends up with the
    // last failure, and the book is returned in either case.
    for (const QString &file : qAsConst(files)) {
        QString why;
        if (!book.addFile(file, &why) && error)
            *error = why;
    }
    return book;
}

// Keeps one entry per maker and model, replaced in its old place; the match is exact, case
// included.
void ProfileBook::add(const SupplyProfile &profile)
{
    for (SupplyProfile &known : m_profiles) {
        if (known.maker == profile.maker && known.model == profile.model) {
            known = profile;
            return;
        }
    }
    m_profiles << profile;
}

bool ProfileBook::addFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error
            = QStringLiteral("cannot read the profile file %1: %2").arg(path, file.errorString());
        return false;
    }
    // Far more than any list of models needs.
    constexpr qint64 maxBytes = 1 << 20;
    // One byte past the limit is asked for: 1048577 bytes read means too large, while a file of
    // exactly 1048576 passes.
    const QByteArray content = file.read(maxBytes + 1);
    if (content.size() > maxBytes) {
        *error
            = QStringLiteral("the profile file %1 is larger than %2 bytes").arg(path).arg(maxBytes);
        return false;
    }
    QString why;
    // Success is told by why staying empty, not by the result, since an empty list is valid too.
    // Adding waits until the whole file has been parsed, so a refused file changes nothing in the
    // book.
    const QVector<SupplyProfile> read = parse(content, path, &why);
    if (!why.isEmpty()) {
        *error = QStringLiteral("the profile file %1 is refused: %2").arg(path, why);
        return false;
    }
    for (const SupplyProfile &profile : read)
        add(profile);
    return true;
}

QVector<SupplyProfile> ProfileBook::parse(const QByteArray &json, const QString &source,
                                          QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (doc.isNull()) {
        *error = QStringLiteral("not JSON: %1 at byte %2")
                     .arg(parseError.errorString())
                     .arg(parseError.offset);
        return {};
    }
    // object() gives an empty object when the document holds an array, so the lookup can come
    // before the check that tells the two apart.
    const QJsonValue list = doc.object().value(QStringLiteral("profiles"));
    if (!doc.isObject() || !list.isArray()) {
        *error = QStringLiteral("it needs an object with the array \"profiles\"");
        return {};
    }
    QVector<SupplyProfile> profiles;
    const QJsonArray array = list.toArray();
    for (int i = 0; i < array.size(); ++i) {
        const QJsonObject o = array.at(i).toObject();
        // Counts from 1 for the reader. The empty vector it returns drops the profiles read
        // before, so one bad entry refuses the whole list.
        const auto fail = [&](const QString &why) {
            *error = QStringLiteral("profile %1: %2").arg(i + 1).arg(why);
            return QVector<SupplyProfile>();
        };
        if (!array.at(i).isObject())
            return fail(QStringLiteral("not an object"));
        SupplyProfile profile;
        profile.source = source;
        profile.maker = o.value(QStringLiteral("maker")).toString().trimmed();
        profile.model = o.value(QStringLiteral("model")).toString().trimmed();
        if (profile.maker.isEmpty() || profile.model.isEmpty())
            return fail(QStringLiteral("\"maker\" and \"model\" need a text each"));
        // Pairs each key with the place its number goes, so that all four share one check: 0 is
        // refused, 1000 is accepted, and a number written as text is refused.
        const struct
        {
            const char *key;
            double *value;
        } numbers[] = {{"voltage", &profile.ranges.voltage},
                       {"current", &profile.ranges.current},
                       {"ovp_level", &profile.ranges.ovpLevel},
                       {"ocp_level", &profile.ranges.ocpLevel}};
        for (const auto &n : numbers) {
            const QJsonValue v = o.value(QLatin1String(n.key));
            // QJsonValue holds only finite doubles.
            if (!v.isDouble() || v.toDouble() <= 0 || v.toDouble() > maxAnalog)
                return fail(QStringLiteral("\"%1\" needs a number above 0 and up to %2")
                                .arg(QLatin1String(n.key))
                                .arg(maxAnalog));
            *n.value = v.toDouble();
        }
        const struct
        {
            const char *key;
            int *value;
        } wholes[]
            = {{"first_slot", &profile.ranges.firstSlot}, {"last_slot", &profile.ranges.lastSlot}};
        for (const auto &s : wholes) {
            const QJsonValue v = o.value(QLatin1String(s.key));
            // A value that is not a number reads as -1 here. 2.5 fails the floor test, and 255 is
            // the highest accepted.
            const double d = v.toDouble(-1);
            if (!v.isDouble() || d != std::floor(d) || d < 0 || d > 255)
                return fail(QStringLiteral("\"%1\" needs a whole number from 0 to 255")
                                .arg(QLatin1String(s.key)));
            *s.value = int(d);
        }
        // Equal slots pass: they describe a supply with one slot.
        if (profile.ranges.firstSlot > profile.ranges.lastSlot)
            return fail(QStringLiteral("\"first_slot\" is above \"last_slot\""));
        profiles << profile;
    }
    return profiles;
}

// Trims as parse() does, so that padding around the names does not prevent a match. An identity
// without a maker matches nothing and gets the generic profile.
SupplyProfile ProfileBook::find(const Identity &identity) const
{
    const QString maker = identity.maker().trimmed();
    const QString model = identity.model().trimmed();
    for (const SupplyProfile &profile : m_profiles) {
        if (!maker.isEmpty() && profile.maker == maker && profile.model == model)
            return profile;
    }
    return SupplyProfile::generic();
}

} // namespace HostKit
