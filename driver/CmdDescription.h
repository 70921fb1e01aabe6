#ifndef MYDMM_CMDDESCRIPTION_H
#define MYDMM_CMDDESCRIPTION_H

#include <QtCore/QString>
#include <QtCore/QVariant>

// One command record: a line for the instrument, or a marker that frames the poll cycle.
// Records are created with new and handled by pointer only.
class CmdDescription
{
public:
    CmdDescription(const QString &text, bool needReply, const QVariant &param = QVariant())
        : text(text), needReply(needReply), param(param)
    { }
    CmdDescription(const CmdDescription &) = delete;
    CmdDescription &operator=(const CmdDescription &) = delete;

    // A marker carries the integer 1 in param and is announced, never sent.
    bool isMarker() const { return param.toInt() == 1; }

    QString text; // the command line, with or without its closing line feed
    bool needReply; // the instrument answers with one line
    QVariant param; // 1 on the poll-cycle markers, invalid otherwise
};

#endif // MYDMM_CMDDESCRIPTION_H
