#pragma once

#include <QString>

// A listed name that no other process holds, kept for the life of this object. QSerialPort's
// lock files ("LCK..NAME") are shared by every test bed on the machine, while each test bed
// lists its own ports: two test beds that list the same name make their hosts clash on the
// lock. A claim is an flock on "mydmm-sim.NAME" in the lock folder, held while its owner (a
// simulator, a test) runs; a name that a running process's lock file names is passed over as
// well.
class NameClaim
{
public:
    // The names claimFree() picks from (psu-sim's "--listed auto"): ttyACM200 to ttyACM999,
    // apart from the fixed names that scripts and tests list; another prefix picks from
    // PREFIX200 to PREFIX999, for a port whose kind of name matters (ttyUSB, ttyS).
    static constexpr const char *defaultPrefix = "ttyACM";
    static constexpr int first = 200;
    static constexpr int last = 999;

    NameClaim() = default;
    NameClaim(const NameClaim &) = delete;
    NameClaim &operator=(const NameClaim &) = delete;
    ~NameClaim();

    // Claims the first free name of the prefix's range; false with *error when every one is
    // held.
    bool claimFree(const QString &prefix, QString *error);
    QString name() const { return m_name; }
    void release();

private:
    // 1 claimed; 0 held by another process or its claim file unusable (*holder says why); -1
    // the claim file keeps being replaced.
    int tryClaim(const QString &name, QString *holder);

    int m_fd = -1;
    QString m_path;
    QString m_name;
};
