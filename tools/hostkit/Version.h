#ifndef MYDMM_VERSION_H
#define MYDMM_VERSION_H

#include <QtCore/QString>

namespace HostKit {

// The version of this tree's tools and libraries: the CMake project's, the one that --version
// shows and the package and the Python client carry.
QString version();

} // namespace HostKit

#endif // MYDMM_VERSION_H
