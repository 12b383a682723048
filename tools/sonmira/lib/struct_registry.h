// The top-level serialized structs the data-file tool knows: each is the
// library's own schema description plus how a file of it is verified.
//
// Adding a struct is one line in tool_struct_registry() (struct_registry.cc):
//
//   {"EchoCancellerConfig", &kEchoCancellerConfigDescription, ModelIdRule::kNone, nullptr},
//   {"DnnEndpointerDataFile", &kDnnEndpointerDataFileDescription, ModelIdRule::kEndpointer,
//    &load_endpointer_data_file},
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sonmira/support/struct_schema.h"

namespace sonmira::tool {

// Whether a struct is a data file that ends with a model id (fields 254
// `model_id_length` and 255 `model_id`), and which checksum rules apply.
enum class ModelIdRule {
  kNone,        // no model id (configurations)
  kEndpointer,  // ids shorter than 23 bytes are not verified
  kHotword,     // ids shorter than 23 bytes are refused
};

// What a loader may need beyond the bytes.
struct LoadOptions {
  int32_t sample_rate = 16000;  // Hz, for loaders that build engine data
};

// The library's own loader of a top-level struct: reads and verifies the
// bytes exactly as the engine's data object does, logging its messages, and
// releases whatever it built. Returns false when the library refuses them.
using StructLoader = bool (*)(const uint8_t* data, size_t size, const LoadOptions& options);

struct RegisteredStruct {
  const char* name;                      // the struct's name, as in its description
  const StructDescription* description;  // the library's schema description
  ModelIdRule model_id;                  // data file with a model id, and its rules
  // The library's loader, or null: then a file is verified by the generic
  // reader plus the model id rule.
  StructLoader load;
};

class StructRegistry {
 public:
  StructRegistry() = default;
  explicit StructRegistry(std::vector<RegisteredStruct> entries) : entries_(std::move(entries)) {}

  void add(const RegisteredStruct& entry) { entries_.push_back(entry); }
  const std::vector<RegisteredStruct>& entries() const { return entries_; }

  // The entry named `name`, or null.
  const RegisteredStruct* find(const std::string& name) const;

  // Names of the entries, comma-separated ("none" when empty).
  std::string names() const;

  // The struct a file starts as, told by its magic and version numbers: a
  // struct with a magic number matches on it alone (so that a wrong version
  // is reported by the library's reader), one with only a version number
  // matches on that. Null with *error when nothing or several match.
  const RegisteredStruct* detect(const uint8_t* data, size_t size, std::string* error) const;

 private:
  std::vector<RegisteredStruct> entries_;
};

// The structs the library reads today.
const StructRegistry& tool_struct_registry();

}  // namespace sonmira::tool
