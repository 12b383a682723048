// Small schemas that exercise every form of the serialized struct format.
#pragma once

#include <cstdint>

#include "sonmira/support/struct_schema.h"

namespace sonmira::testing {

struct InnerConfig {
  int16_t window;   // id 1, required
  float threshold;  // id 2, default 0.25
};

struct EmptyConfig {
  int32_t empty_field;  // id 1
};

struct OptionsConfig {
  int32_t level;  // id 1, default 7
};

union ChoiceConfig {
  EmptyConfig empty;
  OptionsConfig options;
};

struct OuterConfig {
  InnerConfig inner;          // id 1, embedded, required
  OptionsConfig* options;     // id 2, optional pointer
  int32_t num_items;          // id 3
  InnerConfig* items;         // id 4, array of num_items
  uint16_t blob_size;         // id 254
  const int16_t* blob;        // id 5, in place, align 16, padded
  uint32_t kind;              // id 6, one-byte enum
  ChoiceConfig choice;        // id 7, union by kind
  int8_t width;               // id 8
  const uint8_t* wide_blob;   // id 9, count blob_size, element width `width`
  int64_t big;                // id 10, default -1
  float gain;                 // id 11, default 1.5
};

extern const StructDescription kInnerConfigDescription;
extern const StructDescription kOptionsConfigDescription;
extern const StructDescription kOuterConfigDescription;  // magic 4660, version 2

}  // namespace sonmira::testing
