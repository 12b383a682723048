// JSON to bytes goes through the library's StructEncoder, one entry per JSON
// key in order, after the values have been checked against the schema (the
// encoder itself trusts its caller). Bytes to JSON goes through the
// library's one reader, struct_read, with a StructReadObserver that records
// every field as the reader stores it, so the JSON shows the file exactly in
// the order and with the values the library sees.
#include "tools/sonmira/lib/datafile_codec.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "sonmira/support/arena.h"
#include "sonmira/support/data_file_integrity.h"
#include "testing/struct_encoder.h"
#include "sonmira/support/struct_reader.h"
#include "tools/sonmira/lib/files.h"

namespace sonmira::tool {

namespace {

// The codec recognises a model id by this field name; a blob under another name is treated as
// ordinary data.
constexpr char kModelIdField[] = "model_id";

// ---------------------------------------------------------------------------
// Compiling.

struct CompileError {
  // Thrown from any depth of the recursion and turned into a false return with a message in
  // datafile_compile. That function catches no other exception type.
  std::string message;
};

// The path leads to the offending JSON value, as in "value.config.window: ...", and an empty one
// leaves the bare message. [[noreturn]] lets callers such as scalar_float end in a call to this
// without a return.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw CompileError{path.empty() ? message : path + ": " + message};
}

std::string field_label(const StructDescription* d, const FieldDescription* f) {
  return std::string(d->name) + "." + f->name;
}

// Both ends are included.
struct IntegerRange {
  int64_t low;
  int64_t high;
};

// Flags and enum32 are missing because integer_range handles them before it asks.
bool wire_is_unsigned(WireType wire) {
  return wire == kWireUint8 || wire == kWireUint16 || wire == kWireUint32 || wire == kWireEnum8;
}

// Values a scalar field accepts: its wire type's range, widened to the
// other signedness when the record field is of the other kind, so that every
// value the reader can store (and a dump prints) is accepted back.
IntegerRange integer_range(const FieldDescription* f) {
  const uint32_t bits = 8 * wire_type_width(f->wire);
  // Has to come first: shifting a 64-bit one by 64 below would be undefined.
  if (bits == 64) return {INT64_MIN, INT64_MAX};
  // For 8 bits the three limits are -128, 127 and 255. An int8 field kept in an unsigned member
  // thus takes -128 to 255, and a uint8 field kept in an unsigned member 0 to 255.
  const int64_t signed_low = -(int64_t{1} << (bits - 1));
  const int64_t signed_high = (int64_t{1} << (bits - 1)) - 1;
  const int64_t unsigned_high = (int64_t{1} << bits) - 1;
  if (f->wire == kWireFlag || f->wire == kWireEnum32) return {signed_low, unsigned_high};
  if (wire_is_unsigned(f->wire)) return {f->memory_signed ? signed_low : 0, unsigned_high};
  return {signed_low, f->memory_signed || f->memory_float ? signed_high : unsigned_high};
}

std::string json_kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

// A JSON integer (or boolean, or integral float) as int64. False when it is
// none of these or beyond int64.
bool json_to_int64(const Json& v, int64_t* out) {
  if (v.is_boolean()) {
    *out = v.get<bool>() ? 1 : 0;
    return true;
  }
  // Tested before is_number_integer, which is also true for unsigned numbers; without this, a
  // value above INT64_MAX would turn negative instead of being refused.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    const double x = v.get<double>();
    // 3.0 is taken as 3 and 2.5 is refused. The limit of 9.2e18 lies just under 2^63 (about
    // 9.223e18), so the cast below cannot overflow.
    if (!std::isfinite(x) || x != std::trunc(x) || x < -9.2e18 || x > 9.2e18) return false;
    *out = static_cast<int64_t>(x);
    return true;
  }
  return false;
}

// Conversion and range are checked here because the encoder does not check them. The message
// quotes a number such as 2.5 as it was given, and names the kind for other JSON values.
int64_t scalar_integer(const Json& v, const StructDescription* d, const FieldDescription* f,
                       const std::string& path) {
  int64_t value = 0;
  if (!json_to_int64(v, &value)) {
    fail(path, "expected an integer for " + std::string(wire_type_name(f->wire)) + " field " +
                   field_label(d, f) + ", got " + (v.is_number() ? v.dump() : json_kind(v)));
  }
  const IntegerRange range = integer_range(f);
  if (value < range.low || value > range.high) {
    fail(path, std::to_string(value) + " is out of range for " + wire_type_name(f->wire) +
                   " field " + field_label(d, f) + " (" + std::to_string(range.low) + " to " +
                   std::to_string(range.high) + ")");
  }
  return value;
}

