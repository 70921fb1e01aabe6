#ifndef MYDMM_TRUTHCHECK_H
#define MYDMM_TRUTHCHECK_H

// The truth about published values, from the other side of the line: every number field of a
// published record is paired with what the simulator answered to that field's query in that
// record's cycle, as its transcript says (psu-sim's ANSWER lines), and is right, missing or
// wrong. Nothing here knows the driver's tables or psu-sim's: the checker has its own table of
// the queries and their fields, so that it stays a third opinion.
//
// A record's cycle is the time between the previous record and this one: a query received at
// or after the previous record's time whose reply went out (its first byte) at or before this
// record's time belongs to it. Both times are the wall clock of the same machine, taken in
// milliseconds, so the bounds are inclusive: within one millisecond nothing can be told apart.
// A published value is right when it equals, as a number, one of those replies read the way
// the driver reads them (the whole text, blanks around it aside, a finite decimal number read
// in the C locale); a value with no such reply is wrong, whatever else came.

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayList>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <array>
#include <optional>

namespace TruthCheck {

// The number fields of a published record, in the order of psuctl's JSON keys.
enum class Field {
    SetVoltage,
    SetCurrent,
    MeasuredVoltage,
    MeasuredCurrent,
    MeasuredPower,
    OvpLevel,
    OcpLevel,
};
constexpr int fieldCount = 7;

// psuctl's JSON key of the field ("ovp_level").
const char *fieldName(Field field);

// The field whose value a query line asks for, by the checker's own table of SCPI headers
// (each node in its long or short form, any case, an optional leading colon, blanks around the
// line aside); none for any other line.
std::optional<Field> fieldOf(const QByteArray &query);

// A reply's number as the driver reads it; none for a text that is not a finite decimal
// number ("12.3.4", "0x10", "1,5", "12abc", a zero byte, "nan", "1e999", empty).
std::optional<double> numberOf(const QByteArray &reply);

// One reply the simulator sent, from its ANSWER line.
struct Answer
{
    qint64 receivedMs = 0; // when its query came, milliseconds since the epoch
    qint64 answeredMs = 0; // when its first byte went out
    QByteArray query; // as received, unescaped
    QByteArray reply; // as sent, unescaped, without the line end
};

// The ANSWER lines of a transcript, in its order; the other lines are skipped. False, with
// the line number and what is wrong in *error, on an ANSWER line that cannot be read.
bool readAnswers(const QByteArray &transcript, QList<Answer> *answers, QString *error);

// A published record: when its cycle ended, as the host got it, and its number fields.
struct Record
{
    qint64 timeMs = 0; // milliseconds since the epoch
    std::array<std::optional<double>, fieldCount> values; // none: missing
};

// The readings of psuctl's JSON Lines output (--format json), in its order; events are
// skipped. False, with the line number and what is wrong in *error, on a line that is not a
// JSON object, or a reading without a valid time or with a field that is neither a number nor
// null.
bool readJsonLines(const QByteArray &text, QList<Record> *records, QString *error);

// A published value that the simulator did not answer in its cycle.
struct Wrong
{
    qint64 recordMs = 0;
    Field field = Field::SetVoltage;
    double value = 0;
    QByteArrayList answered; // the replies to the field's query in the cycle, as sent
    QByteArrayList replyTo; // the queries of the cycle whose reply reads as the value
};

struct Result
{
    int records = 0;
    int right = 0;
    int missing = 0;
    int wrong = 0;
    int answers = 0; // replies in the transcript, to any query
    QList<Wrong> firstWrong; // the first few, in the order of the records

    // "records 57, right 380, missing 19, wrong 0 (answers 512)".
    QString summary() const;
    // One line per wrong value described: record time, field, value, what was answered.
    QStringList wrongLines() const;
};

// Pairs every field of the records, given in the order published, with the answers. At most
// `described` wrong values are kept in Result::firstWrong.
Result check(const QList<Answer> &answers, const QList<Record> &records, int described = 5);

// A time as the transcript writes it, local time with milliseconds.
QString timeText(qint64 msecsSinceEpoch);

} // namespace TruthCheck

#endif // MYDMM_TRUTHCHECK_H
