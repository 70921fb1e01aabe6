// The parts of the SCPI server and the metrics endpoint: the SCPI reader as a table, one
// client's session against a sink that settles when told, the access rules on real sockets
// (a peer on a non-loopback address of this machine), and the metrics page and its HTTP face.

// The tables below are plain ASCII literals.
#undef QT_NO_CAST_FROM_ASCII

#include <AccessList.h>
#include <DriverLink.h>
#include <MetricsServer.h>
#include <ScpiParser.h>
#include <ScpiServer.h>
#include <ScpiSession.h>
#include <ServeOptions.h>

#include <QtCore/QMutex>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace NetServe;

// QTest::addColumn and QFETCH carry values by meta-type, so the enum must be declared before
// refusalsBecomeScpiErrors_data() can use it as a column. The macro specialises a Qt template and
// has to stand outside every namespace, which is why the name is written in full.
Q_DECLARE_METATYPE(NetServe::Outcome::Reason)

namespace {

// The test sets the snapshot on its own thread while a running server may be reading it from
// another, so both ways in take the mutex. Readers get a copy, not a reference, and can use it
// after the lock is gone.
class FakeSource : public ReadingSource
{
public:
    Snapshot snapshot() const override
    {
        QMutexLocker lock(&mutex);
        return state;
    }
    void set(const Snapshot &s)
    {
        QMutexLocker lock(&mutex);
        state = s;
    }

private:
    // Mutable because snapshot() is const and still has to lock it.
    mutable QMutex mutex;
    Snapshot state;
};

// Keeps what it is given until the test settles it.
class FakeSink : public CommandSink
{
public:
    struct Taken
    {
        QString line;
        // Calling this settles the setting. It may be called long after submit() has returned,
        // even after the server that handed it over is destroyed, as
        // serverStopsWithSettingsPending() does.
        Completion done;
    };
    void submit(const QString &line, const QString &, Completion done) override
    {
        taken.append({line, std::move(done)});
    }
    // Entries are added and not removed, so an index stays good for the whole test: at(2) is the
    // third setting handed over, whatever became of the first two.
    QList<Taken> taken;
};

// Pairs a number with its text. QString::number gives the short form, 12 as "12" and 1.1 as "1.1",
// and the expected replies and metrics in the tables below are written in that form.
HostKit::Quantity q(double v)
{
    return {v, QString::number(v)};
}

// The one reading that nearly all expected values come from. The voltage setpoint (12) differs
// from the measured voltage (5), so an answer taken from the wrong field shows. Two fields are
// left unset on purpose, to test how a missing value is told. Changing a number here means
// changing the tables, the FETCh? line and the metrics page test.
Snapshot sample()
{
    Snapshot s;
    HostKit::Reading r;
    // In UTC and with milliseconds, as both show up in the results: FETCh? gives
    // "2026-01-02T03:04:05.600Z" and the metrics page gives 1767323045.6 seconds.
    r.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 600), Qt::UTC);
    r.srcVoltage = q(12);
    r.srcCurrent = q(0.5);
    r.measVoltage = q(5);
    r.measCurrent = q(0.5);
    // measured power not sent
    r.ovpLevel = q(13);
    r.ocpLevel = q(1.1);
    // Comes out as CC in the FETCh? reply and as psu_constant_voltage 0 on the metrics page.
    r.mode = 0;
    r.output = true;
    // A known "off", unlike the OCP state that is left unset: OVP:STAT? answers 0 where OCP:STAT?
    // answers 9.91E37.
    r.ovpArmed = false;
    // OCP armed not reported
    s.reading = r;
    s.link = LinkState::Answering;
    s.identity = QStringLiteral("KV,SIMPSU-1,SIM000001,V2.1");
    // The counts differ from one another (80, 4, 7, 5, 3), so a number printed under another
    // family's name fails the metrics test. The flags go with them: a default Snapshot, with no
    // flag set here, yields a page without the query, dropped-line and resync families.
    s.counts.queriesCounted = true;
    s.counts.queriesAnswered = 80;
    s.counts.repliesCounted = true;
    s.counts.queriesLate = 4;
    s.counts.linesDropped = 7;
    s.counts.resyncsCounted = true;
    s.counts.resyncs = 5;
    s.counts.commandsWritten = 3;
    s.published = 10;
    return s;
}

// A session with a list of submitted lines; settle() ends them.
struct SessionRig
{
    // Members are built in the order of declaration and destroyed in reverse. The source and the
    // list must come before the session, which is given the source and a callback that appends to
    // the list.
    FakeSource source;
    // Ticket and command line of every setting the session handed on. The tests count on tickets
    // running from 0 in the order of submission, and pass them to session.complete() as plain
    // numbers.
    QList<QPair<quint64, QString>> submitted;
    ScpiSession session;

    explicit SessionRig(bool readOnly = false)
        : session(
            source,
            [this](quint64 ticket, const QString &line) {
                // The callback keeps the address of this rig, so a rig must stay where it was
                // built. Nothing is settled here: a setting stays pending until the test calls
                // complete().
                submitted.append({ticket, line});
            },
            readOnly)
    {
        // Filled after the session is built. The replies still show these values, so the session
        // reads its source when it answers and not when it is constructed.
        source.set(sample());
    }
    // Feeds the lines, runs the session as far as it can go, and returns what it answered
    // meanwhile. An empty argument is useful too: after complete(), say("") moves on the lines
    // that were waiting for that outcome and returns their replies.
    QByteArray say(const QByteArray &lines)
    {
        session.feed(lines.constData(), lines.size());
        // Ends when run() has nothing more it can do for now. A session that waits for an outcome
        // must also end the loop, as the outcome comes from the test after say() has returned.
        while (session.run(1000)) { }
        return session.takeOutput();
    }
};

// Turns parsed units into one line of text, so that a table row can hold the expected result as a
// string. "OVP:STAT ON;SET 13" becomes "S:ovp=1 S:ovp-level=13", and an undefined header becomes
// "-113". A line without units gives an empty string. The helpers q_() and s_() build the same
// forms and must change together with this.
QString describe(const QVector<ScpiUnit> &units)
{
    QStringList out;
    for (const ScpiUnit &u : units) {
        switch (u.kind) {
        case ScpiUnit::Kind::Error:
            out << QString::number(u.error);
            break;
        case ScpiUnit::Kind::Query:
            out << QStringLiteral("Q%1").arg(int(u.query));
            break;
        case ScpiUnit::Kind::Setting:
            if (u.setting == ScpiSetting::Supply) {
                // The word is taken from the command language itself: a command of this kind is
                // written out and cut at the first blank. Its value does not matter, since only
                // the word is kept.
                HostKit::Command c;
                c.kind = u.supply;
                out << QStringLiteral("S:%1=%2")
                           .arg(c.text().section(QLatin1Char(' '), 0, 0))
                           .arg(u.on ? 1 : u.number);
            } else {
                // Settings that do not go to the supply have no word in the command language, so
                // the number of the enumerator stands for them.
                out << QStringLiteral("S%1=%2").arg(int(u.setting)).arg(u.on ? 1 : u.number);
            }
            break;
        }
    }
    return out.join(QLatin1Char(' '));
}

// The form that describe() gives a query. The number follows the order of the enumerators, and as
// both sides compute it, reordering them does not break the table.
QString q_(ScpiQuery query)
{
    return QStringLiteral("Q%1").arg(int(query));
}
// A supply setting by its word of the command language.
QString s_(const char *word, double value)
{
    return QStringLiteral("S:%1=%2").arg(QLatin1String(word)).arg(value);
}

// An address of this machine that is not on the loopback, to connect from.
QHostAddress outsideAddress()
{
    // IPv4 only, because the tests that use it listen on AnyIPv4. A null address means that the
    // machine has none; callers must check for it and leave out that part of the test.
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            return a;
    }
    return QHostAddress();
}

// The servers emit their notices from their own threads, where QSignalSpy would record them
// while the test reads its list: these are taken on the test's thread.
class Notices : public QObject
{
public:
    // A template, so that it serves both ScpiServer and MetricsServer, which each have a notice
    // signal. Without signals or slots of its own the class needs no Q_OBJECT.
    template<typename Server>
    explicit Notices(Server *server)
    {
        // With this object as the context and a queued connection, the text is appended when the
        // test's thread processes events. A test that looks for a notice must therefore use
        // QTRY_VERIFY or processEvents(), or the list stays as it was. The context also ends the
        // connection when this object is destroyed.
        connect(
            server, &Server::notice, this, [this](const QString &text) { texts.append(text); },
            Qt::QueuedConnection);
    }
    // Looks through everything noted since construction. Texts are not removed, so a notice from
    // an earlier step of the same test still counts as found.
    bool any(const QString &part) const
    {
        for (const QString &text : texts) {
            if (text.contains(part))
                return true;
        }
        return false;
    }
    QStringList texts;
};

