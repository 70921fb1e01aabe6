#include "PanelWindow.h"

#include "ControlWidget.h"
#include "PlotView.h"
#include "ReadoutWidget.h"
#include "SupplyLink.h"

#include <PluginHost.h>
#include <RecorderThread.h>
#include <SimulatorLauncher.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTime>
#include <QtGui/QCloseEvent>
#include <QtSerialPort/QSerialPortInfo>
#include <QtWidgets/QAction>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDockWidget>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

using HostKit::PluginHost;
using HostKit::PortKind;
using HostKit::SimulatorLauncher;

namespace {

const QString usbChoice = QStringLiteral("usb");
const QString simulatorChoice = QStringLiteral("simulator");

QString timeOfDay(const QDateTime &t)
{
    return t.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

// Set in the environment of a panel that this one starts under the simulator: that panel may
// leave with PanelOptions::restartExitCode to be started again.
const char restartableVariable[] = "PSUPANEL_RESTARTABLE";

// The simulator's options as one line that QProcess::splitCommand() takes apart again.
QString joinArguments(const QStringList &arguments)
{
    QStringList quoted;
    for (const QString &a : arguments)
        quoted << (a.contains(QLatin1Char(' ')) ? QLatin1Char('"') + a + QLatin1Char('"') : a);
    return quoted.join(QLatin1Char(' '));
}

} // namespace

PanelWindow::PanelWindow(const PanelOptions &options, QWidget *parent)
    : QMainWindow(parent)
    , m_options(options)
    , m_link(new SupplyLink(options.pluginPath, this))
    , m_plot(new PlotView)
    , m_readouts(new ReadoutWidget)
    , m_controls(new ControlWidget)
    , m_ports(new QComboBox)
    , m_simArgs(new QLineEdit)
    , m_connect(new QPushButton(tr("&Connect")))
    , m_status(new QLabel)
    , m_recording(new QLabel)
    , m_events(new QListWidget)
    , m_settings(options.settingsFile.isEmpty()
                     ? new QSettings(this)
                     : new QSettings(options.settingsFile, QSettings::IniFormat, this))
{
    auto *side = new QWidget;
    auto *sideLayout = new QVBoxLayout(side);
    sideLayout->addWidget(m_readouts);
    sideLayout->addWidget(m_controls);
    sideLayout->addStretch();
    auto *splitter = new QSplitter;
    splitter->addWidget(m_plot);
    splitter->addWidget(side);
    splitter->setStretchFactor(0, 1);
    setCentralWidget(splitter);

    QToolBar *link = addToolBar(tr("Connection"));
    link->setObjectName(QStringLiteral("connectionToolBar"));
    m_ports->setObjectName(QStringLiteral("port"));
    m_ports->setMinimumContentsLength(16);
    link->addWidget(new QLabel(tr("Port ")));
    link->addWidget(m_ports);
    QAction *rescan = link->addAction(tr("Rescan"), this, &PanelWindow::refreshPorts);
    rescan->setObjectName(QStringLiteral("rescan"));
    m_simArgs->setObjectName(QStringLiteral("simArgs"));
    m_simArgs->setPlaceholderText(tr("simulator options, e.g. --load=5"));
    m_simArgs->setText(joinArguments(options.simulatorArgs));
    m_simArgs->setToolTip(tr("Options for psu-sim when Simulator is chosen"));
    link->addWidget(m_simArgs);
    m_connect->setObjectName(QStringLiteral("connect"));
    link->addWidget(m_connect);
    connect(m_connect, &QPushButton::clicked, this, [this] {
        if (m_link->state() != SupplyLink::State::Closed)
            disconnectPort();
        else
            connectTo(chosenPort());
    });

    QToolBar *bar = addToolBar(tr("Plot"));
    bar->setObjectName(QStringLiteral("plotToolBar"));
    auto *window = m_window = new QComboBox;
    window->setObjectName(QStringLiteral("window"));
    window->addItem(tr("1 min"), int(PlotView::Window::OneMinute));
    window->addItem(tr("10 min"), int(PlotView::Window::TenMinutes));
    window->addItem(tr("1 h"), int(PlotView::Window::OneHour));
    window->addItem(tr("Everything"), int(PlotView::Window::Everything));
    window->setCurrentIndex(window->findData(int(m_plot->window())));
    connect(window, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this, window] { m_plot->setWindow(PlotView::Window(window->currentData().toInt())); });
    bar->addWidget(window);

