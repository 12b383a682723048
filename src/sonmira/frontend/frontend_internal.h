// Shared by the frontend's processing sources only.
#pragma once

#include <cstdint>

namespace sonmira {

// A frame's channel magnitudes live in place over the accumulator storage (as
// uint32) and, in a one-frame feature ring, the int16 features are written
// over the same bytes; bin energies (uint32) are written over the FFT's int16
// bins. Accesses through this type may alias any other type, so the compiler
// keeps their order with respect to those writes.
using AliasedU32 = uint32_t __attribute__((may_alias));

}  // namespace sonmira
