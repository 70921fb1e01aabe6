// SupplyProfile and ProfileBook: the ranges found by a supply's identity, the simulated
// supply's built in, other models from a profile file that is taken whole or not at all.

#include <PsuModel.h>
#include <SupplyProfile.h>

#include <QtTest>

using HostKit::Identity;
using HostKit::ProfileBook;
using HostKit::SupplyProfile;
using HostKit::SupplyRanges;

// Checks that an identity reply leads to the right ranges, both from the built-in profile and from
// a JSON profile file. A reply goes through Identity::fromReply into ProfileBook::find, which
// gives the profile of that maker and model or else the generic one. The file tests write JSON
// into a temporary directory, pass it to addFile and then ask the same find whether the book
// changed. Each test builds its own book, so a profile added in one can't show up in another.
class TstSupplyProfile : public QObject
{
    Q_OBJECT

private slots:
    void foundByIdentity_data();
    void foundByIdentity();
    void fileRefusedWhole_data();
    void fileRefusedWhole();
    void fileAddsAndReplaces();
    // The built-in profile of the simulated supply is what the simulator takes.
    void simulatedProfileIsTheSimulators();
};

// Ties two separate sets of numbers together: the ranges the host tools assume and the limits the
// simulator enforces. Changing one side alone fails here.
void TstSupplyProfile::simulatedProfileIsTheSimulators()
{
    const SupplyRanges r = SupplyProfile::simulated().ranges;
    QCOMPARE(r.voltage, PsuSim::Limits::maxVoltage);
    QCOMPARE(r.current, PsuSim::Limits::maxCurrent);
    QCOMPARE(r.ovpLevel, PsuSim::Limits::maxOvpLevel);
    QCOMPARE(r.ocpLevel, PsuSim::Limits::maxOcpLevel);
    QCOMPARE(r.firstSlot, 1);
    // Slots count from 1, so the last slot's number equals the number of slots: 1 to 5 for five of
    // them.
    QCOMPARE(r.lastSlot, PsuSim::Limits::storeSlots);
    // The simulator's default identity is one comma-separated text, with the maker in field 0 and
    // the model in field 1. value() gives an empty array for a field that isn't there, so a
    // shorter identity fails the comparison instead of reading out of range.
    const QList<QByteArray> fields = PsuSim::PsuModel::Options().identity.split(',');
    QCOMPARE(QString::fromLatin1(fields.value(0)), SupplyProfile::simulated().maker);
    QCOMPARE(QString::fromLatin1(fields.value(1)), SupplyProfile::simulated().model);
}

// Maker and model must both match, exactly but for blanks around them; the serial number and
// version differ between the matching rows and play no part.
void TstSupplyProfile::foundByIdentity_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("simulated"); // else generic

    QTest::newRow("the simulated supply") << QStringLiteral("KV,SIMPSU-1,SIM000001,V2.1") << true;
    QTest::newRow("blanks around the fields") << QStringLiteral(" KV , SIMPSU-1 ,X,V3") << true;
    QTest::newRow("another model of the maker") << QStringLiteral("KV,PSU-9,1,V1") << false;
    QTest::newRow("the model in another case") << QStringLiteral("KV,simpsu-1,1,V1") << false;
    // A reply that is not four fields keeps its text as the version only: no model.
    QTest::newRow("version only") << QStringLiteral("V2.1") << false;
    QTest::newRow("nothing read") << QString() << false;
}

void TstSupplyProfile::foundByIdentity()
{
    QFETCH(QString, reply);
    QFETCH(bool, simulated);
    // A fresh book holds the built-in profile alone, so a reply matches the simulated supply or
    // falls back to generic.
    const SupplyProfile found = ProfileBook().find(Identity::fromReply(reply));
    QCOMPARE(found.isGeneric(), !simulated);
    // In order: voltage, current, OVP level, OCP level, first slot, last slot.
    const SupplyRanges expected
        = simulated ? SupplyRanges {30, 5, 33, 5.5, 1, 5} : SupplyRanges::generic();
    QVERIFY(found.ranges == expected);
    QCOMPARE(found.text(),
             simulated ? QStringLiteral("KV SIMPSU-1 (built in): 0 to 30 V, 0 to 5 A, OVP 0 to 33 "
                                        "V, OCP 0 to 5.5 A, slots 1 to 5")
                       : QStringLiteral("generic (model unknown): 0 to 1000 V, 0 to 1000 A, OVP 0 "
                                        "to 1000 V, OCP 0 to 1000 A, slots 0 to 255"));
}

