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
#include <Version.h>

#include <QtCore/QLoggingCategory>
#include <QtWidgets/QApplication>

#include <cstdio>

namespace {

// Prints what the command line asked for instead of a window, or why it was refused; -1 when
// there is a window to show.
int answered(const PanelOptions &options)
{
    if (!options.text.isEmpty()) {
        std::fputs(qPrintable(options.text), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "psupanel: %s\n", qPrintable(options.error));
        return 1;
    }
    return -1;
}

void setNames()
{
    QCoreApplication::setApplicationName(QStringLiteral("psupanel"));
    QCoreApplication::setApplicationVersion(HostKit::version());
    QCoreApplication::setOrganizationName(QStringLiteral("MyDmm"));
}

} // namespace

int main(int argc, char *argv[])
{
    if (PanelOptions::wantsTextOnly(argc, argv)) {
        // A QApplication needs a display, which --help and --version do not.
        QCoreApplication core(argc, argv);
        setNames();
        const int code = answered(PanelOptions::parse(QCoreApplication::arguments()));
        if (code >= 0)
            return code;
        // "--help" was the value of an option: the window after all.
    }
    QApplication app(argc, argv);
    setNames();
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    const PanelOptions options = PanelOptions::parse(QApplication::arguments());
    const int code = answered(options);
    if (code >= 0)
        return code;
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
    serve.link().setProfiles(HostKit::ProfileBook::standard());
    QObject::connect(window.link(), &SupplyLink::instanceReady, &serve,
                     [&serve](QObject *instance, IMyDmm *psu) { serve.attach(instance, psu); });
    QObject::connect(&window, &PanelWindow::handingOver, &serve, [&serve] {
        serve.stop();
        serve.detach();
    });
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
        if (!error.isEmpty()) {
            std::fprintf(stderr, "psupanel: %s\n", qPrintable(error));
            // No readings will come for the picture: say so rather than wait for ever.
            if (!options.screenshot.isEmpty())
                return 1;
        }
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
