// The native instance behind a QuorelHotwordData object, shared by its
// natives and by the recognizer's nativeNew, which reads its address from the
// Java object's `nativeHotwordData` field (a long) and keeps it: recognizers
// share the loaded data read-only and point into it, so the data object stays
// open while they exist.
#pragma once

#include <cstdint>

#include "sonmira/hotword/hotword_data.h"

namespace sonmira {

// The Java class and its handle field (JNI type signature "J").
inline constexpr char kHotwordDataClassPath[] = "com/quorel/sonmira/QuorelHotwordData";
inline constexpr char kHotwordDataHandleField[] = "nativeHotwordData";

// One zero-filled system allocation per data object; released by nativeClose.
struct HotwordDataNative {
  LoadedHotwordData* loaded;  // the loaded file (its in-place arrays point into `bytes`)
  uint8_t* bytes;             // 16-byte aligned private copy of the Java array
  int32_t size;               // bytes of `bytes`
  int32_t num_channels;       // channels of the interleaved audio the recognizers receive
  int32_t channel_to_use;     // channel fed to a network that takes one input channel
};

}  // namespace sonmira
