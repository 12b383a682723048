// The hotword recognizer as the tool's commands run it: a data file loaded
// as QuorelHotwordData.nativeNew loads it (hotword_data_load at the audio's
// sample rate for one channel) and a recognizer built as
// QuorelHotwordRecognizer.nativeNew builds it (hotword_slot_count slots for
// the speaker models given, each model loaded into its slot), fed through
// the natives' intake (hotword_process_audio).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sonmira/hotword/hotword.h"
#include "sonmira/hotword/hotword_data.h"
#include "tools/sonmira/lib/files.h"

namespace sonmira::tool {

// A loaded data file and one recognizer over it, released together.
class ToolRecognizer {
 public:
  ToolRecognizer() = default;
  ~ToolRecognizer();
  ToolRecognizer(const ToolRecognizer&) = delete;
  ToolRecognizer& operator=(const ToolRecognizer&) = delete;

  // The natives' steps; on failure *failed_step holds the exception message
  // the Java class would raise. `bytes` must outlive the object.
  bool load(const AlignedBytes& bytes, uint32_t sample_rate, const char** failed_step);
  bool build(int32_t num_models, const char** failed_step);

  const HotwordData* data() const { return loaded_->data; }
  const LoadedHotwordData* loaded() const { return loaded_; }
  HotwordState* state() { return recognizer_->state; }
  // One process call of the natives on `count` mono samples.
  ProcessResult process(const int16_t* samples, int64_t count);

 private:
  LoadedHotwordData* loaded_ = nullptr;
  HotwordRecognizer* recognizer_ = nullptr;
  std::vector<int16_t> channel_buffer_;
  const int16_t* channel_pointers_[1] = {nullptr};
  HotwordAudioIntake intake_{};
};

// "model 'name' (checksum X)" of a data file's model id, or "" without one.
std::string hotword_model_text(const LoadedHotwordData* loaded);

// Why the library refused a speaker model for `state`, as far as the bytes
// tell (it does not read, another verifier id, dvector type or length).
std::string speaker_model_refusal(const AlignedBytes& bytes, const HotwordState* state,
                                  const HotwordData* data);

// The frontend of a hotword data file the library refused, read without
// verifying it, for the sample-rate hint; "" when it does not read.
std::string hotword_rate_hint(const AlignedBytes& bytes, uint32_t rate, const std::string& input);

// The phrase of a decision up to its first zero byte, "" without one.
std::string hotword_phrase_text(const HotwordDecision& decision);

}  // namespace sonmira::tool