// Waits in steps of 100 ms until a whole line is there. On a time-out it returns what has come so
// far, maybe nothing, and the caller's comparison fails. waitForReadyRead() does not run the event
// loop, so a reply that depends on PacedSink's timer would not come while waiting here;
// RawClient::readLine() is the one for that.
QByteArray readLine(QTcpSocket &socket, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!socket.canReadLine() && t.elapsed() < timeoutMs)
        socket.waitForReadyRead(100);
    return socket.readLine().trimmed();
}

// A client on a plain socket, for what QTcpSocket cannot do: close only its sending side, or
// leave with a reset.
class RawClient
{
public:
    // Connects at once and blocking, and keeps the result for connected(). The kernel completes
    // the handshake before the server decides about the client, so connected() is true even for a
    // client that is then turned away.
    RawClient(const QHostAddress &to, quint16 port)
    {
        const bool v6 = to.protocol() == QAbstractSocket::IPv6Protocol;
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // Large enough and aligned for either family, and zeroed, so that the fields not set below
        // (flow label, scope, padding) are 0.
        sockaddr_storage storage {};
        socklen_t length;
        if (v6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = to.toIPv6Address();
            std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
            length = sizeof *in6;
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(port);
            in4->sin_addr.s_addr = htonl(to.toIPv4Address());
            length = sizeof *in4;
        }
        // If socket() failed, the descriptor is -1 and connect() fails as well, so connected()
        // tells of both failures.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&storage), length) == 0;
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool connected() const { return m_connected; }
    // One call may take only part of the bytes, so it goes on from where the last one stopped.
    // False means that the connection is broken; tricklingRequestsDoNotBlockScrapes() reads that
    // as having been cut off.
    bool send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL makes a send to a closed peer fail with an error. Without it the
            // SIGPIPE would end the whole test program.
            const ssize_t n
                = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    // Ends the sending side only. The server sees the end of input while this client can still
    // read the replies.
    void endInput() { ::shutdown(m_fd, SHUT_WR); }
    void close()
    {
        ::close(m_fd);
        // Marks the descriptor as closed, so that the destructor does not close the same number
        // again, which the system may have given to another socket by then.
        m_fd = -1;
    }
    void reset()
    {
        // Linger switched on with a time of 0: the close that follows throws away unsent data and
        // sends a reset instead of the usual end of stream. It must be set before close().
        const linger hard {1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
    // What arrives until the server closes (true) or the time runs out (false).
    bool readToEnd(QByteArray *into, int timeoutMs = 5000)
    {
        // Adds to what the caller already has, so it can be called again after a time-out without
        // losing anything; halfCloseAnswersEverything() calls it in turns of 50 ms.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            // The sinks settle on this thread.
            QCoreApplication::processEvents();
            // Waits 10 ms at most, so that the loop soon gets back to processEvents() and a
            // timer-driven sink goes on ending settings.
            pollfd p {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // 0 is an orderly end of the stream and gives true. A negative result, such as after a
            // reset, gives false, just as running out of time does.
            if (n <= 0)
                return n == 0;
            into->append(buffer, int(n));
        }
        return false;
    }
    // Reads byte by byte, so nothing past the line feed is taken from the socket and a second call
    // finds the next line whole. On a time-out or a closed connection it returns the part received
    // so far.
    QByteArray readLine(int timeoutMs = 5000)
    {
        QByteArray line;
        QElapsedTimer t;
        t.start();
        while (!line.endsWith('\n') && t.elapsed() < timeoutMs) {
            QCoreApplication::processEvents();
            pollfd p {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            char c;
            if (::recv(m_fd, &c, 1, 0) != 1)
                break;
            line += c;
        }
        return line.trimmed();
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Ends what it is given as written, one every pace, in order, on the test's thread: a host
// whose queue drains at the instrument's pace. Past capacity without an end, it refuses as a
// full queue, as the host's queue does.
class PacedSink : public QObject, public CommandSink
{
public:
    // The timer runs on the thread that builds the sink and needs its event loop. A test that
    // blocks without processing events stops the pace altogether.
    explicit PacedSink(int paceMs, int capacity = 1000) : m_capacity(capacity)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (m_open.isEmpty())
                return;
            // Taken off the list before it is called. Should the outcome lead to a new submit() on
            // the spot, that call finds the list in order and the place already free.
            const Completion done = m_open.takeFirst();
            ++written;
            done(Outcome::written());
        });
        m_timer.start(paceMs);
    }
    void submit(const QString &line, const QString &, Completion done) override
    {
        // Only settings without an end count towards the capacity. With room for 16, the
        // seventeenth open one is refused, and there is room again after the next tick. The
        // refusal is told from within submit().
        if (m_open.size() >= m_capacity) {
            ++refused;
            done(Outcome::refused(Outcome::Reason::QueueFull));
            return;
        }
        // Lines that were refused are not listed, so lines.size() is the number accepted, and
        // written catches up with it as the timer ticks.
        lines.append(line);
        m_open.append(std::move(done));
    }
    QStringList lines;
    int written = 0;
    int refused = 0;

private:
    QList<Completion> m_open;
    QTimer m_timer;
    int m_capacity;
};

// Puts the line's number in place of every "%", starting again at 0 after 99. "VOLT 3.%" twelve
// times gives VOLT 3.0 to VOLT 3.11; a format without "%" gives the same line over and over. Each
// line ends in a line feed.
QByteArray repeatedLines(const char *format, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QByteArray(format).replace("%", QByteArray::number(i % 100)) + '\n';
    return out;
}

} // namespace

// Qt Test runs the slots in the order of declaration and pairs each with the _data slot of the
// same name. Every test builds its own source, sink and server, so none depends on what another
// left behind, and servers listen on ports that the system picks.
class TestNetServe : public QObject
{
    Q_OBJECT

private slots:
    void parser_data();
    void parser();
    void answersFromTheReading_data();
    void answersFromTheReading();
    void settingsBecomeCommandLanguage();
    void errorsKeepTheOrderOfTheSettings();
    // Each kind of refusal has its SCPI error, whatever its message says.
    void refusalsBecomeScpiErrors_data();
    void refusalsBecomeScpiErrors();
    // Through the driver link: the supply's range from its identity, before anything is queued.
    void supplyRangeRefusesBeforeQueueing_data();
    void supplyRangeRefusesBeforeQueueing();
    void waitsForOutcomesBeforeReporting();
    void errorQueueOverflows();
    void readOnlyRefusesEverySetting();
    void overlongLineIsSkippedWhole();
    void accessList_data();
    void accessList();
    void serveOptions_data();
    void serveOptions();
    void serverRefusesPeersOutsideTheList();
    void serverDropsAClientThatDoesNotRead();
    void serverStopsWithSettingsPending();
    void halfCloseAnswersEverything_data();
    void halfCloseAnswersEverything();
    void goneClientIsAccounted_data();
    void goneClientIsAccounted();
    void waitingLinesAreBounded();
    void clientsTakeTurnsAtTheQueue();
    void idleClientsDoNotLockOut();
    void listensDualStack();
    void metricsLeaveOutMissingValues();
    void metricsOverHttp();
    void tricklingRequestsDoNotBlockScrapes();
};

void TestNetServe::parser_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("units");
    // The query that the first rows must all lead to, however the header is spelled.
    const QString v = q_(ScpiQuery::SetVoltage);
    QTest::newRow("long") << QByteArray("VOLTage?") << v;
    QTest::newRow("short") << QByteArray("VOLT?") << v;
    QTest::newRow("lower") << QByteArray("volt?") << v;
    QTest::newRow("root colon") << QByteArray(":volt?") << v;
    QTest::newRow("blanks") << QByteArray("  VOLT?  ") << v;
    // A mnemonic is taken in its short or its long form and in nothing between: VOLTa is neither
    // VOLT nor VOLTage.
    QTest::newRow("partial mnemonic") << QByteArray("VOLTa?") << QStringLiteral("-113");
    QTest::newRow("measure short")
        << QByteArray("MEAS:VOLT?;meas:curr?;Measure:Power?")
        << QStringList {q_(ScpiQuery::MeasuredVoltage), q_(ScpiQuery::MeasuredCurrent),
                        q_(ScpiQuery::MeasuredPower)}
               .join(QLatin1Char(' '));
    // After ';' a header starts at the node of the one before; ':' goes back to the root;
    // common commands leave the node alone; a header not under the node is looked up from the
    // root.
    QTest::newRow("path stays at the node")
        << QByteArray("MEAS:VOLT?;CURR?;POWE?")
        << QStringList {q_(ScpiQuery::MeasuredVoltage), q_(ScpiQuery::MeasuredCurrent),
                        q_(ScpiQuery::MeasuredPower)}
               .join(QLatin1Char(' '));
    // Both headers read CURR? at the end, but the colon decides which is meant: from the root it
    // is the set current, under MEAS it would be the measured one.
    QTest::newRow("colon back to the root")
        << QByteArray("MEAS:VOLT?;:CURR?")
        << q_(ScpiQuery::MeasuredVoltage) + QLatin1Char(' ') + q_(ScpiQuery::SetCurrent);
    QTest::newRow("common keeps the node")
        << QByteArray("MEAS:CURR?;*IDN?;VOLT?")
        << QStringList {q_(ScpiQuery::MeasuredCurrent), q_(ScpiQuery::Identity),
                        q_(ScpiQuery::MeasuredVoltage)}
               .join(QLatin1Char(' '));
    // After OVP:STAT the node is OVP, so a bare SET means OVP:SET and becomes ovp-level, not
    // ocp-level.
    QTest::newRow("setting under the node")
        << QByteArray("OVP:STAT ON;SET 13")
        << s_("ovp", 1) + QLatin1Char(' ') + s_("ovp-level", 13);
    QTest::newRow("a new line starts at the root")
        << QByteArray("CURR?") << q_(ScpiQuery::SetCurrent);
    // The undefined NOPE? gives its error and leaves the node at MEAS, so CURR? after it still
    // asks for the measured current.
    QTest::newRow("node of an undefined header unchanged") << QByteArray("MEAS:VOLT?;NOPE?;CURR?")
                                                           << q_(ScpiQuery::MeasuredVoltage)
            + QStringLiteral(" -113 ") + q_(ScpiQuery::MeasuredCurrent);
    QTest::newRow("idn") << QByteArray("*idn?") << q_(ScpiQuery::Identity);
    QTest::newRow("status") << QByteArray("SYST:STAT?") << q_(ScpiQuery::Status);
    QTest::newRow("error") << QByteArray("SYSTem:ERRor:NEXT?") << q_(ScpiQuery::ErrorNext);
    QTest::newRow("fetch") << QByteArray("FETC?") << q_(ScpiQuery::Fetch);
    QTest::newRow("setting") << QByteArray("VOLT 12.5") << s_("voltage", 12.5);
    QTest::newRow("exponent") << QByteArray("CURR 5e-1") << s_("current", 0.5);
    QTest::newRow("on") << QByteArray("OUTP on") << s_("output", 1);
    QTest::newRow("numeric off") << QByteArray("OUTP 0") << s_("output", 0);
    // OVP:SET is not found under the node OVP, where it would be OVP:OVP:SET, so it is looked up
    // from the root and gives the same result as the shorter form above.
    QTest::newRow("ovp") << QByteArray("OVP:STAT ON;OVP:SET 13")
                         << s_("ovp", 1) + QLatin1Char(' ') + s_("ovp-level", 13);
    QTest::newRow("slot") << QByteArray("*SAV 3") << s_("save", 3);
    // A slot must be a whole number. 1.5 is refused as out of range and not rounded to a
    // neighbouring slot, which would recall settings nobody asked for.
    QTest::newRow("half slot") << QByteArray("*RCL 1.5") << QStringLiteral("-222");
    // The text is a well-formed number too large for a double, so it is out of range (-222),
    // whereas text that is no number is a data type error (-104).
    QTest::newRow("huge") << QByteArray("VOLT 1e999") << QStringLiteral("-222");
    QTest::newRow("not a number") << QByteArray("VOLT 12abc") << QStringLiteral("-104");
    QTest::newRow("nan") << QByteArray("VOLT nan") << QStringLiteral("-104");
    QTest::newRow("hex") << QByteArray("VOLT 0x10") << QStringLiteral("-104");
    QTest::newRow("bool word") << QByteArray("OUTP MAYBE") << QStringLiteral("-104");
    QTest::newRow("missing") << QByteArray("VOLT") << QStringLiteral("-109");
    QTest::newRow("two values") << QByteArray("VOLT 1,2") << QStringLiteral("-108");
    QTest::newRow("query with value") << QByteArray("VOLT? 3") << QStringLiteral("-108");
    QTest::newRow("opc with value") << QByteArray("*OPC 1") << QStringLiteral("-108");
    QTest::newRow("no query form") << QByteArray("*SAV?") << QStringLiteral("-113");
    QTest::newRow("no setting form") << QByteArray("MEAS:VOLT 3") << QStringLiteral("-113");
    QTest::newRow("track not offered") << QByteArray("OUTP:TRACK 1") << QStringLiteral("-113");
    QTest::newRow("binary") << QByteArray("\x01\xff?", 3) << QStringLiteral("-102");
    // Nothing between two semicolons is a syntax error, and the units on both sides still run. A
    // single semicolon at the end of the line, in the next row, is allowed.
    QTest::newRow("empty unit") << QByteArray("VOLT?;;CURR?")
                                << v + QStringLiteral(" -102 ") + q_(ScpiQuery::SetCurrent);
    QTest::newRow("trailing semicolon") << QByteArray("VOLT?;") << v;
    // A semicolon within quotes does not split the line. Exactly one error comes out; had it been
    // split, the rest of the string would have given a second.
    QTest::newRow("quoted semicolon") << QByteArray("VOLT \"1;2\"") << QStringLiteral("-104");
    QTest::newRow("blank line") << QByteArray("   ") << QString();
}

void TestNetServe::parser()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, units);
    QCOMPARE(describe(ScpiParser::parse(line)), units);
}

