// The built plug-in as a host sees it: loaded with QPluginLoader, cast through interface ids.

// As hosts include them; the old form (<IDmm.h>) reaches the same files.
#include <MyDmm/DmmData.h>
#include <MyDmm/IDmm.h>
#include <MyDmm/IMyDmm.h>
#include <MyDmm/MyDmmSignals.h>

#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtTest/QtTest>

// Two steps are needed because # does not expand its argument. With X defined as 1.2.3, STR(X)
// gives "1.2.3", while STR_(X) gives "X".
#define STR_(x) #x
#define STR(x) STR_(x)

// The test functions share the loader and thus one plug-in instance, so state left by one is seen
// by the next. Those that need a new object delete the current one first.
class TstPlugin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void metadata();
    void singleInstance();
    void interfaceCasts();
    void castByName_data();
    void castByName();
    void freshInstanceState();
    void neverEmittedSignalsCanBeConnected();
    void signalHeaderNamesEverySignal();
    void driverLogsWarningsOnlyUnlessTold();

public slots:
    // Target for string connections. It takes no arguments, so a signal with any parameters can be
    // connected to it, and as a public slot it is not run as a test; QtTest runs private slots
    // only.
    void noteSignal() { }

private:
    QPluginLoader loader {QStringLiteral(MYDMM_PLUGIN_PATH)};
};

void TstPlugin::initTestCase()
{
    // When initTestCase() fails, QtTest skips the remaining functions, so they can rely on a
    // loaded plug-in.
    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
}

void TstPlugin::metadata()
{
    const QJsonObject meta = loader.metaData();
    QCOMPARE(meta.value(QLatin1String("IID")).toString(), QStringLiteral("com.kv.MyDmm"));
    QCOMPARE(meta.value(QLatin1String("className")).toString(), QStringLiteral("MyDmm"));
    // The plug-in and this test are built with the same build type.
#ifdef QT_NO_DEBUG
    QCOMPARE(meta.value(QLatin1String("debug")).toBool(true), false);
#else
    // The default passed to toBool() is the wrong answer in either build type, so a missing key
    // fails the comparison.
    QCOMPARE(meta.value(QLatin1String("debug")).toBool(false), true);
#endif
    // moc records the major and minor version the plug-in was built against.
    const QVersionNumber built = QVersionNumber::fromString(QStringLiteral(STR(MYDMM_QT_VERSION)));
    const int version = meta.value(QLatin1String("version")).toInt();
    // The number holds major, minor and patch in one byte each: 0x010203 gives 1 from the shift by
    // 16 and 2 from the shift by 8 with the mask.
    QCOMPARE(version >> 16, built.majorVersion());
    QCOMPARE((version >> 8) & 0xff, built.minorVersion());
    // The key may be absent; if it is there, it must carry no data.
    if (meta.contains(QLatin1String("MetaData")))
        QVERIFY(meta.value(QLatin1String("MetaData")).toObject().isEmpty());
}

void TstPlugin::singleInstance()
{
    // A QPointer turns null when its object is deleted, which the check after the delete relies
    // on.
    QPointer<QObject> first = loader.instance();
    QVERIFY(first);
    QCOMPARE(loader.instance(), first.data());
    QCOMPARE(first->metaObject()->className(), "MyDmm");

    delete first.data();
    QVERIFY(!first);
    // After the delete the loader creates a new object. It may land at the old address, so the
    // test looks at its state and does not compare pointers.
    QObject *second = loader.instance();
    QVERIFY(second);
    QVERIFY(qobject_cast<IDmm *>(second));
    QVERIFY(!qobject_cast<IDmm *>(second)->isOpen());
}

void TstPlugin::interfaceCasts()
{
    QObject *root = loader.instance();
    IDmm *dmm = qobject_cast<IDmm *>(root);
    IMyDmm *psu = qobject_cast<IMyDmm *>(root);
    QVERIFY(dmm);
    QVERIFY(psu);
    // An interface pointer may differ in address from the object it belongs to; object() leads
    // back to the QObject.
    QCOMPARE(dmm->object(), root);
}

