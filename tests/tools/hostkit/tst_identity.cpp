// The identity of an instrument from its whole reply, and the text that tells it changed.

#include "Identity.h"

#include <QtTest/QtTest>

using HostKit::Identity;

namespace {

// Maker, model, serial and version, separated by '|'.
QStringList fields(const char *text)
{
    // Splitting keeps empty parts, so "|||" gives four empty strings and "|||SUPPLY V2" puts its
    // text at index 3. Each row needs exactly three bars, because fromReply() reads indexes 0 to 3
    // unchecked.
    return QString::fromLatin1(text).split(QLatin1Char('|'));
}

} // namespace

// QtTest runs each test slot once for every row that the slot of the same name with _data adds, so
// a new case is a new row, not a new slot.
class TstIdentity : public QObject
{
    Q_OBJECT

private slots:
    void fromReply_data();
    void fromReply();
    void change_data();
    void change();
};

void TstIdentity::fromReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("fields"); // maker, model, serial, version
    QTest::addColumn<QString>("text");

    QTest::newRow("four fields") << QStringLiteral("Maker,PSU-3005,SN123,V2.1")
                                 << fields("Maker|PSU-3005|SN123|V2.1")
                                 << QStringLiteral("Maker PSU-3005, serial SN123, version V2.1");
    // Spaces on either side of a field go as well as the line end: " Maker" and " PSU-3005 " must
    // compare equal to the bare words.
    QTest::newRow("CR LF and spaces")
        << QStringLiteral(" Maker, PSU-3005 ,SN123,V2.1\r\n") << fields("Maker|PSU-3005|SN123|V2.1")
        << QStringLiteral("Maker PSU-3005, serial SN123, version V2.1");
    // An empty field still counts: three commas make four fields, so the version stays in its
    // place, and the text leaves out the label "serial" too.
    QTest::newRow("empty serial") << QStringLiteral("Maker,PSU-3005,,V2.1")
                                  << fields("Maker|PSU-3005||V2.1")
                                  << QStringLiteral("Maker PSU-3005, version V2.1");
    QTest::newRow("not four fields: kept whole as the version")
        << QStringLiteral("SUPPLY V2") << fields("|||SUPPLY V2")
        << QStringLiteral("version SUPPLY V2");
    // One comma too many gets the same treatment as too few: nothing is cut off or shifted into
    // maker, model or serial.
    QTest::newRow("five fields") << QStringLiteral("a,b,c,d,e") << fields("|||a,b,c,d,e")
                                 << QStringLiteral("version a,b,c,d,e");
    QTest::newRow("empty") << QString() << fields("|||") << QString();
}

void TstIdentity::fromReply()
{
    QFETCH(QString, reply);
    // From here on this local hides the helper function fields().
    QFETCH(QStringList, fields);
    QFETCH(QString, text);

    const Identity identity = Identity::fromReply(reply);
    QCOMPARE(identity.maker(), fields.at(0));
    QCOMPARE(identity.model(), fields.at(1));
    QCOMPARE(identity.serial(), fields.at(2));
    QCOMPARE(identity.version(), fields.at(3));
    QCOMPARE(identity.text(), text);
    // This looks at the raw reply, so a row must either have no characters at all or leave
    // something in at least one field.
    QCOMPARE(identity.isEmpty(), reply.isEmpty());
}

void TstIdentity::change_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("change");

    const QString first = QStringLiteral("Maker,PSU-3005,SN123,V2.1");
    QTest::newRow("same") << first << first << QString();
    QTest::newRow("same but for the line end")
        << first << first + QStringLiteral("\r") << QString();
    // The first identity ever seen is no change to report, although the two objects differ.
    QTest::newRow("nothing before") << QString() << first << QString();
    QTest::newRow("another serial, same firmware")
        << first << QStringLiteral("Maker,PSU-3005,SN999,V2.1")
        << QStringLiteral("identity changed: Maker PSU-3005, serial SN123, version V2.1 -> "
                          "Maker PSU-3005, serial SN999, version V2.1");
    QTest::newRow("another model")
        << first << QStringLiteral("Maker,PSU-6010,SN123,V2.1")
        << QStringLiteral("identity changed: Maker PSU-3005, serial SN123, "
                          "version V2.1 -> Maker PSU-6010, serial SN123, version "
                          "V2.1");
    QTest::newRow("another maker")
        << first << QStringLiteral("Other,PSU-3005,SN123,V2.1")
        << QStringLiteral("identity changed: Maker PSU-3005, serial SN123, "
                          "version V2.1 -> Other PSU-3005, serial SN123, version "
                          "V2.1");
    QTest::newRow("new firmware") << first << QStringLiteral("Maker,PSU-3005,SN123,V2.2")
                                  << QStringLiteral(
                                         "identity changed: Maker PSU-3005, serial SN123, version "
                                         "V2.1 -> Maker PSU-3005, serial SN123, version V2.2");
}

void TstIdentity::change()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, change);

    const Identity old = Identity::fromReply(before);
    const Identity now = Identity::fromReply(after);
    QCOMPARE(now.changeFrom(old), change);
    // The operator and the text disagree in one case only. With nothing before, the text is empty
    // but one side is empty and the other is not, so != must still be true. For "same" both parts
    // are false.
    QCOMPARE(now != old, !change.isEmpty() || old.isEmpty() != now.isEmpty());
}

QTEST_GUILESS_MAIN(TstIdentity)
#include "tst_identity.moc"
