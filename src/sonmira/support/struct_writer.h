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
// and selector fields are written before it. Null struct pointers, and null
// optional in-place arrays with a nonzero count (absent fields, as the reader
// leaves them), are left out.
// Returns false after logging the first failure.
bool struct_write(const StructDescription* description, const void* record,
                  StructWriter* writer);

// The pieces struct_write is made of, for encoders that choose their own
// field order and values (the testing library's StructEncoder): every byte of
// the format is written by these functions.

// The entry count byte, then the magic and the version number (int16 each)
// unless they are negative. False after logging.
bool struct_write_header(const StructDescription* description, uint8_t entry_count,
                         int32_t magic, int32_t version, StructWriter* writer);

// A scalar in the width of its wire type, little-endian: a float field's
// `number` as a single-precision float, any other field's `integer`
// truncated to the width. False (after logging) when it does not fit.
bool struct_write_scalar(WireType wire, int64_t integer, double number, StructWriter* writer);

// The value of in-place array `field` of `description`: `count` elements of
// `width` bytes from `bytes`, after zero padding to the field's alignment (its
// own, else the element width; a multiple of it measured from the buffer
// start, as the reader aligns), then, for padded arrays, zero filler up to a
// multiple of 8 elements. A count or width of 0 writes nothing. False after
// logging.
bool struct_write_blob(const StructDescription* description, const FieldDescription* field,
                       const void* bytes, int64_t count, int64_t width, StructWriter* writer);

}  // namespace sonmira
