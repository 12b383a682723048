/*
 * Serializes a record into a bounded byte buffer by walking its schema description. struct_write
 * settles the field order first, because the entry count precedes the entries, then emits the
 * header and, for each field, an id byte and its value; nested structs recurse through
 * struct_write. All bytes pass through writer_reserve, which advances `used` and refuses what does
 * not fit. A failure stops the write at once without rolling back, so the buffer holds a complete
 * struct only when struct_write returns true.
 */
#include "sonmira/support/struct_writer.h"

#include <cstdlib>
#include <cstring>

#include "sonmira/support/log.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira {

namespace {

// The test sees only the low 16 bits: 65536 becomes 0 and is rejected, while 65537 becomes 1 and
// passes. struct_write_blob therefore also compares the value with its truncated form.
bool is_power_of_two_16(size_t value) {
  const uint16_t v = static_cast<uint16_t>(value);
  return v != 0 && (v & (v - 1)) == 0;
}

// With used = 13 and alignment = 8 the remainder is 5 and the padding 3; with used = 16 it is 0.
// The alignment must not be 0.
size_t pad_for(size_t used, size_t alignment) {
  const size_t remainder = used % alignment;
  return remainder == 0 ? 0 : alignment - remainder;
}

// Fills `order` with the field indices in writing order.
uint32_t write_order(const StructDescription* d, const void* record, int* order) {
  // This table and the caller's `order` have 64 slots, so a description must not have more than 64
  // fields.
  bool placed[64] = {};
  uint32_t n = 0;
  // Depth-first placement; the lambda gets itself as `self` so that it can recurse. If field 1 is
  // an array counted by field 5, the order starts 5, 1, and the later visit to 5 returns at once.
  auto place = [&](auto&& self, int index) -> void {
    if (index < 0 || placed[index]) return;
    const FieldDescription* f = &d->fields[index];
    placed[index] = true;  // guards against cycles in a broken schema
    if (f->wire == kWireBlob || f->wire == kWireStructArray || f->wire == kWireUnion) {
      // Dependencies are placed before the null test below, so a count field is written even when
      // its array is left out.
      const FieldDescription* dep = struct_field_by_id(d, f->count_id);
      if (dep != nullptr) self(self, static_cast<int>(dep - d->fields));
      if (f->width_id != 0) {
        const FieldDescription* width = struct_field_by_id(d, f->width_id);
        if (width != nullptr) self(self, static_cast<int>(width - d->fields));
      }
    }
    // What the reader makes of an absent field is left out: a null struct
    // pointer, and a null optional in-place array whose count is nonzero
    // (its count field is shared with another array that is present).
    const bool null_pointer =
        (f->wire == kWireStructPointer || f->wire == kWireBlob) &&
        *static_cast<void* const*>(struct_field_address(record, f)) == nullptr;
    if (null_pointer && f->wire == kWireStructPointer) return;
    // A null required array stays in the order, so that write_value fails on it when count and
    // width are positive. A null array with count 0 also stays and is written as an id without
    // data.
    if (null_pointer && !(f->flags & kFieldRequired) &&
        struct_field_get_int(record, struct_field_by_id(d, f->count_id)) > 0) {
      return;
    }
    order[n++] = index;
  };
  // Going by id makes the output independent of the order of d->fields. Id 0 is not visited;
  // width_id uses it for "no width field".
  for (int id = 1; id <= 255; ++id) {
    const FieldDescription* f = struct_field_by_id(d, static_cast<uint8_t>(id));
    if (f != nullptr) place(place, static_cast<int>(f - d->fields));
  }
  return n;
}

// 0: written; 1: failed, the caller reports the field; 2: failed and reported.
int write_value(const StructDescription* d, const FieldDescription* f, const void* record,
                StructWriter* w) {
  switch (f->wire) {
    case kWireStruct:
      return struct_write(f->nested, struct_field_address(record, f), w) ? 0 : 1;
    case kWireStructPointer:
      // The pointer is not null when struct_write calls this, as write_order drops null struct
      // pointers.
      return struct_write(f->nested, *static_cast<void* const*>(struct_field_address(record, f)),
                          w)
                 ? 0
                 : 1;
    case kWireStructArray: {
      const int64_t count = struct_field_get_int(record, struct_field_by_id(d, f->count_id));
      const uint8_t* elements =
          *static_cast<const uint8_t* const*>(struct_field_address(record, f));
      if (count > 0 && elements == nullptr) return 1;
      for (int64_t i = 0; i < count; ++i) {
        // Elements lie record_size bytes apart in memory, and each is written as a full struct
        // with its own header.
        if (!struct_write(f->nested, elements + i * f->nested->record_size, w)) return 1;
      }
      return 0;
    }
    case kWireUnion: {
      const int64_t type = struct_field_get_int(record, struct_field_by_id(d, f->count_id));
      // The range test must come before the lookup, as the selector comes straight from the
      // record. A null table entry marks a selector value without a description.
      if (type < 0 || type >= f->num_alternatives || f->alternatives[type] == nullptr) {
        return 1;
      }
      return struct_write(f->alternatives[type], struct_field_address(record, f), w) ? 0 : 1;
    }
    case kWireBlob: {
      const int64_t count = struct_field_get_int(record, struct_field_by_id(d, f->count_id));
      int64_t width = f->element_width;
      if (f->width_id != 0) width = struct_field_get_int(record, struct_field_by_id(d, f->width_id));
      if (count <= 0 || width <= 0) return 0;
      const void* bytes = *static_cast<const void* const*>(struct_field_address(record, f));
      if (bytes == nullptr) return 1;
      return struct_write_blob(d, f, bytes, count, width, w) ? 0 : 2;
    }
    default: {
      const int64_t value = f->wire == kWireFloat ? 0 : struct_field_get_int(record, f);
      // One byte is stored, so 256 would be truncated to 0; it is refused instead.
      if (f->wire == kWireEnum8 && (value < 0 || value >= 256)) {
        log_error("Storage type for %s.%s is not large enough.", d->name, f->name);
        return 2;
      }
      const double number = f->wire == kWireFloat ? struct_field_get_number(record, f) : 0;
      return struct_write_scalar(f->wire, value, number, w) ? 0 : 1;
    }
  }
}

}  // namespace

