// Schema descriptions of serialized structs.
//
// Every struct the library reads or writes is described once, as data: its
// name, record size, magic and version numbers, and for each field the id,
// name, wire type, offset and width in the record, presence rule and default,
// the fields it depends on, and the alignment and filler of in-place arrays.
// One generic reader (struct_reader.h) and one generic writer
// (struct_writer.h) interpret these descriptions. The testing library's
// StructEncoder, with which tests and the data-file tool's compile choose the
// fields and their order, writes every byte through the writer's pieces, and
// the tool's dump reads through the reader.
//
// Describe a struct with the SM_* macros below, in the order in which missing
// required fields are reported and defaults are applied:
//
//   inline constexpr FieldDescription kTargetConfigFields[] = {
//     SM_SCALAR(TargetConfig, smoothing_window_size, 1, kWireInt16, SM_REQUIRED),
//     SM_SCALAR(TargetConfig, threshold, 2, kWireFloat, SM_REQUIRED),
//   };
//   inline constexpr StructDescription kTargetConfigDescription =
//     SM_STRUCT(TargetConfig, kTargetConfigFields);
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonmira {

enum WireType : uint8_t {
  kWireInt8,
  kWireUint8,
  kWireInt16,
  kWireUint16,
  kWireInt32,
  kWireUint32,
  kWireInt64,
  kWireFloat,
  kWireFlag,           // 4 bytes, nonzero is true
  kWireEnum8,          // 1 unsigned byte, held in a wider integer field
  kWireEnum32,         // 4 bytes, held in an integer field
  kWireStruct,         // nested struct embedded in the parent record
  kWireStructPointer,  // 255 for absent, else the nested struct; pointer in the record
  kWireStructArray,    // `count` nested structs; pointer to an arena array in the record
  kWireBlob,           // in-place array: pointer into the loaded bytes
  kWireUnion,          // one of several structs, chosen by a selector field
};

enum FieldFlags : uint8_t {
  kFieldRequired = 1 << 0,
  kFieldPadded = 1 << 1,  // blob followed by filler up to a multiple of 8 elements
};

struct StructDescription;

struct FieldDescription {
  uint8_t id;               // 1 … 255
  const char* name;         // the field's name in the record and in diagnostics
  WireType wire;            // encoding on the wire
  uint8_t flags;            // FieldFlags
  uint16_t offset;          // byte offset of the field in the record
  uint16_t memory_size;     // bytes the field occupies in the record
  bool memory_signed;       // scalar record field is a signed integer
  bool memory_float;        // scalar record field is a float
  double default_value;     // scalars: value stored when the field is absent
  const StructDescription* nested;  // struct, pointer, array element
  const StructDescription* const* alternatives;  // union: struct per selector value
  uint8_t num_alternatives;  // union: entries of alternatives
  uint8_t count_id;         // blob/array: id of the count field; union: selector id
  uint8_t width_id;         // blob: id of the element-width field, 0 for a fixed width
  uint8_t element_width;    // blob: bytes per element when width_id is 0
  uint8_t alignment;        // blob: alignment from the buffer start (0: element width)
};

struct StructDescription {
  const char* name;                 // struct name used in diagnostics
  uint32_t record_size;             // sizeof the record
  int32_t magic;                    // magic number, or -1 when the struct has none
  int32_t version;                  // version number, or -1 when the struct has none
  const FieldDescription* fields;   // in reporting order (see above)
  uint32_t num_fields;
};

// Bytes a scalar wire type occupies on the wire (0 for composite types).
constexpr uint32_t wire_type_width(WireType wire) {
  switch (wire) {
    case kWireInt8:
    case kWireUint8:
    case kWireEnum8:
      return 1;
    case kWireInt16:
    case kWireUint16:
      return 2;
    case kWireInt32:
    case kWireUint32:
    case kWireFloat:
    case kWireFlag:
    case kWireEnum32:
      return 4;
    case kWireInt64:
      return 8;
    default:
      return 0;
  }
}

constexpr bool wire_type_is_scalar(WireType wire) { return wire_type_width(wire) != 0; }

constexpr bool wire_type_is_signed(WireType wire) {
  return wire == kWireInt8 || wire == kWireInt16 || wire == kWireInt32 || wire == kWireInt64;
}

// The field of `description` with `id`, or null.
const FieldDescription* struct_field_by_id(const StructDescription* description, uint8_t id);

// The field of `description` named `name`, or null.
const FieldDescription* struct_field_by_name(const StructDescription* description,
                                             const char* name);

// Reads an integer record field (any width, signed or not) as int64.
int64_t struct_field_get_int(const void* record, const FieldDescription* field);

// Stores an integer into a record field of any width (truncating).
void struct_field_set_int(void* record, const FieldDescription* field, int64_t value);

// Reads a scalar record field (integer or float) as double.
double struct_field_get_number(const void* record, const FieldDescription* field);

// Address of a field inside a record.
inline void* struct_field_address(void* record, const FieldDescription* field) {
  return static_cast<uint8_t*>(record) + field->offset;
}
inline const void* struct_field_address(const void* record, const FieldDescription* field) {
  return static_cast<const uint8_t*>(record) + field->offset;
}

template <typename T>
constexpr bool sm_is_float() {
  return static_cast<T>(0.5) != static_cast<T>(0);
}
template <typename T>
constexpr bool sm_is_signed() {
  return static_cast<T>(-1) < static_cast<T>(0);
}

}  // namespace sonmira