// Names the expected pointer symbolically, so castByName() can work it out from the instance that
// is current when the row runs.
enum class Answer { Null, Self, AsIDmm, AsIMyDmm };
Q_DECLARE_METATYPE(Answer)

void TstPlugin::castByName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<Answer>("answer");

    QTest::newRow("MyDmm") << QByteArray("MyDmm") << false << Answer::Self;
    QTest::newRow("IMyDmm") << QByteArray("IMyDmm") << false << Answer::AsIMyDmm;
    QTest::newRow("com.kv.IMyDmm") << QByteArray("com.kv.IMyDmm") << false << Answer::AsIMyDmm;
    QTest::newRow("Dmm") << QByteArray("Dmm") << false << Answer::Self;
    QTest::newRow("IDmm") << QByteArray("IDmm") << false << Answer::AsIDmm;
    QTest::newRow("com.kv.IDmm") << QByteArray("com.kv.IDmm") << false << Answer::AsIDmm;
    QTest::newRow("QObject") << QByteArray("QObject") << false << Answer::Self;
    // The plug-in's IID stands in its metadata and is not an interface the object can be cast to.
    QTest::newRow("plug-in IID") << QByteArray("com.kv.MyDmm") << false << Answer::Null;
    QTest::newRow("DmmData") << QByteArray("DmmData") << false << Answer::Null;
}

void TstPlugin::castByName()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, isNull);
    QFETCH(Answer, answer);

    QObject *root = loader.instance();
    // A void pointer keeps the exact address of the interface part. Returning root for "IDmm"
    // would fail wherever the two addresses differ, as a caller would then use the wrong part of
    // the object.
    void *expected = nullptr;
    switch (answer) {
    case Answer::Null:
        break;
    case Answer::Self:
        expected = root;
        break;
    case Answer::AsIDmm:
        expected = qobject_cast<IDmm *>(root);
        break;
    case Answer::AsIMyDmm:
        expected = qobject_cast<IMyDmm *>(root);
        break;
    }
    QCOMPARE(root->qt_metacast(isNull ? nullptr : name.constData()), expected);
}

void TstPlugin::freshInstanceState()
{
    // Earlier tests may have changed the shared instance; the defaults can be checked only on a
    // new one.
    delete loader.instance();
    QObject *root = loader.instance();
    IDmm *dmm = qobject_cast<IDmm *>(root);
    IMyDmm *psu = qobject_cast<IMyDmm *>(root);
    QVERIFY(!dmm->isOpen());
    QCOMPARE(psu->interval(), 1000);
    QCOMPARE(psu->auxNumberA(), 1000);
    QCOMPARE(psu->auxFlagA(), false);
    QCOMPARE(psu->auxFlagB(), true);
    QCOMPARE(psu->auxNumberB(), 0);
    QCOMPARE(psu->portName(), QStringLiteral("COM1"));
    QCOMPARE(psu->outputStatus(), false);
    QCOMPARE(psu->ovpStatus(), false);
    QCOMPARE(psu->ocpStatus(), false);
    QVERIFY(!dmm->close());
}

void TstPlugin::neverEmittedSignalsCanBeConnected()
{
    QObject *root = loader.instance();
    for (const char *signal : {MyDmmSignals::updateIdn, MyDmmSignals::updateInstrument,
                               MyDmmSignals::updateOutputTrack, MyDmmSignals::updateData}) {
        // The spy connects by signature text and is invalid when the object has no such signal.
        QSignalSpy spy(root, signal);
        QVERIFY2(spy.isValid(), signal);
    }
    QVERIFY(root->metaObject()->indexOfSignal(MyDmmSignals::signature(MyDmmSignals::display)) >= 0);
    // The record list travels through queued connections and QVariant.
    QVERIFY(QMetaType::type("QList<DmmData*>") != QMetaType::UnknownType);
    // A lookup by name succeeds only after the type has been registered at run time; declaring it
    // is not enough.
    QVERIFY(QMetaType::type("DmmData*") != QMetaType::UnknownType);
}

