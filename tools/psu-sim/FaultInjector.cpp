/*
 * Decides what the simulated supply sends for each line it receives: handle() takes the line with
 * the true replies and returns an ordered list of actions, some to send and some only to record. A
 * reply may be muted, dropped, corrupted, delayed, preceded by garbage or doubled, in that order
 * of decision. Which one is hit depends on counters kept across calls, so the same lines meet the
 * same faults again; only the latency plan follows the clock.
 */
#include "FaultInjector.h"

#include "PsuModel.h"

#include <algorithm>

namespace PsuSim {

const QByteArray FaultInjector::garbageLine = QByteArrayLiteral("~#GARBAGE#~");

const QList<BadForm> &FaultInjector::badNumbers()
{
    // The NUL form needs its length of 7 given, since the text would otherwise end at the NUL, and
    // the space after \0 keeps the digits out of the octal escape. The form with bad bytes is
    // split into two literals so that \xff doesn't swallow the digit 1.
    static const QList<BadForm> forms = {
        {"dots", QByteArrayLiteral("12.3.4"), "12.3"},
        {"hex", QByteArrayLiteral("0x10"), "16 or 0"},
        {"comma", QByteArrayLiteral("1,5"), "1.5 (comma locale) or 1"},
        {"suffix", QByteArrayLiteral("12abc"), "12"},
        {"nul", QByteArray("1.\0 234", 7), "1 (up to the NUL)"},
        {"utf8",
         QByteArrayLiteral("\xff"
                           "1.25\xfe"),
         "1.25 (bad bytes skipped)"},
        {"nan", QByteArrayLiteral("nan"), "NaN"},
        {"inf", QByteArrayLiteral("inf"), "infinity"},
        {"huge", QByteArrayLiteral("1e999"), "infinity"},
        {"empty", QByteArray(), "0"},
    };
    return forms;
}

const QList<BadForm> &FaultInjector::badStatusWords()
{
    // The words are meant as hexadecimal, so the wide form is 0x100000000, which leaves 0 when cut
    // to 32 bits.
    static const QList<BadForm> forms = {
        {"letters", QByteArrayLiteral("ZZ"), "0"},
        {"suffix", QByteArrayLiteral("13h"), "0x13"},
        {"space", QByteArrayLiteral("1 3"), "1"},
        {"wide", QByteArrayLiteral("100000000"), "0 (cut to 32 bits)"},
        {"negative", QByteArrayLiteral("-1"), "all bits set"},
        {"empty", QByteArray(), "0"},
    };
    return forms;
}

// pick() drops names it can't find without a word, so a misspelt form shows up only by asking
// here.
QByteArrayList FaultInjector::unknownForms(const QList<BadForm> &forms, const QByteArrayList &names)
{
    QByteArrayList unknown;
    for (const QByteArray &name : names) {
        if (std::none_of(forms.begin(), forms.end(),
                         [&name](const BadForm &form) { return name == form.name; }))
            unknown.append(name);
    }
    return unknown;
}

QList<QByteArray> FaultInjector::pick(const QList<BadForm> &forms, const QByteArrayList &names)
{
    QList<QByteArray> texts;
    if (names.isEmpty()) {
        for (const BadForm &form : forms)
            texts.append(form.text);
        return texts;
    }
    // The order and repeats of the names are kept: hex, nan, hex sends hex twice as often as nan.
    for (const QByteArray &name : names) {
        for (const BadForm &form : forms) {
            if (name == form.name)
                texts.append(form.text);
        }
    }
    return texts;
}

FaultInjector::FaultInjector(const Faults &faults)
    : m_faults(faults)
    , m_badNumbers(pick(badNumbers(), faults.badNumberForms))
    , m_badStatusWords(pick(badStatusWords(), faults.badStatusForms))
{
    m_clock.start();
}

QList<FaultInjector::Action> FaultInjector::handle(const QByteArray &line,
                                                   const QList<QByteArray> &replies)
{
    QList<Action> actions;
    if (m_faults.echo || m_faults.echoOnly)
        actions.append({Action::Send, "ECHO", line, 0});

    ReplyKind kind = ReplyKind::None;
    const char *query = PsuModel::queryOf(line, &kind);
    for (const QByteArray &reply : replies) {
        // An instrument that lacks the query, or echoes instead of answering, knows no such
        // query: it counts for none of the other faults.
        if (query && m_faults.mutedQueries.contains(query)) {
            actions.append({Action::Record, "MUTE", reply});
            continue;
        }
        if (m_faults.echoOnly)
            continue;
        // Withheld replies count here but not in m_replies. With dropEvery 3 and lateEvery 2,
        // queries 3 and 6 are dropped and queries 2, 5 and 8 come late.
        ++m_queries;
        if (m_faults.silent) {
            actions.append({Action::Record, "MUTE", reply});
            continue;
        }
        if (m_faults.dropEvery > 0 && m_queries % quint64(m_faults.dropEvery) == 0) {
            actions.append({Action::Record, "DROP", reply});
            continue;
        }
        ++m_replies;

        const char *tag = "TX";
        QByteArray text = reply;
        // The counter stands last in the condition, so it moves only for numbers while this fault
        // is on; the empty test also guards the modulo below. With badNumberEvery 2 and the forms
        // hex and nan, number replies 2, 4 and 6 become hex, nan and hex.
        if (kind == ReplyKind::Number && m_faults.badNumberEvery > 0 && !m_badNumbers.isEmpty()
            && ++m_numberReplies % quint64(m_faults.badNumberEvery) == 0) {
            tag = "BADNUMBER";
            text = m_badNumbers.at(int(m_badNumbersSent++ % quint64(m_badNumbers.size())));
        } else if (kind == ReplyKind::Status && m_faults.badStatusEvery > 0
                   && !m_badStatusWords.isEmpty()
                   && ++m_statusReplies % quint64(m_faults.badStatusEvery) == 0) {
            tag = "BADSTATUS";
            text = m_badStatusWords.at(int(m_badStatusSent++ % quint64(m_badStatusWords.size())));
        }

        // May itself append a LATENCY record, which thereby stands ahead of this reply's own
        // actions.
        double delay = replyDelay(actions);
        if (m_faults.lateEvery > 0 && m_replies % quint64(m_faults.lateEvery) == 0) {
            actions.append({Action::Record, "LATE", text});
            delay += m_faults.lateMs;
        }
        if (m_faults.garbageEvery > 0 && m_replies % quint64(m_faults.garbageEvery) == 0)
            actions.append({Action::Send, "GARBAGE", garbageLine, delay});
        const bool twice
            = m_faults.duplicateEvery > 0 && m_replies % quint64(m_faults.duplicateEvery) == 0;
        if (twice)
            actions.append({Action::Record, "DUPLICATE", text});
        actions.append({Action::Send, tag, text, delay, true});
        if (twice)
            actions.append({Action::Send, tag, text, delay, true});
    }
    if (m_faults.holdReplies) {
        // Everything the unit sends goes through the bridge, echoes and garbage too.
        QList<Action> held;
        for (Action &action : actions) {
            if (action.kind == Action::Send) {
                action.held = true;
                held.append({Action::Record, "HELD", action.bytes});
            }
            held.append(action);
        }
        actions = held;
    }
    return actions;
}

double FaultInjector::replyDelay(QList<Action> &actions)
{
    if (m_faults.latencyPlan.isEmpty())
        return m_faults.delayMs;
    const qint64 now = m_clock.elapsed();
    int step = -1;
    // No break at a match: the last entry already due wins, so the plan must run in rising order
    // of time. With entries (0, 20) and (5000, 200), a reply at 6000 ms gets 200.
    for (int i = 0; i < m_faults.latencyPlan.size(); ++i) {
        if (now >= m_faults.latencyPlan.at(i).first)
            step = i;
    }
    if (step < 0)
        return m_faults.delayMs;
    const int delay = m_faults.latencyPlan.at(step).second;
    // Recorded when the step changes, with the first reply that meets it; a step that passes
    // without a reply leaves no record.
    if (step != m_latencyStep) {
        m_latencyStep = step;
        actions.append({Action::Record, "LATENCY", QByteArray::number(delay)});
    }
    return delay;
}

} // namespace PsuSim