void TestNetServe::answersFromTheReading_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("identity") << QByteArray("*IDN?") << QByteArray("KV,SIMPSU-1,SIM000001,V2.1");
    QTest::newRow("values") << QByteArray("VOLT?;CURR?;MEAS:VOLT?;MEAS:CURR?;OVP:VALUE?;OCP:VALUE?")
                            << QByteArray("12;0.5;5;0.5;13;1.1");
    // 9.91E37 is the number SCPI uses for "not a number". It stands for a value the supply did not
    // send, so that a client does not take it for a true 0.
    QTest::newRow("not sent") << QByteArray("MEAS:POWE?") << QByteArray("9.91E37");
    QTest::newRow("measured pair") << QByteArray("MEAS:VOLT?;CURR?") << QByteArray("5;0.5");
    QTest::newRow("states") << QByteArray("OUTP?;OVP:STAT?;OCP:STAT?") << QByteArray("1;0;9.91E37");
    // One state unknown leaves the word unknown.
    QTest::newRow("status") << QByteArray("SYST:STAT?") << QByteArray("9.91E37");
    // The fields in order: time, link, set voltage and current, measured voltage, current and
    // power, OVP and OCP level, mode, output, OVP armed, OCP armed. The two 9.91E37 are the
    // measured power and the OCP state that sample() leaves out.
    QTest::newRow("fetch") << QByteArray("FETCh?")
                           << QByteArray("\"2026-01-02T03:04:05.600Z\",ANSWERING,12,0.5,5,0.5,"
                                         "9.91E37,13,1.1,CC,1,0,9.91E37");
    // With no setting in flight *OPC? answers at once. It does not set the operation-complete bit,
    // which only *OPC does, so *ESR? at the end is still 0.
    QTest::newRow("common") << QByteArray("*OPC?;*TST?;SYST:VERS?;*ESR?")
                            << QByteArray("1;0;1999.0;0");
}

void TestNetServe::answersFromTheReading()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    SessionRig rig;
    QCOMPARE(rig.say(line + '\n'), reply + '\n');
}

void TestNetServe::settingsBecomeCommandLanguage()
{
    SessionRig rig;
    // Settings give no reply of their own, so the output is empty. All seven must fit within
    // ScpiSession::maxPendingSettings, as none is settled here; with a lower bound the last ones
    // would wait and be missing from the list.
    QCOMPARE(rig.say("VOLT 12.5;CURR 0.25;OUTP ON;OVP:STAT OFF;OCP:SET 1.1;*SAV 2;*RCL 1\n"),
             QByteArray());
    QStringList lines;
    for (const auto &s : qAsConst(rig.submitted))
        lines << s.second;
    QCOMPARE(lines,
             QStringList({"voltage 12.5", "current 0.25", "output on", "ovp off", "ocp-level 1.1",
                          "save 2", "recall 1"}));
    QCOMPARE(rig.session.pendingSettings(), 7);
}

