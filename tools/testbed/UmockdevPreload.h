#ifndef MYDMM_UMOCKDEVPRELOAD_H
#define MYDMM_UMOCKDEVPRELOAD_H

#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>

// umockdev's preload library: a process sees a test bed's devices instead of the system's only
// while this library is loaded into it and UMOCKDEV_DIR names the test bed.
class UmockdevPreload
{
public:
    static const char *libraryName() { return "libumockdev-preload.so.0"; }

    // Whether the dynamic loader mapped the preload library into this process.
    static bool active();
    // Runs this program again under umockdev-wrapper with the same arguments; returns only on
    // failure, with an exit code (also when the preload did not load under the wrapper).
    static int rerunUnderWrapper(char **argv);
    // The environment for a child that is to see the test bed in rootDir: the preload library
    // first in LD_PRELOAD, UMOCKDEV_DIR, and AddressSanitizer told that a library before its
    // runtime is intended.
    static void prepareChild(QProcessEnvironment *environment, const QString &rootDir);
};

#endif // MYDMM_UMOCKDEVPRELOAD_H
