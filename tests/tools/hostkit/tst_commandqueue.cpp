// The host's command queue against a driver double that tells what it was asked to write: one
// fate per accepted command, in order, the bound and its back-pressure, a few handed at a
// time, and dropping what has not gone out.

#include <CommandQueue.h>
#include <IMyDmm.h>
#include <Protocol.h>

#include <QtCore/QObject>
#include <QtTest>

using HostKit::Command;
using HostKit::CommandQueue;
using Fate = CommandQueue::Fate;

namespace {

// The driver as the queue sees it: the setters it calls, the two signals it listens to, and
// the invokable that gives back what was not begun.
class FakeDriver : public QObject, public IMyDmm
{
    Q_OBJECT

public:
    QStringList queued; // lines asked for and not yet written or given back
    int keepOnWithdraw = 1; // the head, which the worker holds

    void write(int index = 0)
    {
        const QString line = queued.takeAt(index);
        emit commandWritten(line);
    }
    void lose(int index = 0) { emit commandNotDelivered(queued.takeAt(index)); }

    Q_INVOKABLE QStringList withdrawCommands()
    {
        const QStringList back = queued.mid(keepOnWithdraw);
        queued = queued.mid(0, keepOnWithdraw);
        return back;
    }

    bool auxFlagA() override { return false; }
    void setAuxFlagA(bool) override { }
    int interval() override { return 0; }
    void setInterval(int) override { }
    int auxNumberA() override { return 0; }
    void setAuxNumberA(int) override { }
    bool auxFlagB() override { return false; }
    void setAuxFlagB(bool) override { }
    void setOutput(bool on) override
    {
        queued << Protocol::line(Protocol::typed<Protocol::Command::Output>, on);
    }
    void setOutputTrack(uchar) override { }
    void setCurrent(double value) override
    {
        queued << Protocol::line(Protocol::typed<Protocol::Command::SetCurrent>, value);
    }
    void setVoltage(double value) override
    {
        queued << Protocol::line(Protocol::typed<Protocol::Command::SetVoltage>, value);
    }
    void saveSetup(uchar) override { }
    void recallSetup(uchar) override { }
    void setOvpStatus(bool) override { }
    void setOvpValue(double) override { }
    void setOcpStatus(bool) override { }
    void setOcpValue(double) override { }
    bool ovpStatus() override { return false; }
    bool ocpStatus() override { return false; }
    bool outputStatus() override { return false; }
    QString portName() override { return QString(); }
    void setPortName(const QString &) override { }
    int auxNumberB() override { return 0; }
    void setAuxNumberB(int) override { }

signals:
    void commandWritten(const QString &command);
    void commandNotDelivered(const QString &command);
};

Command voltage(double volts)
{
    Command c;
    c.kind = Command::Kind::Voltage;
    c.value = volts;
    return c;
}

// "written VOLTage 1", "not run VOLTage 2 (why)", in the order told.
struct Told
{
    explicit Told(CommandQueue &queue)
    {
        QObject::connect(
            &queue, &CommandQueue::settled,
            [this](const CommandQueue::Entry &e, Fate fate, const QString &why, qint64) {
                QString text = HostKit::fateName(fate) + QLatin1Char(' ') + e.wire;
                if (!why.isEmpty())
                    text += QStringLiteral(" (%1)").arg(why);
                lines << text;
                ids << e.id;
            });
        QObject::connect(&queue, &CommandQueue::drained, [this] { ++drained; });
        QObject::connect(&queue, &CommandQueue::roomAgain, [this] { ++room; });
    }
    QStringList lines;
    QList<quint64> ids;
    int drained = 0;
    int room = 0;
};

} // namespace

class TstCommandQueue : public QObject
{
    Q_OBJECT

private slots:
    void eachCommandOneFateInOrder();
    void boundedWithRoomAgain();
    void dropTakesBackWhatIsNotBegun();
    void refusesWhatIsNotForTheSupply();
    void olderDriverIsRefused();
};

