#ifndef MYDMM_CMDDESCRIPTION_H
#define MYDMM_CMDDESCRIPTION_H

#include "Protocol.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

// One command record: a line for the instrument, or a marker that frames the poll cycle.
// Records are created with new and handled by pointer only.
class CmdDescription
{
public:
    CmdDescription(const QString &text, bool needReply, const QVariant &param = QVariant())
        : text(text)
        , needReply(needReply)
        , param(param)
        , protocolRow(Protocol::answeredBy(withoutLineEnd(text)))
    { }
    CmdDescription(const CmdDescription &) = delete;
    CmdDescription &operator=(const CmdDescription &) = delete;

    // A marker carries the integer 1 in param and is announced, never sent.
    bool isMarker() const { return param.toInt() == 1; }

    QString text; // the command line, with or without its closing line feed
    bool needReply; // the instrument answers with one line
    QVariant param; // 1 on the poll-cycle markers, invalid otherwise
    // The protocol's row for the reply that the line asks for, null for none. Looked up once:
    // the poll list's records are answered every cycle.
    const Protocol::CommandInfo *const protocolRow;

private:
    static QString withoutLineEnd(const QString &line)
    {
        return line.endsWith(QLatin1Char(Protocol::lineEnd)) ? line.left(line.size() - 1) : line;
    }
};

#endif // MYDMM_CMDDESCRIPTION_H
