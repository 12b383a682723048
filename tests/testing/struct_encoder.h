// Builds serialized structs field by field, for tests and for the data-file
// tool. Fields are written in the order they are set, with the wire types of
// the schema description; raw entries let a test write malformed input. The
// bytes themselves are written by the library's writer (support/
// struct_writer.h), so a struct set in struct_write's field order encodes to
// struct_write's bytes.
//
//   StructEncoder target(kTargetConfigDescription);
//   target.set("smoothing_window_size", 5).set("threshold", 0.5);
//   std::vector<uint8_t> bytes = target.encode();  // 02 01 05 00 02 00 00 00 3F
//
// Not used while audio is processed; it allocates freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sonmira/support/struct_schema.h"
#include "sonmira/support/struct_writer.h"

namespace sonmira {

class StructEncoder {
 public:
  explicit StructEncoder(const StructDescription& description);

  const StructDescription& description() const { return *description_; }

  // A scalar field by name, converted to its wire type (floats, ints, flags).
  StructEncoder& set(const char* name, double value);
  StructEncoder& set_int(const char* name, int64_t value);
  // A nested struct, struct pointer or union alternative.
  StructEncoder& set_struct(const char* name, const StructEncoder& nested);
  // A struct pointer written as absent (the byte 255).
  StructEncoder& set_absent(const char* name);
  // An array of structs; the count field is written first unless already set.
  StructEncoder& set_array(const char* name, const std::vector<StructEncoder>& elements);
  // An in-place array of `count` elements of the field's element width; the
  // count field is written first unless already set (and the width field, for
  // arrays whose width is another field, must have been set).
  StructEncoder& set_blob(const char* name, const void* data, size_t count);
  template <typename T>
  StructEncoder& set_blob(const char* name, const std::vector<T>& values) {
    return set_blob(name, values.data(), values.size());
  }
  // The model id field of a data file: `name`, then room for the checksum
  // trailer (filled in by data_file_seal after encoding).
  StructEncoder& set_model_id(const std::string& name);
  // Raw bytes after a field id (malformed input for tests).
  StructEncoder& set_raw(uint8_t id, const std::vector<uint8_t>& bytes);
  // Raw bytes with no field id at all.
  StructEncoder& append_raw(const std::vector<uint8_t>& bytes);

  // Overrides of the header: entry count, magic and version numbers.
  StructEncoder& entry_count(int count);
  StructEncoder& magic(int value);
  StructEncoder& version(int value);

  bool has(const char* name) const;

  // Appends the encoding to `out`; blob alignment is measured from out's start.
  void encode_into(std::vector<uint8_t>* out) const;
  std::vector<uint8_t> encode() const;

 private:
  struct Entry;
  const FieldDescription* field(const char* name) const;
  StructEncoder& add_scalar(const char* name, int64_t integer, double number);
  // An upper bound of the encoding's size, and the encoding itself.
  size_t size_bound() const;
  void write_to(StructWriter* writer) const;

  const StructDescription* description_;
  std::vector<Entry> entries_;
  int entry_count_ = -1;
  int magic_;
  int version_;
};

struct StructEncoder::Entry {
  enum Kind { kScalar, kStruct, kAbsent, kArray, kBlob, kRaw, kRawNoId };
  Kind kind;
  const FieldDescription* field;
  uint8_t id;
  double number;
  int64_t integer;
  std::vector<StructEncoder> nested;  // one for kStruct, all elements for kArray
  std::vector<uint8_t> bytes;         // blob or raw bytes
  size_t element_width;
  size_t count;
};

// Seals an encoded data file whose last field is a model id made by
// set_model_id: writes the checksum trailer into its last 23 bytes.
void data_file_seal_bytes(std::vector<uint8_t>* bytes);

}  // namespace sonmira
