// The serialized structs the tool knows: each is the library's own schema
// description plus how a file of it is verified. Top-level structs are the
// files the library reads (datafile compile and dump take them); nested ones
// are structs inside those that commands take as JSON of their own (the
// FrontendConfig of `features --config`).
//
// Adding a struct is one line in tool_struct_registry() (struct_registry.cc):
//
//   {"EchoCancellerConfig", &kEchoCancellerConfigDescription, ModelIdRule::kNone,
//    &load_echo_canceller_config},
//   {"DnnEndpointerDataFile", &kDnnEndpointerDataFileDescription, ModelIdRule::kEndpointer,
//    &load_endpointer_data_file},
//   {"FrontendConfig", &kFrontendConfigDescription, ModelIdRule::kNone, nullptr,
//    StructRole::kNested},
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

// Whether a registered struct is a file of its own.
enum class StructRole {
  kTopLevel,  // a file the library reads: datafile compile and dump take it
  kNested,    // only inside top-level structs: datafile schema shows it, and commands
              // that need one alone (features --config) take it as JSON
};

struct RegisteredStruct {
  const char* name;                      // the struct's name, as in its description
  const StructDescription* description;  // the library's schema description
  ModelIdRule model_id;                  // data file with a model id, and its rules
  // The library's loader, or null: then a file is verified by the generic
  // reader plus the model id rule.
  StructLoader load;
  StructRole role = StructRole::kTopLevel;
};

class StructRegistry {
 public:
  StructRegistry() = default;
  explicit StructRegistry(std::vector<RegisteredStruct> entries) : entries_(std::move(entries)) {}

  void add(const RegisteredStruct& entry) { entries_.push_back(entry); }
  const std::vector<RegisteredStruct>& entries() const { return entries_; }

  // The entry named `name`, or null.
  const RegisteredStruct* find(const std::string& name) const;

  // Names of the entries of `role`, comma-separated ("none" when there is none).
  std::string names(StructRole role = StructRole::kTopLevel) const;

  // The top-level struct a file starts as, told by its magic and version
  // numbers: a struct with a magic number matches on it alone (so that a
  // wrong version is reported by the library's reader), one with only a
  // version number matches on that. When none matches, a struct with neither
  // matches when the library's reader reads the whole file as it. Null with
  // *error when nothing or several match.
  const RegisteredStruct* detect(const uint8_t* data, size_t size, std::string* error) const;

 private:
  std::vector<RegisteredStruct> entries_;
};

// The structs the library reads today, with the library's loaders:
// EchoCancellerConfig (top level; verified by reading it as the stream does
// and building the echo canceller data at LoadOptions::sample_rate),
// DnnEndpointerDataFile (top level; loaded as QuorelEndpointerData loads it,
// at LoadOptions::sample_rate, and a stream built on it as QuorelEndpointer
// does), MicroHotwordDataFile (top level; loaded as QuorelHotwordData loads
// it, at LoadOptions::sample_rate for one channel, with the states a
// recognizer builds), DeepVerifierSpeakerModel (top level; read as a
// recognizer reads a speaker model; told by its version number alone) and
// FrontendConfig (nested).
const StructRegistry& tool_struct_registry();

// The loader of EchoCancellerConfig: echo_canceller_config_read, then
// echo_canceller_data_build at options.sample_rate, as
// EchoCancellingInputStream.nativeNew does.
bool load_echo_canceller_config(const uint8_t* data, size_t size, const LoadOptions& options);

// The loader of DnnEndpointerDataFile: endpointer_data_load at
// options.sample_rate (reader, frontend and network builds, checksum), as
// QuorelEndpointerData.nativeNew does, then endpointer_stream_build, as
// QuorelEndpointer.nativeNew does. The bytes must be 16-byte aligned.
bool load_endpointer_data_file(const uint8_t* data, size_t size, const LoadOptions& options);

// The loader of MicroHotwordDataFile: hotword_data_load at
// options.sample_rate for one audio channel (reader, model id and checksum,
// legacy adjustments, frontend, network, input and decision builds), as
// QuorelHotwordData.nativeNew does, then the decision state of every stage
// and the state of every network, as QuorelHotwordRecognizer.nativeNew builds
// them; everything is released. The bytes must be 16-byte aligned.
bool load_hotword_data_file(const uint8_t* data, size_t size, const LoadOptions& options);

// The loader of DeepVerifierSpeakerModel: speaker_model_read, the reader a
// recognizer loads and checks speaker models with. Whether a model fits a
// hotword data file's verifier is not checked here.
bool load_speaker_model(const uint8_t* data, size_t size, const LoadOptions& options);

}  // namespace sonmira::tool
