#ifndef MYDMM_STATUSTRACKER_H
#define MYDMM_STATUSTRACKER_H

#include <QtCore/QObject>
#include <QtCore/QString>

#include <optional>

namespace HostKit {

// What the instrument has reported of its mode, output and protection states, as a host saw
// the driver's status signals (updateCx, updateOutput, updateOvp, updateOcp). Until the first
// signal for a state that state is unknown: the driver's accessors and the record's mode hold
// construction values then (constant current, off), which the instrument never sent. Once
// reported, a state stays the last reported value; a status word the driver could not read
// emits nothing and so changes nothing here.
class StatusTracker : public QObject
{
    Q_OBJECT

public:
    explicit StatusTracker(QObject *parent = nullptr);

    // Connects the status signals of the plug-in's instance (PluginHost::instance()) to this
    // tracker, by signature. Empty on success, else why not.
    QString connectTo(QObject *instance);
    // Forgets every state, for a new connection: the supply may have been switched or
    // replaced while the port was away.
    void reset();

    // 1 constant voltage, 0 constant current, as the status word's mode bit.
    std::optional<int> mode() const { return m_mode; }
    std::optional<bool> output() const { return m_output; }
    std::optional<bool> ovpArmed() const { return m_ovp; }
    std::optional<bool> ocpArmed() const { return m_ocp; }

public slots:
    void onCx(uchar channel, uchar mode);
    void onOutput(bool on);
    void onOvp(bool armed);
    void onOcp(bool armed);

private:
    std::optional<int> m_mode;
    std::optional<bool> m_output;
    std::optional<bool> m_ovp;
    std::optional<bool> m_ocp;
};

} // namespace HostKit

#endif // MYDMM_STATUSTRACKER_H