void TestNetServe::errorsKeepTheOrderOfTheSettings()
{
    SessionRig rig;
    // Five lines, of which two are handed on as tickets 0 and 1. VOLT 25 is refused by the host's
    // side and not by the session, which is why it is submitted at all.
    rig.say("VOLT 5\nVOLT 25\nFOO\n*RST\nSYST:ERR?\n");
    QCOMPARE(rig.submitted.size(), 2);
    // The second is refused at once, the first not delivered later: the queue keeps their order,
    // and the undefined header and *RST wait for both.
    rig.session.complete(1, Outcome::refused(Outcome::Reason::OutOfRange, QStringLiteral("above")));
    // Ticket 1 has its outcome, but ticket 0 has not, and reporting ticket 1 now would put its
    // error ahead of an older one.
    QVERIFY(rig.session.waiting());
    rig.session.complete(0, {Outcome::Kind::NotDelivered, Outcome::Reason::None, QString()});
    rig.session.complete(0, Outcome::written()); // told twice: ignored
    QVERIFY(!rig.session.waiting());
    // The SYST:ERR? that waited answers first.
    QCOMPARE(rig.say("SYST:ERR?;SYST:ERR?;SYST:ERR?;SYST:ERR?\n"),
             QByteArray("-300,\"Device-specific error;not delivered to the instrument\"\n"
                        "-222,\"Data out of range;above\";-113,\"Undefined header\";"
                        "-203,\"Command protected;*RST would reset the supply shared by every "
                        "client\";0,\"No error\"\n"));
}

void TestNetServe::refusalsBecomeScpiErrors_data()
{
    QTest::addColumn<Outcome::Reason>("reason");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QByteArray>("error");

    using R = Outcome::Reason;
    // The same words for every kind: only the kind may decide the code.
    const QString same = QStringLiteral("unknown command 'recall refused'");
    // The detail holds words that fit several kinds ("unknown command", "refused"). A session that
    // looked at the text to find the code would give the same code in all of these rows and fail.
    QTest::newRow("out of range") << R::OutOfRange << same
                                  << QByteArray("-222,\"Data out of range;") + same.toUtf8() + '"';
    QTest::newRow("above a limit")
        << R::AboveLimit << same << QByteArray("-222,\"Data out of range;") + same.toUtf8() + '"';
    QTest::newRow("malformed") << R::Malformed << same
                               << QByteArray("-100,\"Command error;") + same.toUtf8() + '"';
    QTest::newRow("unknown") << R::UnknownCommand << same
                             << QByteArray("-113,\"Undefined header;") + same.toUtf8() + '"';
    QTest::newRow("protected") << R::Protected << same
                               << QByteArray("-203,\"Command protected;") + same.toUtf8() + '"';
    // With an empty detail the reply still has an explanation after the semicolon: for a full
    // queue and for an ending run, the text goes with the kind of refusal.
    QTest::newRow("queue full") << R::QueueFull << QString()
                                << QByteArray("-200,\"Execution error;the host's command queue "
                                              "is full\"");
    QTest::newRow("ending") << R::Ending << QString()
                            << QByteArray("-200,\"Execution error;the run is ending\"");
}

void TestNetServe::refusalsBecomeScpiErrors()
{
    QFETCH(Outcome::Reason, reason);
    QFETCH(QString, detail);
    QFETCH(QByteArray, error);
    SessionRig rig;
    // The setting becomes ticket 0, its refusal is told at once, and the error is then read back
    // from the queue as a client would do it.
    rig.say("VOLT 5\n");
    rig.session.complete(0, Outcome::refused(reason, detail));
    QCOMPARE(rig.say("SYST:ERR?\n"), error + '\n');
}

void TestNetServe::supplyRangeRefusesBeforeQueueing_data()
{
    QTest::addColumn<QString>("identity"); // empty: none read yet
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("error");

    const QByteArray sim = "KV,SIMPSU-1,SIM000001,V2.1";
    const QByteArray notOpen = "-300,\"Device-specific error;not delivered to the instrument: the "
                               "port is not open\"";
    QTest::newRow("voltage") << QString::fromLatin1(sim) << QByteArray("VOLT 999")
                             << QByteArray("-222,\"Data out of range;voltage 999 V is above the "
                                           "supply's 30 V range\"");
    // The check covers protection levels too, against the range of their own quantity: 5.6 A is
    // just past the 5.5 A that this model can do.
    QTest::newRow("OCP level") << QString::fromLatin1(sim) << QByteArray("OCP:SET 5.6")
                               << QByteArray("-222,\"Data out of range;OCP level 5.6 A is above "
                                             "the supply's 5.5 A range\"");
    QTest::newRow("slot") << QString::fromLatin1(sim) << QByteArray("*SAV 9")
                          << QByteArray("-222,\"Data out of range;save 9 is outside the supply's "
                                        "slots 1 to 5\"");
    // Within the range the setting passes the checks; with no port it cannot go out.
    QTest::newRow("within the range")
        << QString::fromLatin1(sim) << QByteArray("VOLT 30") << notOpen;
    // An unknown model, or none yet, takes what any supply may take.
    QTest::newRow("unknown model")
        << QStringLiteral("ACME,PS-1,1,V1") << QByteArray("VOLT 999") << notOpen;
    // The same *SAV 9 that is refused for the known model. Without an identity there is no slot
    // range to hold it against, so it gets as far as the port.
    QTest::newRow("no identity yet") << QString() << QByteArray("*SAV 9") << notOpen;
    // The bound that holds for any supply. 1001 is refused with no model known, while 999, in the
    // row for the unknown model, passes.
    QTest::newRow("past any supply") << QString() << QByteArray("VOLT 1001")
                                     << QByteArray("-222,\"Data out of range;voltage needs a "
                                                   "number from 0 to 1000, not '1001'\"");
}

void TestNetServe::supplyRangeRefusesBeforeQueueing()
{
    QFETCH(QString, identity);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, error);
    DriverLink link;
    QStringList profiles;
    connect(&link, &DriverLink::profileChanged, this,
            [&profiles](const QString &text) { profiles << text; });
    // The link gets the identity here, apart from the source below. That source names the built-in
    // model in every row, so the rows differ only if the range comes from the link.
    if (!identity.isEmpty())
        link.onIdentity(identity);
    FakeSource source;
    source.set(sample());
    // The callback needs the session it is passed to, which does not exist yet. It holds a
    // reference to this pointer, which is set right after the construction and before any line is
    // fed.
    ScpiSession *session = nullptr;
    ScpiSession s(
        source,
        [&link, &session](quint64 ticket, const QString &text) {
            link.submit(text, QStringLiteral("test"),
                        [&session, ticket](const Outcome &o) { session->complete(ticket, o); });
        },
        false);
    session = &s;
    s.feed(line.constData(), line.size());
    // Eleven bytes: the line feed that ends the tested line, the nine characters of SYST:ERR?, and
    // its own line feed.
    s.feed("\nSYST:ERR?\n", 11);
    while (s.run(1000)) { }
    // SYST:ERR? waits for open settings, so a reply here also shows that the outcome arrived while
    // the session was running.
    QCOMPARE(s.takeOutput(), error + '\n');
    // Told once, when the model is known.
    const bool known = identity.startsWith(QLatin1String("KV,"));
    QCOMPARE(profiles.size(), known ? 1 : 0);
    if (known)
        QVERIFY2(profiles.constFirst().startsWith(QLatin1String("KV SIMPSU-1 (built in)")),
                 qPrintable(profiles.constFirst()));
    // Only a refusal by the checks counts as refused. A setting that passed them and found no open
    // port is told as not delivered (-300) and is not counted here.
    QCOMPARE(link.snapshot().counts.commandsRefused, error.startsWith("-222") ? 1 : 0);
}

void TestNetServe::waitsForOutcomesBeforeReporting()
{
    // VOLT? answers 12 although VOLT 3 is on its way: a query tells of the last reading and not of
    // a setting without an outcome.
    SessionRig rig;
    // *OPC? and what follows it wait; queries before it are answered at once.
    QCOMPARE(rig.say("VOLT 3\nVOLT?\n*OPC?\nCURR?\n"), QByteArray("12\n"));
    QVERIFY(rig.session.waiting());
    rig.session.complete(0, Outcome::written());
    QCOMPARE(rig.say(""), QByteArray("1\n0.5\n"));
    // *ESR? tells of the error classes and *OPC, and clears them; *CLS clears the queue.
    rig.say("BAD\n*OPC\n");
    // 33 is 32 for the command error of BAD plus 1 for the completed *OPC. The second *ESR? finds
    // 0, as reading the register clears it.
    QCOMPARE(rig.say("*ESR?;*ESR?\n"), QByteArray("33;0\n"));
    rig.say("BAD\nBAD\n*CLS\n");
    QCOMPARE(rig.say("SYST:ERR:COUN?\n"), QByteArray("0\n"));
    // Settings of one client in flight are bounded: the next waits.
    for (int i = 0; i < ScpiSession::maxPendingSettings + 2; ++i)
        rig.say("VOLT 1\n");
    QCOMPARE(rig.session.pendingSettings(), ScpiSession::maxPendingSettings);
    QVERIFY(rig.session.waiting());
    // Ticket 0 was the VOLT 3 above, so this is the first of the later settings. Two were waiting
    // beyond the bound; one moves into the place set free and the count is back at the bound, with
    // one still waiting.
    rig.session.complete(1, Outcome::written());
    rig.say("");
    QCOMPARE(rig.session.pendingSettings(), ScpiSession::maxPendingSettings);
}

