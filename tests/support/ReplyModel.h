#ifndef MYDMM_REPLYMODEL_H
#define MYDMM_REPLYMODEL_H

// A model instrument against the driver's own parser and reply tracker, on a clock run by hand:
// the harness plays the worker (pause, the identity query in place of a query that may not go
// out yet, the reply wait, the tries, the poll cycle) on the owner thread, and the instrument
// answers each sending in order, at most once, after a latency drawn per reply from the phase
// the run is in, or not at all (a drop, or the muted query). Between it and the driver the line
// garbles replies, adds noise before or after one, duplicates one, sends a line nobody asked
// for, completes one only after the next query went out (split across the pause), or holds
// every reply until the next line goes out. Every reply to a number query carries a value that
// names its field (1000 times the field's number, plus a count), so a published value that
// came from another query shows. Only tests include this.

#include "CmdDescription.h"
#include "DmmData.h"
#include "MyDmm.h"
#include "MyDmmTestAccess.h"
#include "Protocol.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

namespace ReplyModel {

// The latency of a phase, in reply waits (0: prompt, a few milliseconds).
struct Phase
{
    const char *name;
    double waits;
    qint64 lengthMs;
};

struct Kind
{
    const char *name;
    int cycles = 0; // begun in phases of this kind
    int fields = 0; // number fields those cycles could publish
    int published = 0;
    int misplaced = 0;
};

struct Settings
{
    int replyWaitMs = 2000;
    int pauseMs = 100;
    int tries = 3;
    int dropPerMille = 20;
    int garblePerMille = 20;
    int jitterPercent = 10; // each latency drawn within this much of the phase's
    QString muted; // a query never answered, empty for none
    int setEvery = 0; // a set command before every Nth record, as a host sends them; 0: none
    int noiseBeforePerMille = 0; // a noise line right before a reply
    int noiseAfterPerMille = 0; // a noise line right after a reply
    int duplicatePerMille = 0; // a reply sent twice, back to back
    int unsolicitedPerMille = 0; // per sending, a text line nobody asked for, at any moment
    int splitPerMille = 0; // a reply completes just after the next query would go out
    bool hold = false; // every reply is held until the next line goes out
    QVector<Phase> phases;
};

// The share of fields published and the misplaced values, for each kind of phase.
struct Result
{
    QVector<Kind> kinds;
    QStringList misplaced; // what was published where, the first few
};

class Run
{
public:
    // random(n): a number in [0, n).
    Run(const Settings &settings, std::function<quint32(quint32)> random)
        : settings(settings), random(std::move(random))
    {
        MyDmmTestAccess::setReplyClock(dmm, [this] { return now; });
        MyDmmTestAccess::setTrackerTimings(dmm, settings.replyWaitMs, settings.pauseMs);
        for (CmdDescription *cmd : MyDmmTestAccess::pollList(dmm))
            records.append(cmd);
        QObject::connect(&dmm, &MyDmm::updateData, &dmm,
                         [this](const QList<DmmData *> &data) { published(data); });
        for (const Phase &phase : settings.phases) {
            bool known = false;
            for (const Kind &kind : qAsConst(result.kinds))
                known = known || qstrcmp(kind.name, phase.name) == 0;
            if (!known)
                result.kinds.append(Kind {phase.name});
        }
    }

