#ifndef MYDMM_RECEIVER_H
#define MYDMM_RECEIVER_H

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

// Declared only: the meta-object of DmmData stays in the plug-in, so the moc output of this
// header must not see the class. DmmData.h is included in Receiver.cpp.
class DmmData;
class IMyDmm;

class Receiver : public QObject
{
    Q_OBJECT
public:
    explicit Receiver(IMyDmm *psu) : m_psu(psu) { }

public slots:
    void onData(QList<DmmData *> records);
    void onDrained();
    void onNotDelivered(const QString &command);

private:
    IMyDmm *m_psu;
    bool m_switchingOff = false;
    bool m_lost = false;
};

#endif // MYDMM_RECEIVER_H
