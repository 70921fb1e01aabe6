#ifndef MYDMM_OPTIONREADER_H
#define MYDMM_OPTIONREADER_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <limits>
#include <optional>

class QCommandLineOption;
class QCommandLineParser;

namespace HostKit {

// Reads the values of parsed command-line options into their targets, one style for every host
// tool. An option that is not set leaves its target alone. A value that does not fit fails the
// reader with one line, "--NAME needs WHAT, not 'VALUE'"; after the first failure the other
// reads do nothing, so that the first bad option is the one reported.
class OptionReader
{
public:
    // The longest interval a QTimer takes, in milliseconds and in whole seconds: longer times
    // cannot be set up as timers, so options that become timers are bounded by these.
    static constexpr int maxTimerMs = std::numeric_limits<int>::max();
    static constexpr int maxTimerSeconds = maxTimerMs / 1000;

    explicit OptionReader(const QCommandLineParser &parser);

    // A finite number from min to max, in the C locale ("12.5", "1e-3").
    void number(const QCommandLineOption &option, double min, double max, double *target);
    void number(const QCommandLineOption &option, double min, double max,
                std::optional<double> *target);
    // A whole number from min to max. `what` names it in the message ("a slot number",
    // "milliseconds"); a max of the largest int reads "of MIN or more".
    void whole(const QCommandLineOption &option, int min, int max, int *target,
               const QString &what = QStringLiteral("a whole number"));
    void whole(const QCommandLineOption &option, int min, int max, std::optional<int> *target,
               const QString &what = QStringLiteral("a whole number"));
    // "on" or "off" ("1" or "0"), in any case.
    void onOff(const QCommandLineOption &option, std::optional<bool> *target);
    // Items separated by commas, and from every time the option is given, in their order
    // without repeats; each one of `allowed` unless that is empty.
    void list(const QCommandLineOption &option, const QStringList &allowed, QStringList *target);

    bool ok() const { return m_error.isEmpty(); }
    // The first failure, empty while there is none.
    QString error() const { return m_error; }

    // The same checks on a text from elsewhere than a command line; empty when it does not fit.
    static std::optional<double> toNumber(const QString &text, double min, double max);
    static std::optional<int> toWhole(const QString &text, int min, int max);
    static std::optional<bool> toOnOff(const QString &text);
    static std::optional<QStringList> toList(const QStringList &values, const QStringList &allowed);

private:
    // The option's value when it is set and no read has failed yet.
    std::optional<QString> value(const QCommandLineOption &option) const;
    void fail(const QCommandLineOption &option, const QString &what, const QString &value);

    const QCommandLineParser &m_parser;
    QString m_error;
};

} // namespace HostKit

#endif // MYDMM_OPTIONREADER_H
