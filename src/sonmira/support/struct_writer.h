// The bounded output buffer of the serialized struct format and the generic
// writer driven by the same schema descriptions as the reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/support/struct_schema.h"

namespace sonmira {

// A bounded byte buffer; nothing grows it.
struct StructWriter {
  uint8_t* data;    // start of the caller's output bytes
  size_t capacity;  // bytes available
  size_t used;      // bytes written so far
};

inline StructWriter struct_writer_over(void* data, size_t capacity) {
  return StructWriter{static_cast<uint8_t*>(data), capacity, 0};
}

// Reserves `length` bytes at the end of the buffer, after zero padding that
// aligns them to `alignment` (a power of two, else abort) from the buffer
// start; zeroes them when zero_fill is nonzero. Null (after logging) when the
// buffer is full.
void* writer_reserve(size_t length, size_t alignment, int zero_fill, StructWriter* buffer);

// Copies `length` bytes to the end of the buffer at `alignment`; length 0
// succeeds at once without padding. False (after logging) when it does not fit.
bool writer_append(const void* source, size_t length, size_t alignment, StructWriter* buffer);

// Writes `record` as described: the entry count, the magic and version numbers,
// then every field in ascending id order, except that a field's count, width
// and selector fields are written before it. Null struct pointers are left out.
// Returns false after logging the first failure.
bool struct_write(const StructDescription* description, const void* record,
                  StructWriter* writer);

}  // namespace sonmira
