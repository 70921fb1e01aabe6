// The record of a poll cycle: its fields, its replacement at the beginning of a cycle, its
// publication at the end, its meta-types and how long dropped records stay valid.

#include "CmdDescription.h"
#include "DmmRecord.h"
#include "DriverTestSupport.h"
#include "MyDmm.h"
#include "MyDmmTestAccess.h"

#include <QtCore/QMutex>
#include <QtCore/QSemaphore>
#include <QtCore/QSequentialIterable>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <functional>
#include <memory>
#include <type_traits>

using drivertest::constructionFields;
using drivertest::fieldsOf;
using drivertest::withChanges;

using RecordSetter = std::function<void(DmmRecord &)>;
// The macro specialises a Qt template, so it has to stand at global scope, ahead of the unnamed
// namespace. Without it QTest::addColumn and QFETCH could not carry a std::function in a test row.
Q_DECLARE_METATYPE(RecordSetter)

namespace {

// What hosts see of a record: the accessors, no writer and no way to make one; the driver's
// DmmRecord writes.
template<typename T, typename = void>
struct HasWriter : std::false_type
{ };
// Taking the setter's address is ill-formed for a type that lacks it or hides it, so this
// specialisation drops out and the primary template answers false. Access counts too: a private
// setter in DmmData would still give false.
template<typename T>
struct HasWriter<T, std::void_t<decltype(&T::setSrcVoltage)>> : std::true_type
{ };
// One setter stands for the whole group here; setterWritesItsFieldOnly goes through the others on
// DmmRecord.
static_assert(!HasWriter<DmmData>::value && HasWriter<DmmRecord>::value);
// With no further template arguments the trait asks about default construction alone, and needs an
// accessible destructor as well.
static_assert(!std::is_constructible_v<DmmData> && std::is_constructible_v<DmmRecord>);
static_assert(sizeof(DmmRecord) == sizeof(DmmData), "the writers add no state");

// Index counts emissions from 0 and must already exist in the spy, since at() does not check it in
// release builds. The list holds pointers, so a caller sees the records as they are now and not as
// they were when the signal went out.
QList<DmmData *> published(const QSignalSpy &spy, int index)
{
    return spy.at(index).at(0).value<QList<DmmData *>>();
}

// Feeds one reply to the poll list's command with the given text.
void reply(MyDmm &dmm, const QString &command, const QByteArray &line)
{
    for (CmdDescription *record : MyDmmTestAccess::pollList(dmm)) {
        // The text has to match whole, including the line feed that the poll commands carry.
        if (record->text == command) {
            // The order matters: a line that comes in while no command awaits a reply is logged
            // and dropped, so the command must be marked as sent before its bytes are fed.
            MyDmmTestAccess::expectReply(dmm, record);
            // The text given must bring its own line feed; without one the bytes would wait in the
            // receive buffer and no reply would be handled.
            dmm.slotSerialDevRead(line);
            return;
        }
    }
    // QFAIL returns from this helper and not from the test that called it. The test is recorded as
    // failed but runs on.
    QFAIL(qPrintable(QStringLiteral("no poll command ") + command));
}

// Takes what updateData delivers in the receiver's own thread, and reads the record there.
class CycleReceiver : public QObject
{
    Q_OBJECT

public slots:
    // Runs in the thread the receiver was moved to, as the connections under test end up queued.
    // Reading the record here shows that a published pointer can be used from outside the driver's
    // thread.
    void onData(QList<DmmData *> records)
    {
        {
            // The mutex covers thread, received and text, which the test reads from its own
            // thread. The inner block ends before release(), so the woken test does not have to
            // wait for this lock.
            QMutexLocker locker(&mutex);
            thread = QThread::currentThread();
            received = records;
            text = records.isEmpty() ? QString() : records.first()->measVoltageText();
        }
        delivered.release();
    }

public:
    // Starts at zero and gains one permit per delivery, so the test can wait for the slot without
    // an event loop of its own.
    QSemaphore delivered;
    QMutex mutex;
    QThread *thread = nullptr;
    QList<DmmData *> received;
    QString text;
};

// Ways to connect the receiver. An automatic connection decides at the emission: the receiver
// lives in another thread than the emitter, so both automatic kinds must queue just as the
// explicit one does.
enum class Connection { StringBasedAuto, FunctionPointerAuto, FunctionPointerQueued };

} // namespace

Q_DECLARE_METATYPE(Connection)