double scalar_float(const Json& v, const StructDescription* d, const FieldDescription* f,
                    const std::string& path) {
  // JSON has no literals for these values, so they travel as strings, which is also how float_json
  // writes them. Booleans are not numbers here and end in the failure below.
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "nan") return std::nan("");
    if (s == "inf" || s == "infinity") return INFINITY;
    if (s == "-inf" || s == "-infinity") return -INFINITY;
  } else if (v.is_number()) {
    const double x = v.get<double>();
    // Beyond the largest float plus half its spacing nothing rounds to a
    // finite float.
    if (std::fabs(x) >= static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103)) {
      fail(path, v.dump() + " is out of range for float field " + field_label(d, f));
    }
    // A value slightly above FLT_MAX but under the limit gets through, since it still rounds to
    // FLT_MAX.
    return x;
  }
  fail(path, "expected a number (or \"nan\", \"inf\", \"-inf\") for float field " +
                 field_label(d, f) + ", got " + json_kind(v));
}

// The bytes of an in-place array given in any of its JSON forms.
std::vector<uint8_t> blob_bytes(const Json& v, int64_t width, const StructDescription* d,
                                const FieldDescription* f, const std::string& path,
                                const std::string& base_folder) {
  // Whatever the form, the result is a whole number of elements, or empty when the width is not
  // positive. The caller relies on this when it divides the size by the width to get the count.
  std::vector<uint8_t> bytes;
  if (v.is_array()) {
    // An empty list is an empty array at any width (dump prints it so).
    if (!v.empty() && width != 1 && width != 2 && width != 4 && width != 8) {
      fail(path, "an integer list needs an element width of 1, 2, 4 or 8 bytes, and " +
                     field_label(d, f) + " has " + std::to_string(width) +
                     "; give it as {\"base64\": ...} or {\"file\": ...}");
    }
    const uint32_t bits = static_cast<uint32_t>(8 * width);
    size_t index = 0;
    for (const Json& item : v) {
      const std::string item_path = path + "[" + std::to_string(index++) + "]";
      uint64_t raw = 0;
      int64_t value = 0;
      // Unsigned 64-bit values are taken directly because json_to_int64 refuses those above
      // INT64_MAX.
      if (bits == 64 && item.is_number_unsigned()) {
        raw = item.get<uint64_t>();
      } else if (json_to_int64(item, &value) && !item.is_boolean()) {
        // Signed and unsigned spellings are both accepted: in a 1-byte element, 200 and -56 give
        // the same byte.
        const int64_t low = bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1));
        const int64_t high = bits == 64 ? INT64_MAX : (int64_t{1} << bits) - 1;
        if (value < low || value > high) {
          fail(item_path, std::to_string(value) + " does not fit in a " + std::to_string(width) +
                              "-byte element of " + field_label(d, f));
        }
        raw = static_cast<uint64_t>(value);
      } else {
        fail(item_path, "expected an integer in " + field_label(d, f) + ", got " +
                            (item.is_number() ? item.dump() : json_kind(item)));
      }
      // Low byte first, whatever the host: 258 at width 2 becomes the bytes 2 and 1. Negative
      // values keep their two's complement bytes.
      for (int64_t b = 0; b < width; ++b) bytes.push_back(static_cast<uint8_t>(raw >> (8 * b)));
    }
  } else if (v.is_object() && v.size() == 1 &&
             (v.contains("text") || v.contains("base64") || v.contains("file"))) {
    // The object has exactly one key, so its first entry is the form.
    const std::string form = v.begin().key();
    const Json& text = v.begin().value();
    if (!text.is_string()) fail(path + "." + form, "expected a string, got " + json_kind(text));
    const std::string s = text.get<std::string>();
    if (form == "text") {
      // The count will be in bytes, not characters, and no terminating zero is added; the text has
      // to contain one if the reader expects it.
      bytes.assign(s.begin(), s.end());
    } else if (form == "base64") {
      if (!base64_decode(s, &bytes)) fail(path + ".base64", "not valid base64");
    } else {
      AlignedBytes file;
      std::string error;
      // A relative name is resolved against the folder given to datafile_compile.
      if (!read_file(path_join(base_folder, s), &file, &error)) fail(path + ".file", error);
      bytes.assign(file.data(), file.data() + file.size());
    }
  } else {
    fail(path, "expected an array of integers, {\"text\": ...}, {\"base64\": ...} or "
               "{\"file\": ...} for in-place array " + field_label(d, f) + ", got " +
                   json_kind(v));
  }
  if (width <= 0 && !bytes.empty()) {
    fail(path, "the element width of " + field_label(d, f) + " is " + std::to_string(width));
  }
  // 5 bytes at width 2 are refused, since a count of 2 would silently drop the last byte.
  if (width > 0 && bytes.size() % static_cast<size_t>(width) != 0) {
    fail(path, std::to_string(bytes.size()) + " bytes are not a whole number of " +
                   std::to_string(width) + "-byte elements of " + field_label(d, f));
  }
  return bytes;
}

