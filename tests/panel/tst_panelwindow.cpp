// The real panel on a real X server, with the built plug-in against psu-sim on a listed port.
// Each entry runs under its own simulator (see CMakeLists.txt), which lists the port named in
// PSU_SIM_PORT and logs the line to PANEL_TRANSCRIPT.

#include "ControlWidget.h"

#include "PanelWindow.h"
#include "PlotView.h"
#include "ReadoutWidget.h"
#include "SupplyLink.h"
#include <CommandLanguage.h>
#include <CsvWriter.h>

#include <QtCharts/QChart>
#include <QtCharts/QLineSeries>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>
#include <QtWidgets/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStatusBar>

#include <cmath>
#include <memory>
#include <optional>

namespace {

// Lines of the simulator's transcript with this tag and exactly this text ("RX", "VOLTage 12").
int transcriptCount(const QString &tag, const QString &text)
{
    QFile f(qEnvironmentVariable("PANEL_TRANSCRIPT"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    int n = 0;
    const QByteArray wanted = ' ' + tag.toLatin1() + ' ' + text.toLatin1();
    while (!f.atEnd()) {
        QByteArray line = f.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.endsWith(wanted) && line.indexOf(' ') + wanted.size() == line.size())
            ++n;
    }
    return n;
}

// Pixels of the picture inside rect whose colour is within a few steps of colour.
int pixelsOf(const QImage &image, const QRect &rect, const QColor &colour)
{
    int n = 0;
    const QRect r = rect.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) < 24 && std::abs(c.green() - colour.green()) < 24
                && std::abs(c.blue() - colour.blue()) < 24)
                ++n;
        }
    }
    return n;
}

void typeValue(QDoubleSpinBox *box, const QString &text)
{
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Return);
}

} // namespace

class TstPanelWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void readoutsShowSimulatorValues();
    void controlsPutLinesOnTheWireOnce();
    void valueAboveLimitIsRefused();
    // The simulated supply's own ranges, from its identity: the widest value an entry field
    // takes is refused naming the range, and only the supply's slots are offered.
    void valuePastTheSupplyRangeIsRefused();
    void vanishedPortShowsNotAnsweringAndResumes();
    void settingsPersist();
    void recordingWritesThePlottedRows();
    void recordingToSqlite();
    void unreportedStatesShowUnknown();
    void entryFieldsStartAtReportedValues();
    void simulatorOptionsApplyOnReconnect();
    void readoutsGoStaleWhenReadingsStop();
    void lineTroubleShowsInTheStatusLine();
    void switchOffBySupplyIsAnEvent();

private:
    // Connects to the simulator's port and waits for a reading with every value present.
    void connectAndWaitForReading();
    QImage screenshot(const QString &name);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PanelWindow> m_window;
};

void TstPanelWindow::init()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    m_dir = std::make_unique<QTemporaryDir>();
    PanelOptions options;
    options.pluginPath = QStringLiteral(MYDMM_PLUGIN_PATH);
    options.settingsFile = m_dir->filePath(QStringLiteral("psupanel.ini"));
    m_window = std::make_unique<PanelWindow>(options);
    m_window->resize(1280, 760);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TstPanelWindow::cleanup()
{
    m_window.reset();
    m_dir.reset();
}

void TstPanelWindow::connectAndWaitForReading()
{
    const QString port = qEnvironmentVariable("PSU_SIM_PORT");
    QVERIFY2(!port.isEmpty(), "run under psu-sim --listed");
    QCOMPARE(m_window->connectTo(port), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!std::isnan(m_window->link()->values().ocpLevel)
                                 && m_window->link()->values().mode != PanelValues::Mode::Unknown,
                             15000);
}

QImage TstPanelWindow::screenshot(const QString &name)
{
    m_window->plot()->refresh();
    const QImage image = m_window->grab().toImage();
    QDir().mkpath(QStringLiteral(PANEL_SCREENSHOT_DIR));
    image.save(QStringLiteral(PANEL_SCREENSHOT_DIR "/%1.png").arg(name));
    return image;
}

