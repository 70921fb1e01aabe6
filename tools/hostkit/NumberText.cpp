#include "NumberText.h"

#include <QtCore/QLocale>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace HostKit::NumberText {

void appendShortest(QByteArray &into, double value, Form form)
{
    const char qtForm = form == Form::General ? 'g' : 'f';
    if (!std::isfinite(value)) {
        into += QByteArray::number(value, qtForm, QLocale::FloatingPointShortest);
        return;
    }
    // The shortest digits that read back as the value, in the form "-d.ddde-xx".
    char buffer[64];
    const std::to_chars_result done
        = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (done.ec != std::errc()) {
        into += QByteArray::number(value, qtForm, QLocale::FloatingPointShortest);
        return;
    }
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
    // At most 17 digits, a sign, a point and 324 zeros (5e-324 in the fixed form).
    char text[400];
    char *out = text;
    // Zero has no sign.
    if (negative && value != 0)
        *out++ = '-';
    const auto put = [&out](const char *from, int count) {
        std::memcpy(out, from, size_t(count));
        out += count;
    };
    const auto zeros = [&out](int count) {
        std::memset(out, '0', size_t(count));
        out += count;
    };
    if (useExponent) {
        *out++ = digits[0];
        if (length > 1) {
            *out++ = '.';
            put(digits + 1, length - 1);
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        if (magnitude >= 100)
            *out++ = char('0' + magnitude / 100);
        *out++ = char('0' + magnitude / 10 % 10);
        *out++ = char('0' + magnitude % 10);
    } else if (decpt <= 0) {
        *out++ = '0';
        *out++ = '.';
        zeros(-decpt);
        put(digits, length);
    } else if (decpt >= length) {
        put(digits, length);
        zeros(decpt - length);
    } else {
        put(digits, decpt);
        *out++ = '.';
        put(digits + decpt, length - decpt);
    }
    into.append(text, int(out - text));
}

QByteArray shortest(double value, Form form)
{
    QByteArray text;
    appendShortest(text, value, form);
    return text;
}

} // namespace HostKit::NumberText
