/*
 * Pairs the values of published records with the replies of a simulator's transcript and counts
 * them as right, missing or wrong. readAnswers and readJsonLines turn the two texts into lists;
 * both clear the list first and stop at the first line they refuse, leaving there what was read
 * before it. check then takes the field of each reply from fieldOf and its number from numberOf,
 * sorts the replies by the time they went out, and walks the records in order, the time of one
 * record opening the cycle of the next. The functions share nothing but the two constant tables,
 * both tied to Field.
 */
#include "TruthCheck.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

namespace TruthCheck {

namespace {

// The queries of each field as hosts send them, in SCPI notation: the upper-case letters of a
// node are its short form, the whole node its long form.
struct QueryRow
{
    // Must end in '?': headerMatches cuts the last character off without looking at it.
    const char *header;
    Field field;
};

constexpr QueryRow queryTable[] = {
    {"VOLTage?", Field::SetVoltage},
    {"CURRent?", Field::SetCurrent},
    {"MEASure:VOLTage?", Field::MeasuredVoltage},
    {"MEASure:CURRent?", Field::MeasuredCurrent},
    {"MEASure:POWEr?", Field::MeasuredPower},
    {"OVP:VALUE?", Field::OvpLevel},
    {"OCP:VALUE?", Field::OcpLevel},
};

// Indexed by Field, so the order must follow the enum. readJsonLines uses one index for the key
// here and for Record::values: two names swapped would file a reading under the wrong field.
constexpr const char *fieldNames[fieldCount] = {
    "set_voltage", "set_current", "meas_voltage", "meas_current",
    "meas_power",  "ovp_level",   "ocp_level",
};

// `given` must be in upper case already. Just two spellings pass: for "VOLTage" they are VOLTAGE
// and VOLT, while VOLTA is refused.
bool nodeMatches(const QByteArray &node, const QByteArray &given)
{
    QByteArray shortForm;
    for (const char c : node) {
        // The short form ends at the first lower-case letter. A node without one, such as "OVP",
        // is its own short form, so both comparisons below ask the same.
        if (c >= 'a' && c <= 'z')
            break;
        shortForm += c;
    }
    return given == node.toUpper() || given == shortForm;
}

// `upperQuery` must end in '?', which fieldOf has checked by then: the last character of both
// sides is dropped before the split into nodes.
bool headerMatches(const char *header, const QByteArray &upperQuery)
{
    const QByteArray pattern(header);
    const QByteArrayList wanted = pattern.left(pattern.size() - 1).split(':');
    const QByteArrayList given = upperQuery.left(upperQuery.size() - 1).split(':');
    // Also keeps given.at(i) within its list below. "MEAS:VOLT:DC?" has three nodes and so never
    // matches the two of "MEASure:VOLTage?".
    if (wanted.size() != given.size())
        return false;
    for (int i = 0; i < wanted.size(); ++i) {
        if (!nodeMatches(wanted.at(i), given.at(i)))
            return false;
    }
    return true;
}

// "\r", "\n", "\\" and "\xHH" back to their bytes.
bool unescape(const QByteArray &text, QByteArray *out)
{
    out->clear();
    out->reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c != '\\') {
            *out += c;
            continue;
        }
        // A backslash as the last character escapes nothing.
        if (i + 1 >= text.size())
            return false;
        const char kind = text.at(++i);
        if (kind == 'r') {
            *out += '\r';
        } else if (kind == 'n') {
            *out += '\n';
        } else if (kind == '\\') {
            *out += '\\';
        } else if (kind == 'x' && i + 2 < text.size()) {
            bool ok = false;
            // i stands on the 'x' and both digits are known to be there. In "\x20" the 'x' is at
            // 1, mid(2, 2) is "20", and the byte is 32.
            const int byte = text.mid(i + 1, 2).toInt(&ok, 16);
            if (!ok)
                return false;
            *out += char(byte);
            // Steps over the two digits; the loop's own ++i then moves to the character behind
            // them.
            i += 2;
        } else {
            // An unknown letter, or an \x with fewer than two characters left, as in "\x4" at the
            // end.
            return false;
        }
    }
    return true;
}

// A text without an offset is read as local time, one with an offset as that instant. Both end as
// milliseconds since the epoch, so stamps written in different zones can be compared.
std::optional<qint64> stampMs(const QByteArray &text)
{
    const QDateTime time = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return time.toMSecsSinceEpoch();
}

QString numberText(double value)
{
    // The fewest digits that read back as the same double: 3.7 stays "3.7", and two values that
    // differ never print alike.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Quoted, with what is not printable ASCII as \xHH.
QString shown(const QByteArray &text)
{
    QString out = QStringLiteral("\"");
    for (const char c : text) {
        // Where char is signed, 0xff would be -1 and would not print as two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        // The quote and the backslash are escaped too (\x22, \x5c), so a quote inside the reply
        // cannot be taken for the closing one.
        if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\')
            out += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
        else
            out += QLatin1Char(c);
    }
    return out + QLatin1Char('"');
}

} // namespace