void TstSupplyProfile::fileRefusedWhole_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");

    const QByteArray good = R"({"maker": "ACME", "model": "PS-1", "voltage": 30, "current": 5,
        "ovp_level": 33, "ocp_level": 5.5, "first_slot": 1, "last_slot": 5})";
    // Makes a file of two profiles, the good one and a copy with one text replaced. The text to
    // replace must match the JSON above to the letter, blanks included: replace() leaves the copy
    // unchanged when it finds nothing, and the row would then hold no fault.
    const auto with = [&](const char *from, const char *to) {
        QByteArray one = good;
        one.replace(from, to);
        // The fault in the second profile: the good first one must not be taken either.
        return "{\"profiles\": [" + good + ", " + one + "]}";
    };
    QTest::newRow("not JSON") << QByteArray("{\"profiles\": [") << QStringLiteral("not JSON");
    QTest::newRow("no list") << QByteArray("{\"models\": []}")
                             << QStringLiteral("it needs an object with the array \"profiles\"");
    // The comma goes with the member, so what is left is still valid JSON and the refusal comes
    // from the missing model, not from the parser.
    QTest::newRow("no model") << with("\"model\": \"PS-1\",", "")
                              << QStringLiteral(
                                     "profile 2: \"maker\" and \"model\" need a text each");
    QTest::newRow("zero voltage") << with("\"voltage\": 30", "\"voltage\": 0")
                                  << QStringLiteral("profile 2: \"voltage\" needs a number above 0 "
                                                    "and up to 1000");
    QTest::newRow("current as text") << with("\"current\": 5", "\"current\": \"5\"")
                                     << QStringLiteral("profile 2: \"current\" needs a number "
                                                       "above 0 and up to 1000");
    QTest::newRow("past any supply") << with("\"ocp_level\": 5.5", "\"ocp_level\": 1000.5")
                                     << QStringLiteral("profile 2: \"ocp_level\" needs a number "
                                                       "above 0 and up to 1000");
    QTest::newRow("half a slot") << with("\"last_slot\": 5", "\"last_slot\": 5.5")
                                 << QStringLiteral("profile 2: \"last_slot\" needs a whole number "
                                                   "from 0 to 255");
    // Both slots are within 0 to 255 by themselves; only the pair is wrong, 6 above 5.
    QTest::newRow("slots reversed") << with("\"first_slot\": 1", "\"first_slot\": 6")
                                    << QStringLiteral("profile 2: \"first_slot\" is above "
                                                      "\"last_slot\"");
}

void TstSupplyProfile::fileRefusedWhole()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("profiles.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    // Closing writes out what QFile still buffers, so addFile reads the whole text.
    file.close();

    ProfileBook book;
    QString why;
    QVERIFY(!book.addFile(path, &why));
    // Only the start is compared, so the message may go on with details after the expected reason.
    // The two-argument arg() fills both places in one pass, so a percent sign in the path can't be
    // taken for a placeholder.
    QVERIFY2(why.startsWith(QStringLiteral("the profile file %1 is refused: %2").arg(path, error)),
             qPrintable(why));
    QCOMPARE(book.profiles().size(), 1); // the built-in one alone
    // ACME PS-1 is the valid first profile of most rows; finding it here would mean that part of a
    // refused file was kept.
    QVERIFY(book.find(Identity::fromReply(QStringLiteral("ACME,PS-1,1,V1"))).isGeneric());
}

void TstSupplyProfile::fileAddsAndReplaces()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("profiles.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"profiles": [
        {"maker": "ACME", "model": "PS-1", "voltage": 60, "current": 2.5, "ovp_level": 62,
         "ocp_level": 2.7, "first_slot": 0, "last_slot": 9},
        {"maker": "KV", "model": "SIMPSU-1", "voltage": 20, "current": 5, "ovp_level": 22,
         "ocp_level": 5.5, "first_slot": 1, "last_slot": 5}]})");
    file.close();

    ProfileBook book;
    QString why;
    QVERIFY2(book.addFile(path, &why), qPrintable(why));
    const SupplyProfile acme = book.find(Identity::fromReply(QStringLiteral("ACME,PS-1,7,V1")));
    QVERIFY(acme.ranges == (SupplyRanges {60, 2.5, 62, 2.7, 0, 9}));
    QCOMPARE(acme.source, path);
    // The file's profile of a built-in model takes its place.
    const SupplyProfile sim = book.find(Identity::fromReply(QStringLiteral("KV,SIMPSU-1,1,V2")));
    QCOMPARE(sim.ranges.voltage, 20.0);
    // One built in plus two from the file, less the one replaced: 1 + 2 - 1 = 2.
    QCOMPARE(book.profiles().size(), 2);

    // A file that can't be opened is refused with a message of its own, apart from the one for bad
    // content.
    QVERIFY(!book.addFile(dir.filePath(QStringLiteral("missing.json")), &why));
    QVERIFY2(why.startsWith(QStringLiteral("cannot read the profile file")), qPrintable(why));
}

QTEST_GUILESS_MAIN(TstSupplyProfile)
#include "tst_supplyprofile.moc"