    QAction *pause = bar->addAction(tr("&Pause"));
    pause->setCheckable(true);
    connect(pause, &QAction::toggled, m_plot, &PlotView::setPaused);
    connect(m_plot, &PlotView::pausedChanged, pause, &QAction::setChecked);
    QAction *reset = bar->addAction(tr("&Reset zoom"), m_plot, &PlotView::resetZoom);
    reset->setEnabled(false);
    connect(m_plot, &PlotView::zoomedChanged, reset, &QAction::setEnabled);
    QAction *power = bar->addAction(tr("Show &W"));
    power->setCheckable(true);
    connect(power, &QAction::toggled, m_plot, &PlotView::setPowerVisible);
    QAction *exportPng = bar->addAction(tr("&Export PNG..."), this, &PanelWindow::exportPlot);
    // Recording goes through the recorders that the host kit shares with psuctl.
    m_record = bar->addAction(tr("&Record..."));
    m_record->setObjectName(QStringLiteral("record"));
    m_record->setCheckable(true);
    m_record->setToolTip(
        tr("Write every reading to a CSV, SQLite (.sqlite) or JSON Lines (.jsonl) file"));
    connect(m_record, &QAction::triggered, this, &PanelWindow::chooseRecording);

    QMenu *file = menuBar()->addMenu(tr("&File"));
    file->addAction(m_record);
    file->addAction(exportPng);
    file->addSeparator();
    QAction *quit = file->addAction(tr("&Quit"), this, &QWidget::close);
    quit->setObjectName(QStringLiteral("quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);

    // A profile file that cannot be taken is left out; the user must hear why its model's ranges
    // do not hold.
    QString profileError;
    m_profiles = HostKit::ProfileBook::standard(&profileError);
    if (!profileError.isEmpty())
        statusBar()->showMessage(profileError);

    // Every control goes through the host kit's one checker and command queue.
    connect(m_controls, &ControlWidget::requested, this,
            [this](const HostKit::Command &command) { request(m_link->submit(command)); });
    connect(m_controls, &ControlWidget::refused, this,
            [this](const QString &reason) { statusBar()->showMessage(reason, 8000); });

    connect(m_link, &SupplyLink::reading, this, &PanelWindow::onReading);
    // Every command's fate goes into the recording beside the readings, as psuctl's do.
    connect(m_link->commandQueue(), &HostKit::CommandQueue::settled, this,
            [this](const HostKit::CommandQueue::Entry &entry, HostKit::CommandQueue::Fate fate,
                   const QString &reason, qint64 lagMs) {
                if (!m_recorder)
                    return;
                const QDateTime now = QDateTime::currentDateTime();
                QString error;
                if (!m_recorder->command(
                        now, HostKit::Recorder::fateEvent(fate),
                        HostKit::Recorder::fateFields(entry, fate, reason, lagMs, now), &error))
                    statusBar()->showMessage(tr("Recording: %1").arg(error), 10000);
            });
    connect(m_link, &SupplyLink::linkChanged, this, &PanelWindow::updateLinkView);
    // No line across the time the link was down, however short.
    connect(m_link, &SupplyLink::linkChanged, this, [this] {
        if (m_link->state() != SupplyLink::State::Open)
            m_plot->breakLine();
    });
    connect(m_link, &SupplyLink::notDelivered, this, [this](const QString &command) {
        statusBar()->showMessage(tr("Not delivered: %1").arg(command), 8000);
        addEvent(tr("Not delivered: %1").arg(command));
    });
    connect(m_link, &SupplyLink::readBackDiffers, this, [this](const QString &text) {
        statusBar()->showMessage(text, 15000);
        addEvent(text);
    });
    connect(m_link, &SupplyLink::notRun, this, [this](const QString &command, const QString &why) {
        statusBar()->showMessage(tr("Not sent: %1 (%2)").arg(command, why), 8000);
        addEvent(tr("Not sent: %1 (%2)").arg(command, why));
    });
    // A protection that acted stays in the status line until something else is said: the
    // output light alone does not tell who switched it off.
    connect(m_link, &SupplyLink::switchedOffBySupply, this, [this](const QString &text) {
        statusBar()->showMessage(text);
        addEvent(text);
        // On the plot too, at the reading that showed it: "OVP armed at 3 V, set 4 V".
        const SeriesStore &times = m_plot->store(PlotView::Voltage);
        QString label = text;
        label.remove(QRegularExpression(QStringLiteral("^[^:]*: ")));
        m_plot->addMark(times.isEmpty() ? QDateTime::currentMSecsSinceEpoch() : times.lastTime(),
                        label);
    });
    connect(m_link, &SupplyLink::switchedOff, this, [this](bool confirmed, const QString &why) {
        if (!m_closing)
            return;
        m_closing = false;
        if (!confirmed) {
            // Not left silently with the output maybe on: the next close leaves as it is.
            m_leaveAsIs = true;
            statusBar()->showMessage(
                tr("The output could not be confirmed off: %1. Close again to leave anyway.")
                    .arg(why));
            return;
        }
        m_link->close();
        QTimer::singleShot(0, this, &QMainWindow::close);
    });

    // Messages of the status line pass; the list keeps them.
    auto *events = new QDockWidget(tr("Events"), this);
    events->setObjectName(QStringLiteral("eventsDock"));
    events->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    m_events->setObjectName(QStringLiteral("events"));
    m_events->setMaximumHeight(fontMetrics().height() * 6);
    events->setWidget(m_events);
    addDockWidget(Qt::BottomDockWidgetArea, events);

    m_status->setObjectName(QStringLiteral("linkStatus"));
    statusBar()->addPermanentWidget(m_status, 1);
    m_recording->setObjectName(QStringLiteral("recordingStatus"));
    m_recording->hide();
    statusBar()->addPermanentWidget(m_recording);
    // The status line changes on the link's events, and on its own only where it tells an age:
    // armed for then (see updateLinkView()), since a wake-up a second costs as much as a reading.
    m_statusTick.setSingleShot(true);
    connect(&m_statusTick, &QTimer::timeout, this, &PanelWindow::updateLinkView);

    refreshPorts();
    loadSettings();
    updateLinkView();
}

PanelWindow::~PanelWindow()
{
    stopRecording();
}

void PanelWindow::refreshPorts()
{
    const QString current = chosenPort();
    m_ports->clear();
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
        QString text = port.portName();
        if (!port.description().isEmpty())
            text += QStringLiteral(" (%1)").arg(port.description());
        m_ports->addItem(text, port.portName());
    }
    m_ports->addItem(tr("Supply's USB port (%1)").arg(PluginHost::usbId()), usbChoice);
    m_ports->addItem(tr("Simulator"), simulatorChoice);
    const int index = m_ports->findData(current);
    if (index >= 0)
        m_ports->setCurrentIndex(index);
}

QString PanelWindow::chosenPort() const
{
    return m_ports->currentData().toString();
}

QString PanelWindow::connectTo(const QString &choice)
{
    const int index = m_ports->findData(choice);
    if (index >= 0)
        m_ports->setCurrentIndex(index);
    // Another supply, maybe: its fields fill from its own reports.
    m_controls->forgetReported();
    QString error;
    if (choice == simulatorChoice) {
        // The simulated port is only listed to processes the simulator starts.
        const QString simulated = SimulatorLauncher::portFromEnvironment();
        if (simulated.isEmpty())
            error = restartUnderSimulator();
        else if (QProcess::splitCommand(m_simArgs->text()) != m_options.simulatorArgs)
            error = restartWithSimulatorArgs(); // the running simulator has other options
        else
            error = m_link->open(PortKind::Usb, simulated);
    } else if (choice == usbChoice) {
        error = m_link->open(PortKind::Usb, QString());
    } else {
        error = m_link->open(PortKind::Named, choice);
    }
    if (!error.isEmpty())
        statusBar()->showMessage(error, 10000);
    updateLinkView();
    return error;
}

QString PanelWindow::restartUnderSimulator()
{
    const QStringList child {QCoreApplication::applicationFilePath(),
                             QStringLiteral("--driver-plugin"),
                             m_options.pluginPath,
                             QStringLiteral("--simulator"),
                             m_options.simulatorPath,
                             QStringLiteral("--connect"),
                             simulatorChoice};
    QStringList options;
    if (!m_options.settingsFile.isEmpty())
        options << QStringLiteral("--settings") << m_options.settingsFile;
    if (!m_options.screenshot.isEmpty())
        options << QStringLiteral("--screenshot") << m_options.screenshot;
    // The panel under the simulator holds the supply, so it serves it; this one lets go first.
    options << m_options.serveArguments;
    emit handingOver();
    m_link->close();
    // This panel waits, out of sight, for the one under the simulator and leaves with its exit
    // code; the simulator's announcement of its port stays off the terminal. That panel leaves
    // with restartExitCode to be started again under a simulator with the options it saved.
    hide();
    qputenv(restartableVariable, "1");
    QString error;
    int code;
    for (;;) {
        const QStringList simArgs = QProcess::splitCommand(m_simArgs->text());
        QStringList command = child + options;
        for (const QString &arg : simArgs)
            command << QStringLiteral("--sim-arg=") + arg;
        code = SimulatorLauncher::run(m_options.simulatorPath, simArgs, command, &error);
        if (!error.isEmpty() || code != PanelOptions::restartExitCode)
            break;
        m_settings->sync(); // what that panel saved
        m_simArgs->setText(m_settings->value(QStringLiteral("simulator/args")).toString());
    }
    qunsetenv(restartableVariable);
    if (!error.isEmpty()) {
        show();
        return error;
    }
    // Also when the event loop has not started yet (--connect simulator).
    QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
    return QString();
}

QString PanelWindow::restartWithSimulatorArgs()
{
    if (qEnvironmentVariableIsEmpty(restartableVariable)) {
        // Started under a simulator by someone else: there is no panel to start this one again.
        return tr("the simulator runs with \"%1\"; other options take effect when the panel is "
                  "started again")
            .arg(joinArguments(m_options.simulatorArgs));
    }
    // The panel that started the simulator starts it again with these options, and a panel
    // under it.
    saveSettings();
    stopRecording();
    m_link->close();
    hide();
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(PanelOptions::restartExitCode); });
    return QString();
}