const char *fieldName(Field field)
{
    return fieldNames[int(field)];
}

std::optional<Field> fieldOf(const QByteArray &query)
{
    QByteArray text = query.trimmed().toUpper();
    // One colon at most: a second one leaves an empty first node, which matches no row.
    if (text.startsWith(':'))
        text.remove(0, 1);
    // Turns away settings such as "VOLTage 12" and guarantees the '?' that headerMatches cuts off.
    if (!text.endsWith('?'))
        return std::nullopt;
    for (const QueryRow &row : queryTable) {
        if (headerMatches(row.header, text))
            return row.field;
    }
    return std::nullopt;
}

std::optional<double> numberOf(const QByteArray &reply)
{
    const QByteArray text = reply.trimmed();
    // QByteArray reads up to a zero byte and would take "1.\0 234" for 1: only the characters
    // of a decimal number are let through to it.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e'
                || c == 'E';
        }))
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    // "12.3.4" has passed the filter above and fails here by ok. "1e999" gives none whether the
    // overflow shows in ok or as an infinity.
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

bool readAnswers(const QByteArray &transcript, QList<Answer> *answers, QString *error)
{
    answers->clear();
    int number = 0;
    for (const QByteArray &line : transcript.split('\n')) {
        ++number;
        // The index just behind the first blank, or 0 when the line has none. A stamp of 23
        // characters puts it at 24.
        const int tagAt = line.indexOf(' ') + 1;
        // The tag counts as the second word alone: in "... RX ANSWER? or not" that word is RX, and
        // the line is skipped.
        if (tagAt <= 0 || line.mid(tagAt, 7) != "ANSWER ")
            continue;
        const auto fail = [&](const char *what) {
            *error = QStringLiteral("transcript line %1: %2: %3")
                         .arg(number)
                         .arg(QLatin1String(what), QString::fromLatin1(line.left(200)));
            return false;
        };
        const int queryAt = line.indexOf(' ', tagAt + 7) + 1;
        if (queryAt <= 0)
            return fail("an ANSWER without its query");
        // The query's blanks are escaped: the next blank ends it. The reply, the rest, may be
        // empty, and a blank after the query may have been lost with trailing white space.
        int replyAt = line.indexOf(' ', queryAt) + 1;
        // As if a blank stood just past the end: the query then takes the whole rest of the line,
        // and mid(replyAt) is empty.
        if (replyAt <= 0)
            replyAt = line.size() + 1;
        Answer answer;
        const std::optional<qint64> answered = stampMs(line.left(tagAt - 1));
        // The received time runs from tagAt + 7 to the blank before the query. With tagAt 24 and
        // queryAt 55 its length is 55 - 24 - 8 = 23.
        const std::optional<qint64> received = stampMs(line.mid(tagAt + 7, queryAt - tagAt - 8));
        if (!answered || !received)
            return fail("a time that cannot be read");
        answer.answeredMs = *answered;
        answer.receivedMs = *received;
        if (!unescape(line.mid(queryAt, replyAt - queryAt - 1), &answer.query)
            || !unescape(line.mid(replyAt), &answer.reply))
            return fail("an escape that cannot be read");
        answers->append(answer);
    }
    return true;
}

bool readJsonLines(const QByteArray &text, QList<Record> *records, QString *error)
{
    records->clear();
    int number = 0;
    for (const QByteArray &line : text.split('\n')) {
        ++number;
        // Blank lines are passed over but counted, so the number in an error is that of the line
        // in the text.
        if (line.trimmed().isEmpty())
            continue;
        const auto fail = [&](const QString &what) {
            *error = QStringLiteral("JSON line %1: %2").arg(number).arg(what);
            return false;
        };
        QJsonParseError parse {};
        const QJsonDocument document = QJsonDocument::fromJson(line, &parse);
        // A text that does not parse gives a null document, which is no object either; parse.error
        // tells the two cases apart for the message.
        if (!document.isObject())
            return fail(parse.error != QJsonParseError::NoError ? parse.errorString()
                                                                : QStringLiteral("not an object"));
        const QJsonObject object = document.object();
        // The key alone marks an event, whatever its value. This comes before the time is read, so
        // an event's time is not checked.
        if (object.contains(QLatin1String("event")))
            continue;
        Record record;
        const QDateTime time = QDateTime::fromString(object.value(QLatin1String("time")).toString(),
                                                     Qt::ISODateWithMs);
        if (!time.isValid())
            return fail(QStringLiteral("a reading without a valid time"));
        record.timeMs = time.toMSecsSinceEpoch();
        for (int i = 0; i < fieldCount; ++i) {
            // A key that is absent gives an undefined value, not null, and is refused below; an
            // explicit null leaves the entry empty.
            const QJsonValue value = object.value(QLatin1String(fieldNames[i]));
            if (value.isDouble())
                record.values[size_t(i)] = value.toDouble();
            else if (!value.isNull())
                return fail(QStringLiteral("%1 is neither a number nor null")
                                .arg(QLatin1String(fieldNames[i])));
        }
        records->append(record);
    }
    return true;
}

