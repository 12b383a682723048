#include "testing/struct_encoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sonmira/support/data_file_integrity.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira {

namespace {

[[noreturn]] void encoder_misuse(const char* what, const char* name, const char* struct_name) {
  fprintf(stderr, "StructEncoder: %s '%s' in %s\n", what, name, struct_name);
  abort();
}

void put_le(std::vector<uint8_t>* out, uint64_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

StructEncoder::StructEncoder(const StructDescription& description)
    : description_(&description), magic_(description.magic), version_(description.version) {}

const FieldDescription* StructEncoder::field(const char* name) const {
  const FieldDescription* f = struct_field_by_name(description_, name);
  if (f == nullptr) encoder_misuse("unknown field", name, description_->name);
  return f;
}

bool StructEncoder::has(const char* name) const {
  for (const Entry& e : entries_) {
    if (e.field != nullptr && strcmp(e.field->name, name) == 0) return true;
  }
  return false;
}

StructEncoder& StructEncoder::set(const char* name, double value) {
  const FieldDescription* f = field(name);
  if (!wire_type_is_scalar(f->wire)) encoder_misuse("not a scalar", name, description_->name);
  Entry e{};
  e.kind = Entry::kScalar;
  e.field = f;
  e.id = f->id;
  e.number = value;
  // Floats keep only the number: converting NaN, an infinity or a value
  // beyond int64 to an integer is undefined.
  e.integer = f->wire == kWireFloat ? 0 : static_cast<int64_t>(value);
  e.is_integer = false;
  entries_.push_back(std::move(e));
  return *this;
}

StructEncoder& StructEncoder::set_int(const char* name, int64_t value) {
  const FieldDescription* f = field(name);
  if (!wire_type_is_scalar(f->wire)) encoder_misuse("not a scalar", name, description_->name);
  Entry e{};
  e.kind = Entry::kScalar;
  e.field = f;
  e.id = f->id;
  e.number = static_cast<double>(value);
  e.integer = value;
  e.is_integer = true;
  entries_.push_back(std::move(e));
  return *this;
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
  if (!has(count_field->name)) set_int(count_field->name, static_cast<int64_t>(count));
  Entry e{};
  e.kind = Entry::kBlob;
  e.field = f;
  e.id = f->id;
  e.element_width = width;
  e.count = count;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  e.bytes.assign(p, p + count * width);
  entries_.push_back(std::move(e));
  return *this;
}

StructEncoder& StructEncoder::set_model_id(const std::string& name) {
  std::vector<uint8_t> id(name.begin(), name.end());
  id.resize(name.size() + kModelIdTrailerSize, 'A');
  id.back() = 0;
  return set_blob("model_id", id);
}

StructEncoder& StructEncoder::set_raw(uint8_t id, const std::vector<uint8_t>& bytes) {
  Entry e{};
  e.kind = Entry::kRaw;
  e.field = struct_field_by_id(description_, id);
  e.id = id;
  e.bytes = bytes;
  entries_.push_back(std::move(e));
  return *this;
}

StructEncoder& StructEncoder::append_raw(const std::vector<uint8_t>& bytes) {
  Entry e{};
  e.kind = Entry::kRawNoId;
  e.bytes = bytes;
  entries_.push_back(std::move(e));
  return *this;
}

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

void StructEncoder::encode_into(std::vector<uint8_t>* out) const {
  int fields = 0;
  for (const Entry& e : entries_) fields += e.kind == Entry::kRawNoId ? 0 : 1;
  const int header = (magic_ >= 0 ? 1 : 0) + (version_ >= 0 ? 1 : 0);
  out->push_back(static_cast<uint8_t>(entry_count_ >= 0 ? entry_count_ : fields + header));
  if (magic_ >= 0) put_le(out, static_cast<uint16_t>(magic_), 2);
  if (version_ >= 0) put_le(out, static_cast<uint16_t>(version_), 2);
  for (const Entry& e : entries_) {
    if (e.kind != Entry::kRawNoId) out->push_back(e.id);
    switch (e.kind) {
      case Entry::kScalar: {
        const uint32_t width = wire_type_width(e.field->wire);
        if (e.field->wire == kWireFloat) {
          const float value = static_cast<float>(e.number);
          uint32_t bits;
          memcpy(&bits, &value, 4);
          put_le(out, bits, 4);
        } else {
          put_le(out, static_cast<uint64_t>(e.is_integer ? e.integer
                                                         : static_cast<int64_t>(e.number)),
                 width);
        }
        break;
      }
      case Entry::kStruct:
        e.nested[0].encode_into(out);
        break;
      case Entry::kAbsent:
        out->push_back(255);
        break;
      case Entry::kArray:
        for (const StructEncoder& element : e.nested) element.encode_into(out);
        break;
      case Entry::kBlob: {
        if (e.count == 0) break;
        size_t alignment = e.field->alignment != 0 ? e.field->alignment : e.element_width;
        if (alignment == 0) alignment = 1;
        while (out->size() % alignment != 0) out->push_back(0);
        out->insert(out->end(), e.bytes.begin(), e.bytes.end());
        if (e.field->flags & kFieldPadded) {
          const size_t filler = ((8 - e.count % 8) % 8) * e.element_width;
          out->insert(out->end(), filler, 0);
        }
        break;
      }
      case Entry::kRaw:
      case Entry::kRawNoId:
        out->insert(out->end(), e.bytes.begin(), e.bytes.end());
        break;
    }
  }
}

std::vector<uint8_t> StructEncoder::encode() const {
  std::vector<uint8_t> out;
  encode_into(&out);
  return out;
}

void data_file_seal_bytes(std::vector<uint8_t>* bytes) {
  data_file_seal(bytes->data(), bytes->size());
}

}  // namespace sonmira