void PanelWindow::chooseRecording(bool on)
{
    if (!on) {
        stopRecording();
        return;
    }
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Record"), QString(),
        tr("CSV files (*.csv);;SQLite databases (*.sqlite);;JSON Lines (*.jsonl)"));
    const QString error = path.isEmpty() ? tr("Not recording") : startRecording(path);
    if (!error.isEmpty()) {
        m_record->setChecked(false);
        if (!path.isEmpty())
            QMessageBox::warning(this, tr("Record"), error);
    }
}

QString PanelWindow::startRecording(const QString &path)
{
    stopRecording();
    QString error;
    m_recorded = m_recordFailures = 0;
    const HostKit::Recorder::Kind kind = HostKit::Recorder::kindOf(path);
    std::unique_ptr<HostKit::Recorder> recorder = HostKit::Recorder::make(kind);
    // A SQLite commit can take milliseconds: not on the thread that owns the line.
    if (kind == HostKit::Recorder::Kind::Sqlite)
        recorder = std::make_unique<HostKit::RecorderThread>(
            std::move(recorder), this, [this](const QString &why) {
                ++m_recordFailures;
                updateRecordingView();
                statusBar()->showMessage(tr("Recording: %1").arg(why), 10000);
            });
    m_recordContext = HostKit::RunContext();
    m_recordContext.software = QStringLiteral("psupanel");
    m_recordContext.port = m_link->portLabel();
    m_recordContext.started = QDateTime::currentDateTime();
    m_recordContext.setIdentity(m_link->supplyIdentity());
    m_recordContext.voltageLimit = m_controls->limits().voltageLimit();
    m_recordContext.currentLimit = m_controls->limits().currentLimit();
    if (!recorder->open(path, m_recordContext, &error)) {
        statusBar()->showMessage(tr("Not recording: %1").arg(error), 10000);
        m_record->setChecked(false);
        return error;
    }
    m_recorder = std::move(recorder);
    m_recordPath = path;
    m_record->setChecked(true);
    updateRecordingView();
    return QString();
}

