#include "NumberText.h"

#include <QtCore/QLocale>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace HostKit::NumberText {

QByteArray shortest(double value, Form form)
{
    const char qtForm = form == Form::General ? 'g' : 'f';
    if (!std::isfinite(value))
        return QByteArray::number(value, qtForm, QLocale::FloatingPointShortest);
    // The shortest digits that read back as the value, in the form "-d.ddde-xx".
    char buffer[64];
    const std::to_chars_result done
        = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (done.ec != std::errc())
        return QByteArray::number(value, qtForm, QLocale::FloatingPointShortest);
    const char *p = buffer;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    char digits[32];
    int length = 0;
    for (; p < done.ptr && *p != 'e' && length < int(sizeof digits); ++p) {
        if (*p != '.')
            digits[length++] = *p;
    }
    // The exponent: "e", its sign and its digits, up to the end of what to_chars wrote.
    int exponent = 0;
    for (const char *e = p + 2; e < done.ptr; ++e)
        exponent = exponent * 10 + (*e - '0');
    if (p + 1 < done.ptr && p[1] == '-')
        exponent = -exponent;
    const int decpt = exponent + 1; // digits before the point
    // Qt's choice for 'g': the exponent when the number has digits beyond the point that the
    // fixed form would have to fill up with more zeros than the exponent takes.
    bool useExponent = false;
    if (form == Form::General) {
        int cutoff = 6;
        if (decpt > 0) {
            cutoff = length + 4 + (decpt > 100 ? 2 : 1);
            if (length > decpt)
                ++cutoff;
        }
        useExponent = decpt != length && (decpt <= -4 || decpt > cutoff);
    }
    QByteArray text;
    text.reserve(length + 8 + (decpt > 0 ? decpt : -decpt));
    // Zero has no sign.
    if (negative && value != 0)
        text += '-';
    if (useExponent) {
        text += digits[0];
        if (length > 1) {
            text += '.';
            text.append(digits + 1, length - 1);
        }
        text += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        if (magnitude < 10)
            text += '0';
        text += QByteArray::number(magnitude);
    } else if (decpt <= 0) {
        text += "0.";
        text.append(-decpt, '0');
        text.append(digits, length);
    } else if (decpt >= length) {
        text.append(digits, length);
        text.append(decpt - length, '0');
    } else {
        text.append(digits, decpt);
        text += '.';
        text.append(digits + decpt, length - decpt);
    }
    return text;
}

} // namespace HostKit::NumberText
