/*
 * Turns the command line of psu-sim into a Config, or into the text and exit code with which the
 * program ends at once. The options are declared in one table, which both the parser and the
 * reading steps use. Reading goes in three steps that fill one Config and report the first failure
 * as a message, where an empty string means success: texts and flags, then numbers and times, then
 * the rules between options. The last step needs what the first one stored, so the order matters.
 * The caller's Config is written only when all three have passed.
 */
#include "Options.h"

#include "Transcript.h"

#include <NameClaim.h>
#include <OptionReader.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QPair>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <optional>

namespace PsuSim {

namespace {

// Plain text to the compiler: the ranges, defaults and transcript tags in it are repeated by hand,
// so a change to the code behind them has to be carried over here. The raw string ends at the
// first closing parenthesis directly followed by a double quote, so the text itself must not
// contain that pair. The forms of bad replies are left out, because helpDescription() appends them
// from their tables.
const char description[]
    = R"(Simulates a programmable DC power supply with one output on a serial line.

The line carries one command per line, ended by LF (a CR before it is ignored).
Every query is answered with one line ended by LF (CR LF with --crlf):
  *IDN?               maker,model,serial,version (see --idn)
  VOLTage?            set voltage, 2 decimals ("12.50")
  CURRent?            current limit, 3 decimals ("1.000")
  MEASure:VOLTage?    measured voltage, 2 decimals
  MEASure:CURRent?    measured current, 3 decimals
  MEASure:POWEr?      measured power, 2 decimals
  OVP:VALUE?          over-voltage level, 2 decimals
  OCP:VALUE?          over-current level, 3 decimals
  SYSTem:STATus?      status word, hexadecimal, at least 2 digits ("13")
  SIM:LOAD?           load resistance in ohms, 3 decimals (simulator only)
  SIM:TRIP?           NONE, OVP or OCP: what switched the output off last
Commands without reply:
  VOLTage <x>, CURRent <x>, OUTPut ON|OFF, OUTPut:TRACK <n>, *SAV <n>, *RCL <n>,
  OVP:STATus ON|OFF, OVP:SETting <x>, OCP:STATus ON|OFF, OCP:SETting <x>,
  SIM:LOAD <ohms> and SIM:VANISH (unplug now, as --vanish-after), simulator only.
OUTPut:TRACK takes 0..255 and is stored only: there is one output to track.
Headers match without regard to case, in long or short form (MEAS:VOLT?).
Numbers are read in the C locale ("12.5", "1e-05", "-1.5"). Unknown commands and
bad arguments are ignored and reported on standard error (unless --quiet).

Ranges: voltage 0..30 V in 10 mV steps, current 0..5 A in 1 mA steps, OVP level
0..33 V, OCP level 0..5.5 A; values outside are clamped. Store slots 1..5; other
slot numbers are ignored. Power-on setup: 5.00 V, 1.000 A, output off, OVP 32.00 V
and OCP 5.200 A, both disarmed; every slot holds this setup until saved.

Model: with the output on and load R, the supply regulates voltage (CV) while
Vset/R <= Iset: V = Vset, I = Vset/R; otherwise it limits current (CC): I = Iset,
V = Iset*R. With the output off everything measures 0. An armed protection whose
level is exceeded switches the output off until the next "OUTPut ON".

Status word: bit 0 constant voltage (1 = CV, 0 = CC; reads 1 while the output is
off), bit 1 output on, bit 2 OVP armed, bit 3 OCP armed, bit 3+n for store slot n
(1..5) after the last *SAV or *RCL; none of bits 4..8 before the first.

Ports: --pty (default) creates a pseudo-terminal and announces "PTY <slave path>"
as the first line; --listed NAME creates a serial port that the system lists,
in a umockdev test bed (a USB device with --usb VID:PID, else a platform
device), and announces "LISTED /dev/NAME UMOCKDEV_DIR=<test bed>". Programs see
the listed port only when run with LD_PRELOAD=libumockdev-preload.so.0 and that
UMOCKDEV_DIR, as --exec does. The announcement goes to standard output, or to
standard error with --exec, whose child owns standard output.

QSerialPort's lock files (LCK..NAME in the lock folder) are shared by every test
bed on the machine, so simulators that run at the same time need names of their
own: --listed auto picks the first of ttyACM200 to ttyACM999 that no other
simulator has picked and no running program's lock file names, keeps it while it
runs, and says which in its announcement and in PSU_SIM_PORT. --listed
auto:PREFIX picks from PREFIX200 to PREFIX999 alike (auto:ttyUSB, auto:ttyS).

Unplugging (--vanish-after, --vanish-every, SIM:VANISH) hangs up the line and
removes the port (the --link, or the listed device). With --return-after MS it
comes back MS later: a new pseudo-terminal, announced again as "PTY <slave path>"
(and --link moved to it), or the listed device as before, with the same name and
USB ids. The supply itself stays powered, as if only its USB cable had been
pulled: set values, output state, protection and trips are kept. Each change is
reported on standard error as "psu-sim: port vanished" or "psu-sim: port back".

--exec -- CMD ARGS... runs CMD with PSU_SIM_PORT set to the port (slave path or
link, or the listed name) and exits with its exit code (128+signal if it was
killed). SIGINT, SIGTERM and SIGHUP end the child, or else the simulator; the
child also gets SIGTERM when the simulator itself is killed.
Exit codes: 0 done, 1 failure, 2 bad command line, 127 the command cannot run.

Every reply is logged as "ANSWER <received> <query> <reply>" when its first byte is
written: the time its query came (as on its RX line), the query as received (blanks
in it as \x20) and the reply as sent, garbled ones too, without the line end; none
for a query dropped or muted, two for a reply sent twice (--duplicate-every).
Faults log their tag in the transcript: DROP, MUTE (--silent, --mute-after,
--mute-query), GARBAGE, LATE, ECHO, BADNUMBER, BADSTATUS, IGNORED (--ignore-command),
IDENTITY, DUPLICATE, HELD (--hold-replies, each line held), and LATENCY <ms> the
first reply under each step of --latency-plan; SILENT marks
the moment --mute-after takes effect, which is also reported on standard error as
"psu-sim: instrument silent". Replies stay in order: one behind a
late reply follows it. --duplicate-every N sends every Nth reply twice, the
copy right after it (the copy counts for no other fault). --hold-replies keeps
every line the unit sends (echoes and garbage too), once it would have gone out,
until the next line is received, and then lets it through, in order, as a bridge
that buffers until the host sends something. --bad-number and --bad-status
name the forms to cycle through (repeatable; default all, in this order; alone
they mean every reply).
--split 1 --split-gap MS lets a reply trickle in, a byte every MS.
--delay, --split-gap and --late take fractions of a millisecond ("0.15"), kept
to the microsecond, so that timings divided for an accelerated run keep their
ratio to the host's; the other times are whole milliseconds.)";

// The forms as the help shows them: name, text and what a careless reader makes of it.
QString describeForms(const QList<BadForm> &forms)
{
    QStringList lines;
    for (const BadForm &form : forms) {
        // The three texts go into one arg() call, which replaces the place markers in a single
        // pass. With chained calls, a percent sign and digit inside a form's text would be taken
        // for the next marker.
        lines.append(QStringLiteral("  %1 \"%2\", misread as %3")
                         .arg(QLatin1String(form.name),
                              QString::fromLatin1(Transcript::escaped(form.text)),
                              QLatin1String(form.lure)));
    }
    // Joined rather than ended by line feeds, so the last form leaves no empty line and the caller
    // sets the distance to the next heading.
    return lines.join(QLatin1Char('\n'));
}

// Puts the fixed text and the two tables of forms together at run time. A form added to a
// FaultInjector table therefore shows up in the help, and is accepted by readForms(), without a
// change here.
QString helpDescription()
{
    return QString::fromUtf8(description) + QStringLiteral("\n\nForms of --bad-number:\n")
        + describeForms(FaultInjector::badNumbers())
        + QStringLiteral("\n\nForms of --bad-status:\n")
        + describeForms(FaultInjector::badStatusWords());
}

// An identity for "*IDN?": one line of text.
bool validIdentity(const QString &text)
{
    // Refuses the codes below 0x20 and 0x7f. A line feed in the identity would cut the reply to
    // *IDN? into two lines, and the second would be read as the answer to the next query.
    // Characters beyond ASCII pass and are stored as UTF-8. An empty text passes too, so a caller
    // that needs some text has to test for that itself.
    return std::none_of(text.begin(), text.end(),
                        [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// Every option psu-sim takes, with its help text: the declaring step.
struct OptionTable
{
    // Declared like the other options instead of through the parser's own help option, since
    // parseArguments() answers it by returning text and never lets the parser print or exit.
    const QCommandLineOption help {{QStringLiteral("h"), QStringLiteral("help")},
                                   QStringLiteral("Show this help.")};
    const QCommandLineOption version {QStringLiteral("version"),
                                      QStringLiteral("Show the version.")};
    // Not stored anywhere: it names the default mode, and crossCheck() looks at it only to refuse
    // it next to --listed.
    const QCommandLineOption pty {QStringLiteral("pty"),
                                  QStringLiteral("Serve a pseudo-terminal (default).")};
    const QCommandLineOption link {QStringLiteral("link"),
                                   QStringLiteral("Create a symbolic link to the pty slave."),
                                   QStringLiteral("path")};
    // Takes three kinds of value, a plain port name, "auto" or "auto:PREFIX", which readTexts()
    // tells apart.
    const QCommandLineOption listed {
        QStringLiteral("listed"),
        QStringLiteral("Serve a listed port of this name "
                       "(e.g. ttyACM0) in a umockdev test bed; "
                       "\"auto\" (or auto:PREFIX, e.g. auto:ttyUSB) picks a free "
                       "one."),
        QStringLiteral("name")};
    const QCommandLineOption usb {QStringLiteral("usb"),
                                  QStringLiteral("USB ids of the listed port, hexadecimal "
                                                 "(e.g. 0483:5740)."),
                                  QStringLiteral("vid:pid")};
    // A flag without a value. The command arrives as positional arguments after "--", which keeps
    // the parser from taking the child's own options for those of psu-sim.
    const QCommandLineOption exec {QStringLiteral("exec"),
                                   QStringLiteral("Run the command after \"--\" and exit with "
                                                  "its exit code.")};
    const QCommandLineOption load {QStringLiteral("load"),
                                   QStringLiteral("Load resistance (default 10)."),
                                   QStringLiteral("ohms")};
    const QCommandLineOption noise {QStringLiteral("noise"),
                                    QStringLiteral("Relative noise on measured values, 0..0.5 "
                                                   "(default 0)."),
                                    QStringLiteral("fraction")};
    const QCommandLineOption seed {QStringLiteral("seed"),
                                   QStringLiteral("Seed of the noise (default 1)."),
                                   QStringLiteral("n")};
    const QCommandLineOption idn {QStringLiteral("idn"),
                                  QStringLiteral("Reply to *IDN? (default "
                                                 "KV,SIMPSU-1,SIM000001,V2.1)."),
                                  QStringLiteral("text")};
    const QCommandLineOption dropEvery {QStringLiteral("drop-every"),
                                        QStringLiteral("Do not answer every Nth query."),
                                        QStringLiteral("n")};
    // Takes fractions: 0.15 becomes 150 microseconds when LineServer works out the time a reply is
    // due.
    const QCommandLineOption delay {QStringLiteral("delay"), QStringLiteral("Delay every reply."),
                                    QStringLiteral("ms")};
    const QCommandLineOption split {QStringLiteral("split"),
                                    QStringLiteral("Write replies in chunks of N bytes."),
                                    QStringLiteral("n")};
    // The default in the help repeats the initial value of Faults::splitGapMs. The parser is given
    // no default value, so a change has to be made in both places.
    const QCommandLineOption splitGap {QStringLiteral("split-gap"),
                                       QStringLiteral("Pause between chunks (default 10)."),
                                       QStringLiteral("ms")};
    const QCommandLineOption crlf {QStringLiteral("crlf"),
                                   QStringLiteral("End replies with CR LF.")};
    const QCommandLineOption garbageEvery {QStringLiteral("garbage-every"),
                                           QStringLiteral("Send a garbage line before every "
                                                          "Nth reply."),
                                           QStringLiteral("n")};
    // In force from the first query on, whereas --mute-after reaches the same state later, by way
    // of setSilent().
    const QCommandLineOption silent {QStringLiteral("silent"), QStringLiteral("Never reply.")};
    const QCommandLineOption muteAfter {QStringLiteral("mute-after"),
                                        QStringLiteral("Stop replying this long after the start, "
                                                       "as --silent from then on."),
                                        QStringLiteral("ms")};
    // Steps are separated by commas. In the example, replies go out at once for the first 20
    // seconds, 2500 ms after their query until the 60th second, and at once again from then on.
    const QCommandLineOption latencyPlan {
        QStringLiteral("latency-plan"),
        QStringLiteral("Steps of latency: from MS after the start every reply goes out DELAY ms "
                       "after its query (in place of --delay), e.g. 0:0,20000:2500,60000:0."),
        QStringLiteral("ms:delay,...")};
    const QCommandLineOption late {QStringLiteral("late"),
                                   QStringLiteral("Send late replies (every reply, or those of "
                                                  "--late-every) this much later."),
                                   QStringLiteral("ms")};
    // The default of 1 is set by crossCheck() when --late stands alone. In Faults the initial
    // value is 0, which means that no reply is late.
    const QCommandLineOption lateEvery {QStringLiteral("late-every"),
                                        QStringLiteral("With --late: only every Nth reply is "
                                                       "late (default 1)."),
                                        QStringLiteral("n")};
    const QCommandLineOption duplicateEvery {QStringLiteral("duplicate-every"),
                                             QStringLiteral("Send every Nth reply twice."),
                                             QStringLiteral("n")};
    const QCommandLineOption holdReplies {QStringLiteral("hold-replies"),
                                          QStringLiteral("Hold every line sent until the next "
                                                         "line is received.")};
    const QCommandLineOption echo {QStringLiteral("echo"),
                                   QStringLiteral("Send every received line back before its "
                                                  "reply.")};
    const QCommandLineOption echoOnly {QStringLiteral("echo-only"),
                                       QStringLiteral("Send every received line back instead of "
                                                      "answering it.")};
    const QCommandLineOption badNumberEvery {QStringLiteral("bad-number-every"),
                                             QStringLiteral("Answer every Nth numeric query with "
                                                            "a text that is not a number."),
                                             QStringLiteral("n")};
    // May be given several times, and the names are gathered in the order given. If it is absent
    // the list stays empty, which stands for all forms.
    const QCommandLineOption badNumber {QStringLiteral("bad-number"),
                                        QStringLiteral("A form for --bad-number-every "
                                                       "(repeatable; see below)."),
                                        QStringLiteral("form")};
    const QCommandLineOption badStatusEvery {QStringLiteral("bad-status-every"),
                                             QStringLiteral("Answer every Nth SYSTem:STATus? "
                                                            "with a word that is not hex or too "
                                                            "wide."),
                                             QStringLiteral("n")};
    const QCommandLineOption badStatus {QStringLiteral("bad-status"),
                                        QStringLiteral("A form for --bad-status-every "
                                                       "(repeatable; see below)."),
                                        QStringLiteral("form")};
    // The query may be spelled in any way that PsuModel::queryOf() recognises, as readTexts()
    // stores the pattern it finds and not the text typed.
    const QCommandLineOption muteQuery {QStringLiteral("mute-query"),
                                        QStringLiteral("Never answer this query, as a unit "
                                                       "without the feature (repeatable)."),
                                        QStringLiteral("query")};
    // With an argument the value must reach the program as one word, so a shell needs quotes
    // around the header and its argument.
    const QCommandLineOption ignoreCommand {QStringLiteral("ignore-command"),
                                            QStringLiteral("Take this setting (a header such as "
                                                           "OUTPut, or with its argument: "
                                                           "\"OUTPut OFF\") without acting on "
                                                           "it (repeatable)."),
                                            QStringLiteral("header")};
    const QCommandLineOption identityAfterReturn {QStringLiteral("identity-after-return"),
                                                  QStringLiteral("Answer *IDN? with this once "
                                                                 "the port came back."),
                                                  QStringLiteral("text")};
    const QCommandLineOption vanishAfter {QStringLiteral("vanish-after"),
                                          QStringLiteral("Hang up and remove the port after "
                                                         "this time."),
                                          QStringLiteral("ms")};
    // Counts from each return of the port, so it means nothing without --return-after, and
    // crossCheck() insists on the pair.
    const QCommandLineOption vanishEvery {QStringLiteral("vanish-every"),
                                          QStringLiteral("With --return-after: unplug this long "
                                                         "after each return, and after the start "
                                                         "unless --vanish-after is given."),
                                          QStringLiteral("ms")};
    const QCommandLineOption returnAfter {QStringLiteral("return-after"),
                                          QStringLiteral("Bring the port back this long after it "
                                                         "vanished."),
                                          QStringLiteral("ms")};
    const QCommandLineOption transcript {QStringLiteral("transcript"),
                                         QStringLiteral("Log commands and replies with time "
                                                        "stamps (\"-\": standard error)."),
                                         QStringLiteral("file")};
    const QCommandLineOption quiet {QStringLiteral("quiet"),
                                    QStringLiteral("Do not report ignored commands.")};

    // The list given to the parser, in the order in which the help shows the options. An option
    // declared above but left out here is unknown to the parser: using it on the command line is
    // an error, and isSet() on it only prints a warning and returns false.
    QList<QCommandLineOption> all() const
    {
        return {help,
                version,
                pty,
                link,
                listed,
                usb,
                exec,
                load,
                noise,
                seed,
                idn,
                dropEvery,
                delay,
                split,
                splitGap,
                crlf,
                garbageEvery,
                silent,
                muteAfter,
                latencyPlan,
                late,
                lateEvery,
                duplicateEvery,
                holdReplies,
                echo,
                echoOnly,
                badNumberEvery,
                badNumber,
                badStatusEvery,
                badStatus,
                muteQuery,
                ignoreCommand,
                identityAfterReturn,
                vanishAfter,
                vanishEvery,
                returnAfter,
                transcript,
                quiet};
    }
};

// The longest time psu-sim schedules (a day), and the longest it holds a reply back.
constexpr int maxTimeMs = 86400000;
// Ten minutes. A double because the reply times it limits take fractions; latencyStep() converts
// it, without loss, for its whole milliseconds.
constexpr double maxReplyDelayMs = 600000;
// The largest "every Nth" a fault takes.
constexpr int maxEvery = 1000000;

// One step of --latency-plan, "MS:DELAY", in whole milliseconds.
std::optional<QPair<int, int>> latencyStep(const QString &text)
{
    // "20000:2500" gives the pair 20000 and 2500. A text without a colon yields one part and
    // "1:2:3" yields three, and both are refused. Whether the steps ascend is left to the caller,
    // which sees them in sequence.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return std::nullopt;
    const std::optional<int> from = HostKit::OptionReader::toWhole(parts.at(0), 0, maxTimeMs);
    // The delay has a lower limit than the start time: a step may begin up to a day after the
    // start, but it may hold a reply back for ten minutes at most.
    const std::optional<int> delay
        = HostKit::OptionReader::toWhole(parts.at(1), 0, int(maxReplyDelayMs));
    if (!from || !delay)
        return std::nullopt;
    return qMakePair(*from, *delay);
}

// The forms named by a --bad-number or --bad-status, checked against their table. Empty on
// success.
QString readForms(const QCommandLineParser &parser, const QCommandLineOption &option,
                  const QList<BadForm> &table, QByteArrayList *names)
{
    // The names are stored before they are checked. That is harmless on failure, because
    // parseArguments() then discards the whole Config they were written to.
    for (const QString &name : parser.values(option))
        names->append(name.toUtf8());
    const QByteArrayList unknown = FaultInjector::unknownForms(table, *names);
    // Also the way out when the option was not given: no names means no unknown ones, and the
    // empty list selects all forms.
    if (unknown.isEmpty())
        return QString();
    // The message names the first unknown form only, but lists every form of the table so that the
    // user can correct the rest as well.
    QStringList known;
    for (const BadForm &form : table)
        known.append(QLatin1String(form.name));
    // The last name of an option is its long one where it has two, which fits the two dashes in
    // the message.
    return QStringLiteral("--%1: unknown form \"%2\" (known: %3)")
        .arg(option.names().constLast(), QString::fromUtf8(unknown.constFirst()),
             known.join(QStringLiteral(", ")));
}

// The texts of the port, the identity, the faults by name and the transcript, each checked on
// its own. Empty on success.
QString readTexts(const QCommandLineParser &parser, const OptionTable &t, Config &c)
{
    // Only the syntax of the name is settled here. For the automatic forms the name keeps the raw
    // text, such as "auto:ttyUSB", and the prefix goes into autoPrefix; no port is picked or
    // claimed while the arguments are being read.
    if (parser.isSet(t.listed)) {
        c.mode = Config::Mode::Listed;
        c.listed.name = parser.value(t.listed);
        // The second group is the bare prefix. "auto" matches with that group empty and gets the
        // default prefix, and "auto:ttyUSB" gives "ttyUSB". "auto:" and "auto:tty1" do not match,
        // because the prefix needs at least one character and takes no digits; they fall to the
        // next branch, whose message explains the form. A name such as "autoX" is neither and is
        // judged as an ordinary port name.
        static const QRegularExpression autoForm(QStringLiteral("^auto(:([A-Za-z_]+))?$"));
        const QRegularExpressionMatch picked = autoForm.match(c.listed.name);
        if (picked.hasMatch())
            c.autoPrefix = picked.captured(2).isEmpty() ? QLatin1String(NameClaim::defaultPrefix)
                                                        : picked.captured(2);
        else if (c.listed.name.startsWith(QLatin1String("auto:")))
            return QStringLiteral("--listed: \"%1\" is not auto:PREFIX (letters and _, e.g. "
                                  "auto:ttyUSB)")
                .arg(c.listed.name);
        else if (!ListedPort::validName(c.listed.name))
            return QStringLiteral("--listed: \"%1\" is not a port name (letters, digits and _, "
                                  "e.g. ttyACM0)")
                .arg(c.listed.name);
    }
    if (parser.isSet(t.usb)) {
        // One to four digits on either side, so leading zeros may be left out and both values fit
        // 16 bits. "0483:5740" gives 1155 and 5740 hexadecimal, which is 22336.
        static const QRegularExpression ids(
            QStringLiteral("^([0-9A-Fa-f]{1,4}):([0-9A-Fa-f]{1,4})$"));
        const QRegularExpressionMatch match = ids.match(parser.value(t.usb));
        if (!match.hasMatch())
            return QStringLiteral("--usb: expected VID:PID in hexadecimal, got \"%1\"")
                .arg(parser.value(t.usb));
        c.listed.usb = true;
        // The pattern has already ensured hexadecimal digits and the range, so the conversion
        // needs no success flag and the cast to 16 bits loses nothing.
        c.listed.vendorId = quint16(match.captured(1).toUInt(nullptr, 16));
        c.listed.productId = quint16(match.captured(2).toUInt(nullptr, 16));
    }
    if (parser.isSet(t.link)) {
        // isSet() is true for an option given with an empty value too, so the value has to be
        // tested separately.
        if (parser.value(t.link).isEmpty())
            return QStringLiteral("--link: empty path");
        c.link = parser.value(t.link);
    }
    // Has to come before the identity is cut into fields below, or a listed port would carry the
    // names of the default identity while *IDN? answers with the new one.
    if (parser.isSet(t.idn)) {
        const QString text = parser.value(t.idn);
        if (!validIdentity(text))
            return QStringLiteral("--idn: control characters are not allowed");
        c.model.identity = text.toUtf8();
    }
    // A listed port names the maker, the model and the serial number of the identity.
    const QList<QByteArray> fields = c.model.identity.split(',');
    // An identity of "KV,SIMPSU-1,SIM000001,V2.1" gives KV, SIMPSU-1 and SIM000001, and the
    // version is not used. value() returns an empty field where the identity has too few, so
    // "KV,SIMPSU-1" leaves the serial number empty instead of reading past the end. The fields are
    // filled in for a pseudo-terminal as well, which does no harm.
    c.listed.manufacturer = fields.value(0).trimmed();
    c.listed.product = fields.value(1).trimmed();
    c.listed.serialNumber = fields.value(2).trimmed();
    if (parser.isSet(t.identityAfterReturn)) {
        const QString text = parser.value(t.identityAfterReturn);
        // Unlike --idn, this refuses an empty text. The fields of the listed port were taken from
        // the first identity above and stay as they are, so after a return the device looks the
        // same to the system while the instrument answers with another name.
        if (text.isEmpty() || !validIdentity(text))
            return QStringLiteral("--identity-after-return: expected one line of text");
        c.identityAfterReturn = text.toUtf8();
    }

    for (const QString &query : parser.values(t.muteQuery)) {
        // The pattern of the command table is what Faults::mutedQueries holds, so it is stored in
        // place of the user's spelling. A null result means that the text is not a known query,
        // and the user hears of it at the start instead of running with a fault that never
        // strikes.
        const char *pattern = PsuModel::queryOf(query.toUtf8());
        if (!pattern)
            return QStringLiteral("--mute-query: \"%1\" is not a query psu-sim answers").arg(query);
        c.faults.mutedQueries.append(pattern);
    }
    for (const QString &header : parser.values(t.ignoreCommand)) {
        const QByteArray text = header.toUtf8().trimmed();
        const char *pattern = PsuModel::commandOf(text);
        // Both tests are needed: the first refuses an unknown header, the second a query, which is
        // a known command but has --mute-query for this purpose.
        if (!pattern || PsuModel::queryOf(text))
            return QStringLiteral("--ignore-command: \"%1\" is not a setting psu-sim takes")
                .arg(header);
        const QByteArray argument = PsuModel::argumentOf(text);
        // Builds the same key as LineServer::handleLine(), which looks up the pattern alone and
        // then the pattern, one space and the argument. The two places must keep the same format,
        // since the keys are compared byte for byte. The parentheses matter: the space has to be
        // joined to the QByteArray first, because adding a char to the const char pointer would
        // move the pointer on by 32 bytes instead of appending a space.
        c.faults.ignoredCommands.append(argument.isEmpty() ? QByteArray(pattern)
                                                           : pattern + (' ' + argument));
    }
    QString error
        = readForms(parser, t.badNumber, FaultInjector::badNumbers(), &c.faults.badNumberForms);
    // The second list is read only if the first was good, so that its result cannot overwrite the
    // first error.
    if (error.isEmpty())
        error = readForms(parser, t.badStatus, FaultInjector::badStatusWords(),
                          &c.faults.badStatusForms);
    if (!error.isEmpty())
        return error;

    // Only the name is taken over, "-" for standard error included; nothing is opened here, so a
    // file that cannot be written is not noticed at this point.
    if (parser.isSet(t.transcript)) {
        if (parser.value(t.transcript).isEmpty())
            return QStringLiteral("--transcript: empty file name");
        c.transcript = parser.value(t.transcript);
    }
    c.faults.crlf = parser.isSet(t.crlf);
    c.faults.silent = parser.isSet(t.silent);
    c.faults.echo = parser.isSet(t.echo);
    c.faults.echoOnly = parser.isSet(t.echoOnly);
    c.faults.holdReplies = parser.isSet(t.holdReplies);
    c.quiet = parser.isSet(t.quiet);
    // Stored with or without --exec. crossCheck() decides whether it is a command to run or a
    // stray argument.
    c.command = parser.positionalArguments();
    return QString();
}

// The numbers: the model's, the faults' and the times. Empty on success.
QString readNumbers(const QCommandLineParser &parser, const OptionTable &t, Config &c)
{
    // The reads below run one after another without a test in between, and the reader is asked
    // once, after the last of them, whether one failed.
    HostKit::OptionReader read(parser);
    const QString ms = QStringLiteral("milliseconds");
    read.number(t.load, 0, 1e9, &c.model.loadOhms);
    read.number(t.noise, 0, 0.5, &c.model.noise);
    // The reader fills an int, so the seed takes a detour through one, starting from the value the
    // Config already has. The range of 0 to the largest int means that the conversion back to
    // quint32 cannot change the number.
    int seed = int(c.model.seed);
    read.whole(t.seed, 0, std::numeric_limits<int>::max(), &seed);
    c.model.seed = quint32(seed);
    // The lower limit is 1 for this and the other "every Nth" options, because 0 is the value by
    // which Faults marks a fault as off. A fault is switched off by leaving its option out.
    read.whole(t.dropEvery, 1, maxEvery, &c.faults.dropEvery);
    read.number(t.delay, 0, maxReplyDelayMs, &c.faults.delayMs);
    read.whole(t.split, 1, 65536, &c.faults.splitBytes, QStringLiteral("a number of bytes"));
    read.number(t.splitGap, 0, 60000, &c.faults.splitGapMs);
    read.whole(t.garbageEvery, 1, maxEvery, &c.faults.garbageEvery);
    read.whole(t.muteAfter, 0, maxTimeMs, &c.muteAfterMs, ms);
    read.whole(t.vanishAfter, 0, maxTimeMs, &c.vanishAfterMs, ms);
    // Starts at 1 where the other times of this kind allow 0: a period of 0 would unplug the port
    // again the moment it came back.
    read.whole(t.vanishEvery, 1, maxTimeMs, &c.vanishEveryMs, ms);
    read.whole(t.returnAfter, 0, maxTimeMs, &c.returnAfterMs, ms);
    // The smallest value is one microsecond, the unit in which LineServer schedules replies, so an
    // accepted lateness does not vanish in the rounding by itself.
    read.number(t.late, 0.001, maxReplyDelayMs, &c.faults.lateMs);
    read.whole(t.lateEvery, 1, maxEvery, &c.faults.lateEvery);
    read.whole(t.badNumberEvery, 1, maxEvery, &c.faults.badNumberEvery);
    read.whole(t.badStatusEvery, 1, maxEvery, &c.faults.badStatusEvery);
    read.whole(t.duplicateEvery, 1, maxEvery, &c.faults.duplicateEvery);
    if (!read.ok())
        return read.error();

    if (parser.isSet(t.latencyPlan)) {
        const QString text = parser.value(t.latencyPlan);
        // Starts below zero so that a first step at 0 ms passes the test for ascending times. For
        // "0:0,20000:2500,60000:0" it goes from -1 to 0, 20000 and 60000.
        int previous = -1;
        for (const QString &part : text.split(QLatin1Char(','))) {
            const std::optional<QPair<int, int>> step = latencyStep(part);
            // An absent step is tested first, as it has no time to compare. Equal times are
            // refused along with descending ones, so at most one step begins at a given moment. A
            // trailing comma or an empty value produces an empty part, which has no colon and is
            // refused too.
            if (!step || step->first <= previous)
                return QStringLiteral("--latency-plan: expected ascending MS:DELAY steps (MS up "
                                      "to %1, DELAY up to %2), got \"%3\"")
                    .arg(maxTimeMs)
                    .arg(maxReplyDelayMs)
                    .arg(text);
            previous = step->first;
            c.faults.latencyPlan.append(*step);
        }
    }
    return QString();
}

// The cross-checking step: options that exclude or need each other, and the defaults one
// option gives another. Empty on success.
QString crossCheck(const QCommandLineParser &parser, const OptionTable &t, Config &c)
{
    // The rules ask the parser what the user typed and not what the Config holds, because a value
    // there may just as well be a default.
    if (parser.isSet(t.pty) && parser.isSet(t.listed))
        return QStringLiteral("--pty and --listed exclude each other");
    if (parser.isSet(t.usb) && !parser.isSet(t.listed))
        return QStringLiteral("--usb needs --listed");
    if (parser.isSet(t.link) && parser.isSet(t.listed))
        return QStringLiteral("--link applies to --pty only");
    // Refused because the count alone would have no effect: without --late there is no extra time
    // to add to the chosen replies.
    if (parser.isSet(t.lateEvery) && !parser.isSet(t.late))
        return QStringLiteral("--late-every needs --late");
    if (parser.isSet(t.vanishEvery) && !parser.isSet(t.returnAfter))
        return QStringLiteral("--vanish-every needs --return-after");
    if (parser.isSet(t.identityAfterReturn) && !parser.isSet(t.returnAfter))
        return QStringLiteral("--identity-after-return needs --return-after");
    // This test and the next tie --exec and the positional arguments together: either both are
    // present or neither is. The second one also catches a mistyped option value that was left
    // standing as a word of its own.
    if (parser.isSet(t.exec) && c.command.isEmpty())
        return QStringLiteral("--exec needs a command after \"--\"");
    if (!parser.isSet(t.exec) && !c.command.isEmpty())
        return QStringLiteral("unexpected argument \"%1\" (a command to run goes after --exec "
                              "--)")
            .arg(c.command.constFirst());

    // Alone, --late makes every reply late, and a named form garbles every such reply.
    if (parser.isSet(t.late) && !parser.isSet(t.lateEvery))
        c.faults.lateEvery = 1;
    // Looks at the names gathered by readTexts(), so it works only after that step. With a form
    // named and no count, each numeric reply is garbled; a count of 3 given by the user stays 3.
    // The reverse case needs nothing here, since a count without names uses all forms.
    if (!c.faults.badNumberForms.isEmpty() && !parser.isSet(t.badNumberEvery))
        c.faults.badNumberEvery = 1;
    if (!c.faults.badStatusForms.isEmpty() && !parser.isSet(t.badStatusEvery))
        c.faults.badStatusEvery = 1;
    return QString();
}

} // namespace

// Returns -1 if the program should go on with *config, or else the exit code with which it should
// end, having put the text to show into *output. In that second case *config is untouched, and on
// success *output is. Nothing is printed here, so the caller chooses the stream, standard output
// for the help or standard error for a usage error.
int parseArguments(const QStringList &arguments, Config *config, QString *output)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(helpDescription());
    const OptionTable table;
    parser.addOptions(table.all());
    // Serves the help text only. The parser does not enforce positional arguments, which is why
    // crossCheck() tests for them.
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("With --exec: the command and its arguments."),
                                 QStringLiteral("[-- command [args...]]"));

    // Gives all errors the same shape and exit code, whether they come from the parser or from the
    // reading steps.
    const auto usage = [output](const QString &text) {
        *output = QStringLiteral("psu-sim: %1\nTry \"psu-sim --help\".").arg(text);
        return int(ExitUsage);
    };

    // parse() and not process(), which would print errors and end the program by itself.
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    // Answered before any value is checked, so "--help" works next to a bad value of another
    // option. An unknown option still wins over it, because parse() has failed by then.
    if (parser.isSet(table.help)) {
        *output = parser.helpText();
        return ExitOk;
    }
    // The version is the one set on QCoreApplication, so it has to be set before this function is
    // called.
    if (parser.isSet(table.version)) {
        *output = QStringLiteral("psu-sim %1").arg(QCoreApplication::applicationVersion());
        return ExitOk;
    }

    // A local copy collects the values, so a step that fails halfway leaves nothing behind in the
    // caller's Config.
    Config result;
    QString error = readTexts(parser, table, result);
    // Each step runs only if the one before it succeeded, so the user sees the first error, and
    // crossCheck() can rely on values that are valid on their own.
    if (error.isEmpty())
        error = readNumbers(parser, table, result);
    if (error.isEmpty())
        error = crossCheck(parser, table, result);
    if (!error.isEmpty())
        return usage(error);
    *config = result;
    // Negative, so that it cannot be confused with ExitOk or another exit code.
    return -1;
}

} // namespace PsuSim