void TestNetServe::errorQueueOverflows()
{
    SessionRig rig;
    // Five errors more than the queue can hold. The oldest are kept, and the last place goes to
    // -350, which tells the client that errors after it were lost.
    for (int i = 0; i < ScpiSession::errorQueueLength + 5; ++i)
        rig.say("NOPE\n");
    QCOMPARE(rig.session.errorCount(), ScpiSession::errorQueueLength);
    QByteArray last;
    for (int i = 0; i < ScpiSession::errorQueueLength; ++i)
        last = rig.say("SYST:ERR?\n");
    QCOMPARE(last, QByteArray("-350,\"Queue overflow\"\n"));
    QCOMPARE(rig.say("SYST:ERR?\n"), QByteArray("0,\"No error\"\n"));
}

void TestNetServe::readOnlyRefusesEverySetting()
{
    SessionRig rig(true);
    // The three settings leave three errors and the query after them on the same line still
    // answers. The second line counts the errors without taking any out of the queue.
    QCOMPARE(rig.say("VOLT 1;OUTP ON;*SAV 1;VOLT?\nSYST:ERR:COUN?\n"), QByteArray("12\n3\n"));
    QVERIFY(rig.submitted.isEmpty());
    QCOMPARE(rig.say("SYST:ERR?\n"),
             QByteArray("-203,\"Command protected;the server is read-only\"\n"));
}

void TestNetServe::overlongLineIsSkippedWhole()
{
    SessionRig rig;
    // One byte over the bound and without a line feed, so the line goes on through all 300 pieces
    // and must lead to one error, not to 300.
    const QByteArray big(ScpiSession::maxLineLength + 1, 'V');
    // In pieces, as a socket gives it; nothing of it is kept or run.
    for (int i = 0; i < 300; ++i)
        rig.session.feed(big.constData(), big.size());
    // OUTP ON is the tail of the overlong line, since no line feed came before it. Were only the
    // first part skipped, this would switch the output on. VOLT? is the first line of its own
    // again.
    rig.say("OUTP ON\nVOLT?\n");
    QVERIFY(rig.submitted.isEmpty());
    QCOMPARE(rig.say("SYST:ERR?;SYST:ERR?\n"),
             QByteArray("-363,\"Input buffer overrun\";0,\"No error\"\n"));
    // A line of exactly the bound, with a CR before its LF, is taken.
    QByteArray fits = "VOLT?" + QByteArray(ScpiSession::maxLineLength - 5, ' ') + "\r\n";
    QCOMPARE(rig.say(fits), QByteArray("12\n"));
}

void TestNetServe::accessList_data()
{
    QTest::addColumn<QStringList>("allowed");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("allows");
    QTest::newRow("loopback v4") << QStringList() << "127.0.0.1" << true;
    QTest::newRow("loopback v6") << QStringList() << "::1" << true;
    QTest::newRow("mapped loopback") << QStringList() << "::ffff:127.0.0.1" << true;
    QTest::newRow("lan by default") << QStringList() << "192.168.1.5" << false;
    QTest::newRow("in network") << QStringList {"192.168.1.0/24"} << "192.168.1.5" << true;
    // A socket that listens on "::" sees an IPv4 peer as ::ffff:a.b.c.d. It must match the IPv4
    // entry, or an allowed client would be refused merely because of how the server listens.
    QTest::newRow("mapped in network")
        << QStringList {"192.168.1.0/24"} << "::ffff:192.168.1.5" << true;
    QTest::newRow("outside network") << QStringList {"192.168.1.0/24"} << "192.168.2.5" << false;
    // An entry without a prefix length means that single address, as the next row shows with its
    // neighbour.
    QTest::newRow("one host") << QStringList {"10.0.0.7"} << "10.0.0.7" << true;
    QTest::newRow("its neighbour") << QStringList {"10.0.0.7"} << "10.0.0.8" << false;
    QTest::newRow("v6 network") << QStringList {"fd00::/8"} << "fd12::1" << true;
    QTest::newRow("second entry") << QStringList {"10.0.0.0/8", "172.16.0.0/12"} << "172.20.1.1"
                                  << true;
    QTest::newRow("everyone") << QStringList {"0.0.0.0/0"} << "203.0.113.9" << true;
}

void TestNetServe::accessList()
{
    QFETCH(QStringList, allowed);
    QFETCH(QString, peer);
    QFETCH(bool, allows);
    AccessList list;
    for (const QString &cidr : allowed)
        QCOMPARE(list.allow(cidr), QString());
    // The list returns an empty string for an entry it accepts, which the loop above checks; a row
    // with a bad entry fails there and not in this comparison.
    QCOMPARE(list.allows(QHostAddress(peer)), allows);
    QCOMPARE(list.everyone(), allowed.contains(QStringLiteral("0.0.0.0/0")));
}

void TestNetServe::serveOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error"); // a part of it; empty: accepted
    QTest::addColumn<QString>("scpi"); // address:port, or empty for none
    QTest::addColumn<QStringList>("rest");
    const QString p = QStringLiteral("prog");
    // Without a value the server stays on the loopback, at port 5025. The options it takes are
    // removed from the list, so the program's own parser sees only the rest.
    QTest::newRow("alone") << QStringList {p, "--serve"} << ""
                           << "127.0.0.1:5025" << QStringList {p};
    // The word after --serve is taken as its value only if it is not an option: --cycles and its 3
    // must be left for the program.
    QTest::newRow("alone before option") << QStringList {p, "--serve", "--cycles", "3"} << ""
                                         << "127.0.0.1:5025" << QStringList {p, "--cycles", "3"};
    QTest::newRow("port") << QStringList {p, "--serve", "6000"} << ""
                          << "127.0.0.1:6000" << QStringList {p};
    QTest::newRow("address") << QStringList {p, "--serve=0.0.0.0:5025"} << ""
                             << "0.0.0.0:5025" << QStringList {p};
    // The brackets are needed in the argument to tell the address from the port. The expected text
    // has none because serveOptions() joins the two parts with a plain colon.
    QTest::newRow("v6") << QStringList {p, "--serve", "[::1]:5025"} << ""
                        << "::1:5025" << QStringList {p};
    QTest::newRow("allow") << QStringList {p, "--serve", "--serve-allow", "10.0.0.0/8"} << ""
                           << "127.0.0.1:5025" << QStringList {p};
    QTest::newRow("bad port") << QStringList {p, "--serve", "70000"} << "needs [ADDRESS:]PORT"
                              << "" << QStringList();
    QTest::newRow("name, not address")
        << QStringList {p, "--serve=localhost:5025"} << "needs [ADDRESS:]PORT"
        << "" << QStringList();
    QTest::newRow("twice") << QStringList {p, "--serve", "--serve"} << "more than once"
                           << "" << QStringList();
    // Short forms like 10.1 are turned down, since readers of addresses differ in which bytes they
    // fill in.
    QTest::newRow("bad network") << QStringList {p, "--serve", "--serve-allow", "10.1/16"}
                                 << "--serve-allow needs"
                                 << "" << QStringList();
    // Read in another base by the system's readers: 010.0.0.1 would be 8.0.0.1.
    for (const char *notDecimal : {"010.0.0.1", "10.0.0.01", "0x0a.0.0.1", "10.0.0.0/08",
                                   "10.0.0.0/33", "10.0.0.0/", "10.0.0.256", "+10.0.0.1"})
        QTest::newRow(notDecimal) << QStringList {p, "--serve", "--serve-allow", notDecimal}
                                  << "in decimal"
                                  << "" << QStringList();
    QTest::newRow("idle time-out") << QStringList {p, "--serve", "--serve-idle-timeout", "30"} << ""
                                   << "127.0.0.1:5025" << QStringList {p};
    QTest::newRow("idle time-out zero")
        << QStringList {p, "--serve", "--serve-idle-timeout=0"} << "seconds from 1"
        << "" << QStringList();
    QTest::newRow("allow alone") << QStringList {p, "--serve-allow", "10.0.0.0/8"}
                                 << "need --serve or --metrics"
                                 << "" << QStringList();
    QTest::newRow("metrics needs port") << QStringList {p, "--metrics"} << "needs [ADDRESS:]PORT"
                                        << "" << QStringList();
}

