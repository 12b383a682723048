// The generic reader of the serialized struct format.
//
// A struct is one entry-count byte, then the magic and version numbers of the
// structs that have them (int16 each, counted as entries), then id/value pairs
// in any order. Values are little-endian and read from unaligned positions;
// nested structs use the same cursor, so every alignment is relative to the
// start of the outermost buffer. In-place arrays are never copied: the record
// points into the loaded bytes, which must outlive it.
//
// Every failure is logged with its exact diagnostic and reported through the
// ok flag and a null result; nothing aborts and nothing reads past `size`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/support/arena.h"
#include "sonmira/support/struct_schema.h"

namespace sonmira {

// Optional hooks that see the fields of a read in the order they appear in the
// bytes (the data-file tool uses them to print a file as it is laid out).
struct StructReadObserver {
  void* user;
  void (*struct_begin)(void* user, const StructDescription* description);
  void (*field_begin)(void* user, const StructDescription* description,
                      const FieldDescription* field);
  // Called after the field's value is stored in `record`.
  void (*field_end)(void* user, const StructDescription* description,
                    const FieldDescription* field, const void* record);
  void (*struct_end)(void* user, const StructDescription* description);
};

struct StructReader {
  const uint8_t* data;  // start of the bytes
  size_t size;          // number of bytes
  size_t pos;           // offset of the next byte to read
  const StructReadObserver* observer;  // null unless a tool traces the read
};

// A reader over `size` bytes from position 0.
inline StructReader struct_reader_over(const void* data, size_t size) {
  return StructReader{static_cast<const uint8_t*>(data), size, 0, nullptr};
}

// The empty reader: reading from it yields a struct's defaults.
inline StructReader struct_reader_empty() { return StructReader{nullptr, 0, 0, nullptr}; }

// Reads one struct described by `description` at the reader's position into
// `storage`, or into a record taken from the arena (alignment 16, not zeroed)
// when storage is null. Sets *ok to 1 and returns the record, or sets *ok to 0
// and returns null after logging.
void* struct_read(const StructDescription* description, StructReader* reader, void* storage,
                  int* ok, StructArena* arena);

// Typed form: the reader of one struct type.
template <typename T>
inline T* struct_read_as(const StructDescription& description, StructReader* reader, T* storage,
                         int* ok, StructArena* arena) {
  return static_cast<T*>(struct_read(&description, reader, storage, ok, arena));
}

// Fills `record` with the defaults of its schema (reads it from the empty
// reader). Returns false when the schema has required fields.
bool struct_read_defaults(const StructDescription* description, void* record,
                          StructArena* arena);

}  // namespace sonmira