void TstPanelWindow::entryFieldsStartAtReportedValues()
{
    ControlWidget *c = m_window->controls();
    const struct
    {
        const char *box, *set, *shown, *line;
    } fields[] = {{"voltage", "setVoltage", "5.00 V", "VOLTage 5"},
                  {"current", "setCurrent", "1.000 A", "CURRent 1"},
                  {"ovpLevel", "setOvpLevel", "32.00 V", "OVP:SETting 32"},
                  {"ocpLevel", "setOcpLevel", "5.200 A", "OCP:SETting 5.2"}};
    // Nothing reported yet: empty fields, and no Set that could send a made-up 0.
    for (const auto &f : fields) {
        QCOMPARE(c->findChild<QDoubleSpinBox *>(QLatin1String(f.box))->cleanText(), QString());
        QVERIFY2(!c->findChild<QPushButton *>(QLatin1String(f.set))->isEnabled(), f.set);
    }
    connectAndWaitForReading();
    QTRY_VERIFY_WITH_TIMEOUT(
        c->findChild<QPushButton *>(QStringLiteral("setOcpLevel"))->isEnabled(), 5000);
    for (const auto &f : fields) {
        QCOMPARE(c->findChild<QDoubleSpinBox *>(QLatin1String(f.box))->text(),
                 QLatin1String(f.shown));
        QVERIFY2(c->findChild<QPushButton *>(QLatin1String(f.set))->isEnabled(), f.set);
    }
    // Set as it stands sends what the supply has, not 0.
    QTest::mouseClick(c->findChild<QPushButton *>(QStringLiteral("setOvpLevel")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(
        transcriptCount(QStringLiteral("RX"), QStringLiteral("OVP:SETting 32")), 1, 5000);
    QCOMPARE(transcriptCount(QStringLiteral("RX"), QStringLiteral("OVP:SETting 0")), 0);

    // Constant voltage: 2 V into 5 ohm under a 1 A limit. A field typed into keeps the typed
    // value while readings come, until it is applied and reported.
    auto *voltage = c->findChild<QDoubleSpinBox *>(QStringLiteral("voltage"));
    typeValue(voltage, QStringLiteral("2"));
    QTest::mouseClick(c->findChild<QPushButton *>(QStringLiteral("outputOn")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->link()->values().measVoltage, 2.0, 10000);
    QCOMPARE(m_window->link()->values().mode, PanelValues::Mode::CV);
    QCOMPARE(voltage->text(), QStringLiteral("2.00 V"));
    m_window->findChild<QComboBox *>(QStringLiteral("window"))->setCurrentIndex(0); // 1 min
    const int before = m_window->plot()->store(PlotView::Voltage).size();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->plot()->store(PlotView::Voltage).size() >= before + 3,
                             10000);
    screenshot(QStringLiteral("cv-mode"));

    // Ctrl+Q leaves through the File menu's Quit, asking about the output as closing does.
    m_window->settings()->setValue(QStringLiteral("exit/output"), QStringLiteral("off"));
    auto *quit = m_window->findChild<QAction *>(QStringLiteral("quit"));
    QVERIFY(quit);
    QCOMPARE(quit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    // Through the window system, where shortcuts are matched, to the active window (Xvfb has
    // no window manager to make it so).
    QApplication::setActiveWindow(m_window.get());
    QTest::keyClick(m_window->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 10000);
    QCOMPARE(transcriptCount(QStringLiteral("RX"), QStringLiteral("OUTPut OFF")), 1);
}

void TstPanelWindow::simulatorOptionsApplyOnReconnect()
{
    // This panel runs under a simulator with no options (see CMakeLists.txt). Unchanged options:
    // "Simulator" connects to the simulator's port.
    const QString simulator = QStringLiteral("simulator");
    QCOMPARE(m_window->connectTo(simulator), QString());
    QCOMPARE(m_window->link()->state(), SupplyLink::State::Open);
    m_window->disconnectPort();

    auto *simArgs = m_window->findChild<QLineEdit *>(QStringLiteral("simArgs"));
    simArgs->setText(QStringLiteral("--load=3 --idn=\"A B,C,1,V9\""));
    // Started by someone else's simulator: nobody can start it again, and the panel says so
    // instead of connecting to a simulator that ignores the new options.
    qunsetenv("PSUPANEL_RESTARTABLE");
    const QString refused = m_window->connectTo(simulator);
    QVERIFY2(refused.contains(QLatin1String("other options take effect")), qPrintable(refused));
    QCOMPARE(m_window->link()->state(), SupplyLink::State::Closed);

    // Started by a panel: this one saves the options and leaves for that one to start the
    // simulator again with them (and a panel under it).
    qputenv("PSUPANEL_RESTARTABLE", "1");
    QCOMPARE(m_window->connectTo(simulator), QString());
    qunsetenv("PSUPANEL_RESTARTABLE");
    QVERIFY(!m_window->isVisible());
    QCOMPARE(m_window->link()->state(), SupplyLink::State::Closed);
    QSettings saved(m_dir->filePath(QStringLiteral("psupanel.ini")), QSettings::IniFormat);
    const QString args = saved.value(QStringLiteral("simulator/args")).toString();
    QCOMPARE(QProcess::splitCommand(args),
             QStringList({QStringLiteral("--load=3"), QStringLiteral("--idn=A B,C,1,V9")}));
}

void TstPanelWindow::readoutsGoStaleWhenReadingsStop()
{
    // No link told stale: the age of the last reading alone greys the readouts, on time, and
    // the next reading brings them back.
    ReadoutWidget readouts;
    readouts.setStaleTimeout(400);
    readouts.setStale(false);
    PanelValues values;
    values.measVoltage = 5;
    values.time = QDateTime::currentDateTimeUtc();
    readouts.setValues(values);
    QVERIFY(!readouts.isStale());
    QTRY_VERIFY_WITH_TIMEOUT(readouts.isStale(), 2000);
    QVERIFY(values.time.msecsTo(QDateTime::currentDateTimeUtc()) >= 400);
    QVERIFY(readouts.findChild<QLabel *>(QStringLiteral("lastReading"))
                ->text()
                .startsWith(QLatin1String("Stale since")));
    values.time = QDateTime::currentDateTimeUtc();
    readouts.setValues(values);
    QVERIFY(!readouts.isStale());
    // Readings that keep coming keep it live.
    for (int i = 0; i < 4; ++i) {
        QTest::qWait(200);
        values.time = QDateTime::currentDateTimeUtc();
        readouts.setValues(values);
        QVERIFY(!readouts.isStale());
    }
    QTRY_VERIFY_WITH_TIMEOUT(readouts.isStale(), 2000);
}

void TstPanelWindow::readoutsShowSimulatorValues()
{
    connectAndWaitForReading();
    const ReadoutWidget *r = m_window->readouts();
    const auto text = [r](const char *name) {
        return r->findChild<QLabel *>(QString::fromLatin1(name))->text();
    };
    // The simulator's state after its start, as it answered it (the transcript), shows.
    QCOMPARE(text("setVoltage"), QStringLiteral("5.00 V"));
    QCOMPARE(text("setCurrent"), QStringLiteral("1.000 A"));
    QCOMPARE(text("ovpLevel"), QStringLiteral("32.00 V"));
    QCOMPARE(text("ocpLevel"), QStringLiteral("5.200 A"));
    for (const char *reply : {"5.00", "1.000", "32.00", "5.200"})
        QVERIFY2(transcriptCount(QStringLiteral("TX"), QLatin1String(reply)) > 0, reply);
    // Output off: nothing measured, and the supply says so with zeros, which are values.
    QCOMPARE(text("measVoltage"), QStringLiteral("0.00 V"));
    // Nothing reads a set power back: missing, not 0.
    QCOMPARE(text("setPower"), QStringLiteral("--"));
    QVERIFY(r->indicator(ReadoutWidget::CvIndicator)->property("lit").toBool());
    QVERIFY(!r->indicator(ReadoutWidget::OutputIndicator)->property("lit").toBool());
    QVERIFY(m_window->windowTitle().contains(QLatin1String("V2.1")));
    QVERIFY2(m_window->linkStatus().contains(QLatin1String("answering")),
             qPrintable(m_window->linkStatus()));
    QVERIFY(!r->isStale());
    screenshot(QStringLiteral("connected"));
}

void TstPanelWindow::controlsPutLinesOnTheWireOnce()
{
    connectAndWaitForReading();
    ControlWidget *c = m_window->controls();
    typeValue(c->findChild<QDoubleSpinBox *>(QStringLiteral("voltage")), QStringLiteral("12"));
    typeValue(c->findChild<QDoubleSpinBox *>(QStringLiteral("current")), QStringLiteral("0.5"));
    QTest::mouseClick(c->findChild<QPushButton *>(QStringLiteral("outputOn")), Qt::LeftButton);

    // 12 V across 5 ohm would draw 2.4 A: the 0.5 A limit holds, constant current.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->link()->values().mode == PanelValues::Mode::CC, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->link()->values().measCurrent, 0.5, 5000);
    const ReadoutWidget *r = m_window->readouts();
    QVERIFY(r->indicator(ReadoutWidget::CcIndicator)->property("lit").toBool());
    QVERIFY(r->indicator(ReadoutWidget::OutputIndicator)->property("lit").toBool());
    QCOMPARE(transcriptCount(QStringLiteral("RX"), QStringLiteral("VOLTage 12")), 1);
    QCOMPARE(transcriptCount(QStringLiteral("RX"), QStringLiteral("CURRent 0.5")), 1);
    QCOMPARE(transcriptCount(QStringLiteral("RX"), QStringLiteral("OUTPut ON")), 1);

    // A few more readings, so that the plot has lines to draw.
    const int before = m_window->plot()->store(PlotView::Current).size();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->plot()->store(PlotView::Current).size() >= before + 2,
                             10000);
    m_window->findChild<QComboBox *>(QStringLiteral("window"))->setCurrentIndex(0); // 1 min
    const QImage image = screenshot(QStringLiteral("cc-mode"));
    // The CC light is lit in the picture, not only in a property.
    QLabel *cc = r->indicator(ReadoutWidget::CcIndicator);
    const QRect ccRect(cc->mapTo(m_window.get(), QPoint(0, 0)), cc->size());
    QVERIFY(pixelsOf(image, ccRect, ReadoutWidget::litColour(ReadoutWidget::CcIndicator))
            > ccRect.width() * ccRect.height() / 4);
    // The plot area holds both lines: across a resistor the voltage is the current scaled, and
    // in their own bands neither covers the other.
    PlotView *plot = m_window->plot();
    QCOMPARE(plot->rangeTo() - plot->rangeFrom(),
             PlotView::windowLengthMs(PlotView::Window::OneMinute));
    const QRectF area = plot->chart()->plotArea();
    const QRect plotRect(plot->viewport()->mapTo(m_window.get(), area.topLeft().toPoint()),
                         area.size().toSize());
    QVERIFY(pixelsOf(image, plotRect, PlotView::colour(PlotView::Current)) > 100);
    QVERIFY(pixelsOf(image, plotRect, PlotView::colour(PlotView::Voltage)) > 100);

    // Leaving with the output on, the remembered answer "off": the panel switches it off,
    // once, and only then goes.
    m_window->settings()->setValue(QStringLiteral("exit/output"), QStringLiteral("off"));
    m_window->close();
    QVERIFY(m_window->isVisible()); // waits for the output to read off
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 10000);
    QCOMPARE(m_window->link()->state(), SupplyLink::State::Closed);
    QCOMPARE(transcriptCount(QStringLiteral("RX"), QStringLiteral("OUTPut OFF")), 1);
}

void TstPanelWindow::valueAboveLimitIsRefused()
{
    connectAndWaitForReading();
    ControlWidget *c = m_window->controls();
    QVERIFY(c->setVoltageLimit(10));
    QVERIFY(c->setCurrentLimit(0.8));
    // The voltage limit bounds the OVP level too, the current limit the OCP level: a level
    // above the limit would let the output pass it before the protection trips.
    const struct
    {
        const char *box, *typed, *name, *line;
    } above[] = {{"voltage", "12", "voltage 12 V", "VOLTage 12"},
                 {"current", "0.9", "current 0.9 A", "CURRent 0.9"},
                 {"ovpLevel", "10.5", "OVP level 10.5 V", "OVP:SETting 10.5"},
                 {"ocpLevel", "0.85", "OCP level 0.85 A", "OCP:SETting 0.85"}};
    for (const auto &a : above) {
        typeValue(c->findChild<QDoubleSpinBox *>(QLatin1String(a.box)), QLatin1String(a.typed));
        QVERIFY2(c->message().startsWith(QLatin1String("Refused: ") + QLatin1String(a.name)),
                 qPrintable(c->message()));
        QVERIFY2(m_window->statusBar()->currentMessage() == c->message(),
                 qPrintable(m_window->statusBar()->currentMessage()));
    }
    // Two more cycles: anything queued would have gone out by then.
    const int before = m_window->plot()->store(PlotView::Voltage).size();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->plot()->store(PlotView::Voltage).size() >= before + 2,
                             10000);
    for (const auto &a : above)
        QVERIFY2(transcriptCount(QStringLiteral("RX"), QLatin1String(a.line)) == 0, a.line);
    QCOMPARE(m_window->readouts()->findChild<QLabel *>(QStringLiteral("setVoltage"))->text(),
             QStringLiteral("5.00 V"));
    // Within the limits, and at them, they go out, once each.
    typeValue(c->findChild<QDoubleSpinBox *>(QStringLiteral("voltage")), QStringLiteral("9.5"));
    QVERIFY(c->message().isEmpty());
    typeValue(c->findChild<QDoubleSpinBox *>(QStringLiteral("ovpLevel")), QStringLiteral("10"));
    QVERIFY(c->message().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(m_window->link()->values().setVoltage, 9.5, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->link()->values().ovpLevel, 10.0, 10000);
    QCOMPARE(transcriptCount(QStringLiteral("RX"), QStringLiteral("VOLTage 9.5")), 1);
    QCOMPARE(transcriptCount(QStringLiteral("RX"), QStringLiteral("OVP:SETting 10")), 1);
}

void TstPanelWindow::valuePastTheSupplyRangeIsRefused()
{
    ControlWidget *c = m_window->controls();
    auto *slot = c->findChild<QSpinBox *>(QStringLiteral("slot"));
    auto *profile = c->findChild<QLabel *>(QStringLiteral("profile"));
    // Before any supply answered, the range any supply may take.
    QCOMPARE(profile->text(),
             QStringLiteral("Ranges: generic (model unknown): 0 to 1000 V, 0 to 1000 A, OVP 0 to "
                            "1000 V, OCP 0 to 1000 A, slots 0 to 255"));
    connectAndWaitForReading();
    QTRY_COMPARE_WITH_TIMEOUT(profile->text(),
                              QStringLiteral("Ranges: KV SIMPSU-1 (built in): 0 to 30 V, 0 to 5 "
                                             "A, OVP 0 to 33 V, OCP 0 to 5.5 A, slots 1 to 5"),
                              5000);
    QCOMPARE(slot->minimum(), 1);
    QCOMPARE(slot->maximum(), 5);
    const struct
    {
        const char *box, *typed, *refusal, *line;
    } past[] = {
        {"voltage", "99.99", "voltage 99.99 V is above the supply's 30 V range", "VOLTage 99.99"},
        {"current", "5.5", "current 5.5 A is above the supply's 5 A range", "CURRent 5.5"},
        {"ovpLevel", "33.01", "OVP level 33.01 V is above the supply's 33 V range",
         "OVP:SETting 33.01"},
        {"ocpLevel", "9.999", "OCP level 9.999 A is above the supply's 5.5 A range",
         "OCP:SETting 9.999"}};
    for (const auto &p : past) {
        typeValue(c->findChild<QDoubleSpinBox *>(QLatin1String(p.box)), QLatin1String(p.typed));
        QCOMPARE(c->message(),
                 QStringLiteral("Refused: %1; nothing sent.").arg(QLatin1String(p.refusal)));
    }
    // At the top of the range it goes out.
    typeValue(c->findChild<QDoubleSpinBox *>(QStringLiteral("voltage")), QStringLiteral("30"));
    QVERIFY2(c->message().isEmpty(), qPrintable(c->message()));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->link()->values().setVoltage, 30.0, 10000);
    for (const auto &p : past)
        QVERIFY2(transcriptCount(QStringLiteral("RX"), QLatin1String(p.line)) == 0, p.line);
    QCOMPARE(transcriptCount(QStringLiteral("RX"), QStringLiteral("VOLTage 30")), 1);
}