void TestNetServe::serveOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(QString, scpi);
    QFETCH(QStringList, rest);
    ServeOptions o;
    QString why;
    const QStringList left = ServeOptions::take(arguments, &o, &why);
    // For a refused command line only the message counts, and only a part of it. The columns for
    // address and remaining arguments are empty in those rows and not compared.
    if (!error.isEmpty()) {
        QVERIFY2(why.contains(error), qPrintable(why));
        return;
    }
    QCOMPARE(why, QString());
    QCOMPARE(left, rest);
    QVERIFY(o.scpi.has_value());
    QCOMPARE(QStringLiteral("%1:%2").arg(o.scpi->address.toString()).arg(o.scpi->port), scpi);
}

void TestNetServe::serverRefusesPeersOutsideTheList()
{
    const QHostAddress outside = outsideAddress();
    if (outside.isNull())
        QSKIP("this machine has no address outside the loopback");
    FakeSource source;
    source.set(sample());
    FakeSink sink;
    ScpiServer server(source, sink);
    Notices notices(&server);
    ScpiServer::Config config;
    // Listening on every IPv4 address lets the connection from the LAN address arrive at all; it
    // is then the access list that turns it away.
    config.address = QHostAddress::AnyIPv4;
    // Port 0 lets the system choose a free one, so that test runs side by side do not collide. The
    // number is known from server.port() after start().
    config.port = 0;
    QCOMPARE(server.start(config), QString());

    // From this machine's own LAN address: not the loopback, refused at once.
    QTcpSocket refused;
    // A connection to an address of the same machine has that address as its source too, so the
    // server sees a peer outside the loopback without a second machine.
    refused.connectToHost(outside, server.port());
    // Connecting succeeds even for a refused peer, because the server can look at the address only
    // after the handshake. The refusal shows as the close that follows.
    QVERIFY(refused.waitForConnected(5000));
    QTRY_COMPARE(refused.state(), QAbstractSocket::UnconnectedState);
    QTRY_VERIFY2(notices.any(QStringLiteral("refused %1").arg(outside.toString())),
                 qPrintable(notices.texts.join(QLatin1Char('\n'))));
    QCOMPARE(server.clientCount(), 0);

    // The loopback is always let in, and the same address once its network is allowed.
    QTcpSocket local;
    local.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(local.waitForConnected(5000));
    local.write("*IDN?\n");
    QCOMPARE(readLine(local), QByteArray("KV,SIMPSU-1,SIM000001,V2.1"));
    server.stop();
    // The config is changed between stop() and start(), and the same server is started again with
    // it. The port may be another one now, so it is asked for anew.
    QVERIFY(config.access.allow(outside.toString() + QStringLiteral("/32")).isEmpty());
    QCOMPARE(server.start(config), QString());
    QTcpSocket allowed;
    allowed.connectToHost(outside, server.port());
    QVERIFY(allowed.waitForConnected(5000));
    allowed.write("VOLT?\n");
    QCOMPARE(readLine(allowed), QByteArray("12"));
}

void TestNetServe::serverDropsAClientThatDoesNotRead()
{
    FakeSource source;
    source.set(sample());
    FakeSink sink;
    ScpiServer server(source, sink);
    Notices notices(&server);
    ScpiServer::Config config;
    config.port = 0;
    config.maxClients = 3;
    QCOMPARE(server.start(config), QString());
    QTcpSocket deaf;
    deaf.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(deaf.waitForConnected(5000));
    // With a read buffer of one byte Qt stops taking data from the kernel, whose buffers then fill
    // up until the server can no longer send.
    deaf.setReadBufferSize(1);
    // Eighteen bytes of input ask for 240 bytes of reply (three times 79, two semicolons and a
    // line feed), so the replies back up far sooner than the requests.
    const QByteArray flood = QByteArray("FETC?;FETC?;FETC?\n").repeated(1000);
    QElapsedTimer t;
    t.start();
    bool dropped = false;
    while (!dropped && t.elapsed() < 20000) {
        // Keeps the client's own backlog near 1 MiB, since the server may stop reading and the
        // unsent data would otherwise grow with every turn.
        if (deaf.bytesToWrite() < 1 << 20)
            deaf.write(flood);
        deaf.waitForBytesWritten(50);
        // The wait above does not deliver queued signals, and the notice of the drop would not
        // reach the list without this.
        QCoreApplication::processEvents();
        dropped = notices.any(QStringLiteral("dropped"));
    }
    QVERIFY(dropped);
    QTRY_COMPARE(server.clientCount(), 0);

    // The bound on clients: the fourth is refused, the others served.
    QList<QTcpSocket *> sockets;
    for (int i = 0; i < 4; ++i) {
        // Owned by the test object as well, so that a failing QVERIFY, which returns early, does
        // not leak the sockets.
        auto *s = new QTcpSocket(this);
        s->connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(s->waitForConnected(5000));
        sockets << s;
        // Waits until this client is counted before the next one connects. The order is then
        // certain, and the one refused is the last.
        QTRY_COMPARE(server.clientCount(), std::min(i + 1, 3));
    }
    QTRY_COMPARE(sockets.last()->state(), QAbstractSocket::UnconnectedState);
    sockets.first()->write("CURR?\n");
    QCOMPARE(readLine(*sockets.first()), QByteArray("0.5"));
    qDeleteAll(sockets);
}

void TestNetServe::serverStopsWithSettingsPending()
{
    FakeSource source;
    source.set(sample());
    FakeSink sink;
    // On the heap so that the server can be destroyed in mid-test, while the sink still holds a
    // completion that came from it.
    auto server = std::make_unique<ScpiServer>(source, sink);
    ScpiServer::Config config;
    config.port = 0;
    QCOMPARE(server->start(config), QString());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server->port());
    QVERIFY(client.waitForConnected(5000));
    client.write("VOLT 3\nOUTP ON\n*OPC?\n");
    // Two and not three: *OPC? is answered by the session and is not handed to the sink.
    QTRY_COMPARE(sink.taken.size(), 2);
    QCOMPARE(sink.taken.at(0).line, QStringLiteral("voltage 3"));
    // *OPC? answers only when both are written.
    sink.taken.at(0).done(Outcome::written());
    // Time for a reply sent too early to arrive. qWait() runs the event loop, which the socket
    // needs to notice incoming data.
    QTest::qWait(100);
    QVERIFY(!client.canReadLine());
    sink.taken.at(1).done(Outcome::written());
    QCOMPARE(readLine(client), QByteArray("1"));
    // Outcomes that come after the server is gone go nowhere.
    client.write("VOLT 4\n");
    QTRY_COMPARE(sink.taken.size(), 3);
    server.reset();
    // The sink's copy of the completion is still callable. It must find that its server is gone
    // and do nothing; processEvents() then runs whatever it might have queued.
    sink.taken.at(2).done(Outcome::written());
    QCoreApplication::processEvents();
}

void TestNetServe::halfCloseAnswersEverything_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<int>("settings");
    QTest::newRow("queries") << QByteArray("*IDN?\nMEAS:VOLT?;CURR?\n")
                             << QByteArray("KV,SIMPSU-1,SIM000001,V2.1\n5;0.5\n") << 0;
    // More than a client may have in flight: the rest wait, and still go after the half-close.
    QTest::newRow("twelve settings") << repeatedLines("VOLT 3.%", 12) << QByteArray() << 12;
    QTest::newRow("reported settings") << QByteArray("VOLT 1\nVOLT 2\n*OPC?\nSYST:ERR?\n")
                                       << QByteArray("1\n0,\"No error\"\n") << 2;
    // The last line has no line feed, so it may be cut short and is not run, even though the input
    // ended in good order.
    QTest::newRow("unended last line") << QByteArray("VOLT?\nCURR?") << QByteArray("12\n") << 0;
}

void TestNetServe::halfCloseAnswersEverything()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, replies);
    QFETCH(int, settings);
    FakeSource source;
    source.set(sample());
    // One setting ends every 20 ms, so twelve take about 240 ms and the input has ended long
    // before the last is written.
    PacedSink sink(20);
    ScpiServer server(source, sink);
    ScpiServer::Config config;
    config.port = 0;
    QCOMPARE(server.start(config), QString());
    RawClient client(QHostAddress::LocalHost, server.port());
    QVERIFY(client.connected());
    QVERIFY(client.send(input));
    client.endInput();
    // Answered in full, then closed by the server.
    QByteArray got;
    bool closed = false;
    // The macro evaluates this repeatedly, and readToEnd() adds to got on each turn. It passes
    // once the server closed or enough bytes are there; with no replies expected that is at once,
    // and the next line waits for the close itself.
    QTRY_VERIFY((closed = client.readToEnd(&got, 50)) || got.size() >= replies.size());
    QTRY_VERIFY(closed || client.readToEnd(&got, 50));
    // Compared in full after the close, so an extra reply, for instance to the unended line, would
    // show as well.
    QCOMPARE(got, replies);
    QTRY_COMPARE(sink.written, settings);
    QCOMPARE(sink.lines.size(), settings);
    QCOMPARE(server.linesDropped(), qint64(0));
}