void PanelWindow::stopRecording()
{
    if (!m_recorder)
        return;
    const QString path = m_recordPath;
    QString error;
    if (!m_recorder->close(&error))
        statusBar()->showMessage(tr("Recording: %1").arg(error), 10000);
    m_recorder.reset();
    m_record->setChecked(false);
    updateRecordingView();
    statusBar()->showMessage(tr("Recorded %n rows to %1", nullptr, m_recorded).arg(path), 5000);
}

void PanelWindow::updateRecordingView()
{
    m_recording->setVisible(isRecording());
    if (!isRecording())
        return;
    const QString name = QFileInfo(m_recordPath).fileName();
    m_recording->setText(m_recordFailures > 0
                             ? tr("Recording %1: %n rows, %2 not written", nullptr, m_recorded)
                                   .arg(name)
                                   .arg(m_recordFailures)
                             : tr("Recording %1: %n rows", nullptr, m_recorded).arg(name));
    m_recording->setToolTip(m_recordPath);
}

QString PanelWindow::recordingStatus() const
{
    return isRecording() ? m_recording->text() : QString();
}

void PanelWindow::disconnectPort()
{
    m_link->close();
    updateLinkView();
}

void PanelWindow::request(const QString &refusal)
{
    if (!refusal.isEmpty())
        statusBar()->showMessage(refusal, 5000);
}

