// psupanel: live readouts, controls and a plot of the power supply through the MyDmm plug-in.

#include "PanelOptions.h"
#include "PanelWindow.h"
#include "PlotView.h"
#include "SupplyLink.h"

#include <ControlWidget.h>
#include <ExitCode.h>
#include <IMyDmm.h>
#include <Service.h>
#include <SignalPipe.h>

#include <QtCore/QLoggingCategory>
#include <QtWidgets/QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("psupanel"));
    QApplication::setOrganizationName(QStringLiteral("MyDmm"));
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    const PanelOptions options = PanelOptions::parse(QApplication::arguments());
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(options.error));
        return options.error.startsWith(QLatin1String("Usage")) ? 0 : 1;
    }
    // SIGTERM or a hang-up closes the port (no stale lock file) and ends the panel as an
    // interrupt does; a panel waiting for the one it runs under the simulator passes them on.
    HostKit::SignalPipe signalPipe;
    QString signalError;
    if (!signalPipe.install(&signalError, {SIGINT, SIGTERM, SIGHUP})) {
        std::fprintf(stderr, "psupanel: cannot install signal handlers: %s\n",
                     qPrintable(signalError));
        return HostKit::ExitFailure;
    }
    PanelWindow window(options);
    // Serving the supply: with the limits of the settings file, over whichever instance the
    // panel uses.
    NetServe::Service serve;
    QObject::connect(&serve, &NetServe::Service::notice, &serve, [](const QString &text) {
        std::fprintf(stderr, "psupanel: %s\n", qPrintable(text));
    });
    serve.link().useQueue(window.link()->commandQueue());
    QObject::connect(window.link(), &SupplyLink::instanceReady, &serve,
                     [&serve](QObject *instance, IMyDmm *psu) { serve.attach(instance, psu); });
    if (const QString error = serve.start(options.serve, window.controls()->limits());
        !error.isEmpty()) {
        std::fprintf(stderr, "psupanel: %s\n", qPrintable(error));
        return 1;
    }
    QObject::connect(&signalPipe, &HostKit::SignalPipe::received, &window, [&window] {
        window.link()->close();
        QApplication::exit(HostKit::ExitInterrupted);
    });
    window.resize(1280, 760);
    window.show();
    if (!options.connect.isEmpty()) {
        const QString error = window.connectTo(options.connect);
        if (!error.isEmpty())
            std::fprintf(stderr, "psupanel: %s\n", qPrintable(error));
    }
    if (!options.screenshot.isEmpty()) {
        // A picture once a few readings are on the plot, for documentation and for checks
        // without a display (xvfb-run).
        // The count lives in the slot: this block ends before the readings come.
        QObject::connect(window.link(), &SupplyLink::reading, &window,
                         [&window, &options, readings = 0]() mutable {
                             if (++readings != 10)
                                 return;
                             window.plot()->refresh();
                             const bool saved = window.grab().save(options.screenshot, "PNG");
                             std::fprintf(stderr, "psupanel: %s %s\n",
                                          saved ? "saved" : "cannot write",
                                          qPrintable(options.screenshot));
                             window.link()->close();
                             QApplication::exit(saved ? 0 : 1);
                         });
    }
    return app.exec();
}
