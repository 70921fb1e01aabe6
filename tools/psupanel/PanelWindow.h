#ifndef MYDMM_PANELWINDOW_H
#define MYDMM_PANELWINDOW_H

#include "PanelOptions.h"
#include "PanelValues.h"

#include <Recorder.h>
#include <SupplyProfile.h>

#include <QtCore/QTimer>

#include <QtWidgets/QMainWindow>
#include <memory>

class ControlWidget;
class PlotView;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QAction;
class QCloseEvent;
class QListWidget;
class QSettings;
class ReadoutWidget;
class SupplyLink;

// The panel's main window: the port chooser, the plot with its toolbar, the readouts and the
// controls, all on one SupplyLink to the driver.
class PanelWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit PanelWindow(const PanelOptions &options, QWidget *parent = nullptr);
    ~PanelWindow() override;

    // Connects to a port as the chooser names it: a listed port name, "usb" or "simulator".
    // Empty on success, else why not (also shown in the status line).
    QString connectTo(const QString &choice);
    void disconnectPort();
    // Fills the port chooser with what the system lists now.
    void refreshPorts();

    PlotView *plot() const { return m_plot; }
    ReadoutWidget *readouts() const { return m_readouts; }
    ControlWidget *controls() const { return m_controls; }
    SupplyLink *link() const { return m_link; }

    // Records every reading from now on to a CSV file (the columns psuctl writes), one whole
    // row per reading that reaches the plot. Empty on success, else why not (also shown).
    QString startRecording(const QString &path);
    // Closes the file; every row in it is whole.
    void stopRecording();
    bool isRecording() const { return m_recorder != nullptr; }
    // Rows written by this recording, and rows that could not be written.
    int recordedRows() const { return m_recorded; }
    int failedRows() const { return m_recordFailures; }
    QString linkStatus() const;
    // The events of the link worth keeping in view, newest first: a switch-off by the supply,
    // a command not delivered or not sent, a setting read back otherwise.
    QStringList events() const;
    // "Recording FILE: N rows" while recording, else empty.
    QString recordingStatus() const;

    QSettings *settings() const { return m_settings; }

signals:
    // This panel is about to wait, hidden, for a panel it starts under the simulator: whatever
    // it serves must let go of its ports, as the other one serves the supply.
    void handingOver();

protected:
    // Asks whether to switch an output that is on off (the answer may be remembered), and
    // leaves only once that command has gone out.
    void closeEvent(QCloseEvent *event) override;

private:
    void loadSettings();
    void saveSettings();
    void onReading(const PanelValues &values);
    void updateLinkView();
    void exportPlot();
    void chooseRecording(bool on);
    void request(const QString &refusal);
    void addEvent(const QString &text);
    void updateRecordingView();
    QString chosenPort() const;
    QString restartUnderSimulator();
    QString restartWithSimulatorArgs();

    PanelOptions m_options;
    SupplyLink *m_link;
    PlotView *m_plot;
    ReadoutWidget *m_readouts;
    ControlWidget *m_controls;
    // The built-in model profiles and those of the standard profile file.
    HostKit::ProfileBook m_profiles;
    QComboBox *m_ports;
    QLineEdit *m_simArgs;
    QPushButton *m_connect;
    QLabel *m_status;
    QLabel *m_recording; // file name and rows while recording
    QListWidget *m_events;
    QComboBox *m_window;
    QAction *m_record;
    // The recording of Record: by its file name SQLite (on a thread of its own), JSON Lines or
    // CSV with its sidecars; null while not recording.
    std::unique_ptr<HostKit::Recorder> m_recorder;
    QString m_recordPath;
    HostKit::RunContext m_recordContext;
    int m_recorded = 0;
    int m_recordFailures = 0;
    QSettings *m_settings;
    QTimer m_statusTick;
    bool m_closing = false; // waiting for the output to read off before leaving
    bool m_leaveAsIs = false; // the switch-off failed: the next close leaves without it
};

#endif // MYDMM_PANELWINDOW_H