void* writer_reserve(size_t length, size_t alignment, int zero_fill, StructWriter* buffer) {
  if (!is_power_of_two_16(alignment)) {
    log_error("Padding/Alignment value should be a power of 2.\n");
    abort();
  }
  // Alignment is relative to the buffer start, not to the memory address. With used = 5, alignment
  // = 4 and length = 8, pad is 3 and need 11; the result is at offset 8 and used becomes 16.
  const size_t pad = pad_for(buffer->used, static_cast<uint16_t>(alignment));
  const size_t need = length + pad;
  const size_t avail = buffer->capacity - buffer->used;
  // A full buffer fails even for length 0, which is why writer_append returns early for empty
  // input. `used` is unchanged on failure.
  if (buffer->capacity == buffer->used || avail < need) {
    log_error("out of memory! size=%zu alignment=%zu avail=%zu need=%zu\n", length, alignment,
              avail, need);
    return nullptr;
  }
  memset(buffer->data + buffer->used, 0, pad);
  uint8_t* result = buffer->data + buffer->used + pad;
  buffer->used += need;
  if (zero_fill) memset(result, 0, length);
  return result;
}

bool writer_append(const void* source, size_t length, size_t alignment, StructWriter* buffer) {
  if (length == 0) return true;
  void* target = writer_reserve(length, alignment, 0, buffer);
  if (target == nullptr) return false;
  memmove(target, source, length);
  return true;
}