void PanelWindow::loadSettings()
{
    QSettings &s = *m_settings;
    const int port = m_ports->findData(s.value(QStringLiteral("port")).toString());
    if (port >= 0)
        m_ports->setCurrentIndex(port);
    const int window = m_window->findData(s.value(QStringLiteral("plot/window")));
    if (window >= 0)
        m_window->setCurrentIndex(window);
    if (m_options.simulatorArgs.isEmpty())
        m_simArgs->setText(s.value(QStringLiteral("simulator/args")).toString());
    // Limits: a number in the settings file, no limit when absent. One that cannot be a limit
    // is not taken silently as none.
    const struct
    {
        const char *key;
        bool (ControlWidget::*set)(double);
    } limits[] = {{"limits/voltage", &ControlWidget::setVoltageLimit},
                  {"limits/current", &ControlWidget::setCurrentLimit}};
    for (const auto &l : limits) {
        const QVariant value = s.value(QLatin1String(l.key));
        if (!value.isValid())
            continue;
        bool ok = false;
        const double number = value.toDouble(&ok);
        if (!ok || !(m_controls->*l.set)(number))
            statusBar()->showMessage(tr("Settings: %1 = %2 is not a limit; ignored")
                                         .arg(QLatin1String(l.key), value.toString()),
                                     10000);
    }
}

void PanelWindow::saveSettings()
{
    QSettings &s = *m_settings;
    s.setValue(QStringLiteral("port"), chosenPort());
    s.setValue(QStringLiteral("plot/window"), m_window->currentData());
    s.setValue(QStringLiteral("simulator/args"), m_simArgs->text());
    s.sync();
}

