// The one follower of a driver instance, against the built plug-in (loaded through the plug-in
// loader) on a listed USB port whose line is a pseudo-terminal: the test answers the driver's
// queries itself, so that the link's state, the switch-off and the staleness of values can be
// set up exactly.

#include <DriverSession.h>
#include <PortTestBed.h>
#include <PsuLine.h>
#include <UmockdevPreload.h>

#include <QtCore/QSocketNotifier>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

using HostKit::CommandQueue;
using HostKit::DriverSession;

namespace {

const QString PortName = QStringLiteral("ttyACM150");

// The supply at the master end: answers each query from its state, takes the output setting,
// and can fall silent.
class Instrument : public QObject
{
public:
    explicit Instrument(int fd) : m_fd(fd), m_notifier(fd, QSocketNotifier::Read)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { take(); });
    }

    bool silent = false;
    bool output = true;
    QList<QByteArray> received;

private:
    void take()
    {
        char buffer[512];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            m_pending.append(buffer, int(n));
        int end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(end).trimmed();
            m_pending.remove(0, end + 1);
            received.append(line);
            answer(line);
        }
    }

    void answer(const QByteArray &line)
    {
        if (line == "OUTPut ON" || line == "OUTPut OFF")
            output = line == "OUTPut ON";
        if (silent || !line.endsWith('?'))
            return;
        static const QHash<QByteArray, QByteArray> values {
            {"*IDN?", "Maker,PSU-1,SN0001,V1.23"},
            {"VOLTage?", "11.5"},
            {"CURRent?", "1.25"},
            {"MEASure:VOLTage?", "11.25"},
            {"MEASure:CURRent?", "1.125"},
            {"MEASure:POWEr?", "12.5"},
            {"OVP:VALUE?", "31.5"},
            {"OCP:VALUE?", "3.25"},
        };
        // Constant voltage, and the output bit as set.
        const QByteArray reply
            = line == "SYSTem:STATus?" ? QByteArray(output ? "03" : "01") : values.value(line);
        if (!reply.isEmpty()) {
            const QByteArray bytes = reply + '\n';
            QVERIFY(::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size());
        }
    }

    int m_fd;
    QSocketNotifier m_notifier;
    QByteArray m_pending;
};

HostKit::Command setting(const QString &line)
{
    return HostKit::CommandLanguage().parse(line).commands.value(0);
}

} // namespace

class TstDriverSession : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void openFromTheSuccessfulOpen();
    void silentInstrumentIsSilentNotGone();
    void nothingFollowsTheSwitchOff();
    void valuesGoStaleWithThePort();
    void cutShortCycleIsCounted();
    void settingNotHeldIsTold();

private:
    std::unique_ptr<PortTestBed> bed;
    std::unique_ptr<Instrument> instrument;
    std::unique_ptr<DriverSession> session;
};

void TstDriverSession::init()
{
    bed = std::make_unique<PortTestBed>();
    QVERIFY2(bed->addUsbPort(PortName, PsuLine::usbVendorId, PsuLine::usbProductId, true),
             qPrintable(bed->errorString()));
    instrument = std::make_unique<Instrument>(bed->masterFd(PortName));
    session = std::make_unique<DriverSession>();
    const QString error = session->load(QStringLiteral(MYDMM_PLUGIN_PATH), HostKit::PortKind::Usb);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(session->portListed(PortName));
}

void TstDriverSession::cleanup()
{
    session.reset();
    instrument.reset();
    bed.reset();
}

void TstDriverSession::openFromTheSuccessfulOpen()
{
    QSignalSpy settled(&session->queue(), &CommandQueue::settled);
    int readings = 0;
    connect(session.get(), &DriverSession::reading, this, [&readings] { ++readings; });
    QVERIFY(session->open(PortName));
    // Open at once, before any reading: a setting is taken and written, and no value is current.
    QCOMPARE(session->link(), DriverSession::Link::Answering);
    QVERIFY(!session->currentReading());
    const DriverSession::Submitted submitted = session->submit(
        setting(QStringLiteral("voltage 3")), {QStringLiteral("test"), 0}, {}, true);
    QVERIFY(submitted.ok());
    QTRY_VERIFY_WITH_TIMEOUT(!settled.isEmpty(), 5000);
    QCOMPARE(settled.first().at(1).value<CommandQueue::Fate>(), CommandQueue::Fate::Written);
    QVERIFY(instrument->received.contains("VOLTage 3"));
    QTRY_VERIFY_WITH_TIMEOUT(readings > 0, 5000);
    const std::optional<HostKit::Reading> current = session->currentReading();
    QVERIFY(current);
    QCOMPARE(current->measVoltage.value, 11.25);
    QCOMPARE(current->mode, HostKit::Reading::Mode::ConstantVoltage);
    QCOMPARE(session->identity().model(), QStringLiteral("PSU-1"));
    // Every query of the cycle is counted.
    QVERIFY(session->counts().queriesCounted);
    QCOMPARE(session->counts().answered, qint64(8));
}

