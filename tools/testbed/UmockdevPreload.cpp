/*
 * Gets umockdev's preload library into a process: into this program by executing it again under
 * umockdev-wrapper, or into a child through the environment it will be started with. LD_PRELOAD
 * takes effect only at program start, so active() can merely look, and rerunUnderWrapper() has to
 * replace the whole process. Both ways switch off AddressSanitizer's link order check unless
 * ASAN_OPTIONS already mentions it.
 */
#include "UmockdevPreload.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QVector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char rerunMarker[] = "MYDMM_UMOCKDEV_RERUN";
constexpr char asanLinkOrder[] = "verify_asan_link_order=0";

} // namespace

bool UmockdevPreload::active()
{
    // What the loader mapped, not what LD_PRELOAD asks for: a preload that failed to load
    // leaves the variable set.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return maps.readAll().contains("libumockdev-preload");
}

// Does not return when it succeeds, so a caller that gets a value back has the failure code 2.
int UmockdevPreload::rerunUnderWrapper(char **argv)
{
    // The marker outlives execvp() in the environment, so a second call in the restarted program
    // ends here instead of looping.
    if (std::getenv(rerunMarker)) {
        std::fprintf(stderr, "umockdev's preload library did not load under umockdev-wrapper\n");
        return 2;
    }
    ::setenv(rerunMarker, "1", 1);
    QByteArray asan = qgetenv("ASAN_OPTIONS");
    if (!asan.contains("verify_asan_link_order")) {
        asan += asan.isEmpty() ? "" : ":";
        asan += asanLinkOrder;
        ::setenv("ASAN_OPTIONS", asan.constData(), 1);
    }

    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("readlink /proc/self/exe");
        return 2;
    }
    // readlink() does not terminate the string; the size passed above leaves one byte for it.
    self[length] = '\0';
    QVector<char *> args;
    args << const_cast<char *>("umockdev-wrapper") << self;
    for (char **arg = argv + 1; *arg; ++arg)
        args << *arg;
    args << nullptr;
    ::execvp("umockdev-wrapper", args.data());
    std::fprintf(stderr, "cannot run umockdev-wrapper: %s\n", std::strerror(errno));
    return 2;
}

void UmockdevPreload::prepareChild(QProcessEnvironment *environment, const QString &rootDir)
{
    const QString preloadKey = QStringLiteral("LD_PRELOAD");
    const QString preload = environment->value(preloadKey);
    const QString library = QLatin1String(libraryName());
    // The library goes in front of what the child would preload anyway, separated by a colon, so
    // existing entries are kept.
    environment->insert(preloadKey,
                        preload.isEmpty() ? library : library + QLatin1Char(':') + preload);
    environment->insert(QStringLiteral("UMOCKDEV_DIR"), rootDir);
    // A child built with AddressSanitizer refuses to start when another library is preloaded
    // ahead of its runtime; the preload library does not need that check.
    const QString asanKey = QStringLiteral("ASAN_OPTIONS");
    QString asan = environment->value(asanKey);
    if (!asan.contains(QLatin1String("verify_asan_link_order"))) {
        if (!asan.isEmpty())
            asan += QLatin1Char(':');
        asan += QLatin1String(asanLinkOrder);
        environment->insert(asanKey, asan);
    }
}