void PanelWindow::addEvent(const QString &text)
{
    // A long session keeps the recent ones.
    constexpr int kept = 500;
    m_events->insertItem(0, QTime::currentTime().toString(QStringLiteral("HH:mm:ss  ")) + text);
    while (m_events->count() > kept)
        delete m_events->takeItem(m_events->count() - 1);
}

QStringList PanelWindow::events() const
{
    QStringList texts;
    for (int i = 0; i < m_events->count(); ++i)
        texts << m_events->item(i)->text().section(QLatin1String("  "), 1);
    return texts;
}

void PanelWindow::closeEvent(QCloseEvent *event)
{
    if (m_closing) { // still waiting for the output to read off
        event->ignore();
        return;
    }
    saveSettings();
    const bool outputOn
        = !m_leaveAsIs && m_link->isOpen() && m_link->values().output == PanelValues::State::On;
    QString answer = m_settings->value(QStringLiteral("exit/output")).toString();
    if (outputOn && answer != QLatin1String("off") && answer != QLatin1String("leave")) {
        QMessageBox box(QMessageBox::Question, tr("Leave psupanel"),
                        tr("The output is on. Switch it off before leaving?"),
                        QMessageBox::NoButton, this);
        QPushButton *off = box.addButton(tr("Switch &off"), QMessageBox::AcceptRole);
        QPushButton *leave = box.addButton(tr("&Leave on"), QMessageBox::DestructiveRole);
        box.addButton(QMessageBox::Cancel);
        auto *remember = new QCheckBox(tr("&Remember the answer"));
        box.setCheckBox(remember);
        box.exec();
        if (box.clickedButton() != off && box.clickedButton() != leave) {
            event->ignore();
            return;
        }
        answer = box.clickedButton() == off ? QStringLiteral("off") : QStringLiteral("leave");
        if (remember->isChecked())
            m_settings->setValue(QStringLiteral("exit/output"), answer);
    }
    if (outputOn && answer == QLatin1String("off")) {
        // Closing the driver now would drop the command: leave once the instrument reports
        // the output off, or says why not.
        m_closing = true;
        statusBar()->showMessage(tr("Switching the output off..."));
        m_link->switchOff();
        event->ignore();
        return;
    }
    m_link->close();
    stopRecording();
    event->accept();
}

void PanelWindow::onReading(const PanelValues &values)
{
    m_readouts->setValues(values);
    m_controls->setReported(values);
    // The row goes with the plot's sample, so that the file holds what the plot shows.
    if (m_plot->append(values.time.toMSecsSinceEpoch(), values.measVoltage, values.measCurrent,
                       values.measPower, values.setVoltage, values.setCurrent)
        && m_recorder) {
        QString error;
        // Recording began before the port was open or the instrument told who it is, or
        // another one answers now.
        if (m_recordContext.identity != m_link->supplyIdentity().text()
            || m_recordContext.port != m_link->portLabel()) {
            m_recordContext.setIdentity(m_link->supplyIdentity());
            m_recordContext.port = m_link->portLabel();
            m_recorder->setContext(m_recordContext, &error);
        }
        if (m_recorder->reading(m_link->lastReading(), m_recorded + m_recordFailures + 1, &error)) {
            ++m_recorded;
            updateRecordingView();
        } else {
            // The file keeps its whole rows; a later one may get through again.
            ++m_recordFailures;
            updateRecordingView();
            statusBar()->showMessage(tr("Recording: %1").arg(error), 10000);
        }
    }
    updateLinkView();
}

QString PanelWindow::linkStatus() const
{
    return m_status->text();
}

