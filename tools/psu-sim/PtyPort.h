#pragma once

#include <QString>

namespace PsuSim {

// A pseudo-terminal: the simulator serves the master, clients open the slave like a serial
// port. The simulator holds the slave open itself, so that the master never reports a hang-up
// (and never becomes readable for ever) while no client has the port open.
class PtyPort
{
public:
    PtyPort() = default;
    PtyPort(const PtyPort &) = delete;
    PtyPort &operator=(const PtyPort &) = delete;
    ~PtyPort();

    bool open(QString *error);
    // A symbolic link to the slave; a stale link left at that path is replaced.
    bool createLink(const QString &path, QString *error);
    int masterFd() const { return m_master; }
    QString slavePath() const { return m_slavePath; }
    // Hangs up: clients see the line go away. Removes the link.
    void close();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
    QString m_link;
};

} // namespace PsuSim