void TestNetServe::goneClientIsAccounted_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("close") << false;
    QTest::newRow("reset") << true;
}

void TestNetServe::goneClientIsAccounted()
{
    QFETCH(bool, reset);
    FakeSource source;
    source.set(sample());
    PacedSink sink(20);
    ScpiServer server(source, sink);
    Notices notices(&server);
    ScpiServer::Config config;
    config.port = 0;
    QCOMPARE(server.start(config), QString());
    const int lines = 200;
    {
        RawClient client(QHostAddress::LocalHost, server.port());
        QVERIFY(client.connected());
        QVERIFY(client.send(repeatedLines("VOLT 4.%", lines)));
        // The client leaves in the middle of the stream: the host has taken some lines, while all
        // 200, at 20 ms each, would need about 4 seconds.
        QTRY_VERIFY(!sink.lines.isEmpty());
        reset ? client.reset() : client.close();
    }
    QTRY_VERIFY2(notices.any(QStringLiteral("had gone")),
                 qPrintable(notices.texts.join(QLatin1Char('\n'))));
    // What the host took is all it ever takes: nothing is handed on after the client went.
    const int taken = sink.lines.size();
    // Fifteen ticks of the sink. Each sets a place free, so a server that still handed on lines of
    // the gone client would do it within this time.
    QTest::qWait(300);
    QCOMPARE(sink.lines.size(), taken);
    // Every line is either with the host or counted as dropped.
    QCOMPARE(server.linesDropped() + taken, qint64(lines));
    QTRY_COMPARE(server.clientCount(), 0);
}

void TestNetServe::waitingLinesAreBounded()
{
    SessionRig rig;
    // The first settings are in flight and never end here: all after them wait.
    const int sent = ScpiSession::maxWaitingLines + 50;
    // say() feeds everything before it runs the session, so the bound is met with nothing handed
    // on yet. Exactly the 50 lines past it are refused.
    rig.say(repeatedLines("VOLT 1.%", sent));
    QCOMPARE(rig.session.pendingSettings(), ScpiSession::maxPendingSettings);
    QCOMPARE(rig.session.refusedLines(), qint64(sent - ScpiSession::maxWaitingLines));
    for (int i = 0; i < int(rig.submitted.size()); ++i)
        rig.session.complete(quint64(i), Outcome::written());
    // Settled as they come, the waiting lines go on, and one -363 stands where the refused were.
    for (int round = 0; round < 200 && rig.session.hasUnits(); ++round) {
        rig.say("");
        for (int i = 0; i < int(rig.submitted.size()); ++i)
            rig.session.complete(quint64(i), Outcome::written());
    }
    QCOMPARE(rig.submitted.size(), ScpiSession::maxWaitingLines);
    QCOMPARE(rig.say("SYST:ERR?;SYST:ERR?\n"),
             QByteArray("-363,\"Input buffer overrun\";0,\"No error\"\n"));
    QCOMPARE(rig.session.waitingLines(), 0);
    // Held (a client whose input ended and who may have gone): settings wait, queries answer.
    rig.session.holdSettings(true);
    // The query stands behind the held setting and keeps its place, so it gives nothing either
    // until the hold is lifted.
    QCOMPARE(rig.say("VOLT 9\nVOLT?\n"), QByteArray());
    QVERIFY(rig.session.hasUnits());
    rig.session.holdSettings(false);
    QCOMPARE(rig.say(""), QByteArray("12\n"));
    QCOMPARE(rig.submitted.last().second, QStringLiteral("voltage 9"));
}

void TestNetServe::clientsTakeTurnsAtTheQueue()
{
    FakeSource source;
    source.set(sample());
    // A host queue with room for 16: the streams alone would fill it.
    PacedSink sink(10, 16);
    ScpiServer server(source, sink);
    ScpiServer::Config config;
    config.port = 0;
    QCOMPARE(server.start(config), QString());
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(std::make_unique<RawClient>(QHostAddress::LocalHost, server.port()));
        QVERIFY(streams.back()->connected());
        // Eight streams of 500 make 4000 settings. At one every 10 ms they need some 40 seconds,
        // far longer than the other client is given below.
        QVERIFY(streams.back()->send(repeatedLines("VOLT 1", 500)));
    }
    // Lets the streams get going first, so that the other client meets a host that is busy
    // already.
    QTRY_VERIFY(sink.written > 20);
    RawClient other(QHostAddress::LocalHost, server.port());
    QVERIFY(other.connected());
    QVERIFY(other.send("VOLT 7;*OPC?\nSYST:ERR?\n"));
    // *OPC? answers when VOLT 7 is written. Within 10 seconds the sink ends about 1000 settings,
    // so the answer comes in time only if the client gets its turn ahead of most of the lines that
    // arrived before it.
    QCOMPARE(other.readLine(10000), QByteArray("1"));
    QCOMPARE(other.readLine(), QByteArray("0,\"No error\""));
    QVERIFY(sink.lines.contains(QStringLiteral("voltage 7")));
    // Nor was any stream refused: the server never fills the host's queue.
    QCOMPARE(sink.refused, 0);
}

void TestNetServe::idleClientsDoNotLockOut()
{
    FakeSource source;
    source.set(sample());
    FakeSink sink;
    ScpiServer server(source, sink);
    Notices notices(&server);
    ScpiServer::Config config;
    config.port = 0;
    config.idleTimeoutMs = 1000; // as many clients as by default: 64
    QCOMPARE(server.start(config), QString());
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < config.maxClients; ++i) {
        idle.push_back(std::make_unique<RawClient>(QHostAddress::LocalHost, server.port()));
        QVERIFY(idle.back()->connected());
    }
    // The server accepts on its own thread. Without this wait the extra client could be looked at
    // before all places are taken.
    QTRY_COMPARE(server.clientCount(), config.maxClients);
    // One more is told why it is closed, not reset bare.
    {
        RawClient refused(QHostAddress::LocalHost, server.port());
        QVERIFY(refused.connected());
        QByteArray said;
        QVERIFY(refused.readToEnd(&said));
        // The 64 is written out here, while the loop above follows config.maxClients: a new
        // default has to be entered in this text too.
        QCOMPARE(said, QByteArray("-310,\"System error;the server has 64 clients already\"\n"));
    }
    // Past the idle time they are closed with a log line, and the next one is served.
    QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 0, 5000);
    QTRY_VERIFY2(notices.any(QStringLiteral("nothing received for 1 s")),
                 qPrintable(notices.texts.join(QLatin1Char('\n'))));
    QByteArray end;
    // True means an orderly end of the stream, so a client closed for idleness sees a normal close
    // and not a reset.
    QVERIFY(idle.front()->readToEnd(&end));
    RawClient next(QHostAddress::LocalHost, server.port());
    QVERIFY(next.connected());
    QVERIFY(next.send("VOLT?\n"));
    QCOMPARE(next.readLine(), QByteArray("12"));
    // A client that keeps talking is not idle.
    for (int i = 0; i < 8; ++i) {
        QTest::qWait(100);
        QVERIFY(next.send("CURR?\n"));
        QCOMPARE(next.readLine(), QByteArray("0.5"));
    }
}