void PanelWindow::updateLinkView()
{
    // A reading older than this is stale, whatever the driver says of the link.
    constexpr qint64 staleAfterS = 3;
    const SupplyLink::State state = m_link->state();
    QString text;
    bool stale = true;
    qint64 changesInMs = -1; // when the text changes without an event; -1: it does not
    switch (state) {
    case SupplyLink::State::Closed:
        text = tr("Not connected");
        if (!m_link->lastError().isEmpty())
            text += QStringLiteral(": ") + m_link->lastError();
        break;
    case SupplyLink::State::Waiting:
        text = tr("%1: not answering since %2 (port gone; waiting for it to come back)")
                   .arg(m_link->portLabel(), timeOfDay(m_link->notAnsweringSince()));
        break;
    case SupplyLink::State::Open: {
        const QDateTime last = m_link->values().time;
        if (m_link->reportsAnswering() && !m_link->answering()) {
            text = tr("%1: not answering since %2")
                       .arg(m_link->portLabel(), timeOfDay(m_link->notAnsweringSince()));
        } else if (!last.isValid()) {
            text = tr("%1: open, no reading yet").arg(m_link->portLabel());
        } else {
            // An older plug-in does not say whether the supply answers: the age of the last
            // reading is all there is. One that does, but so late that the readings are old, is
            // not "answering" either.
            const qint64 ageMs = last.msecsTo(QDateTime::currentDateTimeUtc());
            const qint64 age = ageMs / 1000;
            stale = age > staleAfterS;
            text = stale ? tr("%1: no reading for %2 s").arg(m_link->portLabel()).arg(age)
                         : tr("%1: answering").arg(m_link->portLabel());
            // The next whole second of age, or the moment the reading grows old.
            changesInMs = (stale ? (age + 1) * 1000 : (staleAfterS + 1) * 1000) - ageMs;
        }
        // While the line's trouble slows the readings, the minute's counts say more than the
        // last cycle's, and both would not fit.
        if (!m_link->slowed()) {
            if (m_link->unreadable() > 0)
                text += tr(", %n unreadable replies in the last cycle", nullptr,
                           m_link->unreadable());
            if (m_link->late() > 0)
                text += tr(", %n late replies in the last cycle", nullptr, m_link->late());
            if (m_link->dropped() > 0)
                text += tr(", %n replies dropped in the last cycle", nullptr, m_link->dropped());
            if (m_link->resyncs() > 0)
                text += tr(", %n resynchronisations in the last cycle", nullptr, m_link->resyncs());
        }
        if (!m_link->paceText().isEmpty())
            text += QStringLiteral("; ") + m_link->paceText();
        if (!m_link->identityChange().isEmpty())
            text += QStringLiteral("; ") + m_link->identityChange();
        break;
    }
    }
    m_status->setText(text);
    if (changesInMs >= 0)
        m_statusTick.start(int(std::min<qint64>(changesInMs, 1000)) + 10);
    else
        m_statusTick.stop();
    // Readouts go grey on their own when readings stop; this also covers a driver that still
    // publishes cycles while the supply does not answer.
    m_readouts->setStale(state != SupplyLink::State::Open || (m_link->reportsAnswering() && stale));
    m_connect->setText(state == SupplyLink::State::Closed ? tr("&Connect") : tr("&Disconnect"));
    m_ports->setEnabled(state == SupplyLink::State::Closed);

    // The settings are checked against the ranges of the model that answered.
    m_controls->setProfile(m_profiles.find(m_link->supplyIdentity()));

    const QString identity = m_link->identity();
    if (state == SupplyLink::State::Closed)
        setWindowTitle(tr("psupanel - not connected"));
    else if (identity.isEmpty())
        setWindowTitle(tr("psupanel - %1").arg(m_link->portLabel()));
    else
        setWindowTitle(tr("psupanel - %1 on %2").arg(identity, m_link->portLabel()));
}

void PanelWindow::exportPlot()
{
    const QString path = QFileDialog::getSaveFileName(this, tr("Export plot"), QString(),
                                                      tr("PNG images (*.png)"));
    if (path.isEmpty())
        return;
    if (!m_plot->exportPng(path))
        QMessageBox::warning(this, tr("Export plot"), tr("Could not write %1.").arg(path));
}