// Turns one JSON object into one encoder. compile and add_field call each other for nested
// structs, and each level has its own Scope, so counts, widths and selectors are looked up only
// among the fields of the same struct.
class StructCompiler {
 public:
  explicit StructCompiler(const std::string& base_folder) : base_folder_(base_folder) {}

  StructEncoder compile(const StructDescription* d, const Json& object, const std::string& path) {
    if (!object.is_object()) {
      fail(path, "expected an object for struct " + std::string(d->name) + ", got " +
                     json_kind(object));
    }
    Scope scope{d, object, path, StructEncoder(*d), {}, {}};
    // Two passes: the first rejects unknown keys and notes where each field stands, the second
    // encodes in key order. The positions must be complete before encoding starts, because an
    // array has to know whether its count is given further down.
    size_t index = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++index) {
      const FieldDescription* f = struct_field_by_name(d, it.key().c_str());
      if (f == nullptr) {
        fail(path, "unknown field '" + it.key() + "' in " + d->name + " (its fields: " +
                       field_names(d) + ")");
      }
      scope.positions[f->id] = index;
    }
    index = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++index) {
      const FieldDescription* f = struct_field_by_name(d, it.key().c_str());
      add_field(&scope, f, it.value(), index);
    }
    // Magic and version take up entries too, as do counts the tool added itself. For a struct with
    // both, 253 fields still fit and 254 do not.
    const int header = (d->magic >= 0 ? 1 : 0) + (d->version >= 0 ? 1 : 0);
    if (static_cast<int>(scope.written.size()) + header > 255) {
      fail(path, "more than 255 entries in " + std::string(d->name));
    }
    // The encoder is a member of a local, not a local itself, so without std::move it would be
    // copied.
    return std::move(scope.encoder);
  }

 private:
  // State of one struct while it is compiled. `object` is a reference, so the JSON document has to
  // outlive the compile.
  struct Scope {
    const StructDescription* d;
    const Json& object;
    std::string path;
    StructEncoder encoder;
    std::map<uint8_t, size_t> positions;  // field id -> index among the JSON keys
    std::map<uint8_t, int64_t> written;   // integer fields written so far
  };

  static std::string field_names(const StructDescription* d) {
    std::string names;
    for (uint32_t i = 0; i < d->num_fields; ++i) {
      if (i > 0) names += ", ";
      names += d->fields[i].name;
    }
    return names;
  }

  // A field that the array at JSON position `index` depends on (its count or
  // width): written already, or left out (then the tool writes `value`), but
  // never given after the array.
  void dependency(Scope* scope, const FieldDescription* array, uint8_t id, size_t index,
                  bool has_value, int64_t value, const char* role) {
    const StructDescription* d = scope->d;
    const FieldDescription* dep = struct_field_by_id(d, id);
    const std::string path = scope->path + "." + array->name;
    auto done = scope->written.find(id);
    if (done != scope->written.end()) {
      // A given count of 3 with 4 elements is an error rather than being corrected. For a width
      // that is already written, add_field does not come here.
      if (has_value && done->second != value) {
        fail(path, std::string(role) + " field " + field_label(d, dep) + " is " +
                       std::to_string(done->second) + " but " + array->name + " has " +
                       std::to_string(value) + " elements");
      }
      return;
    }
    auto later = scope->positions.find(id);
    // A field placed before the array would already be in `written`, so a known position here
    // means it comes later.
    if (later != scope->positions.end() && later->second > index) {
      fail(path, field_label(d, dep) + " must come before " + array->name +
                     " (the reader needs it first); move it up or leave it out");
    }
    // Reached for an element width with no usable default: the bytes alone do not tell how they
    // divide into elements.
    if (!has_value) {
      fail(path, field_label(d, dep) + " must be given before " + array->name + " (its " +
                     role + ")");
    }
    // With an unsigned uint8 count, for example, 300 elements are refused here instead of wrapping
    // to 44.
    const IntegerRange range = integer_range(dep);
    if (value < range.low || value > range.high) {
      fail(path, std::to_string(value) + " elements do not fit in " + role + " field " +
                     field_label(d, dep) + " (" + wire_type_name(dep->wire) + ")");
    }
    // The array itself is added after this call returns, which puts the count or width in front of
    // it as the reader requires.
    scope->encoder.set_int(dep->name, value);
    scope->written[id] = value;
  }

  // Encodes one field and records it in `written`. Integer values are kept because a later array
  // or union in the same struct may use them as count, width or selector.
  void add_field(Scope* scope, const FieldDescription* f, const Json& v, size_t index) {
    const StructDescription* d = scope->d;
    const std::string path = scope->path + "." + f->name;
    if (scope->written.count(f->id) != 0) {
      // Only a count or width the tool wrote for an earlier array can clash.
      fail(path, "given after the array it counts; move it before the array or leave it out");
    }
    switch (f->wire) {
      case kWireStruct:
        scope->encoder.set_struct(f->name, compile(f->nested, v, path));
        break;
      case kWireStructPointer:
        // Null is an explicit absent pointer; without this case compile would refuse it for not
        // being an object.
        if (v.is_null()) {
          scope->encoder.set_absent(f->name);
        } else {
          scope->encoder.set_struct(f->name, compile(f->nested, v, path));
        }
        break;
      case kWireUnion: {
        // For a union, count_id holds the id of the selector field rather than of a count.
        const FieldDescription* selector = struct_field_by_id(d, f->count_id);
        auto chosen = scope->written.find(f->count_id);
        // The selector cannot be worked out from the JSON object, so unlike a count it is never
        // filled in, not even from its default.
        if (chosen == scope->written.end()) {
          fail(path, field_label(d, selector) + " must be given before " + f->name +
                         " (it selects the struct)");
        }
        const int64_t type = chosen->second;
        // The range is tested before the table is indexed. A null alternative is a valid number
        // that has no struct.
        if (type < 0 || type >= f->num_alternatives || f->alternatives[type] == nullptr) {
          fail(path, field_label(d, selector) + " = " + std::to_string(type) +
                         " selects no struct for " + f->name);
        }
        scope->encoder.set_struct(f->name, compile(f->alternatives[type], v, path));
        break;
      }
      case kWireStructArray: {
        if (!v.is_array()) {
          fail(path, "expected an array of " + std::string(f->nested->name) + " objects, got " +
                         json_kind(v));
        }
        // The elements are compiled before the count is settled, because their number is the
        // count. An error inside an element is therefore reported ahead of a count mismatch.
        std::vector<StructEncoder> elements;
        size_t i = 0;
        for (const Json& item : v) {
          elements.push_back(compile(f->nested, item, path + "[" + std::to_string(i++) + "]"));
        }
        dependency(scope, f, f->count_id, index, true, static_cast<int64_t>(elements.size()),
                   "count");
        scope->encoder.set_array(f->name, elements);
        break;
      }
      case kWireBlob: {
        // Either fixed by the schema or, when width_id is set, taken from another field of the
        // same struct.
        int64_t width = f->element_width;
        if (f->width_id != 0) {
          const FieldDescription* width_field = struct_field_by_id(d, f->width_id);
          auto given = scope->written.find(f->width_id);
          if (given != scope->written.end()) {
            width = given->second;
          } else {
            // With the width left out, its default is used and written explicitly. A default of 0
            // is passed as having no value, so the user is asked to give the width.
            const int64_t fallback = static_cast<int64_t>(width_field->default_value);
            dependency(scope, f, f->width_id, index, fallback > 0, fallback, "element width");
            width = fallback;
          }
        }
        const std::vector<uint8_t> bytes = blob_bytes(v, width, d, f, path, base_folder_);
        // Counts elements, not bytes: 12 bytes at width 4 give 3. A width of zero gets here only
        // with an empty array, and the test avoids dividing by it.
        const int64_t count =
            width > 0 ? static_cast<int64_t>(bytes.size()) / width : 0;
        // Comes after the width's entry and before the blob's, so the reader meets width, count
        // and data in that order when the tool supplies both.
        dependency(scope, f, f->count_id, index, true, count, "count");
        scope->encoder.set_blob(f->name, bytes.data(), static_cast<size_t>(count));
        break;
      }
      case kWireFloat:
        scope->encoder.set(f->name, scalar_float(v, d, f, path));
        break;
      default: {
        const int64_t value = scalar_integer(v, d, f, path);
        scope->encoder.set_int(f->name, value);
        scope->written[f->id] = value;
        // Returns early so that the line after the switch does not overwrite the value with 0.
        return;
      }
    }
    // A placeholder for fields without an integer value: it marks the field as present and lets
    // the 255-entry check count it.
    scope->written[f->id] = 0;
  }

  std::string base_folder_;
};

