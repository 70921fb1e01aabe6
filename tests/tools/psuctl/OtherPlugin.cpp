// A well-formed Qt plug-in of another kind: it loads and gives an instance, which implements
// neither IDmm nor IMyDmm. psuctl must refuse it.

#include <QtCore/QObject>
#include <QtCore/QtPlugin>

class IOtherThing
{
public:
    virtual ~IOtherThing() = default;
    virtual int answer() const = 0;
};

#define IOtherThing_iid "com.example.IOtherThing"
Q_DECLARE_INTERFACE(IOtherThing, IOtherThing_iid)

class OtherPlugin : public QObject, public IOtherThing
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IOtherThing_iid)
    Q_INTERFACES(IOtherThing)

public:
    int answer() const override { return 42; }
};

#include "OtherPlugin.moc"
