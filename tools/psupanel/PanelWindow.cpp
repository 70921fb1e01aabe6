#include "PanelWindow.h"

#include "ControlWidget.h"
#include "PlotView.h"
#include "ReadoutWidget.h"

#include <QtWidgets/QAction>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QVBoxLayout>

PanelWindow::PanelWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_plot(new PlotView)
    , m_readouts(new ReadoutWidget)
    , m_controls(new ControlWidget)
{
    setWindowTitle(tr("psupanel - not connected"));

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

    QToolBar *bar = addToolBar(tr("Plot"));
    bar->setObjectName(QStringLiteral("plotToolBar"));
    auto *window = new QComboBox;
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
    bar->addAction(tr("&Export PNG..."), this, &PanelWindow::exportPlot);

    // Until a supply is connected nothing can carry out a request: say so.
    auto notSent = [this] { statusBar()->showMessage(tr("Not connected: nothing sent"), 5000); };
    connect(m_controls, &ControlWidget::voltageRequested, this, notSent);
    connect(m_controls, &ControlWidget::currentRequested, this, notSent);
    connect(m_controls, &ControlWidget::outputRequested, this, notSent);
    connect(m_controls, &ControlWidget::ovpLevelRequested, this, notSent);
    connect(m_controls, &ControlWidget::ocpLevelRequested, this, notSent);
    connect(m_controls, &ControlWidget::ovpArmRequested, this, notSent);
    connect(m_controls, &ControlWidget::ocpArmRequested, this, notSent);
    connect(m_controls, &ControlWidget::saveRequested, this, notSent);
    connect(m_controls, &ControlWidget::recallRequested, this, notSent);
    connect(m_controls, &ControlWidget::refused, this,
            [this](const QString &reason) { statusBar()->showMessage(reason, 8000); });
    statusBar()->showMessage(tr("Not connected"));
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
