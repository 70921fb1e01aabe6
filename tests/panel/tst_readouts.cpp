// The readouts on a real X server: a reading that shows what the last one did repaints nothing
// (a repaint a second cost more than all else the panel draws), one that differs repaints what
// changed, and the time of the last reading is there when asked for.

#include "ReadoutWidget.h"

#include <QtCore/QDateTime>
#include <QtGui/QHelpEvent>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolTip>

namespace {

// Counts the paint events of the widgets it watches.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

PanelValues reading(const QDateTime &time, double volts)
{
    PanelValues v;
    v.setVoltage = 5;
    v.setCurrent = 1;
    v.measVoltage = volts;
    v.measCurrent = 0.4;
    v.measPower = volts * 0.4;
    v.ovpLevel = 32;
    v.ocpLevel = 5.2;
    v.mode = PanelValues::Mode::CV;
    v.output = PanelValues::State::On;
    v.ovp = PanelValues::State::Off;
    v.ocp = PanelValues::State::Off;
    v.time = time;
    return v;
}

} // namespace

class TstReadouts : public QObject
{
    Q_OBJECT
private slots:
    void repaintOnlyWhatChanged();
    void staleAfterTimeoutThenFreshAgain();
    void powerReadsToTheHundredth();
};

void TstReadouts::repaintOnlyWhatChanged()
{
    ReadoutWidget readouts;
    readouts.show();
    QVERIFY(QTest::qWaitForWindowExposed(&readouts));
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    readouts.setValues(reading(t0, 2.0));
    QApplication::processEvents();

    PaintCounter counter;
    const QList<QWidget *> widgets = readouts.findChildren<QWidget *>();
    for (QWidget *w : widgets)
        w->installEventFilter(&counter);
    readouts.installEventFilter(&counter);
    auto *time = readouts.findChild<QLabel *>(QStringLiteral("lastReading"));
    auto *volts = readouts.findChild<QLabel *>(QStringLiteral("measVoltage"));
    QVERIFY(time && volts);
    const QString fresh = time->text();
    QVERIFY2(!fresh.contains(t0.toLocalTime().toString(QStringLiteral("HH:mm:ss"))),
             qPrintable(fresh));

    // The same values a second later, twice: nothing is repainted.
    readouts.setValues(reading(t0.addSecs(1), 2.0));
    readouts.setValues(reading(t0.addSecs(2), 2.0));
    QTest::qWait(50);
    QCOMPARE(counter.paints, 0);
    QCOMPARE(time->text(), fresh);

    // The exact time, when asked for.
    QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), time->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(time, &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(),
             QStringLiteral("Last reading ") + t0.addSecs(2).toLocalTime().toString(Qt::ISODate));
    QToolTip::hideText();
    QTest::qWait(50);

    // A new value: its label is repainted, and it does not lay the window out again.
    counter.paints = 0;
    const QRect before = volts->geometry();
    readouts.setValues(reading(t0.addSecs(3), 2.5));
    QTRY_VERIFY(counter.paints > 0);
    QCOMPARE(volts->text(), QStringLiteral("2.50 V"));
    QCOMPARE(volts->geometry(), before);
}

void TstReadouts::staleAfterTimeoutThenFreshAgain()
{
    ReadoutWidget readouts;
    readouts.setStaleTimeout(300);
    readouts.show();
    QVERIFY(QTest::qWaitForWindowExposed(&readouts));
    auto *time = readouts.findChild<QLabel *>(QStringLiteral("lastReading"));
    QVERIFY(time);
    QCOMPARE(time->text(), QStringLiteral("No reading yet"));
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    readouts.setValues(reading(t0, 2.0));
    QVERIFY(!readouts.isStale());
    QCOMPARE(time->text(), QStringLiteral("Last reading less than 1 s ago"));
    // No reading for longer than the timeout: stale, and since when, with no reading to tell it.
    QTRY_VERIFY_WITH_TIMEOUT(readouts.isStale(), 2000);
    QCOMPARE(time->text(), QStringLiteral("Stale since ") + t0.toLocalTime().toString(Qt::ISODate));
    // The same values again, now fresh: shown fresh although nothing else differs.
    readouts.setValues(reading(QDateTime::currentDateTimeUtc(), 2.0));
    QVERIFY(!readouts.isStale());
    QCOMPARE(time->text(), QStringLiteral("Last reading less than 1 s ago"));
}

// 1.25 W is shown as such, not rounded to 1.3 W.
void TstReadouts::powerReadsToTheHundredth()
{
    ReadoutWidget readouts;
    PanelValues v = reading(QDateTime::currentDateTime(), 3.125);
    v.setPower = 5;
    readouts.setValues(v);
    const auto *power = readouts.findChild<QLabel *>(QStringLiteral("measPower"));
    QVERIFY(power);
    QVERIFY2(power->text().contains(QStringLiteral("1.25")), qPrintable(power->text()));
    QVERIFY2(readouts.findChild<QLabel *>(QStringLiteral("setPower"))
                 ->text()
                 .contains(QStringLiteral("5.00")),
             qPrintable(readouts.findChild<QLabel *>(QStringLiteral("setPower"))->text()));
}

QTEST_MAIN(TstReadouts)
#include "tst_readouts.moc"
