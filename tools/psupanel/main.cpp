#include "PanelWindow.h"

#include <QtWidgets/QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("psupanel"));
    PanelWindow window;
    window.resize(1200, 700);
    window.show();
    return app.exec();
}