bool struct_write_header(const StructDescription* d, uint8_t entry_count, int32_t magic,
                         int32_t version, StructWriter* w) {
  if (!writer_append(&entry_count, 1, 1, w)) {
    log_error("Failed to write %s num_fields.\n", d->name);
    return false;
  }
  // Magic and version have no id byte, but entry_count must already include them.
  if (magic >= 0 && !struct_write_scalar(kWireInt16, magic, 0, w)) {
    log_error("Failed to write %s's magic number.\n", d->name);
    return false;
  }
  if (version >= 0 && !struct_write_scalar(kWireInt16, version, 0, w)) {
    log_error("Failed to write %s's version number.\n", d->name);
    return false;
  }
  return true;
}

bool struct_write_scalar(WireType wire, int64_t integer, double number, StructWriter* w) {
  uint8_t bytes[8];
  const uint32_t width = wire_type_width(wire);
  uint64_t bits = static_cast<uint64_t>(integer);
  if (wire == kWireFloat) {
    const float value = static_cast<float>(number);
    uint32_t float_bits;
    memcpy(&float_bits, &value, 4);
    bits = float_bits;
  }
  // Shifting gives the same byte order on any host: 0x0102 in two bytes becomes 02 01, and -2
  // becomes FE FF.
  for (uint32_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  return writer_append(bytes, width, 1, w);
}

bool struct_write_blob(const StructDescription* d, const FieldDescription* f, const void* bytes,
                       int64_t count, int64_t width, StructWriter* w) {
  // This also keeps the width usable as an alignment, since pad_for divides by it.
  if (count <= 0 || width <= 0) return true;
  size_t alignment = f->alignment != 0 ? f->alignment : static_cast<size_t>(width);
  if (!is_power_of_two_16(alignment) || alignment != static_cast<uint16_t>(alignment)) {
    // An element width field may hold any width, and the reader aligns to a
    // multiple of it: pad by hand, as writer_reserve takes powers of two only.
    const size_t pad = pad_for(w->used, alignment);
    if (pad > 0 && writer_reserve(pad, 1, 1, w) == nullptr) {
      log_error("Failed to write %s.%s\n", d->name, f->name);
      return false;
    }
    alignment = 1;
  }
  if (!writer_append(bytes, static_cast<size_t>(count * width), alignment, w)) {
    log_error("Failed to write %s.%s\n", d->name, f->name);
    return false;
  }
  // For 10 elements of 2 bytes, the filler is (8 - 2) * 2 = 12 bytes, making 16 elements. The
  // count field still says 10.
  if ((f->flags & kFieldPadded) && count % 8 != 0) {
    const size_t filler = static_cast<size_t>((8 - count % 8) * width);
    if (writer_reserve(filler, 1, 1, w) == nullptr) {
      log_error("Failed to write padding for %s.%s\n", d->name, f->name);
      return false;
    }
  }
  return true;
}

bool struct_write(const StructDescription* d, const void* record, StructWriter* w) {
  int order[64];
  const uint32_t num = write_order(d, record, order);
  // Three fields plus a magic number and no version give an entry count of 4.
  const int header = (d->magic >= 0 ? 1 : 0) + (d->version >= 0 ? 1 : 0);
  if (!struct_write_header(d, static_cast<uint8_t>(num + header), d->magic, d->version, w)) {
    return false;
  }
  for (uint32_t i = 0; i < num; ++i) {
    const FieldDescription* f = &d->fields[order[i]];
    if (!writer_append(&f->id, 1, 1, w)) {
      log_error("Failed to write %s's field id\n", f->name);
      return false;
    }
    const int status = write_value(d, f, record, w);
    // Status 2 was logged where it arose. A failure inside a nested struct is logged again at each
    // enclosing level, so the log runs from the innermost field outward.
    if (status == 1) log_error("Failed to write %s.%s\n", d->name, f->name);
    if (status != 0) return false;
  }
  return true;
}

}  // namespace sonmira