#define SM_REQUIRED ::sonmira::kFieldRequired
#define SM_OPTIONAL 0

#define SM_MEMBER_TYPE_(Record, member) decltype(static_cast<Record*>(nullptr)->member)

// A scalar field; `presence` is SM_REQUIRED or SM_OPTIONAL; default 0.
#define SM_SCALAR(Record, member, id_, wire_, presence) \
  SM_SCALAR_DEFAULT(Record, member, id_, wire_, presence, 0)

// A scalar field with a default value.
#define SM_SCALAR_DEFAULT(Record, member, id_, wire_, presence, default_)                   \
  ::sonmira::FieldDescription {                                                             \
    .id = id_, .name = #member, .wire = ::sonmira::wire_, .flags = presence,                \
    .offset = static_cast<uint16_t>(offsetof(Record, member)),                              \
    .memory_size = static_cast<uint16_t>(sizeof(SM_MEMBER_TYPE_(Record, member))),          \
    .memory_signed = ::sonmira::sm_is_signed<SM_MEMBER_TYPE_(Record, member)>(),            \
    .memory_float = ::sonmira::sm_is_float<SM_MEMBER_TYPE_(Record, member)>(),              \
    .default_value = static_cast<double>(default_), .nested = nullptr,                      \
    .alternatives = nullptr, .num_alternatives = 0, .count_id = 0, .width_id = 0,           \
    .element_width = 0, .alignment = 0                                                      \
  }

// A nested struct embedded in the record.
#define SM_STRUCT_FIELD(Record, member, id_, description_, presence)                        \
  ::sonmira::FieldDescription {                                                             \
    .id = id_, .name = #member, .wire = ::sonmira::kWireStruct, .flags = presence,          \
    .offset = static_cast<uint16_t>(offsetof(Record, member)),                              \
    .memory_size = static_cast<uint16_t>(sizeof(SM_MEMBER_TYPE_(Record, member))),          \
    .memory_signed = false, .memory_float = false, .default_value = 0,                      \
    .nested = &(description_), .alternatives = nullptr, .num_alternatives = 0,              \
    .count_id = 0, .width_id = 0, .element_width = 0, .alignment = 0                        \
  }