QString Result::summary() const
{
    return QStringLiteral("records %1, right %2, missing %3, wrong %4 (answers %5)")
        .arg(records)
        .arg(right)
        .arg(missing)
        .arg(wrong)
        .arg(answers);
}

QStringList Result::wrongLines() const
{
    QStringList lines;
    for (const Wrong &w : firstWrong) {
        QStringList sent;
        for (const QByteArray &reply : w.answered)
            sent << shown(reply);
        // One arg call fills in all the texts at once: shown() lets a '%' through, and a second
        // call would take a "%1" inside a reply for its own place.
        QString line
            = QStringLiteral("%1 %2 %3: the simulator answered %4")
                  .arg(timeText(w.recordMs), QLatin1String(fieldName(w.field)), numberText(w.value),
                       sent.isEmpty() ? QStringLiteral("nothing to its query in the cycle")
                                      : sent.join(QStringLiteral(", ")));
        if (!w.replyTo.isEmpty()) {
            QStringList queries;
            for (const QByteArray &query : w.replyTo)
                queries << shown(query);
            line += QStringLiteral("; %1 was the reply to %2")
                        .arg(numberText(w.value), queries.join(QStringLiteral(", ")));
        }
        lines << line;
    }
    return lines;
}

Result check(const QList<Answer> &answers, const QList<Record> &records, int described)
{
    struct Sent
    {
        // Points into the caller's list, which stays unchanged and alive throughout check.
        const Answer *answer;
        std::optional<Field> field;
        std::optional<double> number;
    };
    // By the time their reply went out.
    std::vector<Sent> sent;
    for (const Answer &answer : answers)
        sent.push_back({&answer, fieldOf(answer.query), numberOf(answer.reply)});
    // The binary searches below need this order. Being stable, it leaves replies of the same
    // millisecond in transcript order, which is also the order in which a wrong value lists them.
    std::stable_sort(sent.begin(), sent.end(), [](const Sent &a, const Sent &b) {
        return a.answer->answeredMs < b.answer->answeredMs;
    });

    Result result;
    result.answers = answers.size();
    result.records = records.size();
    // The first record has none before it, so its cycle is open at the start.
    qint64 previous = std::numeric_limits<qint64>::min();
    for (const Record &record : records) {
        // A reply goes out after its query came: those that went out before the cycle began
        // cannot belong to it.
        const auto from
            = std::lower_bound(sent.begin(), sent.end(), previous, [](const Sent &s, qint64 time) {
                  return s.answer->answeredMs < time;
              });
        // Searched from `from` on, so a record older than the one before it gets an empty range,
        // not a reversed one.
        const auto to
            = std::upper_bound(from, sent.end(), record.timeMs, [](qint64 time, const Sent &s) {
                  return time < s.answer->answeredMs;
              });
        // Holds the replies to unknown queries too, for the search through replyTo.
        std::vector<const Sent *> cycle;
        std::array<std::vector<const Sent *>, fieldCount> inCycle;
        for (auto it = from; it != to; ++it) {
            // Went out within the cycle, but its query came before it: with the previous record at
            // 1.000 s, a query of 0.999 s answered at 1.200 s is left out.
            if (it->answer->receivedMs < previous)
                continue;
            cycle.push_back(&*it);
            if (it->field)
                inCycle[size_t(*it->field)].push_back(&*it);
        }
        for (int i = 0; i < fieldCount; ++i) {
            const std::optional<double> &value = record.values[size_t(i)];
            if (!value) {
                ++result.missing;
                continue;
            }
            const std::vector<const Sent *> &candidates = inCycle[size_t(i)];
            // An exact comparison: "12.50" equals 12.5, but 12.500000000000002 does not. A reply
            // without a number holds an empty optional, which equals no value.
            if (std::any_of(candidates.begin(), candidates.end(),
                            [&value](const Sent *s) { return s->number == *value; })) {
                ++result.right;
                continue;
            }
            ++result.wrong;
            // Bounds the descriptions, not the count: with `described` 0 the wrong values are
            // still counted.
            if (result.firstWrong.size() < described) {
                Wrong wrong;
                wrong.recordMs = record.timeMs;
                wrong.field = Field(i);
                wrong.value = *value;
                for (const Sent *s : candidates)
                    wrong.answered << s->answer->reply;
                for (const Sent *s : cycle) {
                    // A query sent twice with the same reply is named once.
                    if (s->number == *value && !wrong.replyTo.contains(s->answer->query))
                        wrong.replyTo << s->answer->query;
                }
                result.firstWrong << wrong;
            }
        }
        // Moves on for records without any value as well: they too end a cycle.
        previous = record.timeMs;
    }
    return result;
}

QString timeText(qint64 msecsSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch).toString(Qt::ISODateWithMs);
}

} // namespace TruthCheck