    Result run()
    {
        qint64 end = 0;
        for (const Phase &phase : qAsConst(settings.phases))
            end += phase.lengthMs;
        const QString identityText = Protocol::line(Protocol::typed<Protocol::Command::Identity>);
        CmdDescription identity(identityText + QLatin1Char(Protocol::lineEnd), true);
        CmdDescription setting(Protocol::line(Protocol::typed<Protocol::Command::SetVoltage>, 1.0)
                                   + QLatin1Char(Protocol::lineEnd),
                               false);
        CmdDescription *record = &identity;
        int recordsSent = 0;
        int position = -1; // in the poll list; -1 for the identity query
        int timeouts = 0;
        while (now < end) {
            if (settings.setEvery > 0 && ++recordsSent % settings.setEvery == 0) {
                deliver(now + settings.pauseMs, false);
                MyDmmTestAccess::expectReply(dmm, &setting);
                lineSent();
            }
            deliver(now + settings.pauseMs, false);
            bool advance = true;
            if (record->isMarker()) {
                if (record->text.startsWith(Protocol::beginMarker()))
                    beginCycle();
                else
                    dmm.slotLoopCommandEnd();
            } else {
                CmdDescription *sending
                    = MyDmmTestAccess::maySend(dmm, record) ? record : MyDmmTestAccess::probe(dmm);
                const bool probing = sending != record;
                const QString text = sending->text.trimmed();
                MyDmmTestAccess::replyEvent(dmm).reset();
                MyDmmTestAccess::expectReply(dmm, sending);
                trace("sent", text.toLatin1());
                answer(text);
                if (!deliver(now + MyDmmTestAccess::replyWaitMs(dmm), true)) {
                    if (++timeouts < settings.tries) {
                        advance = false;
                    } else {
                        timeouts = 0;
                        if (probing) {
                            MyDmmTestAccess::triesUsedUp(dmm, sending);
                            advance = position >= 0;
                        }
                        if (advance)
                            MyDmmTestAccess::triesUsedUp(dmm, record);
                    }
                } else {
                    timeouts = 0;
                    advance = !probing;
                }
            }
            if (advance) {
                position = (position + 1) % int(records.size());
                record = records.at(position);
            }
        }
        // The identity record goes with this frame: nothing may point to it afterwards.
        MyDmmTestAccess::setCurrent(dmm, nullptr);
        MyDmmTestAccess::expectReply(dmm, nullptr);
        return result;
    }

private:
    // The field a query fills (its number reply's position), -1 for none.
    static int fieldOf(const QString &query)
    {
        const Protocol::CommandInfo *row = Protocol::answeredBy(query);
        if (!row || !Protocol::isNumber(row->reply))
            return -1;
        return int(row->reply) - int(Protocol::firstNumber);
    }

    const Phase &phaseAt(qint64 at, int *index = nullptr) const
    {
        qint64 start = 0;
        for (int i = 0; i < settings.phases.size(); ++i) {
            start += settings.phases.at(i).lengthMs;
            if (at < start) {
                if (index)
                    *index = i;
                return settings.phases.at(i);
            }
        }
        if (index)
            *index = int(settings.phases.size()) - 1;
        return settings.phases.constLast();
    }

    Kind &kindOf(const Phase &phase)
    {
        for (Kind &kind : result.kinds) {
            if (qstrcmp(kind.name, phase.name) == 0)
                return kind;
        }
        return result.kinds.first();
    }

    // REPLYMODEL_TRACE=1 prints the exchange with its times, to tell why a run fails.
    void trace(const char *what, const QByteArray &text) const
    {
        static const bool on = qEnvironmentVariableIsSet("REPLYMODEL_TRACE");
        if (on)
            std::fprintf(stderr, "%8lld %s %s\n", now, what, text.constData());
    }

    bool chance(int perMille) { return perMille > 0 && random(1000) < quint32(perMille); }

    // A line the driver writes reaches the instrument: a held reply is let go.
    void lineSent()
    {
        if (!held.isEmpty())
            queueLine(now + 1, held);
        held.clear();
        if (chance(settings.unsolicitedPerMille))
            queueLine(now + 1 + random(quint32(settings.replyWaitMs)), "banner\n", false);
    }

    void queueLine(qint64 at, const QByteArray &line, bool inOrder = true)
    {
        // In order: never before the line before it.
        if (inOrder) {
            at = std::max(at, lastReplyAt + 1);
            lastReplyAt = at;
        }
        lines.emplace(at, line);
    }