// An optional struct pointer (absent: null).
#define SM_POINTER_FIELD(Record, member, id_, description_, presence)                       \
  ::sonmira::FieldDescription {                                                             \
    .id = id_, .name = #member, .wire = ::sonmira::kWireStructPointer, .flags = presence,   \
    .offset = static_cast<uint16_t>(offsetof(Record, member)),                              \
    .memory_size = static_cast<uint16_t>(sizeof(void*)), .memory_signed = false,            \
    .memory_float = false, .default_value = 0, .nested = &(description_),                   \
    .alternatives = nullptr, .num_alternatives = 0, .count_id = 0, .width_id = 0,           \
    .element_width = 0, .alignment = 0                                                      \
  }

// An array of nested structs whose count is the field with id `count_id_`.
#define SM_ARRAY_FIELD(Record, member, id_, description_, count_id_, presence)              \
  ::sonmira::FieldDescription {                                                             \
    .id = id_, .name = #member, .wire = ::sonmira::kWireStructArray, .flags = presence,     \
    .offset = static_cast<uint16_t>(offsetof(Record, member)),                              \
    .memory_size = static_cast<uint16_t>(sizeof(void*)), .memory_signed = false,            \
    .memory_float = false, .default_value = 0, .nested = &(description_),                   \
    .alternatives = nullptr, .num_alternatives = 0, .count_id = count_id_, .width_id = 0,   \
    .element_width = 0, .alignment = 0                                                      \
  }

// An in-place array of `width_` byte elements, `count_id_` giving the count.
// `flags_` is the presence, optionally with ::sonmira::kFieldPadded.
#define SM_BLOB_FIELD(Record, member, id_, count_id_, width_, alignment_, flags_)           \
  SM_BLOB_FIELD_WIDTH_FROM(Record, member, id_, count_id_, 0, width_, alignment_, flags_)

// An in-place array whose element width is the field with id `width_id_`.
#define SM_BLOB_FIELD_WIDTH_FROM(Record, member, id_, count_id_, width_id_, width_,        \
                                 alignment_, flags_)                                        \
  ::sonmira::FieldDescription {                                                             \
    .id = id_, .name = #member, .wire = ::sonmira::kWireBlob,                               \
    .flags = static_cast<uint8_t>(flags_),                                                  \
    .offset = static_cast<uint16_t>(offsetof(Record, member)),                              \
    .memory_size = static_cast<uint16_t>(sizeof(void*)), .memory_signed = false,            \
    .memory_float = false, .default_value = 0, .nested = nullptr, .alternatives = nullptr,  \
    .num_alternatives = 0, .count_id = count_id_, .width_id = width_id_,                    \
    .element_width = width_, .alignment = alignment_                                        \
  }

// A union of structs selected by the integer field with id `selector_id_`;
// `alternatives_` is an array of description pointers indexed by its value.
#define SM_UNION_FIELD(Record, member, id_, selector_id_, alternatives_, presence)          \
  ::sonmira::FieldDescription {                                                             \
    .id = id_, .name = #member, .wire = ::sonmira::kWireUnion, .flags = presence,           \
    .offset = static_cast<uint16_t>(offsetof(Record, member)),                              \
    .memory_size = static_cast<uint16_t>(sizeof(SM_MEMBER_TYPE_(Record, member))),          \
    .memory_signed = false, .memory_float = false, .default_value = 0, .nested = nullptr,   \
    .alternatives = alternatives_,                                                          \
    .num_alternatives = static_cast<uint8_t>(sizeof(alternatives_) / sizeof(void*)),        \
    .count_id = selector_id_, .width_id = 0, .element_width = 0, .alignment = 0             \
  }

// A struct without magic or version number.
#define SM_STRUCT(Record, fields_) SM_STRUCT_NAMED(#Record, Record, fields_, -1, -1)

// A struct with a magic and/or version number (-1 for none).
#define SM_STRUCT_NAMED(name_, Record, fields_, magic_, version_)                           \
  ::sonmira::StructDescription {                                                            \
    .name = name_, .record_size = sizeof(Record), .magic = magic_, .version = version_,     \
    .fields = fields_, .num_fields = sizeof(fields_) / sizeof(::sonmira::FieldDescription)  \
  }