void TstPanelWindow::vanishedPortShowsNotAnsweringAndResumes()
{
    // The simulator unplugs the port a few seconds after the start and brings it back later.
    connectAndWaitForReading();
    // Lines off the axis for the picture: 2 V into 5 ohm (the supply keeps its state across).
    HostKit::Command voltage;
    voltage.kind = HostKit::Command::Kind::Voltage;
    voltage.value = 2;
    QCOMPARE(m_window->link()->submit(voltage), QString());
    HostKit::Command on;
    on.kind = HostKit::Command::Kind::Output;
    on.on = true;
    QCOMPARE(m_window->link()->submit(on), QString());
    // No fallback timer: the panel must notice the return by itself.
    m_window->link()->setReconnectInterval(0);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->link()->state() == SupplyLink::State::Waiting, 20000);
    QVERIFY2(m_window->linkStatus().contains(QLatin1String("not answering since")),
             qPrintable(m_window->linkStatus()));
    QVERIFY(m_window->readouts()->isStale());
    screenshot(QStringLiteral("vanished"));
    const QDateTime gone = QDateTime::currentDateTimeUtc();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->link()->state() == SupplyLink::State::Open, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->link()->values().time > gone, 15000);
    QVERIFY(!m_window->readouts()->isStale());
    QVERIFY2(m_window->linkStatus().contains(QLatin1String("answering"))
                 && !m_window->linkStatus().contains(QLatin1String("not answering")),
             qPrintable(m_window->linkStatus()));

    // The plot has a gap across the loss: a missing sample between the last reading before it
    // and the first after (the output is off, so every reading is a number).
    const SeriesStore &volts = m_window->plot()->store(PlotView::Voltage);
    const int after = volts.lowerBound(gone.toMSecsSinceEpoch());
    QVERIFY(after > 0 && after < volts.size());
    int missing = 0;
    for (int i = 0; i < volts.size(); ++i)
        missing += std::isnan(volts.valueAt(i)) ? 1 : 0;
    QCOMPARE(missing, 1);
    QVERIFY(std::isnan(volts.valueAt(after - 1)));
    m_window->findChild<QComboBox *>(QStringLiteral("window"))->setCurrentIndex(0); // 1 min
    QTRY_VERIFY_WITH_TIMEOUT(volts.size() >= after + 3, 10000);
    screenshot(QStringLiteral("port-loss"));
}