    void answer(const QString &query)
    {
        lineSent();
        if (query == settings.muted || chance(settings.dropPerMille))
            return;
        const Phase &phase = phaseAt(now);
        double latency = 2 + random(8); // a prompt instrument's few milliseconds
        if (phase.waits > 0) {
            const double spread = settings.jitterPercent / 100.0;
            const double factor = 1 - spread + 2 * spread * random(1001) / 1000.0;
            latency = phase.waits * settings.replyWaitMs * factor;
        }
        if (chance(settings.splitPerMille))
            latency = std::max(latency, double(settings.replyWaitMs + settings.pauseMs + 1));
        QByteArray line;
        const int field = fieldOf(query);
        if (chance(settings.garblePerMille))
            line = QByteArrayLiteral("#\x01garbled");
        else if (field >= 0)
            line = QByteArray::number((field + 1) * 1000 + (++count % 997)) + ".00";
        else if (query.startsWith(QLatin1Char('*')))
            line = QByteArrayLiteral("Maker,Model,SN1,V1.0");
        else
            line = QByteArrayLiteral("13");
        line += '\n';
        QByteArray out;
        if (chance(settings.noiseBeforePerMille))
            out += "~noise~\n";
        out += line;
        if (chance(settings.duplicatePerMille))
            out += line;
        if (chance(settings.noiseAfterPerMille))
            out += "~noise~\n";
        if (settings.hold)
            held += out;
        else
            queueLine(now + qint64(latency), out);
    }

    // Hands every line complete by `until` to the driver; while waiting, stops at a reply.
    bool deliver(qint64 until, bool waiting)
    {
        while (!lines.empty() && lines.begin()->first <= until) {
            now = std::max(now, lines.begin()->first);
            const QByteArray line = lines.begin()->second;
            lines.erase(lines.begin());
            trace("line", line.trimmed());
            dmm.slotSerialDevRead(line);
            if (waiting && MyDmmTestAccess::replyEvent(dmm).wait(0))
                return true;
        }
        now = std::max(now, until);
        return false;
    }

    void beginCycle()
    {
        dmm.slotLoopCommandBegin();
        cycleKind = &kindOf(phaseAt(now));
        ++cycleKind->cycles;
        cycleKind->fields += Protocol::numberCount;
    }

    void published(const QList<DmmData *> &data)
    {
        if (!cycleKind || data.isEmpty())
            return;
        const DmmData *record = data.first();
        const double values[] = {record->srcVoltage(),  record->srcCurrent(), record->measVoltage(),
                                 record->measCurrent(), record->measPower(),  record->ovpValue(),
                                 record->ocpValue()};
        static_assert(sizeof(values) / sizeof(values[0]) == Protocol::numberCount,
                      "one value per number field");
        for (int field = 0; field < Protocol::numberCount; ++field) {
            if (std::isnan(values[field]))
                continue;
            ++cycleKind->published;
            if (int(values[field] / 1000) != field + 1) {
                ++cycleKind->misplaced;
                if (result.misplaced.size() < 5)
                    result.misplaced << QStringLiteral("%1 in field %2 at %3 ms")
                                            .arg(values[field])
                                            .arg(field)
                                            .arg(now);
            }
        }
    }

    Settings settings;
    std::function<quint32(quint32)> random;
    MyDmm dmm;
    QList<CmdDescription *> records;
    std::multimap<qint64, QByteArray> lines; // completion time, line; equal times in order
    qint64 now = 0;
    qint64 lastReplyAt = 0;
    QByteArray held; // replies the line holds until the driver writes again
    int count = 0;
    Kind *cycleKind = nullptr;
    Result result;
};

// The run of the issue: prompt, 1.25, 2.25 and 4.5 reply waits late, and back to prompt.
inline QVector<Phase> changingLatency()
{
    return {
        {"prompt", 0, 120000}, {"1.25x", 1.25, 240000},       {"2.25x", 2.25, 360000},
        {"4.5x", 4.5, 720000}, {"back to prompt", 0, 120000},
    };
}

} // namespace ReplyModel

#endif // MYDMM_REPLYMODEL_H
