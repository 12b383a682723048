/*
 * Holds a loaded hotword data file with one recognizer built over it, feeds it 16-bit samples, and
 * words model ids, phrases and refusals as text. The calls must run in the order load, build,
 * process, since each uses the pointer the one before it stored. Load and build report failure by
 * returning false with a message in *failed_step. The text helpers share no state with the class,
 * and two of them parse the raw bytes again to explain a refusal.
 */
#include "tools/sonmira/lib/hotword_recognizer.h"

#include <cstring>

#include "sonmira/hotword/speaker_model.h"
#include "sonmira/support/data_file_integrity.h"
#include "sonmira/support/struct_reader.h"
#include "tools/sonmira/lib/library_log.h"
#include "tools/sonmira/lib/rate_hint.h"

namespace sonmira::tool {

// Frees in reverse order of creation, because the recognizer was built over the loaded data.
ToolRecognizer::~ToolRecognizer() {
  hotword_recognizer_free(recognizer_);
  hotword_data_release(loaded_);
}

bool ToolRecognizer::load(const AlignedBytes& bytes, uint32_t sample_rate,
                          const char** failed_step) {
  loaded_ = hotword_data_load(bytes.data(), bytes.size(), sample_rate, nullptr, nullptr, 1);
  if (loaded_ == nullptr) {
    *failed_step = "Error parsing hotword data buffer";
    return false;
  }
  return true;
}

bool ToolRecognizer::build(int32_t num_models, const char** failed_step) {
  // Slots are fixed in number here, so num_models must already cover every model to be loaded
  // later.
  recognizer_ = hotword_recognizer_build(loaded_->data, hotword_slot_count(data(), num_models));
  if (recognizer_ == nullptr) {
    *failed_step = "Error creating hotword state";
    return false;
  }
  channel_buffer_.assign(static_cast<size_t>(hotword_channel_buffer_values(data())), 0);
  channel_pointers_[0] = nullptr;
  // Holds raw pointers into two members, so channel_buffer_ must not be resized after this.
  intake_ = HotwordAudioIntake{1, 0, channel_buffer_.empty() ? nullptr : channel_buffer_.data(),
                               static_cast<int64_t>(channel_buffer_.size()),
                               hotword_uses_channel_pointers(data()) ? channel_pointers_ : nullptr};
  return true;
}

// The same intake_ goes into each call by address, so one stream has to stay with one object.
ProcessResult ToolRecognizer::process(const int16_t* samples, int64_t count) {
  ProcessResult result;
  hotword_process_audio(recognizer_->state, &intake_, samples, count, &result);
  return result;
}

std::string hotword_model_text(const LoadedHotwordData* loaded) {
  if (loaded->model_id == nullptr || loaded->model_id_length == 0) return "";
  const char* id = reinterpret_cast<const char*>(loaded->model_id);
  const size_t length = loaded->model_id_length;
  // Splits the id into a name and a checksum trailer; the id must be at least as long as the
  // trailer.
  const size_t name = length - kModelIdTrailerSize;
  return "model '" + std::string(id, strnlen(id, name)) + "' (checksum " +
         std::string(id + name, strnlen(id + name, kModelIdTrailerSize - 1)) + ")";
}

std::string speaker_model_refusal(const AlignedBytes& bytes, const HotwordState* state,
                                  const HotwordData* data) {
  // An arena without storage is enough, as the model is only compared and then dropped.
  StructArena none = arena_init_fixed(nullptr, 0);
  SpeakerModelSlot model;
  LibraryLog quiet;
  const bool read = speaker_model_read(bytes.data(), bytes.size(), &model, &none) != nullptr;
  quiet.finish();
  if (!read) return "it does not read as a DeepVerifierSpeakerModel";
  const DeepVerifierConfig* config = data->config.speaker_id_config;
  if (model.verifier_id != config->id) {
    return "its verifier_id " + std::to_string(model.verifier_id) + " is not the data's " +
           std::to_string(config->id);
  }
  if (model.dvector_type != config->dvector_type) {
    return "its dvector_type " + std::to_string(model.dvector_type) + " is not the data's " +
           std::to_string(config->dvector_type);
  }
  // Slot 0 supplies the expected length, and without slots this comparison is skipped.
  if (state->num_slots > 0 && model.length != state->slots[0].length) {
    return "it has " + std::to_string(model.length) + " activations, the speaker network gives " +
           std::to_string(state->slots[0].length);
  }
  return "it is not a model the recognizer can hold";
}

std::string hotword_rate_hint(const AlignedBytes& bytes, uint32_t rate, const std::string& input) {
  StructArena arena = arena_init_heap();
  MicroHotwordDataFile file;
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 0;
  LibraryLog quiet;
  std::string hint;
  if (struct_read_as(kMicroHotwordDataFileDescription, &reader, &file, &ok, &arena) != nullptr) {
    // Must come before arena_free_all, because the configuration may refer to memory in the arena.
    hint = frontend_rate_hint(file.config.frontend_config, rate, input);
  }
  quiet.finish();
  arena_free_all(&arena);
  return hint;
}

std::string hotword_phrase_text(const HotwordDecision& decision) {
  if (decision.phrase == nullptr || decision.phrase_size <= 0) return "";
  const char* p = reinterpret_cast<const char*>(decision.phrase);
  // The phrase may lack a terminating zero, so phrase_size limits the search for one.
  return std::string(p, strnlen(p, static_cast<size_t>(decision.phrase_size)));
}

}  // namespace sonmira::tool