void TstCommandQueue::eachCommandOneFateInOrder()
{
    FakeDriver driver;
    CommandQueue queue;
    Told told(queue);
    QVERIFY(queue.attach(&driver, &driver).isEmpty());
    for (double v : {1.0, 2.0, 3.0})
        QVERIFY(queue.submit(voltage(v), {QStringLiteral("test"), 0}) > 0);
    QCOMPARE(driver.queued,
             QStringList({QStringLiteral("VOLTage 1"), QStringLiteral("VOLTage 2"),
                          QStringLiteral("VOLTage 3")}));
    // The driver writes the second first: the first will not go out any more.
    driver.write(1);
    driver.lose(1);
    QCOMPARE(told.lines,
             QStringList({QStringLiteral("not delivered VOLTage 1 (the driver wrote a later "
                                         "command first)"),
                          QStringLiteral("written VOLTage 2"),
                          QStringLiteral("not delivered VOLTage 3 (reported by the driver)")}));
    QCOMPARE(told.ids, QList<quint64>({1, 2, 3}));
    QCOMPARE(told.drained, 1);
    QCOMPARE(queue.pending(), 0);
    QCOMPARE(queue.accepted(), 3);
    QCOMPARE(queue.count(Fate::Written), 1);
    QCOMPARE(queue.count(Fate::NotDelivered), 2);
    // A line the queue did not hand over is another host's: nothing is told.
    emit driver.commandWritten(QStringLiteral("VOLTage 9"));
    QCOMPARE(told.lines.size(), 3);
}

void TstCommandQueue::boundedWithRoomAgain()
{
    FakeDriver driver;
    CommandQueue queue;
    Told told(queue);
    queue.setCapacity(10);
    QVERIFY(queue.attach(&driver, &driver).isEmpty());
    int accepted = 0;
    for (int i = 0; i < 12; ++i)
        accepted += queue.submit(voltage(1 + i / 10.0), {QStringLiteral("test"), i + 1}) > 0;
    QCOMPARE(accepted, 10);
    QVERIFY(queue.isFull());
    // Only as many as the worker sends in one run are handed over.
    QCOMPARE(driver.queued.size(), 8);
    QCOMPARE(queue.handed(), 8);
    driver.write();
    QCOMPARE(told.room, 1);
    QVERIFY(!queue.isFull());
    QCOMPARE(driver.queued.size(), 8); // refilled from the waiting ones
    while (!driver.queued.isEmpty())
        driver.write();
    QCOMPARE(queue.count(Fate::Written), 10);
    QCOMPARE(told.drained, 1);
}

void TstCommandQueue::dropTakesBackWhatIsNotBegun()
{
    FakeDriver driver;
    CommandQueue queue;
    Told told(queue);
    QVERIFY(queue.attach(&driver, &driver).isEmpty());
    for (int i = 0; i < 10; ++i)
        queue.submit(voltage(1 + i), {QStringLiteral("test"), 0});
    // Two wait here, eight are with the driver, whose worker holds the first.
    QCOMPARE(queue.dropPending(Fate::NotRun, QStringLiteral("stopped")), 9);
    QCOMPARE(told.lines.size(), 9);
    QCOMPARE(told.lines.constFirst(), QStringLiteral("not run VOLTage 2 (stopped)"));
    QCOMPARE(told.lines.constLast(), QStringLiteral("not run VOLTage 10 (stopped)"));
    QCOMPARE(told.drained, 0);
    QCOMPARE(driver.queued, QStringList({QStringLiteral("VOLTage 1")}));
    driver.write();
    QCOMPARE(told.lines.constLast(), QStringLiteral("written VOLTage 1"));
    QCOMPARE(told.drained, 1);
    // Nothing left: dropping tells nothing, not even drained.
    QCOMPARE(queue.dropPending(Fate::NotRun, QStringLiteral("again")), 0);
    QCOMPARE(told.drained, 1);

    // A step that never reached the queue counts as accepted all the same.
    queue.endUnqueued(voltage(7), {QStringLiteral("sequence"), 4}, Fate::NotRun,
                      QStringLiteral("the run ended first"));
    QCOMPARE(told.lines.constLast(), QStringLiteral("not run VOLTage 7 (the run ended first)"));
    QCOMPARE(queue.accepted(), 11);
    QCOMPARE(queue.count(Fate::Written) + queue.count(Fate::NotRun), 11);
}

void TstCommandQueue::refusesWhatIsNotForTheSupply()
{
    FakeDriver driver;
    CommandQueue queue;
    QVERIFY(queue.attach(&driver, &driver).isEmpty());
    Command wait;
    wait.kind = Command::Kind::Wait;
    QCOMPARE(queue.submit(wait, {}), quint64(0));
    QVERIFY(driver.queued.isEmpty());
    QCOMPARE(queue.accepted(), 0);
}

void TstCommandQueue::olderDriverIsRefused()
{
    // An instance without the written signal could never tell a command written.
    FakeDriver psu;
    QObject plain;
    CommandQueue queue;
    QVERIFY(queue.attach(&plain, &psu).contains(QLatin1String("commandWritten(QString)")));
    QVERIFY(queue.attach(nullptr, nullptr).contains(QLatin1String("no driver instance")));
}

QTEST_GUILESS_MAIN(TstCommandQueue)
#include "tst_commandqueue.moc"
