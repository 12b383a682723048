#include "tools/sonmira/lib/struct_registry.h"

#include <cstring>

#include "sonmira/echo_canceller/echo_canceller.h"
#include "sonmira/echo_canceller/echo_canceller_config.h"
#include "sonmira/endpointer/endpointer.h"
#include "sonmira/endpointer/endpointer_data.h"
#include "sonmira/frontend/frontend_config.h"
#include "sonmira/hotword/hotword.h"
#include "sonmira/hotword/hotword_data.h"
#include "sonmira/hotword/speaker_model.h"
#include "sonmira/nn/neural_net.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"

namespace sonmira::tool {

namespace {

int32_t read_int16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// Whether the library's reader reads the whole of `data` as the struct,
// quietly (a file that is not one is the expected case here).
bool reads_whole(const StructDescription* d, const uint8_t* data, size_t size) {
  // The reader may use unaligned bytes only where the file's arrays allow;
  // a 16-byte aligned copy is what the library is given.
  std::vector<uint8_t> storage(size + 16);
  uint8_t* copy = storage.data() + (16 - reinterpret_cast<uintptr_t>(storage.data()) % 16) % 16;
  if (size > 0) memcpy(copy, data, size);
  log_capture_begin(false);
  StructArena arena = arena_init_heap();
  StructReader reader = struct_reader_over(copy, size);
  int ok = 0;
  const bool read = struct_read(d, &reader, nullptr, &ok, &arena) != nullptr;
  arena_free_all(&arena);
  log_capture_end(nullptr, 0);
  return read && reader.pos == size;
}

}  // namespace

const RegisteredStruct* StructRegistry::find(const std::string& name) const {
  for (const RegisteredStruct& entry : entries_) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

std::string StructRegistry::names(StructRole role) const {
  std::string text;
  for (const RegisteredStruct& entry : entries_) {
    if (entry.role != role) continue;
    if (!text.empty()) text += ", ";
    text += entry.name;
  }
  return text.empty() ? "none" : text;
}

const RegisteredStruct* StructRegistry::detect(const uint8_t* data, size_t size,
                                               std::string* error) const {
  std::vector<const RegisteredStruct*> by_magic;
  std::vector<const RegisteredStruct*> by_version;
  for (const RegisteredStruct& entry : entries_) {
    if (entry.role != StructRole::kTopLevel) continue;
    const StructDescription* d = entry.description;
    if (d->magic >= 0) {
      if (size >= 3 && read_int16(data + 1) == static_cast<int16_t>(d->magic)) {
        by_magic.push_back(&entry);
      }
    } else if (d->version >= 0) {
      if (size >= 3 && read_int16(data + 1) == static_cast<int16_t>(d->version)) {
        by_version.push_back(&entry);
      }
    }
  }
  std::vector<const RegisteredStruct*> found = by_magic.empty() ? by_version : by_magic;
  if (found.empty()) {
    // Structs without magic and version numbers: the one the reader reads the
    // whole file as.
    for (const RegisteredStruct& entry : entries_) {
      const StructDescription* d = entry.description;
      if (entry.role == StructRole::kTopLevel && d->magic < 0 && d->version < 0 &&
          reads_whole(d, data, size)) {
        found.push_back(&entry);
      }
    }
  }
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    *error = "the file does not start with the magic or version number of a known struct, "
             "nor does it read as one without them; name its struct with --struct (known: " +
             names() + ")";
  } else {
    std::string candidates;
    for (const RegisteredStruct* entry : found) {
      if (!candidates.empty()) candidates += ", ";
      candidates += entry->name;
    }
    *error = "the file's header matches several structs (" + candidates +
             "); name its struct with --struct";
  }
  return nullptr;
}

bool load_echo_canceller_config(const uint8_t* data, size_t size, const LoadOptions& options) {
  StructArena arena = arena_init_heap();
  EchoCancellerConfig config;
  bool accepted = echo_canceller_config_read(data, size, &config, &arena);
  if (accepted) {
    const EchoCancellerCreationConfig params{static_cast<uint32_t>(options.sample_rate)};
    accepted = echo_canceller_data_build(&config, &params, nullptr, &arena) != nullptr;
  }
  arena_free_all(&arena);
  return accepted;
}

bool load_endpointer_data_file(const uint8_t* data, size_t size, const LoadOptions& options) {
  LoadedEndpointerData* loaded =
      endpointer_data_load(data, size, static_cast<uint32_t>(options.sample_rate));
  if (loaded == nullptr) return false;
  // QuorelEndpointer.nativeNew builds a stream next; a file whose network
  // state cannot be built is refused there, so it is refused here too.
  EndpointerStream* stream = endpointer_stream_build(loaded->data);
  endpointer_stream_free(stream);
  loaded_endpointer_data_free(loaded);
  return stream != nullptr;
}

bool load_hotword_data_file(const uint8_t* data, size_t size, const LoadOptions& options) {
  LoadedHotwordData* loaded = hotword_data_load(
      data, size, static_cast<uint32_t>(options.sample_rate), nullptr, nullptr, 1);
  if (loaded == nullptr) return false;
  // QuorelHotwordRecognizer.nativeNew builds a recognizer next (with one
  // speaker slot when the data verifies speakers); a file it refuses is
  // refused here too.
  HotwordRecognizer* recognizer =
      hotword_recognizer_build(loaded->data, hotword_slot_count(loaded->data, 1));
  hotword_recognizer_free(recognizer);
  hotword_data_release(loaded);
  return recognizer != nullptr;
}

bool load_speaker_model(const uint8_t* data, size_t size, const LoadOptions&) {
  // The record is supplied, so the read takes nothing from the arena.
  StructArena none = arena_init_fixed(nullptr, 0);
  SpeakerModelSlot model;
  return speaker_model_read(data, size, &model, &none) != nullptr;
}

const StructRegistry& tool_struct_registry() {
  // The engines' structs join here as their engines land.
  static const StructRegistry registry(std::vector<RegisteredStruct>{
      {"EchoCancellerConfig", &kEchoCancellerConfigDescription, ModelIdRule::kNone,
       &load_echo_canceller_config},
      {"DnnEndpointerDataFile", &kDnnEndpointerDataFileDescription, ModelIdRule::kEndpointer,
       &load_endpointer_data_file},
      {"MicroHotwordDataFile", &kMicroHotwordDataFileDescription, ModelIdRule::kHotword,
       &load_hotword_data_file},
      {"DeepVerifierSpeakerModel", &kDeepVerifierSpeakerModelDescription, ModelIdRule::kNone,
       &load_speaker_model},
      {"FrontendConfig", &kFrontendConfigDescription, ModelIdRule::kNone, nullptr,
       StructRole::kNested},
  });
  return registry;
}

}  // namespace sonmira::tool