class TstDmmData : public QObject
{
    Q_OBJECT

private slots:
    // First, as in a host that connects before anything has asked for the types.
    void queuedDeliveryToAnotherThread_data();
    // Qt Test runs the slots in the order declared here. Moved below
    // metaTypesKnownOnceMetaObjectAsked, this test would find the list type already registered and
    // could no longer show that connecting and emitting suffice.
    void queuedDeliveryToAnotherThread();
    void metaTypesKnownOnceMetaObjectAsked();

    void freshRecord();
    void setterWritesItsFieldOnly_data();
    void setterWritesItsFieldOnly();
    void instanceStartsWithOneFreshRecord();
    void beginReplacesRecordAndKeepsOldOne();
    void everyCycleCarriesOneNewRecord();
    void endStampsTimeAndMode_data();
    void endStampsTimeAndMode();
    void secondEndRepublishesSameRecord();
    void replyAfterEndLandsInPublishedRecord();
    void droppedRecordsKeptForBoundedCycles();
};

void TstDmmData::metaTypesKnownOnceMetaObjectAsked()
{
    const QMetaMethod signal = QMetaMethod::fromSignal(&MyDmm::updateData);
    QVERIFY(signal.isValid());
    // The meta-object keeps normalised names, hence no blank before the asterisk, although the
    // code writes the type with one.
    QCOMPARE(signal.parameterTypes(), QList<QByteArray> {"QList<DmmData*>"});

    // Once the meta-object has been asked for the argument's type, both names are known.
    const int listType = signal.parameterType(0);
    QVERIFY(listType != QMetaType::UnknownType);
    // A lookup by name must give the same id, because string-based connections find their argument
    // types that way.
    QCOMPARE(QMetaType::type("QList<DmmData*>"), listType);
    const int recordType = QMetaType::type("DmmData*");
    QVERIFY(recordType != QMetaType::UnknownType);
    QCOMPARE(QMetaType::metaObjectForType(recordType), &DmmData::staticMetaObject);
    // The flag marks the pointer as one to a QObject, which lets a QVariant holding it be used as
    // a QObject pointer.
    QVERIFY(QMetaType::typeFlags(recordType).testFlag(QMetaType::PointerToQObject));

    // Any other argument, or another method, has no type to register.
    const int localIndex = signal.methodIndex() - MyDmm::staticMetaObject.methodOffset();
    // The call writes its answer through argv[0] and reads the argument's position from argv[1].
    // Type starts at 0 so that a -1 afterwards must have been written; position 1 lies past the
    // end, as updateData has one argument, at position 0.
    int type = 0;
    int argument = 1;
    void *argv[] = {&type, &argument};
    MyDmm::staticMetaObject.static_metacall(QMetaObject::RegisterMethodArgumentMetaType, localIndex,
                                            argv);
    QCOMPARE(type, -1);
    // The argument of updateVersion is a QString, a type built into Qt, so the meta-object has
    // nothing to register and answers -1. The same argv is used again, which is why both values
    // are reset first.
    const QMetaMethod version = QMetaMethod::fromSignal(&MyDmm::updateVersion);
    type = 0;
    argument = 0;
    MyDmm::staticMetaObject.static_metacall(
        QMetaObject::RegisterMethodArgumentMetaType,
        version.methodIndex() - MyDmm::staticMetaObject.methodOffset(), argv);
    QCOMPARE(type, -1);

    // A variant holding the list walks as a sequence of records.
    DmmRecord first;
    DmmRecord second;
    const QList<DmmData *> list {&first, &second};
    const QVariant variant = QVariant::fromValue(list);
    QCOMPARE(variant.userType(), listType);
    QVERIFY(variant.canConvert<QVariantList>());
    // The iterable gives out the elements as variants without knowing the list's C++ type, the way
    // generic code would walk it. The walked pointers must come back in the same order.
    const QSequentialIterable iterable = variant.value<QSequentialIterable>();
    QCOMPARE(iterable.size(), 2);
    QList<DmmData *> walked;
    for (const QVariant &element : iterable) {
        QCOMPARE(element.userType(), recordType);
        walked << element.value<DmmData *>();
    }
    QCOMPARE(walked, list);
}

