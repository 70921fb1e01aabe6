#ifndef MYDMM_RECEIVER_H
#define MYDMM_RECEIVER_H

#include <QtCore/QList>
#include <QtCore/QObject>

// Declared only: the meta-object of DmmData stays in the plug-in, so the moc output of this
// header must not see the class. DmmData.h is included in Receiver.cpp.
class DmmData;

class Receiver : public QObject
{
    Q_OBJECT
public slots:
    void onData(QList<DmmData *> records);
};

#endif // MYDMM_RECEIVER_H
