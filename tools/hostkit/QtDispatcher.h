#ifndef MYDMM_QTDISPATCHER_H
#define MYDMM_QTDISPATCHER_H

#include <memory>

namespace HostKit {

// Builds the application object on Qt's own event dispatcher instead of GLib's. A host that
// wakes for every reply spends about a tenth of its CPU time in GLib's main-context bookkeeping,
// and a command-line host has nothing that needs GLib's loop. QT_NO_GLIB, when set at all, is
// left as the user set it (set and empty keeps GLib's dispatcher). The environment is restored
// once the object exists, so that child processes see the user's.
class QtDispatcher
{
public:
    template<class Application>
    static std::unique_ptr<Application> make(int &argc, char **argv)
    {
        const QtDispatcher choice;
        return std::make_unique<Application>(argc, argv);
    }

private:
    QtDispatcher();
    ~QtDispatcher();
    QtDispatcher(const QtDispatcher &) = delete;
    QtDispatcher &operator=(const QtDispatcher &) = delete;

    bool setHere = false;
};

} // namespace HostKit

#endif // MYDMM_QTDISPATCHER_H