void TstDmmData::freshRecord()
{
    DmmRecord record;
    COMPARE_FIELDS(fieldsOf(record), constructionFields());
    // Null means that neither date nor time was set, which a receiver can tell apart from a
    // stamped record.
    QVERIFY(record.time().isNull());
    QCOMPARE(record.parent(), nullptr);

    QObject *object = &record;
    QCOMPARE(qobject_cast<DmmData *>(object), &record);
    // The class name is that of the base: DmmRecord brings no meta-object of its own, so
    // introspection shows a host nothing but DmmData.
    QCOMPARE(record.metaObject()->className(), "DmmData");
    QCOMPARE(record.metaObject()->superClass(), &QObject::staticMetaObject);
    // No signals, slots or properties of its own.
    QCOMPARE(record.metaObject()->methodCount(), record.metaObject()->methodOffset());
    // The offset counts what is inherited, so count equal to offset means none of its own.
    // QObject's objectName is in both numbers and cancels out.
    QCOMPARE(record.metaObject()->propertyCount(), record.metaObject()->propertyOffset());

    QObject parent;
    // Owned by the parent on the stack, which deletes it at the end of the function.
    auto *child = new DmmRecord(&parent);
    QCOMPARE(child->parent(), &parent);
}

void TstDmmData::setterWritesItsFieldOnly_data()
{
    QTest::addColumn<RecordSetter>("setter");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");

    // The lambda below copies this value, since the row runs after the data function has returned.
    // Milliseconds are set too, so a setter that cut them off would show.
    const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9, 10));
    QTest::newRow("setTime") << RecordSetter([when](DmmRecord &r) { r.setTime(when); }) << "time"
                             << QVariant(when);
    // The numbers in these rows are exact binary fractions and differ from row to row, so neither
    // rounding nor a mix-up of two fields can pass unnoticed.
    QTest::newRow("setSrcVoltage") << RecordSetter([](DmmRecord &r) { r.setSrcVoltage(1.25); })
                                   << "srcVoltage" << QVariant(1.25);
    QTest::newRow("setSrcCurrent") << RecordSetter([](DmmRecord &r) { r.setSrcCurrent(-2.5); })
                                   << "srcCurrent" << QVariant(-2.5);
    QTest::newRow("setSrcVoltageText")
        << RecordSetter([](DmmRecord &r) { r.setSrcVoltageText(QStringLiteral("a")); })
        << "srcVoltageText" << QVariant(QStringLiteral("a"));
    QTest::newRow("setSrcCurrentText")
        << RecordSetter([](DmmRecord &r) { r.setSrcCurrentText(QStringLiteral("b")); })
        << "srcCurrentText" << QVariant(QStringLiteral("b"));
    QTest::newRow("setMeasVoltage") << RecordSetter([](DmmRecord &r) { r.setMeasVoltage(3.5); })
                                    << "measVoltage" << QVariant(3.5);
    QTest::newRow("setMeasCurrent") << RecordSetter([](DmmRecord &r) { r.setMeasCurrent(4.5); })
                                    << "measCurrent" << QVariant(4.5);
    QTest::newRow("setMeasPower") << RecordSetter([](DmmRecord &r) { r.setMeasPower(5.5); })
                                  << "measPower" << QVariant(5.5);
    QTest::newRow("setMeasVoltageText")
        << RecordSetter([](DmmRecord &r) { r.setMeasVoltageText(QStringLiteral("c")); })
        << "measVoltageText" << QVariant(QStringLiteral("c"));
    QTest::newRow("setMeasCurrentText")
        << RecordSetter([](DmmRecord &r) { r.setMeasCurrentText(QStringLiteral("d")); })
        << "measCurrentText" << QVariant(QStringLiteral("d"));
    QTest::newRow("setMeasPowerText")
        << RecordSetter([](DmmRecord &r) { r.setMeasPowerText(QStringLiteral("e")); })
        << "measPowerText" << QVariant(QStringLiteral("e"));
    QTest::newRow("setOvpValue") << RecordSetter([](DmmRecord &r) { r.setOvpValue(6.5); })
                                 << "ovpValue" << QVariant(6.5);
    QTest::newRow("setOvpText") << RecordSetter([](DmmRecord &r) {
        r.setOvpText(QStringLiteral("f"));
    }) << "ovpText" << QVariant(QStringLiteral("f"));
    QTest::newRow("setOcpValue") << RecordSetter([](DmmRecord &r) { r.setOcpValue(7.5); })
                                 << "ocpValue" << QVariant(7.5);
    QTest::newRow("setOcpText") << RecordSetter([](DmmRecord &r) {
        r.setOcpText(QStringLiteral("g"));
    }) << "ocpText" << QVariant(QStringLiteral("g"));
    // A record starts with mode 0, so writing 1 is a visible change.
    QTest::newRow("setMode") << RecordSetter([](DmmRecord &r) { r.setMode(1); }) << "mode"
                             << QVariant(1);
}