void TstPanelWindow::settingsPersist()
{
    const QString file = m_dir->filePath(QStringLiteral("psupanel.ini"));
    {
        QSettings s(file, QSettings::IniFormat);
        s.setValue(QStringLiteral("limits/voltage"), 7.5);
    }
    // A fresh window reads the limits and keeps what was chosen for the next start.
    m_window.reset();
    PanelOptions options;
    options.pluginPath = QStringLiteral(MYDMM_PLUGIN_PATH);
    options.settingsFile = file;
    m_window = std::make_unique<PanelWindow>(options);
    QCOMPARE(m_window->controls()->limits().voltageLimit(), std::optional<double>(7.5));
    QVERIFY(!m_window->controls()->limits().currentLimit());
    auto *window = m_window->findChild<QComboBox *>(QStringLiteral("window"));
    window->setCurrentIndex(2);
    m_window->findChild<QLineEdit *>(QStringLiteral("simArgs"))
        ->setText(QStringLiteral("--load=3"));
    m_window->close();
    m_window = std::make_unique<PanelWindow>(options);
    QCOMPARE(m_window->findChild<QComboBox *>(QStringLiteral("window"))->currentIndex(), 2);
    QCOMPARE(m_window->findChild<QLineEdit *>(QStringLiteral("simArgs"))->text(),
             QStringLiteral("--load=3"));
    QCOMPARE(m_window->plot()->window(), PlotView::Window::OneHour);
}

