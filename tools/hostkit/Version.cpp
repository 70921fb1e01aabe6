#include "Version.h"

namespace HostKit {

QString version()
{
    // Given by CMake to this source alone, so that a new version rebuilds one file.
    return QStringLiteral(MYDMM_VERSION);
}

} // namespace HostKit