void TstDmmData::setterWritesItsFieldOnly()
{
    QFETCH(RecordSetter, setter);
    QFETCH(QString, field);
    QFETCH(QVariant, value);

    DmmRecord record;
    setter(record);
    // The whole field map is compared, with one entry replaced. A setter that also touched a
    // neighbour, such as the text beside its number, would fail here.
    COMPARE_FIELDS(fieldsOf(record), withChanges(constructionFields(), {{field, value}}));
}

void TstDmmData::instanceStartsWithOneFreshRecord()
{
    MyDmm dmm;
    const QList<DmmData *> records = MyDmmTestAccess::dataList(dmm);
    // The record is there before the first beginning, so a reply that comes before any cycle has a
    // place to land.
    QCOMPARE(records.size(), 1);
    COMPARE_FIELDS(fieldsOf(*records.first()), constructionFields());
    // Without a parent no QObject tree deletes the record; the driver itself keeps count of it and
    // lets it go.
    QCOMPARE(records.first()->parent(), nullptr);
}

void TstDmmData::beginReplacesRecordAndKeepsOldOne()
{
    MyDmm dmm;
    DmmData *first = MyDmmTestAccess::dataList(dmm).first();
    // A mark to recognise the old record's contents by after two replacements.
    DmmRecord::of(first)->setMeasVoltage(4.5);
    bool firstDestroyed = false;
    connect(first, &QObject::destroyed, this, [&firstDestroyed] { firstDestroyed = true; });

    dmm.slotLoopCommandBegin();
    DmmData *second = MyDmmTestAccess::dataList(dmm).first();
    dmm.slotLoopCommandBegin();

    const QList<DmmData *> records = MyDmmTestAccess::dataList(dmm);
    QCOMPARE(records.size(), 1);
    // Comparing addresses works because the dropped records still exist. Had one been deleted, a
    // new record could have been given its address.
    QVERIFY(records.first() != first);
    QVERIFY(records.first() != second);
    QVERIFY(second != first);
    COMPARE_FIELDS(fieldsOf(*records.first()), constructionFields());
    // A receiver's pointer to the old record still reads it.
    QVERIFY(!firstDestroyed);
    QCOMPARE(first->measVoltage(), 4.5);
}

void TstDmmData::everyCycleCarriesOneNewRecord()
{
    MyDmm dmm;
    QSignalSpy spy(&dmm, &MyDmm::updateData);
    QList<DmmData *> seen;
    for (int cycle = 0; cycle < 3; ++cycle) {
        dmm.slotLoopCommandBegin();
        QCOMPARE(spy.count(), cycle); // nothing is published before the end of the cycle
        dmm.slotLoopCommandEnd();
        QCOMPARE(spy.count(), cycle + 1);
        const QList<DmmData *> records = published(spy, cycle);
        QCOMPARE(records.size(), 1);
        // The published list is the driver's current one: the end of a cycle hands the record out
        // but leaves it in place until the next beginning.
        QCOMPARE(records, MyDmmTestAccess::dataList(dmm));
        QVERIFY(!seen.contains(records.first()));
        seen << records.first();
        // No reply arrived: every field the poll list fills is missing.
        QVariantMap expected = drivertest::missingFields();
        expected.remove(QStringLiteral("time"));
        QVariantMap actual = fieldsOf(*records.first());
        // The stamp comes from the clock, so it is taken out of the map and checked for presence
        // alone; the remaining fields are compared exactly.
        QVERIFY(!actual.take(QStringLiteral("time")).toDateTime().isNull());
        COMPARE_FIELDS(actual, expected);
    }
}

void TstDmmData::endStampsTimeAndMode_data()
{
    QTest::addColumn<QByteArrayList>("statusReplies");
    QTest::addColumn<int>("mode");

    // Without a status reply the record is stamped with the driver's initial mode, 0.
    QTest::newRow("no status word yet") << QByteArrayList {} << 0;
    QTest::newRow("mode bit set") << QByteArrayList {"1\n"} << 1;
    // The word is hexadecimal: 1F3 is 1 1111 0011 in binary, so bit 0 is set whatever the others
    // say.
    QTest::newRow("mode bit with others") << QByteArrayList {"1F3\n"} << 1;
    // The second word, 2, is binary 10. Its bit 0 is clear and it replaces the 1 taken from the
    // first.
    QTest::newRow("last status word counts") << QByteArrayList {"1\n", "2\n"} << 0;
    QTest::newRow("unreadable status word changes nothing") << QByteArrayList {"1\n", "zz\n"} << 1;
}