void TstPanelWindow::recordingWritesThePlottedRows()
{
    const QString path = m_dir->filePath(QStringLiteral("record.csv"));
    QCOMPARE(m_window->startRecording(path), QString());
    connectAndWaitForReading();
    PlotView *plot = m_window->plot();
    QTRY_VERIFY_WITH_TIMEOUT(plot->store(PlotView::Voltage).size() >= 8, 30000);
    // The status bar names the file and counts its rows.
    QCOMPARE(m_window->recordingStatus(),
             QStringLiteral("Recording record.csv: %1 rows").arg(m_window->recordedRows()));
    // Closing ends the recording with whole rows; the output is off, so the window goes now.
    m_window->close();
    QVERIFY(!m_window->isRecording());
    QCOMPARE(m_window->failedRows(), 0);

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray content = f.readAll();
    QVERIFY(content.endsWith('\n'));
    QList<QByteArray> lines = content.split('\n');
    lines.removeLast(); // after the last line feed
    QCOMPARE(QString::fromLatin1(lines.takeFirst()), HostKit::CsvWriter::header());
    const int rows = plot->store(PlotView::Voltage).size();
    QCOMPARE(lines.size(), rows);
    QCOMPARE(m_window->recordedRows(), rows);

    // Columns: time, then meas_voltage, meas_current, meas_power at 3, 4, 5.
    const struct
    {
        PlotView::Quantity quantity;
        int column;
    } columns[] = {{PlotView::Voltage, 3}, {PlotView::Current, 4}, {PlotView::Power, 5}};
    for (int i = 0; i < rows; ++i) {
        const QList<QByteArray> cells = lines.at(i).split(',');
        QCOMPARE(cells.size(), 12);
        const QDateTime time
            = QDateTime::fromString(QString::fromLatin1(cells.at(0)), Qt::ISODateWithMs);
        QVERIFY2(time.isValid(), cells.at(0).constData());
        QCOMPARE(time.toMSecsSinceEpoch(), plot->store(PlotView::Voltage).timeAt(i));
        for (const auto &c : columns) {
            const double shown = plot->store(c.quantity).valueAt(i);
            const QByteArray &cell = cells.at(c.column);
            const QByteArray where = "row " + QByteArray::number(i + 1) + ": " + lines.at(i);
            if (std::isnan(shown)) {
                QVERIFY2(cell.isEmpty(), where.constData());
            } else {
                bool ok = false;
                QCOMPARE(cell.toDouble(&ok), shown);
                QVERIFY2(ok, where.constData());
            }
        }
    }
}