void TstDriverSession::silentInstrumentIsSilentNotGone()
{
    instrument->silent = true;
    QSignalSpy links(session.get(), &DriverSession::linkChanged);
    QVERIFY(session->open(PortName));
    QCOMPARE(session->link(), DriverSession::Link::Answering);
    // The driver gives a query up after its tries: the port stays open, the instrument silent.
    QTRY_COMPARE_WITH_TIMEOUT(session->link(), DriverSession::Link::Silent, 20000);
    QVERIFY(session->isOpen());
    QVERIFY(!session->currentReading() || !session->currentReading()->measVoltage.isKnown());
    // A setting still goes to the open port.
    QVERIFY(
        session->submit(setting(QStringLiteral("current 1")), {QStringLiteral("test"), 0}).ok());
}

void TstDriverSession::nothingFollowsTheSwitchOff()
{
    int readings = 0;
    connect(session.get(), &DriverSession::reading, this, [&readings] { ++readings; });
    QSignalSpy settled(&session->queue(), &CommandQueue::settled);
    QSignalSpy off(session.get(), &DriverSession::switchedOff);
    QVERIFY(session->open(PortName));
    QTRY_VERIFY_WITH_TIMEOUT(readings > 0, 5000);
    // Queued behind one another: the switch-off drops what has not gone out.
    for (int i = 1; i <= 5; ++i)
        QVERIFY(
            session
                ->submit(setting(QStringLiteral("voltage %1").arg(i)), {QStringLiteral("test"), 0})
                .ok());
    session->switchOff({QStringLiteral("test"), 0});
    QVERIFY(session->isEnding());
    const DriverSession::Submitted late
        = session->submit(setting(QStringLiteral("output on")), {QStringLiteral("test"), 0});
    QVERIFY(!late.ok());
    QCOMPARE(late.refusal, DriverSession::Refusal::Ending);
    QTRY_COMPARE_WITH_TIMEOUT(off.size(), 1, 15000);
    QCOMPARE(off.first().at(0).toBool(), true);
    QVERIFY(!instrument->output);
    // On the wire nothing but queries after the switch-off.
    const int at = instrument->received.lastIndexOf("OUTPut OFF");
    QVERIFY(at >= 0);
    for (const QByteArray &line : instrument->received.mid(at + 1))
        QVERIFY2(line.endsWith('?'), line.constData());
    // Every setting has one fate; those dropped say why.
    QCOMPARE(settled.size(), 6);
    for (const QList<QVariant> &fate : settled) {
        if (fate.at(1).value<CommandQueue::Fate>() == CommandQueue::Fate::NotRun)
            QCOMPARE(fate.at(2).toString(), DriverSession::endingReason());
    }
}

void TstDriverSession::valuesGoStaleWithThePort()
{
    int readings = 0;
    connect(session.get(), &DriverSession::reading, this, [&readings] { ++readings; });
    QVERIFY(session->open(PortName));
    QTRY_VERIFY_WITH_TIMEOUT(readings > 0, 5000);
    QVERIFY(session->currentReading());
    // Closed: what was read is known, but not current.
    session->close();
    QCOMPARE(session->link(), DriverSession::Link::Closed);
    QVERIFY(!session->currentReading());
    QVERIFY(
        !session
             ->submit(setting(QStringLiteral("voltage 2")), {QStringLiteral("test"), 0}, {}, true)
             .ok());
    // Open again: nothing of the connection before is served until this one has read it.
    const int before = readings;
    QVERIFY(session->open(PortName));
    QVERIFY(!session->currentReading());
    QTRY_VERIFY_WITH_TIMEOUT(readings > before, 5000);
    QVERIFY(session->currentReading());
}

void TstDriverSession::cutShortCycleIsCounted()
{
    int readings = 0;
    connect(session.get(), &DriverSession::reading, this, [&readings] { ++readings; });
    QVERIFY(session->open(PortName));
    QTRY_VERIFY_WITH_TIMEOUT(readings > 0, 5000);
    const qint64 published = session->counts().answered;
    // Closed in the middle of the next cycle: its answered queries count for the run as well,
    // as every face counts them.
    const int sent = int(instrument->received.size());
    QTRY_VERIFY_WITH_TIMEOUT(instrument->received.size() >= sent + 2, 5000);
    QTest::qWait(20); // the reply of the last one read
    session->close();
    QCOMPARE(readings, 1);
    QVERIFY2(session->counts().answered > published,
             qPrintable(QString::number(session->counts().answered)));
}

void TstDriverSession::settingNotHeldIsTold()
{
    // This instrument reads back 11.5 V whatever it is set to.
    QList<HostKit::ReadBack::Difference> told;
    connect(session.get(), &DriverSession::readBackDiffers, this,
            [&told](const HostKit::ReadBack::Difference &d) { told << d; });
    QVERIFY(session->open(PortName));
    QVERIFY(
        session->submit(setting(QStringLiteral("voltage 3")), {QStringLiteral("test"), 0}).ok());
    QTRY_VERIFY_WITH_TIMEOUT(session->readBack().isWaiting(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(told.size(), 1, 10000);
    QCOMPARE(told.constFirst().text(), QStringLiteral("instrument holds 11.50 V, not 3 V"));
    QVERIFY(!session->readBack().isWaiting());
}

int main(int argc, char *argv[])
{
    if (!UmockdevPreload::active())
        return UmockdevPreload::rerunUnderWrapper(argv);
    QCoreApplication app(argc, argv);
    TstDriverSession test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_driversession.moc"