void TstDmmData::endStampsTimeAndMode()
{
    QFETCH(QByteArrayList, statusReplies);
    QFETCH(int, mode);

    MyDmm dmm;
    QSignalSpy spy(&dmm, &MyDmm::updateData);
    dmm.slotLoopCommandBegin();
    // Fetched before the replies, so that the checks below follow one record from its beginning to
    // its publication.
    DmmData *record = MyDmmTestAccess::dataList(dmm).first();
    for (const QByteArray &line : qAsConst(statusReplies))
        reply(dmm, QStringLiteral("SYSTem:STATus?\n"), line);
    // The driver's own member follows a status reply at once, while the record waits for the end
    // of the cycle.
    QCOMPARE(int(MyDmmTestAccess::cxMode(dmm)), mode);
    QCOMPARE(int(record->mode()), 0); // stamped at the end only

    // The two clock readings enclose the call, so the stamp is bounded from both sides without a
    // tolerance.
    const QDateTime before = QDateTime::currentDateTime();
    dmm.slotLoopCommandEnd();
    const QDateTime after = QDateTime::currentDateTime();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(published(spy, 0), QList<DmmData *> {record});
    QCOMPARE(int(record->mode()), mode);
    QVERIFY(record->time() >= before);
    QVERIFY(record->time() <= after);
    QCOMPARE(record->time().timeSpec(), Qt::LocalTime);
}

void TstDmmData::secondEndRepublishesSameRecord()
{
    MyDmm dmm;
    QSignalSpy spy(&dmm, &MyDmm::updateData);
    dmm.slotLoopCommandBegin();
    dmm.slotLoopCommandEnd();
    DmmData *record = published(spy, 0).first();
    const QDateTime firstStamp = record->time();
    // Lets the clock move on. If the second end kept the old stamp, it would lie about 5 ms ahead
    // of the reading taken below and the check against it would fail.
    QThread::msleep(5);

    reply(dmm, QStringLiteral("SYSTem:STATus?\n"), "1\n");
    const QDateTime before = QDateTime::currentDateTime();
    dmm.slotLoopCommandEnd();
    QCOMPARE(spy.count(), 2);
    // No beginning came between the two ends, so the same pointer goes out again, and receivers of
    // the first signal see its time and mode change.
    QCOMPARE(published(spy, 1), QList<DmmData *> {record});
    QVERIFY(record->time() >= firstStamp);
    QVERIFY(record->time() >= before);
    QCOMPARE(int(record->mode()), 1);
}

void TstDmmData::replyAfterEndLandsInPublishedRecord()
{
    // A one-shot query sent between the end of a cycle and the next beginning.
    CmdDescription query(QStringLiteral("VOLTage?\n"), true);
    // Declared after the query, so it is destroyed first: the driver holds a pointer to the
    // command it was last given.
    MyDmm dmm;
    QSignalSpy spy(&dmm, &MyDmm::updateData);
    dmm.slotLoopCommandBegin();
    dmm.slotLoopCommandEnd();
    DmmData *record = published(spy, 0).first();

    MyDmmTestAccess::expectReply(dmm, &query);
    dmm.slotSerialDevRead("7.5\n");
    QCOMPARE(record->srcVoltage(), 7.5);
    // Two decimals, padded with zeros to five characters: 7.5 becomes 07.50.
    QCOMPARE(record->srcVoltageText(), QStringLiteral("07.50"));

    // From the next beginning on, replies go to the new record only.
    dmm.slotLoopCommandBegin();
    MyDmmTestAccess::expectReply(dmm, &query);
    dmm.slotSerialDevRead("2\n");
    // The reply 2 goes to the new record, and the published one keeps its 7.5 from here on.
    QCOMPARE(MyDmmTestAccess::dataList(dmm).first()->srcVoltage(), 2.0);
    QCOMPARE(record->srcVoltage(), 7.5);
    QCOMPARE(record->srcVoltageText(), QStringLiteral("07.50"));
}

void TstDmmData::queuedDeliveryToAnotherThread_data()
{
    QTest::addColumn<Connection>("connection");
    // The host's usual way first: connected by signature, which needs the types by name.
    QTest::newRow("by signature, automatic") << Connection::StringBasedAuto;
    QTest::newRow("function pointers, automatic") << Connection::FunctionPointerAuto;
    QTest::newRow("function pointers, queued") << Connection::FunctionPointerQueued;
}

