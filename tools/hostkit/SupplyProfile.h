#ifndef MYDMM_HOSTKIT_SUPPLYPROFILE_H
#define MYDMM_HOSTKIT_SUPPLYPROFILE_H

#include "Identity.h"

#include <QtCore/QString>
#include <QtCore/QVector>

namespace HostKit {

// What one model of supply takes: the top of each analog setting (all start at 0) and its
// store slots. A setting outside these is refused before it is queued.
struct SupplyRanges
{
    double voltage = 1000; // V
    double current = 1000; // A
    double ovpLevel = 1000; // V
    double ocpLevel = 1000; // A
    int firstSlot = 0;
    int lastSlot = 255;

    // What the command language takes of any supply: today's bounds of every face.
    static SupplyRanges generic() { return SupplyRanges(); }
    bool operator==(const SupplyRanges &o) const;
};

// The ranges of one model, found by the maker and model fields of its identity.
struct SupplyProfile
{
    QString maker; // empty for the generic profile
    QString model;
    QString source; // "built in", "generic" or the file it was read from
    SupplyRanges ranges;

    bool isGeneric() const { return maker.isEmpty() && model.isEmpty(); }
    // "KV SIMPSU-1 (built in): 0 to 30 V, 0 to 5 A, OVP 0 to 33 V, OCP 0 to 5.5 A, slots 1 to 5"
    // or "generic (model unknown): ...".
    QString text() const;

    static SupplyProfile generic();
    // The simulated supply that psu-sim plays.
    static SupplyProfile simulated();
};

// The profiles a host knows: the built-in ones, then those of profile files, a later one of the
// same maker and model in place of the earlier.
//
// A profile file is JSON:
//
//     {"profiles": [{"maker": "ACME", "model": "PS-3005", "voltage": 30, "current": 5,
//                    "ovp_level": 33, "ocp_level": 5.5, "first_slot": 1, "last_slot": 5}]}
//
// Every key is required; maker and model match the identity's fields exactly (blanks around
// them aside). Numbers are above 0 and at most 1000, slots whole numbers from 0 to 255 with
// first_slot not above last_slot. A file with any fault is refused whole.
class ProfileBook
{
public:
    // The built-in profiles only.
    ProfileBook();
    // The built-in ones and those of the standard file, mydmm/profiles.json in the user's
    // and the system's data folders (XDG_DATA_HOME, XDG_DATA_DIRS), the user's last.
    // A standard file that cannot be read is told in *error and left out.
    static ProfileBook standard(QString *error = nullptr);

    // Adds the profiles of a file. False, nothing added and *error set when it is refused.
    bool addFile(const QString &path, QString *error);
    // Adds or replaces the profile of its maker and model.
    void add(const SupplyProfile &profile);

    // The profile of this identity, or the generic one when the model is not known.
    SupplyProfile find(const Identity &identity) const;
    const QVector<SupplyProfile> &profiles() const { return m_profiles; }

    // The profiles of a file's content, or an error; source names them.
    static QVector<SupplyProfile> parse(const QByteArray &json, const QString &source,
                                        QString *error);

private:
    QVector<SupplyProfile> m_profiles;
};

} // namespace HostKit

#endif // MYDMM_HOSTKIT_SUPPLYPROFILE_H
