/*
 * Turns readings, events and link counts into JSON text, one object per line, by two routes that
 * have to agree byte for byte. The general route builds a QJsonObject and lets QJsonDocument write
 * it; the fast one appends a reading's text straight to a byte array and falls back to the general
 * one when a string would need escaping. Unknown or non-finite numbers and unknown states become
 * null on both. A change to the keys or the number format of one route therefore needs the same
 * change in the other.
 */
#include "JsonLines.h"

#include "CsvWriter.h"
#include "NumberText.h"
#include "Reading.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <charconv>
#include <cmath>

namespace HostKit {

namespace {

// to_chars writes no terminating zero, so the length comes from the returned end pointer. The
// longest qint64 takes 20 characters with its sign, so 24 are enough and the result needs no error
// check.
void appendInteger(QByteArray &into, qint64 value)
{
    char text[24];
    const std::to_chars_result done = std::to_chars(text, text + sizeof text, value);
    into.append(text, int(done.ptr - text));
}

// Keeps three outcomes apart: true, false and, from a default QJsonValue, null for a state that is
// not known.
QJsonValue state(const std::optional<bool> &on)
{
    return on ? QJsonValue(*on) : QJsonValue();
}

} // namespace

QJsonObject JsonLines::reading(const Reading &r)
{
    const QString mode = r.modeText();
    // The order written here does not reach the output, since QJsonObject sorts its keys;
    // readingLine() has to follow that sorted order by hand.
    QJsonObject object {{QStringLiteral("time"), Reading::timeText(r.time)},
                        {QStringLiteral("set_voltage"), number(r.srcVoltage)},
                        {QStringLiteral("set_current"), number(r.srcCurrent)},
                        {QStringLiteral("meas_voltage"), number(r.measVoltage)},
                        {QStringLiteral("meas_current"), number(r.measCurrent)},
                        {QStringLiteral("meas_power"), number(r.measPower)},
                        {QStringLiteral("ovp_level"), number(r.ovpLevel)},
                        {QStringLiteral("ocp_level"), number(r.ocpLevel)},
                        {QStringLiteral("mode"), mode.isEmpty() ? QJsonValue() : QJsonValue(mode)},
                        {QStringLiteral("output"), state(r.output)},
                        {QStringLiteral("ovp"), state(r.ovpArmed)},
                        {QStringLiteral("ocp"), state(r.ocpArmed)},
                        {QStringLiteral("settled"), state(r.settled)}};
    // An empty optional does not compare equal to false, so the list appears only when the reading
    // is known to be unsettled, not when nothing is known about it.
    if (r.settled == false)
        object.insert(QStringLiteral("read_before_write"),
                      QJsonArray::fromStringList(r.readBeforeWrite));
    return object;
}

QJsonObject JsonLines::event(const QString &name, const QDateTime &time)
{
    return {{QStringLiteral("event"), name}, {QStringLiteral("time"), Reading::timeText(time)}};
}

// A known quantity can still end as null, because the overload for double also turns NaN and
// infinity into it.
QJsonValue JsonLines::number(const Quantity &quantity)
{
    return quantity.isKnown() ? number(quantity.value) : QJsonValue();
}

QJsonValue JsonLines::number(double value)
{
    // Infinity has no JSON text either; QJsonDocument would write it as null without saying so.
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue();
}

QByteArray JsonLines::line(const QJsonObject &object)
{
    // QJsonDocument escapes control characters inside strings, so the line feed added here is the
    // only one in the result.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray JsonLines::numberText(double value)
{
    QByteArray text;
    appendNumberText(text, value);
    return text;
}

void JsonLines::appendNumberText(QByteArray &into, double value)
{
    // Has to come first: infinity equals its own truncation and would otherwise pass for a whole
    // number below.
    if (!std::isfinite(value)) {
        into += "null";
        return;
    }
    // QJsonDocument writes a whole number below 2^64 without exponent, its shortest digits
    // filled up with zeros; below 2^53 those are all of its digits.
    if (value == std::trunc(value)) {
        // Below this bound a whole double converts to qint64 exactly, so plain integer digits do:
        // 5.0 gives 5. The conversion must not be widened to the next bound, as values from 2^63
        // on do not fit a qint64.
        if (std::abs(value) < 9007199254740992.0) { // 2^53
            appendInteger(into, qint64(value));
            return;
        }
        // Takes whole numbers such as 1e17, which the shortest form could otherwise write with an
        // exponent. Fractions such as 4.98 and whole numbers from 2^64 on, such as 1e20, go to the
        // general form below.
        if (std::abs(value) < 18446744073709551616.0) { // 2^64
            NumberText::appendShortest(into, value, NumberText::Form::Fixed);
            return;
        }
    }
    NumberText::appendShortest(into, value, NumberText::Form::General);
}

namespace {

// Appends "key": a text that needs no escape; false when it would need one.
bool appendPlain(QByteArray &out, const char *key, const QString &text)
{
    // The key and the characters before the offending one stay in the array on failure, so a
    // caller that gets false must discard what it has built.
    out += key;
    out += '"';
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Stricter than JSON itself: DEL and everything beyond ASCII is turned down too, which
        // makes the narrowing to char below lossless.
        if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\')
            return false;
        out += char(u);
    }
    out += '"';
    return true;
}

void appendState(QByteArray &out, const char *key, const std::optional<bool> &on)
{
    out += key;
    out += on ? (*on ? "true" : "false") : "null";
}

// Pairs with number(const Quantity &): both routes write null for an unknown quantity and for a
// known one that is not finite.
void appendNumber(QByteArray &out, const char *key, const Quantity &quantity)
{
    out += key;
    if (quantity.isKnown())
        JsonLines::appendNumberText(out, quantity.value);
    else
        out += "null";
}

} // namespace

QJsonObject JsonLines::CycleLink::object() const
{
    QJsonObject o {{QStringLiteral("answered"), answered},
                   {QStringLiteral("unanswered"), unanswered},
                   {QStringLiteral("unreadable"), unreadable}};
    // One flag covers both counts, so they appear together or not at all. Leaving the keys out,
    // rather than writing 0, lets a reader tell a count that was not given from a real zero.
    if (repliesKnown) {
        o.insert(QStringLiteral("late"), late);
        o.insert(QStringLiteral("dropped"), dropped);
    }
    if (resyncsKnown)
        o.insert(QStringLiteral("resyncs"), resyncs);
    return o;
}

// Writes the sorted keys by hand, with the comma held in each key's text; this works because
// "cycle" is always present and comes first. A new key must go in at its sorted place here and
// also into reading() or CycleLink::object(), or the two routes drift apart.
QByteArray JsonLines::readingLine(const Reading &r, int cycle, const std::optional<CycleLink> &link)
{
    // The keys in the order QJsonObject keeps them, sorted.
    QByteArray out;
    // Only spares regrowing the array while appending; a longer line still fits.
    out.reserve(320);
    out += "{\"cycle\":";
    appendInteger(out, cycle);
    out += ",\"link\":";
    if (link) {
        out += "{\"answered\":";
        appendInteger(out, link->answered);
        if (link->repliesKnown) {
            out += ",\"dropped\":";
            appendInteger(out, link->dropped);
            out += ",\"late\":";
            appendInteger(out, link->late);
        }
        if (link->resyncsKnown) {
            out += ",\"resyncs\":";
            appendInteger(out, link->resyncs);
        }
        out += ",\"unanswered\":";
        appendInteger(out, link->unanswered);
        out += ",\"unreadable\":";
        appendInteger(out, link->unreadable);
        out += '}';
    } else {
        out += "null";
    }
    appendNumber(out, ",\"meas_current\":", r.measCurrent);
    appendNumber(out, ",\"meas_power\":", r.measPower);
    appendNumber(out, ",\"meas_voltage\":", r.measVoltage);
    const QString mode = r.modeText();
    bool plain = true;
    if (mode.isEmpty())
        out += ",\"mode\":null";
    else
        plain = appendPlain(out, ",\"mode\":", mode);
    appendState(out, ",\"ocp\":", r.ocpArmed);
    appendNumber(out, ",\"ocp_level\":", r.ocpLevel);
    appendState(out, ",\"output\":", r.output);
    appendState(out, ",\"ovp\":", r.ovpArmed);
    appendNumber(out, ",\"ovp_level\":", r.ovpLevel);
    // The same condition as in reading(), so that both routes carry the list in the same cases.
    if (r.settled == false) {
        // Field names: plain ASCII.
        out += ",\"read_before_write\":[";
        for (int i = 0; i < r.readBeforeWrite.size(); ++i) {
            // The comma goes before every name but the first: two names a and b give "a","b", and
            // an empty list gives [].
            out += i ? ",\"" : "\"";
            out += r.readBeforeWrite.at(i).toLatin1();
            out += '"';
        }
        out += ']';
    }
    appendNumber(out, ",\"set_current\":", r.srcCurrent);
    appendNumber(out, ",\"set_voltage\":", r.srcVoltage);
    appendState(out, ",\"settled\":", r.settled);
    // Once the mode has failed, the time is not tried any more, since the text built so far is
    // thrown away anyway.
    plain = plain && appendPlain(out, ",\"time\":", Reading::timeText(r.time));
    if (!plain) {
        // A text that needs escaping is left to QJsonDocument.
        QJsonObject object = reading(r);
        // reading() knows neither the cycle nor the link, so both are added here to give the same
        // set of keys as the direct text.
        object.insert(QStringLiteral("cycle"), cycle);
        object.insert(QStringLiteral("link"), link ? QJsonValue(link->object()) : QJsonValue());
        return line(object);
    }
    out += "}\n";
    return out;
}

} // namespace HostKit
