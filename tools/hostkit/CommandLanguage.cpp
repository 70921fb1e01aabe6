/*
 * Turns one line of script text into commands and turns a command back into text, into the
 * driver's wire line or into a driver call. Parsing refuses overlong lines and control bytes
 * first, then splits the words, looks the first one up in a table and reads the value by kind.
 * Voltages, currents and protection levels also pass the safety limits before a command is
 * returned. A ramp is expanded at once into setting and wait pairs, so later stages see only
 * simple commands. A line yields either commands or an error, and a blank line or comment yields
 * neither.
 */
#include "CommandLanguage.h"

#include "OptionReader.h"

#include <IMyDmm.h>
#include <Protocol.h>

#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>

#include <cmath>
#include <optional>

namespace HostKit {

namespace {

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// Shared by the limit check and its message, so that the number judged is the number quoted to the
// user.
QString wireNumber(double value)
{
    return Protocol::number(value);
}

// The first byte that no command line may hold: a control character other than a tab (a NUL
// would cut the line where a C string ends), or DEL; -1 when there is none.
int controlByteAt(const QString &text)
{
    // Tabs pass because parse() splits words on them. A line feed does not, so the caller must
    // strip line ends before parsing.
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
    // "ms" has to be tested before "s", since "250ms" ends in both; the other order would leave
    // "250m", which is no number. Here 250 is left and scaled by 0.001 to 0.25 s.
    if (number.endsWith(QLatin1String("ms"), Qt::CaseInsensitive)) {
        number.chop(2);
        scale = 0.001;
    } else if (number.endsWith(QLatin1Char('s'), Qt::CaseInsensitive)) {
        number.chop(1);
    }
    // The number itself must be there: "s" alone or "1 s" split by a blank is no time.
    if (number.isEmpty() || number.trimmed() != number)
        return std::nullopt;
    // The bound is divided by the scale so that it applies to the seconds that result: a number
    // before "ms" may go up to about 2147483000, a plain one up to 2147483.
    const std::optional<double> seconds
        = OptionReader::toNumber(number, 0, CommandLanguage::maxWaitSeconds / scale);
    if (!seconds)
        return std::nullopt;
    return *seconds * scale;
}

// The one vocabulary for both directions: parse() looks up a word here and wordOf() a kind. "ramp"
// has no row because it stands for many commands and has no kind of its own.
const struct
{
    const char *word;
    Command::Kind kind;
} kinds[] = {{"voltage", Command::Kind::Voltage},    {"current", Command::Kind::Current},
             {"output", Command::Kind::Output},      {"ovp", Command::Kind::Ovp},
             {"ovp-level", Command::Kind::OvpLevel}, {"ocp", Command::Kind::Ocp},
             {"ocp-level", Command::Kind::OcpLevel}, {"save", Command::Kind::Save},
             {"recall", Command::Kind::Recall},      {"wait", Command::Kind::Wait},
             {"quit", Command::Kind::Quit}};

// A kind without a row gives an empty word, so a new kind needs a row above or text() loses its
// name.
QString wordOf(Command::Kind kind)
{
    for (const auto &k : kinds) {
        if (k.kind == kind)
            return QLatin1String(k.word);
    }
    return QString();
}

// The commands stay empty, which keeps the rule that a bad line runs nothing. The error must not
// be empty, because ok() judges by that alone.
CommandLanguage::Line failed(const QString &error)
{
    CommandLanguage::Line line;
    line.error = error;
    return line;
}

} // namespace

QString Command::text() const
{
    const QString word = wordOf(kind);
    switch (kind) {
    case Kind::Output:
    case Kind::Ovp:
    case Kind::Ocp:
        return word + QLatin1Char(' ') + onOff(on);
    case Kind::Save:
    case Kind::Recall:
        return word + QLatin1Char(' ') + QString::number(slot);
    case Kind::Quit:
        return word;
    // Voltage, current, both levels and wait end up here. The unit a wait was typed with is gone:
    // "wait 250ms" comes back as "wait 0.25".
    default:
        return word + QLatin1Char(' ') + shortest(value);
    }
}

// CommandQueue finds a command again by comparing this text with the line the driver reports, so
// each case must name the same setting as its case in sendTo().
QString Command::wireText() const
{
    using Protocol::typed;
    using P = Protocol::Command;
    switch (kind) {
    case Kind::Voltage:
        return Protocol::line(typed<P::SetVoltage>, value);
    case Kind::Current:
        return Protocol::line(typed<P::SetCurrent>, value);
    case Kind::Output:
        return Protocol::line(typed<P::Output>, on);
    case Kind::Ovp:
        return Protocol::line(typed<P::OvpStatus>, on);
    case Kind::OvpLevel:
        return Protocol::line(typed<P::OvpSetting>, value);
    case Kind::Ocp:
        return Protocol::line(typed<P::OcpStatus>, on);
    case Kind::OcpLevel:
        return Protocol::line(typed<P::OcpSetting>, value);
    case Kind::Save:
        return Protocol::line(typed<P::SaveSetup>, slot);
    case Kind::Recall:
        return Protocol::line(typed<P::RecallSetup>, slot);
    case Kind::Wait:
    case Kind::Quit:
        break;
    }
    return QString();
}

void Command::sendTo(IMyDmm &psu) const
{
    switch (kind) {
    case Kind::Voltage:
        psu.setVoltage(value);
        break;
    case Kind::Current:
        psu.setCurrent(value);
        break;
    case Kind::Output:
        psu.setOutput(on);
        break;
    case Kind::Ovp:
        psu.setOvpStatus(on);
        break;
    case Kind::OvpLevel:
        psu.setOvpValue(value);
        break;
    case Kind::Ocp:
        psu.setOcpStatus(on);
        break;
    case Kind::OcpLevel:
        psu.setOcpValue(value);
        break;
    case Kind::Save:
        // The cast loses nothing for a parsed command, since parse() takes slots from 0 to 255
        // only; a command built by hand must keep to that range.
        psu.saveSetup(uchar(slot));
        break;
    case Kind::Recall:
        psu.recallSetup(uchar(slot));
        break;
    case Kind::Wait:
    case Kind::Quit:
        break;
    }
}

// Returns the reason for a refusal, or an empty string when the value may go out. The value is
// checked twice, as typed and as the driver will write it.
QString CommandLanguage::checkSetting(const QString &word, Command::Kind kind, double value) const
{
    const SafetyLimits::Setting setting = limitFor(kind);
    if (const QString refusal = m_limits.check(setting, value); !refusal.isEmpty())
        return refusal;
    // Six significant digits can round up past a limit: 1.2345651 V goes out as 1.23457.
    const double written = wireNumber(value).toDouble();
    // With a limit of 1.234566, a typed 1.2345651 lies below it but the 1.23457 that goes out lies
    // above. The message shows both numbers, as the typed one alone would look acceptable.
    if (const QString refusal = m_limits.check(setting, written); !refusal.isEmpty())
        return QStringLiteral("%1 %2 goes out as %3: %4")
            .arg(word, shortest(value), wireNumber(value), refusal);
    return QString();
}

CommandLanguage::Line CommandLanguage::parse(const QString &text) const
{
    // Length and control bytes are judged on the raw text, before trimming could hide a stray byte
    // at either end and before a comment is recognised, so comments must meet both rules too.
    if (text.size() > maxLineLength)
        return failed(QStringLiteral("the line is longer than %1 characters").arg(maxLineLength));
    if (const int at = controlByteAt(text); at >= 0)
        return failed(QStringLiteral("the line holds the control byte 0x%1 at column %2")
                          .arg(text.at(at).unicode(), 2, 16, QLatin1Char('0'))
                          .arg(at + 1));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // Trimming first means the split yields no empty word at the ends, and the test for empty text
    // guarantees that there is a first word.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
        return Line();
    const QStringList words = trimmed.split(blanks);
    const QString word = words.constFirst().toLower();
    // Has to come before the table lookup, which would report "ramp" as unknown, and before the
    // rule of one value per command.
    if (word == QLatin1String("ramp"))
        return parseRamp(words);

    std::optional<Command::Kind> kind;
    for (const auto &k : kinds) {
        if (word == QLatin1String(k.word))
            kind = k.kind;
    }
    if (!kind)
        return failed(QStringLiteral("unknown command '%1'").arg(words.constFirst()));

    Command command;
    command.kind = *kind;
    if (command.kind == Command::Kind::Quit) {
        if (words.size() != 1)
            return failed(QStringLiteral("quit takes no value"));
        return Line {{command}, QString()};
    }
    // The command word is counted in words but not in the message: "voltage 1 2" is reported as 2
    // values, a bare "voltage" as 0.
    if (words.size() != 2)
        return failed(QStringLiteral("%1 takes one value, not %2").arg(word).arg(words.size() - 1));
    const QString &value = words.at(1);

    switch (command.kind) {
    case Command::Kind::Output:
    case Command::Kind::Ovp:
    case Command::Kind::Ocp:
        if (const std::optional<bool> on = OptionReader::toOnOff(value))
            command.on = *on;
        else
            return failed(QStringLiteral("%1 needs on or off, not '%2'").arg(word, value));
        break;
    case Command::Kind::Save:
    case Command::Kind::Recall:
        if (const std::optional<int> slot = OptionReader::toWhole(value, 0, 255))
            command.slot = *slot;
        else
            return failed(
                QStringLiteral("%1 needs a slot number from 0 to 255, not '%2'").arg(word, value));
        // What a recalled setup holds cannot be seen beforehand.
        if (command.kind == Command::Kind::Recall
            && (m_limits.voltageLimit() || m_limits.currentLimit()))
            return failed(QStringLiteral("recall refused: the setup it loads cannot be checked "
                                         "against the voltage or current limit"));
        break;
    case Command::Kind::Wait:
        if (const std::optional<double> seconds = toSeconds(value))
            command.value = *seconds;
        else
            return failed(QStringLiteral("wait needs seconds from 0 to %1, not '%2'")
                              .arg(shortest(maxWaitSeconds), value));
        break;
    default:
        // The fixed range comes first, so the safety limits are asked only about numbers that were
        // read and lie between 0 and maxSetting.
        if (const std::optional<double> number = OptionReader::toNumber(value, 0, maxSetting))
            command.value = *number;
        else
            return failed(QStringLiteral("%1 needs a number from 0 to %2, not '%3'")
                              .arg(word, shortest(maxSetting), value));
        if (const QString refusal = checkSetting(word, command.kind, command.value);
            !refusal.isEmpty())
            return failed(refusal);
        break;
    }
    return Line {{command}, QString()};
}

// Gives two commands for each setting, the setting and its wait, or an error and no commands. The
// words include "ramp" itself, hence six for five arguments.
CommandLanguage::Line CommandLanguage::parseRamp(const QStringList &words) const
{
    if (words.size() != 6)
        return failed(QStringLiteral("ramp takes: ramp voltage|current FROM TO STEP DWELL"));
    const QString what = words.at(1).toLower();
    Command::Kind kind;
    if (what == QLatin1String("voltage"))
        kind = Command::Kind::Voltage;
    else if (what == QLatin1String("current"))
        kind = Command::Kind::Current;
    else
        return failed(QStringLiteral("ramp needs voltage or current, not '%1'").arg(words.at(1)));

    double ends[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const std::optional<double> number = OptionReader::toNumber(words.at(2 + i), 0, maxSetting);
        if (!number)
            return failed(QStringLiteral("ramp needs a %1 from 0 to %2, not '%3'")
                              .arg(what, shortest(maxSetting), words.at(2 + i)));
        ends[i] = *number;
    }
    const std::optional<double> step = OptionReader::toNumber(words.at(4), 0, maxSetting);
    // Zero passes the range check but is refused here, because the step divides the span below.
    if (!step || *step <= 0)
        return failed(QStringLiteral("ramp needs a step above 0 and up to %1, not '%2'")
                          .arg(shortest(maxSetting), words.at(4)));
    const std::optional<double> dwell = toSeconds(words.at(5));
    if (!dwell)
        return failed(QStringLiteral("ramp needs a dwell of seconds from 0 to %1, not '%2'")
                          .arg(shortest(maxWaitSeconds), words.at(5)));

    const double from = ends[0];
    const double to = ends[1];
    // Steps that would land within a millionth of a step of TO are TO itself.
    const double intervals = std::ceil(std::abs(to - from) / *step - 1e-6);
    // Compared as a double before the conversion to int below: a tiny step can give a quotient
    // that no int holds.
    if (intervals + 1 > maxRampSteps)
        return failed(QStringLiteral("ramp of %1 settings is more than %2")
                          .arg(shortest(intervals + 1))
                          .arg(maxRampSteps));
    const int count = int(intervals) + 1;
    const double direction = to >= from ? 1 : -1;
    // std::clamp needs its lower bound first, and in a falling ramp that is TO.
    const double low = std::min(from, to);
    const double high = std::max(from, to);

    Line line;
    for (int i = 0; i < count; ++i) {
        Command setting;
        // The last setting is TO itself rather than a computed value. A ramp from 5 to 3 by 1 has
        // direction -1 and gives 5, 4, 3.
        setting.kind = kind;
        // From FROM each time, so that the steps do not add up their rounding errors; never past
        // the ends.
        setting.value = i + 1 == count ? to : std::clamp(from + direction * i * *step, low, high);
        // One refused value drops the whole ramp, including the settings already collected, so a
        // ramp does not run up to the limit and stop there.
        if (const QString refusal = checkSetting(what, kind, setting.value); !refusal.isEmpty())
            return failed(QStringLiteral("ramp refused: %1").arg(refusal));
        Command pause;
        // The last setting gets its wait too, so what follows the ramp in a script starts only
        // after TO has been held for the dwell.
        pause.kind = Command::Kind::Wait;
        pause.value = *dwell;
        line.commands << setting << pause;
    }
    return line;
}

SafetyLimits::Setting CommandLanguage::limitFor(Command::Kind kind)
{
    switch (kind) {
    case Command::Kind::Current:
        return SafetyLimits::Setting::Current;
    case Command::Kind::OvpLevel:
        return SafetyLimits::Setting::OvpLevel;
    case Command::Kind::OcpLevel:
        return SafetyLimits::Setting::OcpLevel;
    // Callers must not take this answer as proof that a kind has a limit; checkSetting() is called
    // just for voltage, current and the two levels.
    default:
        return SafetyLimits::Setting::Voltage;
    }
}

} // namespace HostKit
