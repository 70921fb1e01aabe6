/*
 * Turns a line of text into commands, or into an error with its kind of refusal, and turns a
 * command back into text, a wire line or a driver call. parse() screens the raw line, looks its
 * first word up in the settings table and reads the value; a ramp goes to parseRamp(), which
 * unrolls it into pairs of setting and wait. Numbers from both paths pass through checkSetting(),
 * so a ramp step meets the same ranges and limits as a single setting. Wait and quit have no row
 * in the table and are handled apart from it.
 */
#include "CommandLanguage.h"

#include "OptionReader.h"
#include "Settings.h"

#include <IMyDmm.h>
#include <Protocol.h>

#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>

#include <cmath>
#include <limits>
#include <optional>

namespace HostKit {

namespace {

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// The value with the digits that Protocol writes, which may differ from the value held;
// checkSetting() tests both.
QString wireNumber(double value)
{
    return Protocol::number(value);
}

// The first byte that no command line may hold: a control character other than a tab (a NUL
// would cut the line where a C string ends), or DEL; -1 when there is none.
int controlByteAt(const QString &text)
{
    // The index counts from 0, and parse() adds 1 for its message. Line feeds and carriage returns
    // count as control bytes too, so a line has to come without its line ending.
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return i;
    }
    return -1;
}

// Shortest text that reads back as the same number.
QString shortest(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Seconds: a plain number, or one with "s" or "ms" after it.
std::optional<double> toSeconds(const QString &text)
{
    QString number = text;
    double scale = 1;
    // "ms" has to be tried before "s", because "250ms" ends in both; the other way round would
    // leave "250m".
    if (number.endsWith(QLatin1String("ms"), Qt::CaseInsensitive)) {
        number.chop(2);
        scale = 0.001;
    } else if (number.endsWith(QLatin1Char('s'), Qt::CaseInsensitive)) {
        number.chop(1);
    }
    // The number itself must be there: "s" alone or "1 s" split by a blank is no time.
    if (number.isEmpty() || number.trimmed() != number)
        return std::nullopt;
    // The upper bound is divided by the scale because it is checked before scaling: for "ms" it is
    // 2147483000, which is maxWaitSeconds again once multiplied by 0.001. "250ms" is read as 250
    // and returned as 0.25.
    const std::optional<double> seconds
        = OptionReader::toNumber(number, 0, CommandLanguage::maxWaitSeconds / scale);
    if (!seconds)
        return std::nullopt;
    return *seconds * scale;
}

// Any kind without a row that is not a wait is taken for quit, so a new kind needs a row in the
// table or a branch here.
QString wordOf(Command::Kind kind)
{
    if (const Settings::Row *row = Settings::rowOf(kind))
        return QLatin1String(row->word);
    if (kind == Command::Kind::Wait)
        return QStringLiteral("wait");
    return QStringLiteral("quit");
}

// The commands stay empty, so a refused line never carries part of its work.
CommandLanguage::Line failed(const QString &error, Refusal refusal)
{
    CommandLanguage::Line line;
    line.error = error;
    line.refusal = refusal;
    return line;
}

// A value that is no number at all is malformed; a number outside the range is out of range.
Refusal numberRefusal(const QString &value)
{
    // Called after a read with the narrow range has failed. Reading again with the whole range of
    // double tells the two cases apart: 1500 volts can be read and is out of range, while "abc"
    // cannot and is malformed.
    return OptionReader::toNumber(value, std::numeric_limits<double>::lowest(),
                                  std::numeric_limits<double>::max())
        ? Refusal::OutOfRange
        : Refusal::Malformed;
}

} // namespace

// Uses the shortest exact form and not the driver's six digits, so 1.2345651 keeps all its digits
// here while wireText() rounds it.
QString Command::text() const
{
    const QString word = wordOf(kind);
    const Settings::Row *row = Settings::rowOf(kind);
    if (!row)
        return kind == Kind::Quit ? word : word + QLatin1Char(' ') + shortest(value);
    switch (row->argument) {
    case Settings::Argument::Switch:
        return word + QLatin1Char(' ') + onOff(on);
    case Settings::Argument::Slot:
        return word + QLatin1Char(' ') + QString::number(slot);
    // Numbers leave the switch for the last return, which writes them the same way as the seconds
    // of a wait.
    case Settings::Argument::Number:
        break;
    }
    return word + QLatin1Char(' ') + shortest(value);
}

// CommandQueue compares this text for equality with the lines the driver reports, so it has to
// match them character for character.
QString Command::wireText() const
{
    const Settings::Row *row = Settings::rowOf(kind);
    if (!row)
        return QString();
    // The table's check ties each row's argument to its line's.
    using Protocol::Argument;
    using Protocol::TypedCommand;
    // The row holds only the bare command; wrapping it in the TypedCommand of its argument picks
    // the formatting that fits the member passed along.
    switch (row->argument) {
    case Settings::Argument::Number:
        return Protocol::line(TypedCommand<Argument::Double> {row->command}, value);
    case Settings::Argument::Switch:
        return Protocol::line(TypedCommand<Argument::Bool> {row->command}, on);
    case Settings::Argument::Slot:
        return Protocol::line(TypedCommand<Argument::Int> {row->command}, slot);
    }
    return QString();
}

// The driver method is a member pointer in the table row. The row's argument kind decides which of
// the three pointers is used and which member of the command is passed.
void Command::sendTo(IMyDmm &psu) const
{
    const Settings::Row *row = Settings::rowOf(kind);
    if (!row)
        return;
    switch (row->argument) {
    case Settings::Argument::Number:
        (psu.*row->setNumber)(value);
        break;
    case Settings::Argument::Switch:
        (psu.*row->setSwitch)(on);
        break;
    // The cast keeps the number only for slots from 0 to 255, the range parse() enforces.
    case Settings::Argument::Slot:
        (psu.*row->setSlot)(uchar(slot));
        break;
    }
}

// Applies the supply's range first, then the safety limit to the value as given, then the limit to
// the value as written. An empty result means it passed. *refusal is set ahead of each limit check
// because the inner variables named refusal hold the message and hide the pointer.
QString CommandLanguage::checkSetting(const QString &word, Command::Kind kind, double value,
                                      Refusal *refusal) const
{
    const Settings::Row *row = Settings::rowOf(kind);
    if (row && !m_profile.isGeneric()) {
        // Only the top is compared here; the callers have already refused numbers below 0. A
        // generic profile skips this test, which leaves maxSetting and the safety limits.
        const double top = Settings::topOf(m_profile.ranges, row->range);
        if (value > top) {
            *refusal = Refusal::OutOfRange;
            return QStringLiteral("%1 %2 %3 is above the supply's %4 %3 range")
                .arg(QLatin1String(row->name), shortest(value), QLatin1String(row->unit),
                     shortest(top));
        }
    }
    *refusal = Refusal::AboveLimit;
    const SafetyLimits::Setting setting = limitFor(kind);
    if (const QString refusal = m_limits.check(setting, value); !refusal.isEmpty())
        return refusal;
    // Six significant digits can round up past a limit: 1.2345651 V goes out as 1.23457.
    const double written = wireNumber(value).toDouble();
    // With a limit of 1.234568 V, the value 1.2345651 passes the first check, but its written form
    // 1.23457 is above the limit and is refused here. The message names both numbers, since the
    // typed one looks allowed.
    if (const QString refusal = m_limits.check(setting, written); !refusal.isEmpty())
        return QStringLiteral("%1 %2 goes out as %3: %4")
            .arg(word, shortest(value), wireNumber(value), refusal);
    *refusal = Refusal::None;
    return QString();
}

// The length and control byte checks look at the raw text before trimming, so they also apply to
// comments and to blanks at the ends. A result with no commands may be a good line: ok() tells a
// blank or comment from an error.
CommandLanguage::Line CommandLanguage::parse(const QString &text) const
{
    if (text.size() > maxLineLength)
        return failed(QStringLiteral("the line is longer than %1 characters").arg(maxLineLength),
                      Refusal::Malformed);
    if (const int at = controlByteAt(text); at >= 0)
        return failed(QStringLiteral("the line holds the control byte 0x%1 at column %2")
                          .arg(text.at(at).unicode(), 2, 16, QLatin1Char('0'))
                          .arg(at + 1),
                      Refusal::Malformed);
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
        return Line();
    // The text has to be trimmed first, since a leading blank would make the first word empty.
    const QStringList words = trimmed.split(blanks);
    const QString word = words.constFirst().toLower();
    // A ramp takes six words and would fail the check for a single value below, so it branches off
    // here.
    if (word == QLatin1String("ramp"))
        return parseRamp(words);

    std::optional<Command::Kind> kind;
    const Settings::Row *row = Settings::rowOf(word);
    if (row)
        kind = row->kind;
    else if (word == QLatin1String("wait"))
        kind = Command::Kind::Wait;
    else if (word == QLatin1String("quit"))
        kind = Command::Kind::Quit;
    else
        return failed(QStringLiteral("unknown command '%1'").arg(words.constFirst()),
                      Refusal::UnknownCommand);

    Command command;
    command.kind = *kind;
    if (command.kind == Command::Kind::Quit) {
        if (words.size() != 1)
            return failed(QStringLiteral("quit takes no value"), Refusal::Malformed);
        return Line {{command}, QString()};
    }
    // The first word is not counted: "voltage" alone reports 0 values and "voltage 1 2" reports 2.
    // "wait 1 s" is refused here as well.
    if (words.size() != 2)
        return failed(QStringLiteral("%1 takes one value, not %2").arg(word).arg(words.size() - 1),
                      Refusal::Malformed);
    const QString &value = words.at(1);

    if (command.kind == Command::Kind::Wait) {
        if (const std::optional<double> seconds = toSeconds(value))
            command.value = *seconds;
        else
            return failed(QStringLiteral("wait needs seconds from 0 to %1, not '%2'")
                              .arg(shortest(maxWaitSeconds), value),
                          Refusal::Malformed);
        return Line {{command}, QString()};
    }
    // Wait and quit have returned by now, so the word came from the table and row is not null.
    switch (row->argument) {
    case Settings::Argument::Switch:
        if (const std::optional<bool> on = OptionReader::toOnOff(value))
            command.on = *on;
        else
            return failed(QStringLiteral("%1 needs on or off, not '%2'").arg(word, value),
                          Refusal::Malformed);
        break;
    case Settings::Argument::Slot: {
        // The slot is first held to what any supply may have. On failure it is read again with the
        // whole range of int, so 300 is refused as out of range and "x" as malformed.
        if (const std::optional<int> slot = OptionReader::toWhole(value, 0, maxSlot))
            command.slot = *slot;
        else
            return failed(QStringLiteral("%1 needs a slot number from 0 to %2, not '%3'")
                              .arg(word)
                              .arg(maxSlot)
                              .arg(value),
                          OptionReader::toWhole(value, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max())
                              ? Refusal::OutOfRange
                              : Refusal::Malformed);
        // The supply's own slots may be fewer than 0 to 255; a generic profile leaves the wider
        // range in force.
        const SupplyRanges &r = m_profile.ranges;
        if (!m_profile.isGeneric() && (command.slot < r.firstSlot || command.slot > r.lastSlot))
            return failed(QStringLiteral("%1 %2 is outside the supply's slots %3 to %4")
                              .arg(word)
                              .arg(command.slot)
                              .arg(r.firstSlot)
                              .arg(r.lastSlot),
                          Refusal::OutOfRange);
        // What a recalled setup holds cannot be seen beforehand.
        if (command.kind == Command::Kind::Recall
            && (m_limits.voltageLimit() || m_limits.currentLimit()))
            return failed(QStringLiteral("recall refused: the setup it loads cannot be checked "
                                         "against the voltage or current limit"),
                          Refusal::Protected);
        break;
    }
    case Settings::Argument::Number: {
        if (const std::optional<double> number = OptionReader::toNumber(value, 0, maxSetting))
            command.value = *number;
        else
            return failed(QStringLiteral("%1 needs a number from 0 to %2, not '%3'")
                              .arg(word, shortest(maxSetting), value),
                          numberRefusal(value));
        // checkSetting() returns the message and fills in the matching refusal; both go into the
        // failed line.
        Refusal refusal = Refusal::None;
        if (const QString why = checkSetting(word, command.kind, command.value, &refusal);
            !why.isEmpty())
            return failed(why, refusal);
        break;
    }
    }
    return Line {{command}, QString()};
}

// Unrolls the ramp completely before anything is sent, so one bad step refuses the ramp as a
// whole. "ramp voltage 0 1 0.3 2" gives the settings 0, 0.3, 0.6, 0.9 and 1, each followed by a
// wait of 2 seconds, ten commands in all.
CommandLanguage::Line CommandLanguage::parseRamp(const QStringList &words) const
{
    if (words.size() != 6)
        return failed(QStringLiteral("ramp takes: ramp voltage|current FROM TO STEP DWELL"),
                      Refusal::Malformed);
    const QString what = words.at(1).toLower();
    Command::Kind kind;
    if (what == QLatin1String("voltage"))
        kind = Command::Kind::Voltage;
    else if (what == QLatin1String("current"))
        kind = Command::Kind::Current;
    else
        return failed(QStringLiteral("ramp needs voltage or current, not '%1'").arg(words.at(1)),
                      Refusal::Malformed);

    double ends[2] = {0, 0};
    // Words 2 and 3 are FROM and TO, which share one range and one message.
    for (int i = 0; i < 2; ++i) {
        const std::optional<double> number = OptionReader::toNumber(words.at(2 + i), 0, maxSetting);
        if (!number)
            return failed(QStringLiteral("ramp needs a %1 from 0 to %2, not '%3'")
                              .arg(what, shortest(maxSetting), words.at(2 + i)),
                          numberRefusal(words.at(2 + i)));
        ends[i] = *number;
    }
    const std::optional<double> step = OptionReader::toNumber(words.at(4), 0, maxSetting);
    // Zero lies within the range given to toNumber() but would be a division by zero below, so it
    // is refused separately, as out of range.
    if (!step || *step <= 0)
        return failed(QStringLiteral("ramp needs a step above 0 and up to %1, not '%2'")
                          .arg(shortest(maxSetting), words.at(4)),
                      step ? Refusal::OutOfRange : numberRefusal(words.at(4)));
    const std::optional<double> dwell = toSeconds(words.at(5));
    if (!dwell)
        return failed(QStringLiteral("ramp needs a dwell of seconds from 0 to %1, not '%2'")
                          .arg(shortest(maxWaitSeconds), words.at(5)),
                      Refusal::Malformed);

    const double from = ends[0];
    const double to = ends[1];
    // Steps that would land within a millionth of a step of TO are TO itself.
    const double intervals = std::ceil(std::abs(to - from) / *step - 1e-6);
    // Compared as a double, before the cast: 0 to 1000 in steps of 1e-9 makes 1e12 intervals,
    // which no int holds. The count is one more than the intervals because both ends are set, so
    // 9999 intervals are still allowed.
    if (intervals + 1 > maxRampSteps)
        return failed(QStringLiteral("ramp of %1 settings is more than %2")
                          .arg(shortest(intervals + 1))
                          .arg(maxRampSteps),
                      Refusal::OutOfRange);
    // With FROM equal to TO there are no intervals and the ramp is a single setting. From 0.1 to
    // 0.4 by 0.1 the quotient comes out a hair above 3; the millionth taken off keeps it at 3
    // intervals and 4 settings.
    const int count = int(intervals) + 1;
    const double direction = to >= from ? 1 : -1;
    // std::clamp needs its lower bound first, and in a falling ramp FROM is the higher end.
    const double low = std::min(from, to);
    const double high = std::max(from, to);

    Line line;
    for (int i = 0; i < count; ++i) {
        Command setting;
        setting.kind = kind;
        // From FROM each time, so that the steps do not add up their rounding errors; never past
        // the ends.
        setting.value = i + 1 == count ? to : std::clamp(from + direction * i * *step, low, high);
        // Intermediate steps are checked too, since rounding for the wire can lift one above a
        // limit that its exact value keeps. Returning here discards the commands gathered so far.
        Refusal refusal = Refusal::None;
        if (const QString why = checkSetting(what, kind, setting.value, &refusal); !why.isEmpty())
            return failed(QStringLiteral("ramp refused: %1").arg(why), refusal);
        Command pause;
        pause.kind = Command::Kind::Wait;
        pause.value = *dwell;
        line.commands << setting << pause;
    }
    return line;
}

// Both the row and its limit can be absent, and either case falls back to the voltage limit.
SafetyLimits::Setting CommandLanguage::limitFor(Command::Kind kind)
{
    const Settings::Row *row = Settings::rowOf(kind);
    return row && row->limit ? *row->limit : SafetyLimits::Setting::Voltage;
}

} // namespace HostKit
