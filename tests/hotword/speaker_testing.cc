/*
 * Builds speaker model bytes and a working verifier for tests. The options go field by field into
 * a schema-driven encoder, while the verifier puts its data, state and slots into one arena. Check
 * built() before pool or train, because both use the built pointers directly.
 */
#include "hotword/speaker_testing.h"

#include <algorithm>
#include <cstring>

namespace sonmira::testing {

StructEncoder speaker_model_encoder(const SpeakerModelOptions& options) {
  StructEncoder model(kDeepVerifierSpeakerModelDescription);
  model.set_int("verifier_id", options.verifier_id)
      .set_int("magnitude", options.magnitude)
      .set_int("train_count", options.train_count)
      .set_int("activations_size", static_cast<int64_t>(options.activations.size()))
      .set_blob("activations", options.activations);
  // An unset type leaves the field out of the bytes, which differs from writing 0.
  if (options.dvector_type.has_value()) model.set_int("dvector_type", *options.dvector_type);
  return model;
}

std::vector<uint8_t> speaker_model_bytes(const SpeakerModelOptions& options) {
  return speaker_model_encoder(options).encode();
}

DeepVerifierConfig test_verifier_config(int64_t id, int32_t dvector_type) {
  DeepVerifierConfig config{};
  config.id = id;
  config.threshold = 0.5f;
  config.dvector_type = dvector_type;
  config.OBSOLETE_rewind_frames = -1;
  config.adaptation_threshold = 0.75f;
  config.authentication_threshold = 0.875f;
  config.OBSOLETE_unstacked_rewind_frames = -1;
  config.offset_from_last_hotword_target_for_rewind = -1;
  return config;
}

TestVerifier::TestVerifier(const DeepVerifierConfig& c, int32_t length_, int32_t num_slots_)
    : config(c), arena(arena_init_heap()), length(length_), num_slots(num_slots_) {
  // Takes the address of the member, not of c, so the pointer stays good for the life of the
  // object.
  data = deep_verifier_data_build(&config, &arena);
  // Returning here leaves state and slots null, so built() reports false.
  if (data == nullptr) return;
  state = deep_verifier_state_build(data, length, num_slots, &arena);
  slots = speaker_model_slots_build(data, length, num_slots, &arena);
}

TestVerifier::~TestVerifier() { arena_free_all(&arena); }

void TestVerifier::pool(const std::vector<int16_t>& output) {
  dvector_accumulate(output.data(), data, state);
}

void TestVerifier::train(int32_t s, const std::vector<int8_t>& activations, uint16_t magnitude,
                         int32_t train_count) {
  SpeakerModelSlot& slot = slots[s];
  // Clears up to the next multiple of 8, so length 5 clears 8 bytes and nothing of an earlier
  // model is left.
  memset(slot.activations, 0, round_up_pow2(static_cast<size_t>(slot.length), 8));
  std::copy_n(activations.begin(), std::min(activations.size(), static_cast<size_t>(slot.length)),
              slot.activations);
  slot.magnitude = magnitude;
  slot.train_count = train_count;
}

}  // namespace sonmira::testing
