#ifndef MYDMM_PSUMODE_H
#define MYDMM_PSUMODE_H

/// \file PsuMode.h
/// The regulation mode of the supply's output, as the mode bit of its status word gives it.

#include <QtCore/QtGlobal>

/// What limits the output: its current (the load would draw more than the current set) or its
/// voltage. The values are those of the mode bit (bit 0 of the status word) that
/// DmmData::mode() and the `mode` argument of the signal `updateCx` carry as a bare `uchar`.
enum class PsuMode : uchar {
    ConstantCurrent
    = 0, ///< CC: the output holds the current set; the voltage is below the one set.
    ConstantVoltage = 1, ///< CV: the output holds the voltage set; the current is below the limit.
};

/// The mode that a mode bit (a DmmData::mode() or the `mode` of `updateCx`) stands for; bits
/// above bit 0 are ignored.
constexpr PsuMode psuMode(uchar modeBit)
{
    return PsuMode(modeBit & 1u);
}

#endif // MYDMM_PSUMODE_H
