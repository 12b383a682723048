/*
 * Builds the bytes of a described structure from a list of entries that the setters append and
 * nothing is written until encoding. Setters look names up in the description and abort on misuse,
 * while the raw ones bypass those checks so that malformed input can be produced. Encoding
 * computes an upper bound on the size, grows the output to it, writes the header and the entries
 * in call order, then trims the unused tail. Nested structures go through the same writer
 * recursively.
 */
#include "testing/struct_encoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sonmira/support/data_file_integrity.h"
#include "sonmira/support/struct_reader.h"
#include "sonmira/support/struct_writer.h"

namespace sonmira {

namespace {

// Aborts instead of returning an error, so callers can use a looked-up field without a further
// check.
[[noreturn]] void encoder_misuse(const char* what, const char* name, const char* struct_name) {
  fprintf(stderr, "StructEncoder: %s '%s' in %s\n", what, name, struct_name);
  abort();
}

}  // namespace

StructEncoder::StructEncoder(const StructDescription& description)
    : description_(&description), magic_(description.magic), version_(description.version) {}

const FieldDescription* StructEncoder::field(const char* name) const {
  const FieldDescription* f = struct_field_by_name(description_, name);
  if (f == nullptr) encoder_misuse("unknown field", name, description_->name);
  return f;
}

// Entries made by append_raw carry no field, hence the null test before the name is compared.
bool StructEncoder::has(const char* name) const {
  for (const Entry& e : entries_) {
    if (e.field != nullptr && strcmp(e.field->name, name) == 0) return true;
  }
  return false;
}

// Keeps the value both as integer and as double because the wire type picks the form only when it
// is written. Entries are appended, never replaced: setting a name twice writes it twice.
StructEncoder& StructEncoder::add_scalar(const char* name, int64_t integer, double number) {
  const FieldDescription* f = field(name);
  if (!wire_type_is_scalar(f->wire)) encoder_misuse("not a scalar", name, description_->name);
  Entry e{};
  e.kind = Entry::kScalar;
  e.field = f;
  e.id = f->id;
  e.number = number;
  e.integer = integer;
  entries_.push_back(std::move(e));
  return *this;
}

StructEncoder& StructEncoder::set(const char* name, double value) {
  // Floats keep only the number: converting NaN, an infinity or a value
  // beyond int64 to an integer is undefined.
  const FieldDescription* f = field(name);
  // For the other wire types the integer is truncated toward zero, so 2.7 is stored as 2 beside
  // the number 2.7.
  return add_scalar(name, f->wire == kWireFloat ? 0 : static_cast<int64_t>(value), value);
}

StructEncoder& StructEncoder::set_int(const char* name, int64_t value) {
  // Above 2^53 the double may be rounded; the integer stays exact.
  return add_scalar(name, value, static_cast<double>(value));
}

StructEncoder& StructEncoder::set_struct(const char* name, const StructEncoder& nested) {
  const FieldDescription* f = field(name);
  if (f->wire != kWireStruct && f->wire != kWireStructPointer && f->wire != kWireUnion) {
    encoder_misuse("not a struct", name, description_->name);
  }
  Entry e{};
  e.kind = Entry::kStruct;
  e.field = f;
  e.id = f->id;
  // The nested encoder is copied, so changing it after this call has no effect here.
  e.nested.push_back(nested);
  entries_.push_back(std::move(e));
  return *this;
}

StructEncoder& StructEncoder::set_absent(const char* name) {
  const FieldDescription* f = field(name);
  if (f->wire != kWireStructPointer) encoder_misuse("not a pointer", name, description_->name);
  Entry e{};
  e.kind = Entry::kAbsent;
  e.field = f;
  e.id = f->id;
  entries_.push_back(std::move(e));
  return *this;
}

StructEncoder& StructEncoder::set_array(const char* name,
                                        const std::vector<StructEncoder>& elements) {
  const FieldDescription* f = field(name);
  if (f->wire != kWireStructArray) encoder_misuse("not an array", name, description_->name);
  const FieldDescription* count = struct_field_by_id(description_, f->count_id);
  // The count goes in ahead of the array unless the caller has already set it. Setting it
  // beforehand to another number yields an array whose stated count disagrees with its elements.
  if (!has(count->name)) set_int(count->name, static_cast<int64_t>(elements.size()));
  Entry e{};
  e.kind = Entry::kArray;
  e.field = f;
  e.id = f->id;
  e.nested = elements;
  entries_.push_back(std::move(e));
  return *this;
}

StructEncoder& StructEncoder::set_blob(const char* name, const void* data, size_t count) {
  const FieldDescription* f = field(name);
  if (f->wire != kWireBlob) encoder_misuse("not an in-place array", name, description_->name);
  size_t width = f->element_width;
  // A nonzero width_id means that another field holds the element width, which replaces the
  // description's fixed one. That field has to be set first, and if it was set more than once the
  // last entry wins.
  if (f->width_id != 0) {
    const FieldDescription* width_field = struct_field_by_id(description_, f->width_id);
    bool found = false;
    for (const Entry& e : entries_) {
      if (e.field == width_field) {
        width = static_cast<size_t>(e.integer);
        found = true;
      }
    }
    if (!found) encoder_misuse("width field not set before", name, description_->name);
  }
  const FieldDescription* count_field = struct_field_by_id(description_, f->count_id);
  // As for arrays, a count set earlier is kept, while the bytes copied below still follow the
  // `count` argument.
  if (!has(count_field->name)) set_int(count_field->name, static_cast<int64_t>(count));
  Entry e{};
  e.kind = Entry::kBlob;
  e.field = f;
  e.id = f->id;
  e.element_width = width;
  e.count = count;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // `count` is in elements, not bytes: 10 elements of width 2 copy 20 bytes from `data`.
  e.bytes.assign(p, p + count * width);
  entries_.push_back(std::move(e));
  return *this;
}

StructEncoder& StructEncoder::set_model_id(const std::string& name) {
  std::vector<uint8_t> id(name.begin(), name.end());
  // The blob is the name, then a trailer of 'A' bytes whose last byte is zero; its count covers
  // both parts.
  id.resize(name.size() + kModelIdTrailerSize, 'A');
  id.back() = 0;
  return set_blob("model_id", id);
}

StructEncoder& StructEncoder::set_raw(uint8_t id, const std::vector<uint8_t>& bytes) {
  Entry e{};
  e.kind = Entry::kRaw;
  // Recording the field lets has() see a raw entry, so a count written raw also stops set_array
  // and set_blob from adding their own. The wire type is not checked against the bytes.
  e.field = struct_field_by_id(description_, id);
  e.id = id;
  e.bytes = bytes;
  entries_.push_back(std::move(e));
  return *this;
}

// These bytes get no id in front and are left out of the computed entry count.
StructEncoder& StructEncoder::append_raw(const std::vector<uint8_t>& bytes) {
  Entry e{};
  e.kind = Entry::kRawNoId;
  e.bytes = bytes;
  entries_.push_back(std::move(e));
  return *this;
}

// A negative count goes back to the computed one.
StructEncoder& StructEncoder::entry_count(int count) {
  entry_count_ = count;
  return *this;
}

StructEncoder& StructEncoder::magic(int value) {
  magic_ = value;
  return *this;
}

StructEncoder& StructEncoder::version(int value) {
  version_ = value;
  return *this;
}

// An upper bound, not the exact size: two scalars give 5 + 2 * (1 + 8) = 23 even if their wire
// types are narrower. A new entry kind needs its worst case added here, or write_to() can run out
// of room and abort.
size_t StructEncoder::size_bound() const {
  size_t bound = 5;  // entry count, magic, version
  for (const Entry& e : entries_) {
    bound += 1 + e.bytes.size();
    switch (e.kind) {
      case Entry::kScalar:
        bound += 8;
        break;
      case Entry::kStruct:
      case Entry::kArray:
        for (const StructEncoder& nested : e.nested) bound += nested.size_bound();
        break;
      case Entry::kAbsent:
        bound += 1;
        break;
      case Entry::kBlob:
        // Room beyond the id and the data for what struct_write_blob may add around them.
        bound += e.field->alignment + 8 * e.element_width;
        break;
      case Entry::kRaw:
      case Entry::kRawNoId:
        break;
    }
  }
  return bound;
}

void StructEncoder::write_to(StructWriter* w) const {
  int fields = 0;
  for (const Entry& e : entries_) fields += e.kind == Entry::kRawNoId ? 0 : 1;
  const int header = (magic_ >= 0 ? 1 : 0) + (version_ >= 0 ? 1 : 0);
  // Magic and version count as entries too: with both present and three fields the count is 5. A
  // negative magic or version drops out of the sum and is passed on as -1.
  const int count = entry_count_ >= 0 ? entry_count_ : fields + header;
  bool ok = struct_write_header(description_, static_cast<uint8_t>(count),
                                magic_ >= 0 ? static_cast<uint16_t>(magic_) : -1,
                                version_ >= 0 ? static_cast<uint16_t>(version_) : -1, w);
  for (const Entry& e : entries_) {
    if (!ok) break;
    if (e.kind != Entry::kRawNoId) ok = writer_append(&e.id, 1, 1, w);
    switch (e.kind) {
      case Entry::kScalar:
        ok = ok && struct_write_scalar(e.field->wire, e.integer, e.number, w);
        break;
      case Entry::kStruct:
      case Entry::kArray:
        // A nested write returns no status because it aborts by itself on failure.
        for (const StructEncoder& nested : e.nested) nested.write_to(w);
        break;
      case Entry::kAbsent: {
        // The single byte 255 stands where the pointed-to structure would otherwise begin.
        const uint8_t absent = 255;
        ok = ok && writer_append(&absent, 1, 1, w);
        break;
      }
      case Entry::kBlob:
        ok = ok && struct_write_blob(description_, e.field, e.bytes.data(),
                                     static_cast<int64_t>(e.count),
                                     static_cast<int64_t>(e.element_width), w);
        break;
      case Entry::kRaw:
      case Entry::kRawNoId:
        ok = ok && writer_append(e.bytes.data(), e.bytes.size(), 1, w);
        break;
    }
  }
  // size_bound() leaves room for everything; a failure is a bug here.
  if (!ok) encoder_misuse("ran out of room writing", description_->name, description_->name);
}

void StructEncoder::encode_into(std::vector<uint8_t>* out) const {
  const size_t start = out->size();
  out->resize(start + size_bound());
  StructWriter w = struct_writer_over(out->data(), out->size());
  // The writer covers the whole vector and starts at the old end, so existing bytes are kept and
  // positions count from the vector's beginning, not from this structure's first byte. It is made
  // after the resize, which may move the storage.
  w.used = start;
  write_to(&w);
  out->resize(w.used);
}

std::vector<uint8_t> StructEncoder::encode() const {
  std::vector<uint8_t> out;
  encode_into(&out);
  return out;
}

// Works in place and leaves the length unchanged, so any space the seal needs must already be in
// the vector.
void data_file_seal_bytes(std::vector<uint8_t>* bytes) {
  data_file_seal(bytes->data(), bytes->size());
}

}  // namespace sonmira