void TstPanelWindow::recordingToSqlite()
{
    // A name ending in .sqlite records to SQLite, with the context a CSV has beside it.
    const QString path = m_dir->filePath(QStringLiteral("record.sqlite"));
    QVERIFY(m_window->controls()->setVoltageLimit(20));
    QCOMPARE(m_window->startRecording(path), QString());
    connectAndWaitForReading();
    typeValue(m_window->findChild<QDoubleSpinBox *>(QStringLiteral("voltage")),
              QStringLiteral("4.5"));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->link()->values().setVoltage == 4.5, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->recordedRows() >= 3, 30000);
    m_window->close();
    QVERIFY(!m_window->isRecording());
    QCOMPARE(m_window->failedRows(), 0);
    {
        QSqlDatabase db
            = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT count(*), max(cycle) FROM readings")) && q.next());
        QCOMPARE(q.value(0).toInt(), m_window->recordedRows());
        QCOMPARE(q.value(1).toInt(), m_window->recordedRows());
        // The setting made on the panel, with its fate, among the readings.
        QVERIFY(q.exec(QStringLiteral("SELECT fate, wire, source FROM commands")) && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("written"));
        QCOMPARE(q.value(1).toString(), QStringLiteral("VOLTage 4.5"));
        QVERIFY(!q.next());
        QVERIFY(q.exec(QStringLiteral("SELECT value FROM run WHERE key = 'model'")) && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("SIMPSU-1"));
        QVERIFY(q.exec(QStringLiteral("SELECT value FROM run WHERE key = 'limit_voltage'"))
                && q.next());
        QCOMPARE(q.value(0).toDouble(), 20.0);
        QVERIFY(q.exec(QStringLiteral("SELECT value FROM run WHERE key = 'port'")) && q.next());
        QCOMPARE(q.value(0).toString(), m_window->link()->portLabel());
        QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM run WHERE key = 'ended'")) && q.next());
        QCOMPARE(q.value(0).toInt(), 1);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

void TstPanelWindow::unreportedStatesShowUnknown()
{
    // Run with every status word unreadable: the supply never tells its mode or states, and
    // the readouts and the recording say so alike, neither as off nor as CC.
    const QString path = m_dir->filePath(QStringLiteral("unreported.csv"));
    QCOMPARE(m_window->startRecording(path), QString());
    const QString port = qEnvironmentVariable("PSU_SIM_PORT");
    QVERIFY2(!port.isEmpty(), "run under psu-sim --listed");
    QCOMPARE(m_window->connectTo(port), QString());
    QTRY_VERIFY_WITH_TIMEOUT(
        m_window->recordedRows() >= 3 && !std::isnan(m_window->link()->values().ocpLevel), 30000);
    const PanelValues values = m_window->link()->values();
    QCOMPARE(values.mode, PanelValues::Mode::Unknown);
    QCOMPARE(values.output, PanelValues::State::Unknown);
    QCOMPARE(values.ovp, PanelValues::State::Unknown);
    QCOMPARE(values.ocp, PanelValues::State::Unknown);
    const struct
    {
        ReadoutWidget::Indicator which;
        const char *text;
    } indicators[] = {{ReadoutWidget::CvIndicator, "CV --"},
                      {ReadoutWidget::CcIndicator, "CC --"},
                      {ReadoutWidget::OutputIndicator, "OUT --"},
                      {ReadoutWidget::OvpIndicator, "OVP --"},
                      {ReadoutWidget::OcpIndicator, "OCP --"}};
    for (const auto &i : indicators) {
        QLabel *label = m_window->readouts()->indicator(i.which);
        QCOMPARE(label->text(), QLatin1String(i.text));
        QVERIFY2(!label->property("lit").toBool(), i.text);
    }
    m_window->close();
    QVERIFY(!m_window->isRecording());

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = f.readAll().split('\n');
    lines.removeLast(); // after the last line feed
    QCOMPARE(QString::fromLatin1(lines.takeFirst()), HostKit::CsvWriter::header());
    QVERIFY(lines.size() >= 3);
    for (const QByteArray &line : qAsConst(lines)) {
        const QList<QByteArray> cells = line.split(',');
        QCOMPARE(cells.size(), 12);
        // Set voltage from the instrument; mode, output, ovp and ocp not known.
        QVERIFY2(!cells.at(1).isEmpty(), line.constData());
        for (int c = 8; c < 12; ++c)
            QVERIFY2(cells.at(c).isEmpty(), line.constData());
    }
}

void TstPanelWindow::lineTroubleShowsInTheStatusLine()
{
    // Run with a garbage line before every fifth reply: every cycle brings the replies back in
    // step and takes a fifth longer, which the status line says, with the minute's counts.
    QSignalSpy pace(m_window->link(), &SupplyLink::paceChanged);
    // Every text the line shows, read after the window has set it.
    QStringList shown;
    connect(m_window->link(), &SupplyLink::linkChanged, this,
            [this, &shown] { shown << m_window->linkStatus(); });
    const QString port = qEnvironmentVariable("PSU_SIM_PORT");
    QVERIFY2(!port.isEmpty(), "run under psu-sim --listed");
    QCOMPARE(m_window->connectTo(port), QString());
    const QRegularExpression slowed(
        QStringLiteral("; readings slowed: (\\d+) replies unreadable, (\\d+) lines dropped, "
                       "(\\d+) resynchronisations in the last minute$"));
    QTRY_VERIFY2_WITH_TIMEOUT(slowed.match(m_window->linkStatus()).hasMatch(),
                              qPrintable(m_window->linkStatus()), 15000);
    // Before: the first cycle has no interval to be slow, and shows its own counts.
    QVERIFY2(!shown
                  .filter(QRegularExpression(
                      QStringLiteral(", \\d+ resynchronisations? in the last cycle$")))
                  .isEmpty(),
             qPrintable(shown.join(QLatin1Char('\n'))));
    const int first = slowed.match(m_window->linkStatus()).captured(3).toInt();
    QVERIFY(first > 0);
    // The minute's counts go on with the cycles, and the notice is not given again.
    QTRY_VERIFY2_WITH_TIMEOUT(slowed.match(m_window->linkStatus()).captured(3).toInt() > first,
                              qPrintable(m_window->linkStatus()), 10000);
    QCOMPARE(pace.size(), 1);
    QCOMPARE(pace.constFirst().at(0).toBool(), true);
    // What was told is the line's text of that cycle.
    QVERIFY(slowed.match(QStringLiteral("; ") + pace.constFirst().at(1).toString()).hasMatch());
    // However long the line gets, the window keeps the size it was given.
    QCOMPARE(m_window->width(), 1280);
    screenshot(QStringLiteral("line-trouble"));
    // A new connection starts with nothing said.
    m_window->disconnectPort();
    QCOMPARE(m_window->connectTo(port), QString());
    QVERIFY2(!m_window->linkStatus().contains(QLatin1String("readings slowed")),
             qPrintable(m_window->linkStatus()));
}

void TstPanelWindow::switchOffBySupplyIsAnEvent()
{
    connectAndWaitForReading();
    const auto submit = [this](const char *line) {
        const HostKit::CommandLanguage::Line parsed
            = HostKit::CommandLanguage().parse(QLatin1String(line));
        return parsed.ok() && parsed.commands.size() == 1
            && m_window->link()->submit(parsed.commands.constFirst()).isEmpty();
    };
    // 2 V into 5 ohm under an over-voltage protection at 3 V, then 4 V: the supply trips.
    for (const char *line : {"ovp-level 3", "ovp on", "voltage 2", "output on"})
        QVERIFY2(submit(line), line);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->link()->values().output == PanelValues::State::On, 15000);
    // On for a while: the read-back of "output on" is done before the trip.
    const auto readings = [this] { return m_window->plot()->store(PlotView::Current).size(); };
    const int on = readings();
    QTRY_VERIFY_WITH_TIMEOUT(readings() >= on + 2, 10000);
    QVERIFY(m_window->events().isEmpty());
    QVERIFY(submit("voltage 4"));
    const QString text
        = QStringLiteral("output switched off by the supply: OVP armed at 3 V, set 4 V");
    QTRY_VERIFY_WITH_TIMEOUT(m_window->events().contains(text), 15000);
    QCOMPARE(m_window->statusBar()->currentMessage(), text);
    QCOMPARE(m_window->link()->values().output, PanelValues::State::Off);
    // Marked on the plot at the reading that showed it.
    PlotView *plot = m_window->plot();
    QCOMPARE(plot->marks().size(), 1);
    QCOMPARE(plot->marks().first().text, QStringLiteral("OVP armed at 3 V, set 4 V"));
    QCOMPARE(plot->marks().first().time, plot->store(PlotView::Voltage).lastTime());

    // Switched off by the panel: no event.
    QVERIFY(submit("voltage 2"));
    QVERIFY(submit("output on"));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->link()->values().output == PanelValues::State::On, 15000);
    QVERIFY(submit("output off"));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->link()->values().output == PanelValues::State::Off, 15000);
    // Two readings more, in which a wrong event would have come.
    const int off = readings();
    QTRY_VERIFY_WITH_TIMEOUT(readings() >= off + 2, 10000);
    QVERIFY2(m_window->events() == QStringList {text},
             qPrintable(m_window->events().join(QLatin1Char('\n'))));
    QCOMPARE(plot->marks().size(), 1);

    // The pointer on the reading of the trip: its read-out beside the mark.
    auto *window = m_window->findChild<QComboBox *>(QStringLiteral("window"));
    QVERIFY(window);
    window->setCurrentIndex(window->findData(int(PlotView::Window::OneMinute)));
    QCOMPARE(plot->window(), PlotView::Window::OneMinute);
    plot->refresh();
    const QRectF area = plot->chart()->plotArea();
    const QPointF scene = plot->chart()->mapToScene(plot->chart()->mapToPosition(
        QPointF(double(plot->marks().first().time), 0), plot->primarySeries(PlotView::Voltage)));
    const QPoint at(plot->mapFromScene(scene).x(), int(area.center().y()));
    QTest::mouseMove(plot->viewport(), at);
    QTRY_VERIFY(plot->hovered().valid);
    screenshot(QStringLiteral("trip-mark"));
}

QTEST_MAIN(TstPanelWindow)
#include "tst_panelwindow.moc"
