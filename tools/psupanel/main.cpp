// psupanel: live readouts, controls and a plot of the power supply through the MyDmm plug-in.

#include "PanelOptions.h"
#include "PanelWindow.h"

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
    PanelWindow window(options);
    window.resize(1280, 760);
    window.show();
    if (!options.connect.isEmpty())
        window.connectTo(options.connect);
    return app.exec();
}
