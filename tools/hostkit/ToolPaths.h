#ifndef MYDMM_TOOLPATHS_H
#define MYDMM_TOOLPATHS_H

#include <QtCore/QString>

namespace HostKit {

// Where a tool finds what it loads, relative to itself so that the build tree and an
// installation both work.
class ToolPaths
{
public:
    // The plug-in: beside the program's folder in the build tree (plugins/), else at
    // installedRelative from the program's folder; the build tree's path when neither exists,
    // so that the error names the expected place.
    static QString defaultPluginPath(const QString &installedRelative);
};

} // namespace HostKit

#endif // MYDMM_TOOLPATHS_H
