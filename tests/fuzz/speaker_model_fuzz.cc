// Fuzz target: arbitrary bytes as a DeepVerifierSpeakerModel, read as a
// recognizer reads it; a model that reads is loaded into a slot of a verifier
// made to fit it (its id, dvector type and length), scored against an
// utterance pooled from the bytes, updated, written and read back. Reading,
// loading, scoring and updating must never crash or read outside the bytes;
// a refused load must leave the slot as it was, a model of another length
// must be refused, and a written model must read back to the slot it came
// from. Any broken rule aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sonmira/hotword/deep_verifier.h"
#include "sonmira/hotword/speaker_model.h"
#include "testing/log_capture.h"

namespace {

using namespace sonmira;

// Longest dvector the target builds a verifier for.
constexpr int32_t kMaxLength = 4096;

bool same_slot(const SpeakerModelSlot& a, const SpeakerModelSlot& b) {
  return a.verifier_id == b.verifier_id && a.magnitude == b.magnitude &&
         a.train_count == b.train_count && a.length == b.length &&
         a.activations == b.activations && a.dvector_type == b.dvector_type;
}

void require(bool condition) {
  if (!condition) abort();
}

// Loads `bytes` into a slot of `length` values; when refused, the slot must
// be exactly the untrained slot it was.
int32_t load_checked(const DeepVerifierConfig& config, const DeepVerifierData* data,
                     int32_t length, const std::vector<uint8_t>& bytes, SpeakerModelSlot* slot,
                     StructArena* arena) {
  require(speaker_model_slot_init(data, length, slot, arena));
  const SpeakerModelSlot before = *slot;
  const int32_t status =
      speaker_model_load(slot, &config, data, true, bytes.data(), bytes.size());
  if (status != kSpeakerModelOk) {
    require(status == kSpeakerModelInvalid && same_slot(*slot, before));
    for (int32_t i = 0; i < length; ++i) require(slot->activations[i] == 0);
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  log_capture_begin(false);
  // An exact-size copy, so that the sanitizer sees any read past the bytes.
  const std::vector<uint8_t> bytes(input, input + size);
  StructArena none = arena_init_fixed(nullptr, 0);
  SpeakerModelSlot model;
  if (speaker_model_read(bytes.data(), bytes.size(), &model, &none) != nullptr &&
      model.length >= 0 && model.length <= kMaxLength && model.dvector_type >= 0 &&
      model.dvector_type <= kDvectorLast) {
    const int32_t length = model.length;
    DeepVerifierConfig config{};
    config.id = model.verifier_id;
    config.threshold = 0.5f;
    config.dvector_type = model.dvector_type;
    config.adaptation_threshold = 0.75f;
    config.authentication_threshold = 0.875f;
    config.offset_from_last_hotword_target_for_rewind = -1;
    StructArena arena = arena_init_heap();
    const DeepVerifierData* data = deep_verifier_data_build(&config, &arena);
    DeepVerifierState* state = deep_verifier_state_build(data, length, 2, &arena);
    SpeakerModelSlot* slots = static_cast<SpeakerModelSlot*>(
        arena_alloc(&arena, 16, 2 * sizeof(SpeakerModelSlot), 1));
    require(data != nullptr && state != nullptr && slots != nullptr);

    // A slot one value longer never takes the model.
    SpeakerModelSlot longer;
    require(load_checked(config, data, length + 1, bytes, &longer, &arena) != kSpeakerModelOk);

    if (load_checked(config, data, length, bytes, &slots[0], &arena) == kSpeakerModelOk) {
      require(slots[0].length == length && slots[0].train_count >= 0);
      require(speaker_model_slot_init(data, length, &slots[1], &arena));
      // Three outputs from the model's own bytes.
      std::vector<int16_t> output(static_cast<size_t>(length));
      for (int frame = 0; frame < 3; ++frame) {
        for (int32_t i = 0; i < length; ++i) {
          const uint8_t b = bytes[(static_cast<size_t>(i) * 7 + frame) % bytes.size()];
          output[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<int8_t>(b));
        }
        dvector_accumulate(output.data(), data, state);
      }
      speaker_score(data, slots, state);
      require(state->decision.best_speaker == 0 || state->decision.best_speaker == -1);
      speaker_model_update(data, state, &slots[0]);
      speaker_model_update(data, state, &slots[1]);
      require(slots[1].train_count == 1);

      // Written and read back, the model is the slot.
      for (int s = 0; s < 2; ++s) {
        std::vector<uint8_t> written(speaker_model_size(length));
        require(speaker_model_write_at(slots, 2, s, written.data(), written.size()) ==
                kSpeakerModelOk);
        SpeakerModelSlot back;
        require(speaker_model_read(written.data(), written.size(), &back, &none) != nullptr);
        require(back.verifier_id == slots[s].verifier_id && back.magnitude == slots[s].magnitude &&
                back.train_count == slots[s].train_count && back.length == length &&
                back.dvector_type == slots[s].dvector_type);
        require(length == 0 ||
                memcmp(back.activations, slots[s].activations, static_cast<size_t>(length)) == 0);
        require(speaker_model_compatible(&config, data, true, written.data(), written.size()));
      }
    }
    arena_free_all(&arena);
  }
  log_capture_end(nullptr, 0);
  return 0;
}
