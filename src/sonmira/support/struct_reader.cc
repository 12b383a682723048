/*
 * Decodes tagged binary records into C structs, guided by a description table for each struct. A
 * record is an entry-count byte, an optional magic and version number, and then field ids, each
 * followed by its value; nested records recurse through the same routine. Each record being read
 * has its own array of flags for the fields seen so far, which enforces that counts, widths and
 * selectors come before the fields that need them and decides which fields get defaults. Blobs are
 * not copied but point into the reader's data, which must therefore outlive the record.
 */
#include "sonmira/support/struct_reader.h"

#include <cstdio>
#include <cstring>

#include "sonmira/support/log.h"
#include "sonmira/support/resource_bounds.h"

namespace sonmira {

namespace {

// Structs have at most this many fields; a schema with more is a programming
// error caught by the test of every description.
constexpr uint32_t kMaxFields = 64;

// Reads width bytes, at most 8, with the lowest first. For a signed value the bits above the sign
// are filled in: FE FF with width 2 gives 0xFFFE, whose sign bit is set, so the result is -2. A
// width of 8 already fills the result and needs no extension.
int64_t load_le(const uint8_t* p, uint32_t width, bool is_signed) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  if (is_signed && width < 8) {
    const uint64_t sign = 1ull << (8 * width - 1);
    if (value & sign) value |= ~((sign << 1) - 1);
  }
  return static_cast<int64_t>(value);
}

void log_read_failed(const char* prefix, const char* target, const StructReader* reader,
                     size_t length) {
  log_error("read failed %s%s buffer.size %zu length %zu pos %zu\n", prefix, target, reader->size,
            length, reader->pos);
}

// The returned position also indexes the array of flags for fields already read, which runs
// parallel to the description. -1 means the id is not in the schema.
int field_index(const StructDescription* d, uint8_t id) {
  for (uint32_t i = 0; i < d->num_fields; ++i) {
    if (d->fields[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// "Unknown field id" and its diagnostics line: the 16 bytes after the id and
// which fields of the schema were read, in ascending id order.
void log_unknown_field(const StructDescription* d, const StructReader* r, uint8_t id,
                       const bool* set) {
  log_error("Unknown field id %d in %s\n", id, d->name);
  char text[1536];
  int n = snprintf(text, sizeof(text),
                   "Unknown field diagnostics for struct %s:\nBuffer: pos = %d size = %d contents = ",
                   d->name, static_cast<int>(r->pos), static_cast<int>(r->size));
  // snprintf returns the length it wanted to write, so n can pass the buffer size. Every append
  // therefore tests n first; otherwise sizeof(text) - n would wrap to a huge size. Positions past
  // the end of the data print as 00.
  for (size_t i = 0; i < 16 && n > 0 && static_cast<size_t>(n) < sizeof(text); ++i) {
    const size_t at = r->pos + i;
    const unsigned byte = at < r->size ? r->data[at] : 0;
    n += snprintf(text + n, sizeof(text) - n, "%02x", byte);
  }
  if (n > 0 && static_cast<size_t>(n) < sizeof(text)) {
    n += snprintf(text + n, sizeof(text) - n, "\nFields set: ");
  }
  bool first = true;
  // Walking the possible ids instead of the table gives ascending order whatever order the
  // description uses.
  for (int candidate = 1; candidate <= 255; ++candidate) {
    const int index = field_index(d, static_cast<uint8_t>(candidate));
    if (index < 0) continue;
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) break;
    n += snprintf(text + n, sizeof(text) - n, "%s%d = %d", first ? "" : ", ", candidate,
                  set[index] ? 1 : 0);
    first = false;
  }
  log_error("%s", text);
}

// A field that an already-read array depends on (its count, element width
// or union selector) must not be read again: the record would then describe
// the array with values that do not match the bytes taken for it. Returns the
// dependent field, or null.
const FieldDescription* read_dependent(const StructDescription* d, const FieldDescription* f,
                                       const bool* set) {
  // A repeated field is refused only once something read relies on it. The order count, count,
  // blob is accepted and the second count holds, while count, blob, count is refused.
  for (uint32_t i = 0; i < d->num_fields; ++i) {
    const FieldDescription* g = &d->fields[i];
    if (!set[i]) continue;
    // count_id serves as the element count for blobs and arrays and as the selector for unions. A
    // width_id of 0 means the blob has a fixed element width, so it names no field.
    const bool depends =
        ((g->wire == kWireBlob || g->wire == kWireStructArray || g->wire == kWireUnion) &&
         g->count_id == f->id) ||
        (g->wire == kWireBlob && g->width_id != 0 && g->width_id == f->id);
    if (depends) return g;
  }
  return nullptr;
}

bool read_int16_header(StructReader* r, const char* target, const char* failed_format,
                       const char* invalid_format, const StructDescription* d, int32_t expected) {
  // The first comparison keeps the subtraction from wrapping if pos is already beyond size.
  if (r->size < r->pos || r->size - r->pos < 2) {
    log_read_failed("", target, r, 2);
    log_error(failed_format, d->name);
    return false;
  }
  const int16_t value = static_cast<int16_t>(load_le(r->data + r->pos, 2, true));
  r->pos += 2;
  // Both sides are narrowed to 16 bits, so an expected number above 32767 still matches its own
  // bit pattern, although the value read is negative.
  if (value != static_cast<int16_t>(expected)) {
    log_error(invalid_format, d->name);
    return false;
  }
  return true;
}

bool read_scalar(const StructDescription* d, const FieldDescription* f, StructReader* r,
                 void* record) {
  const uint32_t width = wire_type_width(f->wire);
  if (r->size < r->pos || r->size - r->pos < width) {
    // The three branches differ only in the target name they log; the failure is the same.
    if (f->wire == kWireFloat) {
      log_read_failed("obj->", f->name, r, width);
    } else if (f->wire == kWireEnum8 || f->wire == kWireEnum32) {
      log_read_failed("", "&tmp", r, width);
    } else {
      log_read_failed("", "&read_target", r, width);
    }
    log_error("Failed to read %s.%s at 0x%x\n", d->name, f->name, static_cast<unsigned>(r->pos));
    return false;
  }
  const uint8_t* p = r->data + r->pos;
  void* target = struct_field_address(record, f);
  if (f->wire == kWireFloat) {
    float value;
    memcpy(&value, p, 4);
    // The wire always carries a 4-byte float. When the struct member is a double the value is
    // widened first, because copying 4 bytes would fill only half of it.
    if (f->memory_size == sizeof(double)) {
      const double wide = value;
      memcpy(target, &wide, sizeof(wide));
    } else {
      memcpy(target, &value, sizeof(value));
    }
  } else {
    // Signedness matters when the member is wider than the wire value: a byte FF is stored as -1
    // if signed and as 255 if not.
    const bool is_signed = wire_type_is_signed(f->wire) || f->wire == kWireFlag ||
                           f->wire == kWireEnum32;
    struct_field_set_int(record, f, load_le(p, width, is_signed));
  }
  r->pos += width;
  return true;
}

// Declared ahead because the union, array and nested struct readers call it while it calls them
// through read_field.
bool read_struct_into(const StructDescription* d, StructReader* r, void* storage,
                      StructArena* arena, void** out);

bool set_default(const StructDescription* d, const FieldDescription* f, void* record,
                 StructArena* arena, const void* root_record);

bool read_union(const StructDescription* d, const FieldDescription* f, const bool* set,
                StructReader* r, void* record, StructArena* arena) {
  // count_id must name a field of the same description, since the position found is used directly
  // as an index.
  const int selector_index = field_index(d, f->count_id);
  const FieldDescription* selector = &d->fields[selector_index];
  if (!set[selector_index]) {
    log_error("%s has not been set yet, and it is a dependency for %s.\n", selector->name,
              f->name);
    return false;
  }
  const int64_t type = struct_field_get_int(record, selector);
  // The selector comes from the data, so it is checked against the table before use. A null entry
  // marks a number inside the range that has no record type.
  if (type < 0 || type >= f->num_alternatives || f->alternatives[type] == nullptr) {
    log_error("%s.%s is not a valid type for %s.%s", d->name, selector->name, d->name, f->name);
    return false;
  }
  void* storage = struct_field_address(record, f);
  // Alternatives can be smaller than the union, so the whole member is cleared first and the bytes
  // beyond the chosen record are zero.
  memset(storage, 0, f->memory_size);
  void* out = nullptr;
  if (!read_struct_into(f->alternatives[type], r, storage, arena, &out)) {
    log_error("Failed to read %s.%s\n", d->name, f->name);
    return false;
  }
  return true;
}

bool read_blob(const StructDescription* d, const FieldDescription* f, const bool* set,
               StructReader* r, void* record) {
  const int count_index = field_index(d, f->count_id);
  const FieldDescription* count_field = &d->fields[count_index];
  if (!set[count_index]) {
    log_error("%s has not been set yet, and it is a dependency for %s.\n", count_field->name,
              f->name);
    return false;
  }
  // The element width is either fixed by the description or taken from another field, which must
  // then have been read earlier, just like the count.
  int64_t width = f->element_width;
  if (f->width_id != 0) {
    const int width_index = field_index(d, f->width_id);
    const FieldDescription* width_field = &d->fields[width_index];
    if (!set[width_index]) {
      log_error("%s has not been set yet, and it is a dependency for %s.\n", width_field->name,
                f->name);
      return false;
    }
    width = struct_field_get_int(record, width_field);
  }
  const int64_t count = struct_field_get_int(record, count_field);
  const void** target = static_cast<const void**>(struct_field_address(record, f));
  // An empty blob takes nothing from the data, neither alignment bytes nor filler, and is stored
  // as null.
  if (count == 0) {
    *target = nullptr;
    return true;
  }
  size_t alignment = f->alignment != 0 ? f->alignment : static_cast<size_t>(width > 0 ? width : 1);
  // Alignment is counted from the start of the buffer, not from a memory address. At position 13
  // with alignment 4 the remainder is 1, so 3 bytes are skipped and the blob starts at 16.
  size_t aligned = r->pos;
  if (aligned % alignment != 0) aligned += alignment - aligned % alignment;
  // Negative counts or widths, and products beyond the buffer, cannot fit.
  size_t length = SIZE_MAX;
  // Dividing the size avoids an overflow in count * width. With 100 bytes and width 4, a count of
  // 25 gets a length of 100, while 26 keeps SIZE_MAX and fails the test below. Width 0 is handled
  // first, since it cannot be a divisor.
  if (count > 0 && width >= 0 && (width == 0 || count <= static_cast<int64_t>(r->size) / width)) {
    length = static_cast<size_t>(count * width);
  }
  // The start is compared first so that the subtraction on the right cannot wrap.
  if (aligned > r->size || length > r->size - aligned) {
    log_error("skip failed %s%s buffer.size %zu length %zu pos %zu\n", "obj->", f->name, r->size,
              length, aligned);
    log_error("Could not offset into loaded data for %s.%s\n", d->name, f->name);
    return false;
  }
  *target = r->data + aligned;
  r->pos = aligned + length;
  if (f->flags & kFieldPadded) {
    // Filler rounds the number of elements, not of bytes, up to a multiple of 8: 13 elements of
    // width 2 are followed by 3 * 2 = 6 bytes. The outer % 8 makes the filler 0 when the count is
    // already a multiple.
    const size_t filler = static_cast<size_t>((8 - count % 8) % 8) * static_cast<size_t>(width);
    // pos is at most size here, because the blob itself was found to fit.
    if (filler > r->size - r->pos) {
      log_error("Padding on %s.%s is over the end of the source.\n", d->name, f->name);
      return false;
    }
    r->pos += filler;
  }
  return true;
}

bool read_array(const StructDescription* d, const FieldDescription* f, const bool* set,
                StructReader* r, void* record, StructArena* arena) {
  const int count_index = field_index(d, f->count_id);
  const FieldDescription* count_field = &d->fields[count_index];
  if (!set[count_index]) {
    log_error("%s has not been set yet, and it is a dependency for %s.\n", count_field->name,
              f->name);
    return false;
  }
  const int64_t count = struct_field_get_int(record, count_field);
  void** target = static_cast<void**>(struct_field_address(record, f));
  if (count == 0) {
    *target = nullptr;
    return true;
  }
  // Every element takes at least its entry-count byte, so a count beyond the
  // bytes left cannot be genuine; refusing it also bounds the allocation.
  const size_t left = r->size > r->pos ? r->size - r->pos : 0;
  uint8_t* elements = nullptr;
  if (count > 0 && static_cast<uint64_t>(count) <= left) {
    // Each record in memory is far larger than its smallest encoding; the
    // bound keeps a file of empty records from multiplying into gigabytes.
    const int64_t bytes = count * static_cast<int64_t>(f->nested->record_size);
    char what[160];
    snprintf(what, sizeof(what), "%s.%s (%s records of %zu bytes)", d->name, f->name,
             count_field->name, static_cast<size_t>(f->nested->record_size));
    // The check logs its own message, so this path returns without the allocation message below.
    if (!resource_bound_check(what, bytes, kMaxStructArrayBytes, "bytes")) return false;
    elements = static_cast<uint8_t*>(arena_alloc(arena, 16, static_cast<size_t>(bytes), 0));
  }
  // A negative count, a count beyond the bytes left and a failed allocation all arrive here with a
  // null pointer and share one message.
  if (elements == nullptr) {
    log_error("Failed to alloc %s.%s.\n", d->name, f->name);
    return false;
  }
  // Records are decoded one after another from the data and laid out record_size bytes apart. The
  // field gets its pointer only after the last one succeeds, so a failure never leaves it pointing
  // at a partly decoded array.
  for (int64_t i = 0; i < count; ++i) {
    void* out = nullptr;
    if (!read_struct_into(f->nested, r, elements + i * f->nested->record_size, arena, &out)) {
      log_error("Failed to read element %d of %s.%s.\n", static_cast<int>(i), "obj", f->name);
      return false;
    }
  }
  *target = elements;
  return true;
}

bool read_field(const StructDescription* d, const FieldDescription* f, const bool* set,
                StructReader* r, void* record, StructArena* arena) {
  switch (f->wire) {
    case kWireStruct: {
      // An embedded struct is decoded straight into its place inside the outer record, so it needs
      // no allocation of its own.
      void* out = nullptr;
      if (!read_struct_into(f->nested, r, struct_field_address(record, f), arena, &out)) {
        log_error("Failed to read %s.%s\n", d->name, f->name);
        return false;
      }
      return true;
    }
    case kWireStructPointer: {
      void** target = static_cast<void**>(struct_field_address(record, f));
      if (r->pos >= r->size) {
        log_error("peek failed %s buffer.size %zu length %zu pos %zu\n", "&tmp_fields", r->size,
                  static_cast<size_t>(1), r->pos);
        log_error("Failed to read fields of %s.%s\n", d->name, f->name);
        return false;
      }
      // The byte 255 stands where the entry count would be and means a null pointer. It is
      // consumed only in that case; otherwise it stays for read_struct_into, which reads it as the
      // count. A record behind a pointer therefore cannot have 255 entries.
      if (r->data[r->pos] == 255) {
        r->pos += 1;
        *target = nullptr;
        return true;
      }
      void* out = nullptr;
      // Passing null as storage makes the record come from the arena.
      if (!read_struct_into(f->nested, r, nullptr, arena, &out)) {
        log_error("Failed to read %s.%s\n", d->name, f->name);
        return false;
      }
      *target = out;
      return true;
    }
    case kWireStructArray:
      return read_array(d, f, set, r, record, arena);
    case kWireBlob:
      return read_blob(d, f, set, r, record);
    case kWireUnion:
      return read_union(d, f, set, r, record, arena);
    default:
      return read_scalar(d, f, r, record);
  }
}

// Gives a field that was absent from the data its default value. The caller runs this after all
// entries are read and goes through the fields in description order.
bool set_default(const StructDescription* d, const FieldDescription* f, void* record,
                 StructArena* arena, const void*) {
  switch (f->wire) {
    case kWireStruct: {
      // Reading from a reader without bytes yields an entry count of 0, so every nested field
      // takes its own default. It fails if the nested struct has a required field or expects a
      // magic or version number.
      StructReader empty = struct_reader_empty();
      void* out = nullptr;
      if (!read_struct_into(f->nested, &empty, struct_field_address(record, f), arena, &out)) {
        log_error("Failed setting %s.%s default\n", d->name, "obj");
        return false;
      }
      return true;
    }
    case kWireUnion: {
      // The selector must already hold its value. If it was absent from the data as well, its
      // default has to be set first, so the description must list the selector before the union.
      const FieldDescription* selector = &d->fields[field_index(d, f->count_id)];
      const int64_t type = struct_field_get_int(record, selector);
      if (type < 0 || type >= f->num_alternatives || f->alternatives[type] == nullptr) {
        log_error("%s.%s is not a valid type for %s.%s", d->name, selector->name, d->name,
                  f->name);
        return false;
      }
      void* storage = struct_field_address(record, f);
      memset(storage, 0, f->memory_size);
      StructReader empty = struct_reader_empty();
      void* out = nullptr;
      if (!read_struct_into(f->alternatives[type], &empty, storage, arena, &out)) {
        log_error("Failed setting %s.%s default\n", d->name, "obj");
        return false;
      }
      return true;
    }
    // Only the pointer is set; a count field that belongs to it keeps the value it was read or
    // defaulted to.
    case kWireStructPointer:
    case kWireStructArray:
    case kWireBlob:
      *static_cast<void**>(struct_field_address(record, f)) = nullptr;
      return true;
    case kWireFloat: {
      void* target = struct_field_address(record, f);
      // As when reading from the data, the size of the member decides whether a double or a float
      // is stored.
      if (f->memory_size == sizeof(double)) {
        const double value = f->default_value;
        memcpy(target, &value, sizeof(value));
      } else {
        const float value = static_cast<float>(f->default_value);
        memcpy(target, &value, sizeof(value));
      }
      return true;
    }
    default:
      struct_field_set_int(record, f, static_cast<int64_t>(f->default_value));
      return true;
  }
}

// Decodes one record, either into the given storage or into arena memory when storage is null. The
// order is fixed: entry count, header numbers, entries, then defaults for what is missing. The
// result is handed out only when all of it succeeds, but given storage may be partly filled after
// a failure.
bool read_struct_into(const StructDescription* d, StructReader* r, void* storage,
                      StructArena* arena, void** out) {
  int count = 0;
  // At the end of the data the count stays 0 instead of failing, which is what lets an empty
  // reader produce a record of defaults.
  if (r->pos < r->size) count = r->data[r->pos++];
  int header_entries = 0;
  // A negative magic or version in the description means the struct carries none, and no bytes are
  // read for it.
  if (d->magic >= 0) {
    if (!read_int16_header(r, "&magic_number", "Failed to read %s's magic number.\n",
                           "Invalid magic number for %s.\n", d, d->magic)) {
      return false;
    }
    ++header_entries;
  }
  if (d->version >= 0) {
    if (!read_int16_header(r, "&version_number", "Failed to read %s's version number.\n",
                           "Invalid version number for %s.\n", d, d->version)) {
      return false;
    }
    ++header_entries;
  }
  // The count byte includes the header numbers: a count of 5 with both present leaves 3 fields. A
  // smaller count than the header needs contradicts the data and is refused.
  if (count < header_entries) {
    log_error("Invalid entry count %d for %s.\n", count, d->name);
    return false;
  }
  void* record = storage;
  if (record == nullptr) {
    record = arena_alloc(arena, 16, d->record_size, 0);
    if (record == nullptr) {
      log_error("Failed to alloc %s.\n", d->name);
      return false;
    }
  }
  // Each call has its own flags, so the fields of a nested record never count as read in the outer
  // one. The array length limits a description to kMaxFields fields.
  bool set[kMaxFields] = {};
  const StructReadObserver* observer = r->observer;
  // Each callback is tested on its own, so an observer can supply just the ones it needs.
  if (observer != nullptr && observer->struct_begin != nullptr) {
    observer->struct_begin(observer->user, d);
  }
  for (int n = count - header_entries; n > 0; --n) {
    if (r->pos >= r->size) {
      log_read_failed("", "&field_id", r, 1);
      log_error("Missing field id in a %s 0x%x\n", d->name, static_cast<unsigned>(r->pos));
      return false;
    }
    const uint8_t id = r->data[r->pos++];
    const int index = field_index(d, id);
    // An unknown id ends the whole read, because nothing in the data gives the length of its value
    // and the next entry could not be found.
    if (index < 0) {
      log_unknown_field(d, r, id, set);
      return false;
    }
    const FieldDescription* f = &d->fields[index];
    // This comes before the value is read, so the count, width or selector already in use stays
    // unchanged, and before the observer hears of the field.
    if (const FieldDescription* dependent = read_dependent(d, f, set)) {
      log_error("%s.%s appears again after %s.%s, which depends on it.\n", d->name, f->name,
                d->name, dependent->name);
      return false;
    }
    if (observer != nullptr && observer->field_begin != nullptr) {
      observer->field_begin(observer->user, d, f);
    }
    if (!read_field(d, f, set, r, record, arena)) return false;
    // Set only after the value is stored, because the readers of dependent fields take this flag
    // as proof that the value in the record is usable.
    set[index] = true;
    if (observer != nullptr && observer->field_end != nullptr) {
      observer->field_end(observer->user, d, f, record);
    }
  }
  // Required fields are checked in the same pass, so defaults may already have been written when a
  // missing one ends the read.
  for (uint32_t i = 0; i < d->num_fields; ++i) {
    if (set[i]) continue;
    const FieldDescription* f = &d->fields[i];
    if (f->flags & kFieldRequired) {
      log_error("%s has not been set in %s.\n", f->name, d->name);
      return false;
    }
    if (!set_default(d, f, record, arena, record)) return false;
  }
  // A failed read returns before this point, so an observer can see a struct begin without seeing
  // it end.
  if (observer != nullptr && observer->struct_end != nullptr) {
    observer->struct_end(observer->user, d);
  }
  *out = record;
  return true;
}

}  // namespace

// Wraps the decoder for callers: success returns the storage passed in, or the arena record when
// storage is null, and failure returns null with ok set to 0. The reader stays where decoding
// stopped, so after a success the next read continues behind this record.
void* struct_read(const StructDescription* description, StructReader* reader, void* storage,
                  int* ok, StructArena* arena) {
  void* out = nullptr;
  if (!read_struct_into(description, reader, storage, arena, &out)) {
    *ok = 0;
    return nullptr;
  }
  *ok = 1;
  return out;
}

bool struct_read_defaults(const StructDescription* description, void* record,
                          StructArena* arena) {
  StructReader empty = struct_reader_empty();
  int ok = 0;
  // Success returns the record itself, so the comparison with null is the whole success test and
  // ok needs no look.
  return struct_read(description, &empty, record, &ok, arena) != nullptr;
}

const FieldDescription* struct_field_by_id(const StructDescription* description, uint8_t id) {
  const int index = field_index(description, id);
  return index < 0 ? nullptr : &description->fields[index];
}

// Compares names exactly and returns the first match in description order, or null when there is
// none.
const FieldDescription* struct_field_by_name(const StructDescription* description,
                                             const char* name) {
  for (uint32_t i = 0; i < description->num_fields; ++i) {
    if (strcmp(description->fields[i].name, name) == 0) return &description->fields[i];
  }
  return nullptr;
}

// Reads an integer member of any supported size and widens it according to its signedness. memcpy
// avoids assumptions about the member's alignment or declared type. Sizes other than 1, 2, 4 and 8
// yield 0.
int64_t struct_field_get_int(const void* record, const FieldDescription* field) {
  const uint8_t* p = static_cast<const uint8_t*>(struct_field_address(record, field));
  switch (field->memory_size) {
    case 1: {
      uint8_t v;
      memcpy(&v, p, 1);
      // Both arms are promoted to int here, which holds every value of either type, so the sign
      // survives.
      return field->memory_signed ? static_cast<int8_t>(v) : v;
    }
    case 2: {
      uint16_t v;
      memcpy(&v, p, 2);
      return field->memory_signed ? static_cast<int16_t>(v) : v;
    }
    case 4: {
      uint32_t v;
      memcpy(&v, p, 4);
      // Both arms as int64: a mixed int32/uint32 conditional would be uint32.
      return field->memory_signed ? static_cast<int64_t>(static_cast<int32_t>(v))
                                  : static_cast<int64_t>(v);
    }
    case 8: {
      // An unsigned 64-bit member above the signed maximum comes back negative with its bits
      // intact; struct_field_get_number relies on this to restore it.
      int64_t v;
      memcpy(&v, p, 8);
      return v;
    }
    default:
      return 0;
  }
}

// Stores the low bytes of the value and drops the rest without a range check: 300 in a one-byte
// member becomes 44, and -1 becomes FF. For an unsupported size nothing is written.
void struct_field_set_int(void* record, const FieldDescription* field, int64_t value) {
  uint8_t* p = static_cast<uint8_t*>(struct_field_address(record, field));
  const uint64_t bits = static_cast<uint64_t>(value);
  switch (field->memory_size) {
    case 1: {
      const uint8_t v = static_cast<uint8_t>(bits);
      memcpy(p, &v, 1);
      break;
    }
    case 2: {
      const uint16_t v = static_cast<uint16_t>(bits);
      memcpy(p, &v, 2);
      break;
    }
    case 4: {
      const uint32_t v = static_cast<uint32_t>(bits);
      memcpy(p, &v, 4);
      break;
    }
    case 8:
      memcpy(p, &bits, 8);
      break;
    default:
      break;
  }
}

double struct_field_get_number(const void* record, const FieldDescription* field) {
  if (field->memory_float) {
    const void* p = struct_field_address(record, field);
    if (field->memory_size == sizeof(double)) {
      double v;
      memcpy(&v, p, sizeof(v));
      return v;
    }
    float v;
    memcpy(&v, p, sizeof(v));
    return v;
  }
  // Casting back to unsigned recovers large values: a member with all 64 bits set gives about
  // 1.8e19 instead of -1. Smaller unsigned members need no such step, since they fit in int64_t.
  if (!field->memory_signed && field->memory_size == 8) {
    return static_cast<double>(static_cast<uint64_t>(struct_field_get_int(record, field)));
  }
  return static_cast<double>(struct_field_get_int(record, field));
}

}  // namespace sonmira
