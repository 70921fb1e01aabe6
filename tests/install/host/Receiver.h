#ifndef MYDMM_RECEIVER_H
#define MYDMM_RECEIVER_H

#include <QtCore/QList>
#include <QtCore/QObject>

// Declared only: the meta-object of DmmData stays in the plug-in, and the moc output of this
// header must not see the class (DmmData.h is included in Receiver.cpp alone).
class DmmData;

// Receives the driver's poll cycles and stops the host once a cycle shows the voltage it set.
class Receiver : public QObject
{
    Q_OBJECT
public:
    explicit Receiver(double wantedVoltage, QObject *parent = nullptr);

    int cycles() const { return m_cycles; }
    bool sawWantedVoltage() const { return m_sawWanted; }

public slots:
    void onData(QList<DmmData *> records);
    void onClosed();

private:
    double m_wanted;
    int m_cycles = 0;
    bool m_sawWanted = false;
};

#endif // MYDMM_RECEIVER_H
