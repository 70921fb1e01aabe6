#ifndef MYDMM_SEQUENCEFILE_H
#define MYDMM_SEQUENCEFILE_H

#include "CommandLanguage.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>

namespace HostKit {

// The plan of psuctl --sequence, read and checked whole: a bad line refuses all of it, since
// half a plan is not that plan. Two forms:
//
// - Commands: a file in the command language, one line at a time.
// - Csv: a table of steps, as RFC 4180 has it: a cell in double quotes may hold commas, line
//   breaks and a doubled quote for a quote; spaces outside the quotes are ignored. The header
//   row names the columns, in any order and case: `time` (the step's offset from the start of
//   the plan) or `duration` (how long the step holds before the next one), and any of
//   `voltage`, `current` and `output`; a name may carry its unit, "Voltage (V)" or
//   "Voltage [V]": V, A, and s or ms for times (a bare number then counts in ms), no other.
//   Times take what `wait` takes ("2.5", "2.5s", "250ms"), times must not go backwards, and
//   every cell goes through the command language's checks, limits included. An empty cell
//   leaves that setting as it is. Within a step the output is switched off before the values
//   change and switched on after they have been set, so that it never carries a mix of old and
//   new values longer than it must. Blank lines and lines beginning with '#' hold no step; a
//   row is numbered by the line it begins on.
// A byte order mark before the first line is skipped, in both forms.
class SequenceFile
{
public:
    enum class Form { Commands, Csv };

    // A plan is not a log: larger files are refused.
    static constexpr int maxBytes = 1 << 20;

    struct Step
    {
        int line = 0; // in the file, from 1
        QVector<Command> commands;
    };
    struct Error
    {
        int line = 0;
        QString reason;
    };
    struct Plan
    {
        QVector<Step> steps;
        QVector<Error> errors; // every bad line; the plan is good when there is none

        bool ok() const { return errors.isEmpty(); }
    };

    // The form of a file by its name: ".csv" (in any case) is the table of steps.
    static Form formOf(const QString &path);
    static Plan read(const QByteArray &content, Form form, const CommandLanguage &language);

private:
    static Plan readCommands(const QStringList &lines, const CommandLanguage &language);
    static Plan readCsv(const QStringList &lines, const CommandLanguage &language);
};

} // namespace HostKit

#endif // MYDMM_SEQUENCEFILE_H
