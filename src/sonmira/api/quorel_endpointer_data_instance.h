// The native instance behind a QuorelEndpointerData object, shared by its
// natives and by QuorelEndpointer.nativeNew, which reads its address from the
// Java object's `nativeEndpointerData` field.
#pragma once

#include <cstdint>

#include "sonmira/endpointer/endpointer_data.h"

namespace sonmira {

// One zero-filled system allocation per data object; released by nativeClose.
struct EndpointerDataInstance {
  LoadedEndpointerData* loaded;  // the loaded file (points into `bytes`)
  uint8_t* bytes;                // 16-byte aligned copy of the Java array
  uint32_t size;                 // bytes of `bytes`
};

}  // namespace sonmira