void TstDmmData::queuedDeliveryToAnotherThread()
{
    QFETCH(Connection, connection);

    MyDmm dmm;
    QThread thread;
    CycleReceiver receiver;
    // Moved before the thread starts, while nothing can reach the receiver yet. An object with a
    // parent could not be moved.
    receiver.moveToThread(&thread);
    thread.start();
    // Declared after the receiver and the thread, so it runs before either is destroyed, also when
    // a failed check returns early. Destroying a QThread that still runs would abort the program.
    auto stopThread = qScopeGuard([&thread] {
        thread.quit();
        thread.wait();
    });

    QMetaObject::Connection made;
    switch (connection) {
    case Connection::StringBasedAuto:
        // Signature strings are compared at run time, after normalising, so a mismatch would
        // compile and show up in the check of the connection below.
        made = connect(&dmm, SIGNAL(updateData(QList<DmmData *>)), &receiver,
                       SLOT(onData(QList<DmmData *>)));
        break;
    case Connection::FunctionPointerAuto:
        made = connect(&dmm, &MyDmm::updateData, &receiver, &CycleReceiver::onData);
        break;
    case Connection::FunctionPointerQueued:
        made = connect(&dmm, &MyDmm::updateData, &receiver, &CycleReceiver::onData,
                       Qt::QueuedConnection);
        break;
    }
    QVERIFY(made);

    dmm.slotLoopCommandBegin();
    reply(dmm, QStringLiteral("MEASure:VOLTage?\n"), "12.34\n");
    dmm.slotLoopCommandEnd();
    // Waits at most ten seconds, so a delivery that never comes fails the test and does not hang
    // it. This thread may block here because the receiver has an event loop of its own.
    QVERIFY(receiver.delivered.tryAcquire(1, 10000));

    QMutexLocker locker(&receiver.mutex);
    QCOMPARE(receiver.thread, &thread);
    // No new beginning has happened, so the driver's list still holds the record that was
    // delivered.
    QCOMPARE(receiver.received, MyDmmTestAccess::dataList(dmm));
    QCOMPARE(receiver.text, QStringLiteral("12.34"));
}

void TstDmmData::droppedRecordsKeptForBoundedCycles()
{
    // Records are numbered in the order they were created: 0 by the constructor, i by the
    // i-th beginning. Each must outlive the beginning that drops it by keptCycles - 1 more
    // beginnings, then go; the instance takes the rest with it.
    constexpr int extraCycles = 10;
    // This set and the list below are declared before the driver, because the records it destroys
    // at its own end still report here.
    QSet<int> gone;
    QList<DmmData *> records;
    auto watch = [&](DmmData *record) {
        // The position in the list is the record's number. The lambda keeps it by value, as the
        // sender can no longer be read as a record once destroyed is emitted.
        const int number = records.size();
        records << record;
        connect(record, &QObject::destroyed, this, [&gone, number] { gone.insert(number); });
    };

    auto dmm = std::make_unique<MyDmm>();
    watch(MyDmmTestAccess::dataList(*dmm).first());
    DmmRecord::of(records.first())->setOvpValue(33);

    // Runs ten beginnings past the bound, so the steady state is seen too, with one record going
    // at each beginning.
    for (int begin = 1; begin <= DmmData::keptCycles + extraCycles; ++begin) {
        dmm->slotLoopCommandBegin();
        watch(MyDmmTestAccess::dataList(*dmm).first());
        QSet<int> expectedGone;
        // With K kept cycles nothing is gone up to beginning K; beginning K + 1 takes record 0,
        // and beginning K + 2 takes record 1.
        for (int number = 0; number < begin - DmmData::keptCycles; ++number)
            expectedGone.insert(number);
        QCOMPARE(gone, expectedGone);
        // The dropped records plus the current one. After the first beginning that is 2; from
        // beginning K on it stays at K + 1.
        QCOMPARE(MyDmmTestAccess::keptDataCount(*dmm), qMin(begin, DmmData::keptCycles) + 1);
        if (begin == DmmData::keptCycles) // the last beginning the first record must survive
            QCOMPARE(records.first()->ovpValue(), 33.0);
    }

    dmm.reset();
    // The current record has to go with the driver as well, so the count equals all the records
    // ever watched.
    QCOMPARE(gone.size(), records.size());
}

// Runs with a QCoreApplication and so needs no display. The moc output is included below because
// the Q_OBJECT classes are defined in this source file.
QTEST_GUILESS_MAIN(TstDmmData)
#include "tst_dmmdata.moc"
