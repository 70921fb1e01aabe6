#ifndef TTYMASTER_H
#define TTYMASTER_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

// The controlling ("master") end of a pseudo-terminal, for tests that talk to a device object
// opened on the other end. The waits keep the Qt event loop running, so that the device object
// under test can send and receive meanwhile.
class TtyMaster
{
public:
    TtyMaster() = default;
    ~TtyMaster();
    TtyMaster(const TtyMaster &) = delete;
    TtyMaster &operator=(const TtyMaster &) = delete;

    // Creates a new raw pseudo-terminal pair and owns its master end; false with errorString().
    bool openPty();
    // Uses a master end that someone else owns (a test bed's); hangUp() keeps the number valid.
    bool adopt(int fd);

    int fd() const { return m_fd; }
    QString slavePath() const { return m_slavePath; }
    QString errorString() const { return m_error; }

    // Writes all bytes, false on error or when they are not taken within timeoutMs.
    bool send(const QByteArray &bytes, int timeoutMs = 5000);
    // Reads until count bytes have come or timeoutMs has passed; returns what came.
    QByteArray receive(int count, int timeoutMs = 5000);
    // Reads whatever comes within timeoutMs.
    QByteArray drain(int timeoutMs);
    // Closes the master end, which hangs up the line for the slave end.
    void hangUp();
    // Lets go of an adopted master end without closing it; an owned one is closed.
    void release();

private:
    bool fail(const QString &what);

    int m_fd = -1;
    bool m_owned = false;
    QString m_slavePath;
    QString m_error;
};

#endif // TTYMASTER_H