// ---------------------------------------------------------------------------
// Reading.

// One open struct or field while the reader runs.
struct Level {
  bool is_field;
  const FieldDescription* field;
  Json value;
};

// The stack alternates between struct and field levels: a struct opens a level, each of its fields
// opens one above it, and a nested struct opens the next. `root` is filled when the outermost
// struct ends.
struct Trace {
  const StructReader* reader;
  std::vector<Level> stack;
  Json root;
};

Json float_json(float value) {
  const std::string text = float_text(value);
  // scalar_float accepts these strings back when the dump is compiled.
  if (!std::isfinite(value)) return Json(text);
  // The shortest float text read as a double prints as the same text.
  return Json(strtod(text.c_str(), nullptr));
}

bool printable_text(const uint8_t* p, size_t n) {
  // One final zero is not counted, so "abc" plus a zero has 3 characters and is too short, while
  // "abcd" plus a zero counts as text. A zero anywhere else rules text out.
  if (n > 0 && p[n - 1] == 0) --n;  // a terminating zero (model ids, names)
  if (n < 4) return false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    // Bytes above 0x7e are refused, so the result is plain ASCII and can always be stored in a
    // JSON string.
    if ((c < 0x20 || c > 0x7e) && c != '\n' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// Picks the most readable form that blob_bytes can turn back into the same bytes: an empty list,
// text, base64 or a list of integers.
Json blob_json(const uint8_t* p, int64_t count, int64_t width) {
  if (count <= 0 || p == nullptr) return Json::array();
  const size_t size = static_cast<size_t>(count * width);
  if (width == 1 && printable_text(p, size)) {
    // `size` still includes a terminating zero, so compiling the text gives back the same count.
    return Json{{"text", std::string(reinterpret_cast<const char*>(p), size)}};
  }
  // Widths such as 3 go to base64 whatever their size, because blob_bytes takes no integer list
  // for them.
  if (size > kInlineBlobBytes || (width != 1 && width != 2 && width != 4 && width != 8)) {
    return Json{{"base64", base64_encode(p, size)}};
  }
  Json list = Json::array();
  for (int64_t i = 0; i < count; ++i) {
    uint64_t raw = 0;
    for (int64_t b = 0; b < width; ++b) raw |= static_cast<uint64_t>(p[i * width + b]) << (8 * b);
    int64_t value = static_cast<int64_t>(raw);
    // Extends the sign of narrow elements: the byte 254 at width 1 has bit 0x80 set, so the bits
    // above are filled and it prints as -2. At width 8 the cast above already gives the signed
    // value.
    if (width < 8) {
      const uint64_t sign = uint64_t{1} << (8 * width - 1);
      if (raw & sign) value = static_cast<int64_t>(raw | ~((sign << 1) - 1));
    }
    list.push_back(value);
  }
  return list;
}

// Reads the value from the record and not from the file bytes, so the dump shows it after the
// conversion to the record's own type.
Json scalar_json(const void* record, const FieldDescription* f) {
  if (f->wire == kWireFloat) {
    return float_json(static_cast<float>(struct_field_get_number(record, f)));
  }
  return Json(struct_field_get_int(record, f));
}

void on_struct_begin(void* user, const StructDescription*) {
  Trace* t = static_cast<Trace*>(user);
  t->stack.push_back(Level{false, nullptr, Json::object()});
}

// An array starts as an empty list because on_struct_end appends to it, so one with no elements
// prints as []. A field in which no struct is opened stays null, which is what compile takes for
// an absent pointer.
void on_field_begin(void* user, const StructDescription*, const FieldDescription* f) {
  Trace* t = static_cast<Trace*>(user);
  t->stack.push_back(Level{true, f, f->wire == kWireStructArray ? Json::array() : Json()});
}

void on_field_end(void* user, const StructDescription* d, const FieldDescription* f,
                  const void* record) {
  Trace* t = static_cast<Trace*>(user);
  // Moved out before the pop, which destroys the level.
  Level field = std::move(t->stack.back());
  t->stack.pop_back();
  Json value;
  switch (f->wire) {
    case kWireStruct:
    case kWireStructPointer:
    case kWireUnion:
    case kWireStructArray:
      // Already complete: the ends of the nested structs have stored their values in this level.
      value = std::move(field.value);
      break;
    case kWireBlob: {
      // Taken from the record, which works because the file has to hold count and width before the
      // array.
      const int64_t count = struct_field_get_int(record, struct_field_by_id(d, f->count_id));
      const int64_t width = f->width_id != 0
                                ? struct_field_get_int(record, struct_field_by_id(d, f->width_id))
                                : f->element_width;
      // The member is itself a pointer to the bytes, so its address is a pointer to a pointer.
      const uint8_t* p =
          *static_cast<const uint8_t* const*>(struct_field_address(record, f));
      value = blob_json(p, count, width);
      break;
    }
    default:
      value = scalar_json(record, f);
      break;
  }
  // A field given twice keeps its first place and its last value (what the
  // reader keeps); the rebuilt bytes then differ, which dump reports.
  t->stack.back().value[f->name] = std::move(value);
}

// Hands the finished object to the level below: the outermost one becomes the root, an array
// element is appended, and other structs become the field's value. The level below is a field
// whenever there is one, so `field` is not null there.
void on_struct_end(void* user, const StructDescription*) {
  Trace* t = static_cast<Trace*>(user);
  Level done = std::move(t->stack.back());
  t->stack.pop_back();
  if (t->stack.empty()) {
    t->root = std::move(done.value);
    return;
  }
  Level& parent = t->stack.back();
  if (parent.field->wire == kWireStructArray) {
    parent.value.push_back(std::move(done.value));
  } else {
    parent.value = std::move(done.value);
  }
}

// The model id's blob and count fields of a data file's description.
const FieldDescription* model_id_field(const StructDescription* d) {
  // A field of this name that is not a blob does not count, and callers take null as having no
  // model id.
  const FieldDescription* f = struct_field_by_name(d, kModelIdField);
  return f != nullptr && f->wire == kWireBlob ? f : nullptr;
}

// Replaces the last two fields by "model_name" when they are a model id the
// tool would write for that name: length then id, ending the file, with a
// correct checksum trailer and a name JSON can carry.
void fold_model_id(const StructDescription* d, const void* record, const uint8_t* data,
                   size_t size, Json* value, Json* document) {
  // Relies on Json keeping its keys in file order: the last two keys are the last two fields. The
  // size test makes both steps back from the end valid.
  const FieldDescription* id_field = model_id_field(d);
  if (id_field == nullptr || value->size() < 2) return;
  const FieldDescription* length_field = struct_field_by_id(d, id_field->count_id);
  auto last = value->end();
  --last;
  auto before = last;
  --before;
  if (last.key() != id_field->name || before.key() != length_field->name) return;
  const int64_t length = struct_field_get_int(record, length_field);
  const uint8_t* p = *static_cast<const uint8_t* const*>(struct_field_address(record, id_field));
  // The id has to end exactly where the data ends; bytes after it could not be expressed by a
  // model name and would be lost.
  if (p == nullptr || length < static_cast<int64_t>(kModelIdTrailerSize) ||
      p + length != data + size) {
    return;
  }
  // A file whose trailer does not match keeps its raw fields. Folding it would hide the
  // difference, because compiling a model name computes a fresh trailer.
  char checksum[kModelIdTrailerSize];
  if (!data_file_hash(data, size, checksum) ||
      memcmp(p + length - kModelIdTrailerSize, checksum, kModelIdTrailerSize) != 0) {
    return;
  }
  const std::string name(reinterpret_cast<const char*>(p),
                         static_cast<size_t>(length) - kModelIdTrailerSize);
  // Matches the limits on the way back: datafile_compile refuses a name with a zero character, and
  // JSON strings have to be valid UTF-8.
  if (name.find('\0') != std::string::npos || !is_valid_utf8(name)) return;
  // Only the two fields go; datafile_to_json adds "value" afterwards, so "model_name" comes before
  // it in the document.
  value->erase(length_field->name);
  value->erase(id_field->name);
  (*document)["model_name"] = name;
}

// Field presence and defaults in words, for the schema text.
std::string field_detail(const StructDescription* d, const FieldDescription* f) {
  // For model_id in TestDataFile this gives "in-place array, count model_id_length, 1-byte
  // elements, aligned to 16, optional".
  std::ostringstream text;
  text << wire_type_name(f->wire);
  switch (f->wire) {
    case kWireStruct:
    case kWireStructPointer:
      text << " " << f->nested->name;
      break;
    case kWireStructArray:
      text << " of " << f->nested->name << ", count " << struct_field_by_id(d, f->count_id)->name;
      break;
    case kWireUnion:
      text << " by " << struct_field_by_id(d, f->count_id)->name << " (";
      for (uint8_t i = 0; i < f->num_alternatives; ++i) {
        if (i > 0) text << ", ";
        // The cast matters: a uint8_t would be streamed as a character and not as a number.
        text << static_cast<int>(i) << ": "
             << (f->alternatives[i] != nullptr ? f->alternatives[i]->name : "none");
      }
      text << ")";
      break;
    case kWireBlob:
      text << ", count " << struct_field_by_id(d, f->count_id)->name;
      if (f->width_id != 0) {
        text << ", element width " << struct_field_by_id(d, f->width_id)->name;
      } else {
        text << ", " << static_cast<int>(f->element_width) << "-byte elements";
      }
      // An alignment of 0 in the schema means the element's own width. When that width comes from
      // another field, the note below says so.
      text << ", aligned to "
           << static_cast<int>(f->alignment != 0 ? f->alignment : f->element_width);
      if (f->alignment == 0 && f->width_id != 0) text << " (the element width)";
      if (f->flags & kFieldPadded) text << ", filler to 8 elements";
      break;
    default:
      break;
  }
  // Required wins over a default, so a default is shown only for scalars that may be left out.
  if (f->flags & kFieldRequired) {
    text << ", required";
  } else if (wire_type_is_scalar(f->wire)) {
    text << ", default ";
    if (f->wire == kWireFloat) {
      text << float_text(static_cast<float>(f->default_value));
    } else {
      text << static_cast<int64_t>(f->default_value);
    }
  } else {
    text << ", optional";
  }
  return text.str();
}

void schema_lines(const StructDescription* d, int indent, int depth, std::string* out) {
  // Stops descriptions that contain themselves from recursing without end; levels 0 to 16 are
  // printed.
  if (depth > 16) return;
  const std::string pad(static_cast<size_t>(indent), ' ');
  for (uint32_t i = 0; i < d->num_fields; ++i) {
    const FieldDescription* f = &d->fields[i];
    char id[8];
    snprintf(id, sizeof(id), "%3d", f->id);
    *out += pad + id + "  " + f->name + ": " + field_detail(d, f) + "\n";
    // An id takes three columns and two spaces follow, so the name starts at column 5 and nested
    // ids start two columns further in.
    if (f->nested != nullptr) schema_lines(f->nested, indent + 7, depth + 1, out);
    if (f->wire == kWireUnion) {
      for (uint8_t k = 0; k < f->num_alternatives; ++k) {
        if (f->alternatives[k] == nullptr) continue;
        *out += pad + "       " + std::to_string(k) + ": " + f->alternatives[k]->name + "\n";
        // With a one-digit alternative number, 10 columns put its fields' ids directly below the
        // struct name printed above.
        schema_lines(f->alternatives[k], indent + 10, depth + 1, out);
      }
    }
  }
}

}  // namespace

// The names appear both in error messages and in the schema text. The switch has no default, so a
// compiler can warn when a new wire type is not handled.
const char* wire_type_name(WireType wire) {
  switch (wire) {
    case kWireInt8:
      return "int8";
    case kWireUint8:
      return "uint8";
    case kWireInt16:
      return "int16";
    case kWireUint16:
      return "uint16";
    case kWireInt32:
      return "int32";
    case kWireUint32:
      return "uint32";
    case kWireInt64:
      return "int64";
    case kWireFloat:
      return "float";
    case kWireFlag:
      return "flag";
    case kWireEnum8:
      return "enum8";
    case kWireEnum32:
      return "enum32";
    case kWireStruct:
      return "struct";
    case kWireStructPointer:
      return "struct pointer";
    case kWireStructArray:
      return "array";
    case kWireBlob:
      return "in-place array";
    case kWireUnion:
      return "union";
  }
  return "unknown";
}

// On failure only `error` is set and `out` keeps its old content. `entry_out` is filled as soon as
// the struct name is known, so it can be set even when a later step fails.
bool datafile_compile(const Json& document, const StructRegistry& registry,
                      const std::string& base_folder, std::vector<uint8_t>* out,
                      const RegisteredStruct** entry_out, std::string* error) {
  try {
    if (!document.is_object()) {
      fail("", "expected an object with \"struct\" and \"value\", got " + json_kind(document));
    }
    // Unknown keys are errors, so a misspelt "model_name" does not simply vanish from the result.
    for (auto it = document.begin(); it != document.end(); ++it) {
      if (it.key() != "struct" && it.key() != "model_name" && it.key() != "value") {
        fail("", "unknown key '" + it.key() + "' (expected \"struct\", \"model_name\", "
                 "\"value\")");
      }
    }
    if (!document.contains("struct") || !document["struct"].is_string()) {
      fail("", "\"struct\" must name the top-level struct (known: " + registry.names() + ")");
    }
    const std::string name = document["struct"].get<std::string>();
    const RegisteredStruct* entry = registry.find(name);
    if (entry == nullptr) {
      fail("struct", "unknown struct '" + name + "' (known: " + registry.names() + ")");
    }
    if (entry_out != nullptr) *entry_out = entry;
    const StructDescription* d = entry->description;
    // A document without "value" is compiled as an empty object, leaving fields to their defaults.
    // Both branches below are const lvalues, so the reference binds without copying the value.
    static const Json kEmpty = Json::object();
    const Json& value = document.contains("value") ? document["value"] : kEmpty;
    StructCompiler compiler(base_folder);
    StructEncoder encoder = compiler.compile(d, value, "value");
    const bool named = document.contains("model_name");
    if (named) {
      const FieldDescription* id_field = model_id_field(d);
      if (entry->model_id == ModelIdRule::kNone || id_field == nullptr) {
        fail("model_name", std::string(d->name) + " is not a data file with a model id");
      }
      const Json& model_name = document["model_name"];
      if (!model_name.is_string()) {
        fail("model_name", "expected a string, got " + json_kind(model_name));
      }
      const FieldDescription* length_field = struct_field_by_id(d, id_field->count_id);
      // Otherwise the id would be written twice, once from the fields and once from the name.
      if (value.contains(id_field->name) || value.contains(length_field->name)) {
        fail("model_name", std::string("give the model id either as model_name or as value.") +
                               id_field->name + ", not both");
      }
      const std::string text = model_name.get<std::string>();
      if (text.find('\0') != std::string::npos) {
        fail("model_name", "must not contain a zero character");
      }
      // The stored length covers the name's bytes plus the trailer, so for an unsigned 16-bit
      // length field the name may have at most 65535 minus the trailer size.
      const int64_t length = static_cast<int64_t>(text.size() + kModelIdTrailerSize);
      if (length > integer_range(length_field).high) {
        fail("model_name", "too long for " + field_label(d, length_field));
      }
      // Added after all other fields, so the id ends the file, which is the layout fold_model_id
      // looks for.
      encoder.set_model_id(text);
    }
    std::vector<uint8_t> bytes = encoder.encode();
    // Sealed last, because the trailer depends on the encoded bytes; a change after this point
    // would make it wrong.
    if (named) data_file_seal_bytes(&bytes);
    *out = std::move(bytes);
    return true;
  } catch (const CompileError& e) {
    *error = e.message;
    return false;
  }
}

// Runs the library's reader with callbacks that build the JSON while it reads, then optionally
// folds the model id. If the read fails, `document` and `end` are left alone. `end` is where the
// reader stopped, so the caller can compare it with `size` to find trailing bytes.
bool datafile_to_json(const RegisteredStruct& entry, const uint8_t* data, size_t size,
                      Json* document, size_t* end) {
  Trace trace;
  const StructReadObserver observer{&trace, on_struct_begin, on_field_begin, on_field_end,
                                    on_struct_end};
  StructReader reader = struct_reader_over(data, size);
  // The observer and the trace live on this stack frame, so the reader must not be used after this
  // function returns.
  reader.observer = &observer;
  trace.reader = &reader;
  StructArena arena = arena_init_heap();
  int ok = 0;
  const void* record = struct_read(entry.description, &reader, nullptr, &ok, &arena);
  if (record == nullptr) {
    arena_free_all(&arena);
    return false;
  }
  Json result = Json::object();
  result["struct"] = entry.name;
  Json value = std::move(trace.root);
  if (entry.model_id != ModelIdRule::kNone) {
    fold_model_id(entry.description, record, data, size, &value, &result);
  }
  result["value"] = std::move(value);
  // Freed only after the folding, which still reads the record. The JSON holds its own copies and
  // does not need the arena.
  arena_free_all(&arena);
  *document = std::move(result);
  *end = reader.pos;
  return true;
}

bool datafile_verify(const RegisteredStruct& entry, const uint8_t* data, size_t size,
                     const LoadOptions& options) {
  // A loader in the registry entry replaces the whole check, including the model id rule below.
  if (entry.load != nullptr) return entry.load(data, size, options);
  StructArena arena = arena_init_heap();
  StructReader reader = struct_reader_over(data, size);
  int ok = 0;
  const void* record = struct_read(entry.description, &reader, nullptr, &ok, &arena);
  bool good = record != nullptr;
  const FieldDescription* id_field = model_id_field(entry.description);
  // Structs without a model id rule pass as soon as they can be read. The others also have their
  // id and trailer checked by the library function for their rule.
  if (good && entry.model_id != ModelIdRule::kNone && id_field != nullptr) {
    const FieldDescription* length_field =
        struct_field_by_id(entry.description, id_field->count_id);
    const uint8_t* id =
        *static_cast<const uint8_t* const*>(struct_field_address(record, id_field));
    const uint16_t length = static_cast<uint16_t>(struct_field_get_int(record, length_field));
    if (entry.model_id == ModelIdRule::kEndpointer) {
      good = data_file_verify_endpointer(data, size, id, length);
    } else {
      bool verified = false;
      // The return value alone decides here; `verified` is not passed on to the caller.
      good = data_file_verify_hotword(data, size, id, length, &verified);
    }
  }
  arena_free_all(&arena);
  return good;
}

// The header line collects its notes with commas, so TestDataFile begins "TestDataFile (magic
// number 7001, version 1" and VersionOnly, which has no magic, begins "VersionOnly (version 5".
// Without notes the brackets are left out.
std::string datafile_schema_text(const RegisteredStruct& entry) {
  const StructDescription* d = entry.description;
  std::string text = d->name;
  std::string notes;
  if (d->magic >= 0) notes += "magic number " + std::to_string(d->magic);
  if (d->version >= 0) {
    if (!notes.empty()) notes += ", ";
    notes += "version " + std::to_string(d->version);
  }
  if (entry.model_id != ModelIdRule::kNone) {
    if (!notes.empty()) notes += ", ";
    notes += "data file with a model id (give \"model_name\")";
  }
  if (entry.role != StructRole::kTopLevel) {
    if (!notes.empty()) notes += ", ";
    notes += "nested: not a file of its own";
  }
  if (!notes.empty()) text += " (" + notes + ")";
  text += "\n";
  schema_lines(d, 0, 0, &text);
  return text;
}

}  // namespace sonmira::tool
