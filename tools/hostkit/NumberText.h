#ifndef MYDMM_NUMBERTEXT_H
#define MYDMM_NUMBERTEXT_H

#include <QtCore/QByteArray>

namespace HostKit {

// The shortest text of a number that reads back as the same number, byte for byte what
// QByteArray::number(value, 'g' or 'f', QLocale::FloatingPointShortest) makes of a finite
// value, at a fraction of its cost: the logs and JSON Lines write several numbers a cycle.
namespace NumberText {

enum class Form {
    General, // 'g': without exponent unless that is shorter; the exponent of two digits or more
    Fixed, // 'f': never an exponent
};

QByteArray shortest(double value, Form form);
// The same, appended.
void appendShortest(QByteArray &into, double value, Form form);

} // namespace NumberText

} // namespace HostKit

#endif // MYDMM_NUMBERTEXT_H