void TestNetServe::listensDualStack()
{
    FakeSource source;
    source.set(sample());
    FakeSink sink;
    ScpiServer scpi(source, sink);
    ScpiServer::Config config;
    config.address = QHostAddress(QStringLiteral("::"));
    config.port = 0;
    // A machine without IPv6 cannot listen on "::", and that is no failure of the server, so the
    // test is skipped with the reason that start() gave.
    if (const QString error = scpi.start(config); !error.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no IPv6 here: ") + error));
    MetricsServer metrics(source);
    MetricsServer::Config m;
    m.address = QHostAddress(QStringLiteral("::"));
    QCOMPARE(metrics.start(m), QString());
    // The IPv4 client arrives at the "::" socket as ::ffff:127.0.0.1. It must still pass as
    // loopback, since nothing else is allowed in this config.
    for (const char *to : {"127.0.0.1", "::1"}) {
        RawClient client {QHostAddress(QLatin1String(to)), scpi.port()};
        QVERIFY2(client.connected(), to);
        QVERIFY(client.send("VOLT?\n"));
        QCOMPARE(client.readLine(), QByteArray("12"));
        RawClient http {QHostAddress(QLatin1String(to)), metrics.port()};
        QVERIFY2(http.connected(), to);
        QVERIFY(http.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
        QByteArray reply;
        // Returns true only when the server closes, so the metrics server must end the connection
        // after its reply although the request did not ask for that.
        QVERIFY(http.readToEnd(&reply));
        QVERIFY2(reply.startsWith("HTTP/1.1 200"), to);
    }
}

void TestNetServe::metricsLeaveOutMissingValues()
{
    // The second argument is the number of SCPI clients, which comes out as psu_scpi_clients 2
    // below.
    const QByteArray page = MetricsServer::render(sample(), 2);
    // Setpoints and measurements in families of their own.
    QVERIFY(
        page.contains("# TYPE psu_voltage_setpoint_volts gauge\npsu_voltage_setpoint_volts 12\n"));
    QVERIFY(page.contains("# TYPE psu_voltage_volts gauge\npsu_voltage_volts 5\n"));
    QVERIFY(page.contains("psu_current_limit_amperes 0.5\n"));
    QVERIFY(page.contains("psu_current_amperes 0.5\n"));
    QVERIFY(!page.contains("quantity="));
    QVERIFY(page.contains("psu_output_on 1\n"));
    QVERIFY(page.contains("psu_protection_armed{kind=\"ovp\"} 0\n"));
    QVERIFY(page.contains("psu_constant_voltage 0\n"));
    QVERIFY(page.contains("psu_link_answering 1\n"));
    QVERIFY(page.contains("psu_queries_total{result=\"answered\"} 80\n"));
    QVERIFY(page.contains("psu_queries_total{result=\"late\"} 4\n"));
    QVERIFY(page.contains("# TYPE psu_lines_dropped_total counter\npsu_lines_dropped_total 7\n"));
    QVERIFY(page.contains("# TYPE psu_resyncs_total counter\npsu_resyncs_total 5\n"));
    QVERIFY(page.contains("psu_commands_total{result=\"written\"} 3\n"));
    // The sample sets no such count, yet the line is there with 0: the number is known to be none,
    // in contrast to the values below that are not known at all.
    QVERIFY(page.contains("psu_commands_total{result=\"not_run\"} 0\n"));
    QVERIFY(page.contains("psu_reading_timestamp_seconds 1767323045.6\n"));
    QVERIFY(page.contains("psu_info{identity=\"KV,SIMPSU-1,SIM000001,V2.1\"} 1\n"));
    QVERIFY(page.contains("psu_scpi_clients 2\n"));
    // Not sent: the measured power and the OCP arming. Absent, not 0.
    QVERIFY(page.contains("# TYPE psu_power_watts gauge\n"));
    // The line feed before the name and the blank after it match a line with a value only. The
    // TYPE line, which stays on the page, has the name after a blank and does not count.
    QVERIFY(!page.contains("\npsu_power_watts "));
    QVERIFY(!page.contains("kind=\"ocp\"}"));
    // Before any reading, and from a driver that does not count queries.
    Snapshot empty;
    // A quote, a backslash and a line feed in one label value. On the page each must be escaped,
    // as a bare one would end the label or the line and make the page unreadable for a scraper.
    empty.identity = QStringLiteral("a \"quoted\"\\name\n");
    const QByteArray none = MetricsServer::render(empty);
    QVERIFY(!none.contains("\npsu_voltage_volts "));
    QVERIFY(!none.contains("\npsu_voltage_setpoint_volts "));
    QVERIFY(!none.contains("psu_queries_total"));
    QVERIFY(!none.contains("psu_lines_dropped_total"));
    QVERIFY(!none.contains("psu_resyncs_total"));
    QVERIFY(none.contains("psu_link_answering 0\n"));
    QVERIFY(none.contains("identity=\"a \\\"quoted\\\"\\\\name\\n\"} 1\n"));
}

void TestNetServe::metricsOverHttp()
{
    FakeSource source;
    source.set(sample());
    MetricsServer metrics(source);
    MetricsServer::Config config;
    config.address = QHostAddress::AnyIPv4;
    config.timeoutSeconds = 1;
    QCOMPARE(metrics.start(config), QString());
    // Sends one request and collects the reply until the server closes or is silent for 3 seconds.
    // A failed connection gives a text of its own, so that it cannot pass for the empty reply that
    // a refused peer is expected to get.
    const auto request = [&](const QHostAddress &to, const QByteArray &text) {
        QTcpSocket s;
        s.connectToHost(to, metrics.port());
        if (!s.waitForConnected(5000))
            return QByteArray("no connection");
        s.write(text);
        QByteArray reply;
        while (s.waitForReadyRead(3000))
            reply += s.readAll();
        return reply;
    };
    const QByteArray ok = request(QHostAddress::LocalHost,
                                  "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QVERIFY2(ok.startsWith("HTTP/1.1 200"), ok.constData());
    QVERIFY(ok.contains("text/plain; version=0.0.4"));
    QVERIFY(ok.contains("psu_voltage_setpoint_volts 12\n"));
    QVERIFY(ok.contains("Connection: close"));
    QVERIFY(request(QHostAddress::LocalHost, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
                .startsWith("HTTP/1.1 404"));
    QVERIFY(request(QHostAddress::LocalHost,
                    "POST /metrics HTTP/1.1\r\nHost: x\r\n"
                    "Content-Length: 0\r\n\r\n")
                .startsWith("HTTP/1.1 405"));

    // A client that never finishes its request is cut off after the time-out.
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, metrics.port());
    QVERIFY(slow.waitForConnected(5000));
    slow.write("GET /metr");
    QElapsedTimer t;
    t.start();
    // waitForDisconnected() returns false if the socket was disconnected before the call, hence
    // the second test. Ten seconds leave ample room for the time-out of one second.
    QVERIFY(slow.waitForDisconnected(10000) || slow.state() == QAbstractSocket::UnconnectedState);

    const QHostAddress outside = outsideAddress();
    if (outside.isNull())
        return;
    Notices notices(&metrics);
    // The server listens on all IPv4 addresses, but nothing was added to its access list. The peer
    // gets no HTTP answer at all, not even an error page.
    QCOMPARE(request(outside, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"), QByteArray());
    QTRY_VERIFY2(notices.any(QStringLiteral("refused")),
                 qPrintable(notices.texts.join(QLatin1Char('\n'))));
}

void TestNetServe::tricklingRequestsDoNotBlockScrapes()
{
    FakeSource source;
    source.set(sample());
    MetricsServer metrics(source);
    Notices notices(&metrics);
    MetricsServer::Config config;
    config.maxConnections = 4;
    config.timeoutSeconds = 10;
    // The limit under test, for a whole request. The time-out of silence above is 10 seconds and
    // the loop below ends after 8, so a cut within the loop has to come from this limit.
    config.requestSeconds = 1;
    QCOMPARE(metrics.start(config), QString());
    // As many peers as the server takes, each sending a byte of its header now and then: never
    // silent long enough for the time-out of silence.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < config.maxConnections; ++i) {
        slow.push_back(std::make_unique<RawClient>(QHostAddress::LocalHost, metrics.port()));
        QVERIFY(slow.back()->connected());
    }
    // It has no blank line at its end, so even when sent in full the request is not complete and
    // gets no reply.
    const QByteArray header = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaa";
    QElapsedTimer t;
    t.start();
    bool cut = false;
    for (int i = 0; i < header.size() && !cut && t.elapsed() < 8000; ++i) {
        // The send stands first so that every peer gets its byte even when one was found cut
        // already; the other way round the short circuit would skip the rest.
        for (auto &c : slow)
            cut = !c->send(header.mid(i, 1)) || cut;
        QTest::qWait(200);
        QCoreApplication::processEvents();
        cut = cut || notices.any(QStringLiteral("cut off"));
    }
    QVERIFY2(cut, qPrintable(notices.texts.join(QLatin1Char('\n'))));
    // All places were taken by the slow peers, so this request can be answered only because
    // cutting them off has set places free.
    RawClient scrape(QHostAddress::LocalHost, metrics.port());
    QVERIFY(scrape.connected());
    QVERIFY(scrape.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    QByteArray reply;
    QVERIFY(scrape.readToEnd(&reply));
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.left(200).constData());
}

// Gives the tests a QCoreApplication, whose event loop the queued notices, the timers and the
// sockets need, without asking for a display.
QTEST_GUILESS_MAIN(TestNetServe)
#include "tst_netserve.moc"