void TstPlugin::signalHeaderNamesEverySignal()
{
    // The signals the plug-in object declares beyond QObject's, in the order declared.
    const QMetaObject *meta = loader.instance()->metaObject();
    QByteArrayList declared;
    // Starts behind QObject's own methods and runs through those of all classes in between, base
    // classes first. Slots are in the same index range, hence the check of the method type.
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal)
            declared << method.methodSignature();
    }
    QByteArrayList named;
    for (const char *signal : MyDmmSignals::all) {
        // SIGNAL() puts a code digit in front of the signature, and string connections need it
        // there.
        QCOMPARE(signal[0], '0' + QSIGNAL_CODE);
        named << MyDmmSignals::signature(signal);
        // Usable as it stands in a string connection.
        QVERIFY2(connect(loader.instance(), signal, this, SLOT(noteSignal())), signal);
        // disconnect() returns true only if there was a connection, and it leaves the shared
        // instance as it was.
        QVERIFY(disconnect(loader.instance(), signal, this, SLOT(noteSignal())));
    }
    // Lists compare entry by entry, so a missing, surplus or misplaced name fails.
    QCOMPARE(named, declared);
}

namespace {

// At file scope because a Qt message handler is a plain function and cannot capture anything.
QStringList driverLines;
QtMessageHandler previousHandler = nullptr;

// Takes the driver's category out of the stream and passes the rest on, so QtTest still sees other
// messages.
void keepDriverLines(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (qstrcmp(context.category, "mydmm.driver") == 0)
        driverLines.append(text);
    else if (previousHandler)
        previousHandler(type, context, text);
}

} // namespace

void TstPlugin::driverLogsWarningsOnlyUnlessTold()
{
    // Run twice by CTest: as it is, and with QT_LOGGING_RULES turning the category on.
    const bool toldByEnvironment
        = qEnvironmentVariable("QT_LOGGING_RULES") == QLatin1String("mydmm.driver.debug=true");
    // Other rules could switch the category either way, leaving no known result to expect for the
    // first attempt.
    if (!toldByEnvironment && qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        QSKIP("QT_LOGGING_RULES is set to something else");
    IDmm *dmm = qobject_cast<IDmm *>(loader.instance());
    QVERIFY(dmm);
    // An open from a thread other than the instance's is refused with a debug line.
    auto refusedOpen = [dmm] {
        // Starts as true, so a call that never ran is not taken for a refusal. A null handle could
        // be refused for its own sake too; the logged line shows that the thread was the reason.
        bool opened = true;
        std::unique_ptr<QThread> other(
            QThread::create([dmm, &opened] { opened = dmm->open(nullptr); }));
        other->start();
        // Gives up after five seconds. Once wait() succeeds the thread has ended, so opened and
        // driverLines can be read without a lock.
        return other->wait(5000) && !opened;
    };
    driverLines.clear();
    previousHandler = qInstallMessageHandler(keepDriverLines);
    QVERIFY(refusedOpen());
    // Copied before the list is cleared for the second attempt.
    const QStringList byDefault = driverLines;
    QLoggingCategory::setFilterRules(QStringLiteral("mydmm.driver.debug=true"));
    driverLines.clear();
    QVERIFY(refusedOpen());
    const QStringList whenTold = driverLines;
    // The rule and the handler are undone before the comparisons, because a failing QCOMPARE
    // returns at once.
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previousHandler);

    const QStringList refusal {
        QStringLiteral("Dmm refused open from a thread other than its own.")};
    QCOMPARE(byDefault, toldByEnvironment ? refusal : QStringList());
    QCOMPARE(whenTold, refusal);
}

QTEST_GUILESS_MAIN(TstPlugin)
#include "tst_plugin.moc"
