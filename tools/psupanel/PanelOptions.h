#ifndef MYDMM_PANELOPTIONS_H
#define MYDMM_PANELOPTIONS_H

#include <ServeOptions.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

// What the panel is started with.
struct PanelOptions
{
    QString pluginPath;
    QString simulatorPath;
    QStringList simulatorArgs; // empty: the ones last used (settings)
    // Connect at once: a listed port name, "usb" or "simulator"; empty: wait for the user.
    QString connect;
    QString settingsFile; // empty: the user's settings
    QString screenshot; // save a picture of the window there after a few cycles, then quit
    NetServe::ServeOptions serve; // --serve, --metrics and their access
    QString error; // why the command line was refused

    static PanelOptions parse(const QStringList &arguments);
};

#endif // MYDMM_PANELOPTIONS_H
