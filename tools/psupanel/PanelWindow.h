#ifndef MYDMM_PANELWINDOW_H
#define MYDMM_PANELWINDOW_H

#include <QtWidgets/QMainWindow>

class ControlWidget;
class PlotView;
class ReadoutWidget;

// The panel's main window: the plot with its toolbar, the readouts and the controls.
// It does not talk to a supply yet; requests from the controls are reported as not sent.
class PanelWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit PanelWindow(QWidget *parent = nullptr);

    PlotView *plot() const { return m_plot; }
    ReadoutWidget *readouts() const { return m_readouts; }
    ControlWidget *controls() const { return m_controls; }

private:
    void exportPlot();

    PlotView *m_plot;
    ReadoutWidget *m_readouts;
    ControlWidget *m_controls;
};

#endif // MYDMM_PANELWINDOW_H
