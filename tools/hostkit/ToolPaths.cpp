/*
 * Resolves candidate paths against the running program's own folder, not the working directory,
 * and returns the first that exists; the QCoreApplication must be created before.
 */
#include "ToolPaths.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace HostKit {

QString ToolPaths::defaultPluginPath(const QString &installedRelative)
{
    const QDir appDir(QCoreApplication::applicationDirPath());
    const QString built = QStringLiteral("../plugins/libMyDmm.so");
    for (const QString &candidate : {built, installedRelative}) {
        // An empty path would resolve to the program's folder itself, which exists and would be
        // returned as the plug-in.
        if (candidate.isEmpty())
            continue;
        const QString path = appDir.absoluteFilePath(candidate);
        if (QFileInfo::exists(path))
            return QDir::cleanPath(path);
    }
    return QDir::cleanPath(appDir.absoluteFilePath(built));
}

} // namespace HostKit
