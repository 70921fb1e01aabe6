/*
 * Checks which event dispatcher an application built through QtDispatcher::make gets for three
 * states of QT_NO_GLIB, and that the variable reads as the user left it once that application is
 * gone. Each row gives the state and the expected dispatcher class; choice() sets the environment
 * before the application is built, because Qt picks the dispatcher during construction.
 */
#include <QtDispatcher.h>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtTest/QtTest>

// Each row builds its own application object, so the test runs without one of its own.
class TstQtDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void choice_data();
    void choice();
};

void TstQtDispatcher::choice_data()
{
    QTest::addColumn<bool>("set"); // QT_NO_GLIB in the environment before
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("dispatcher");

    QTest::newRow("unset: Qt's own") << false << QByteArray() << QByteArray("QEventDispatcherUNIX");
    QTest::newRow("set and empty: GLib's, as the user asked")
        << true << QByteArray() << QByteArray("QEventDispatcherGlib");
    QTest::newRow("set: Qt's own") << true << QByteArray("1") << QByteArray("QEventDispatcherUNIX");
}

void TstQtDispatcher::choice()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, dispatcher);

    if (set)
        qputenv("QT_NO_GLIB", value);
    else
        qunsetenv("QT_NO_GLIB");
    int argc = 1;
    char name[] = "tst_qtdispatcher";
    // QCoreApplication keeps references to these, so they are declared outside the block and
    // outlive the application.
    char *argv[] = {name, nullptr};
    {
        const auto app = HostKit::QtDispatcher::make<QCoreApplication>(argc, argv);
        QCOMPARE(QByteArray(QAbstractEventDispatcher::instance()->metaObject()->className()),
                 dispatcher);
    }
    // What children see is what the user set.
    QCOMPARE(qEnvironmentVariableIsSet("QT_NO_GLIB"), set);
    // For the unset row qgetenv gives a null array, which compares equal to the empty one, so only
    // the check above tells unset from empty.
    QCOMPARE(qgetenv("QT_NO_GLIB"), value);
    qunsetenv("QT_NO_GLIB");
}

QTEST_APPLESS_MAIN(TstQtDispatcher)
#include "tst_qtdispatcher.moc"
