// Speaker models: reading, writing and checking DeepVerifierSpeakerModel
// bytes with the generic struct reader and writer, and the incremental
// average that enrollment and adaptation fold utterances into.
//
// A model is parsed straight into a slot, so a load that fails after the
// parse (incompatible verifier, wrong length) restores the saved slot. The
// running average is computed in 64 bits: n × slot[i] and n + 1 would
// overflow 32 bits for train counts near the top of the int32 range, where
// the count then stays at its maximum.
#include "sonmira/hotword/speaker_model.h"

#include <cstring>

#include "sonmira/math/frontend_math.h"
#include "sonmira/support/check.h"
#include "sonmira/support/log.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira {

namespace {

// Returns 0 for a zero or negative length, so a negative value never reaches the cast to size_t.
// Otherwise 5 gives 8, 8 stays 8 and 9 gives 16.
size_t padded_length(int32_t length) {
  return length > 0 ? round_up_pow2(static_cast<size_t>(length), 8) : 0;
}

// Sums over the padded length; the filler is zero and adds nothing, so the result is that of the
// real activations. Values 3 and 4 give 25 and magnitude 5. A square is at most 128 × 128 = 16384,
// so the 32-bit sum cannot wrap below 262144 values.
uint16_t activations_magnitude(const int8_t* activations, int32_t length) {
  const size_t n = padded_length(length);
  uint32_t sum_squares = 0;
  for (size_t i = 0; i < n; ++i) {
    sum_squares += static_cast<uint32_t>(static_cast<int32_t>(activations[i]) * activations[i]);
  }
  return frontend_sqrt32(sum_squares);
}

// With num_slots 0 every index is bad, so the *_at functions return before they touch a slot array
// that may be null.
bool index_valid(int32_t index, int32_t num_slots) { return index >= 0 && index < num_slots; }

}  // namespace

bool speaker_model_slot_init(const DeepVerifierData* data, int32_t length,
                             SpeakerModelSlot* slot, StructArena* arena) {
  // Checked before the cast to size_t below, where -1 would become a huge count.
  if (length < 0) {
    log_error("SpeakerModelSlot length %d is negative.\n", length);
    return false;
  }
  slot->verifier_id = data->id;
  slot->magnitude = 1;
  slot->train_count = 0;
  slot->length = length;
  slot->activations = nullptr;
  slot->dvector_type = data->dvector_type;
  // The buffer must cover the length rounded up to 8, 16 bytes for length 10, because clearing,
  // averaging and the magnitude all run over padded_length.
  return arena_alloc_array(&slot->activations, static_cast<size_t>(length), arena, 8);
}

SpeakerModelSlot* speaker_model_slots_build(const DeepVerifierData* data, int32_t length,
                                            int32_t num_slots, StructArena* arena) {
  if (num_slots <= 0) return nullptr;
  SpeakerModelSlot* slots = nullptr;
  if (!arena_alloc_array(&slots, static_cast<size_t>(num_slots), arena)) return nullptr;
  // A failure part way returns null and leaves what was already taken to the arena's owner.
  for (int32_t s = 0; s < num_slots; ++s) {
    if (!speaker_model_slot_init(data, length, &slots[s], arena)) return nullptr;
  }
  return slots;
}

// Length 10 gives 34 + 16 = 50 bytes. A negative length counts as 0 and gives 28.
size_t speaker_model_size(int32_t length) {
  return length > 0 ? 34 + padded_length(length) : 28;
}

SpeakerModelSlot* speaker_model_read(const uint8_t* bytes, size_t size, SpeakerModelSlot* storage,
                                     StructArena* arena) {
  StructReader reader = struct_reader_over(bytes, size);
  int ok = 0;
  return struct_read_as(kDeepVerifierSpeakerModelDescription, &reader, storage, &ok, arena);
}

bool speaker_model_write(const SpeakerModelSlot* slot, StructWriter* writer) {
  return struct_write(&kDeepVerifierSpeakerModelDescription, slot, writer);
}

namespace {

// The compatibility test on a model already read.
bool model_fits(const SpeakerModelSlot& model, const DeepVerifierConfig* config,
                const DeepVerifierData* verifier, bool has_speaker_network) {
  // The null tests come first because the comparisons read config. The verifier only has to exist:
  // id and dvector type are compared with the config's.
  return config != nullptr && verifier != nullptr && has_speaker_network &&
         model.verifier_id == config->id && model.dvector_type == config->dvector_type;
}

}  // namespace

bool speaker_model_compatible(const DeepVerifierConfig* config, const DeepVerifierData* verifier,
                              bool has_speaker_network, const uint8_t* bytes, size_t size) {
  // The record is supplied, so the read takes nothing from the arena.
  StructArena none = arena_init_fixed(nullptr, 0);
  // Receives the parsed record, so no slot is disturbed. Its activations point into bytes and are
  // not used after the return.
  SpeakerModelSlot scratch;
  if (speaker_model_read(bytes, size, &scratch, &none) == nullptr) return false;
  return model_fits(scratch, config, verifier, has_speaker_network);
}

int32_t speaker_model_load(SpeakerModelSlot* slot, const DeepVerifierConfig* config,
                           const DeepVerifierData* verifier, bool has_speaker_network,
                           const uint8_t* bytes, size_t size) {
  // A shallow copy that keeps the pointer to the slot's own buffer, which the parse replaces with
  // one into bytes. The parse does not write to that buffer, so putting this record back restores
  // the whole model.
  const SpeakerModelSlot saved = *slot;
  StructArena none = arena_init_fixed(nullptr, 0);
  if (speaker_model_read(bytes, size, slot, &none) == nullptr ||
      !model_fits(*slot, config, verifier, has_speaker_network)) {
    *slot = saved;
    return kSpeakerModelInvalid;
  }
  if (slot->length != saved.length) {
    log_error("DeepVerifierSpeakerModel has %d activations but the speaker network gives %d.\n",
              slot->length, saved.length);
    *slot = saved;
    return kSpeakerModelInvalid;
  }
  // A count of -1 would make the divisor n + 1 of the next speaker_model_update zero.
  if (slot->train_count < 0) {
    log_error("DeepVerifierSpeakerModel train_count %d is negative.\n", slot->train_count);
    *slot = saved;
    return kSpeakerModelInvalid;
  }
  // Only the slot's own buffer outlives the bytes; its filler stays zero.
  if (saved.length > 0) {
    // The copy must precede the pointer swap below, which drops the only reference the slot has to
    // the values just read.
    memcpy(saved.activations, slot->activations, static_cast<size_t>(saved.length));
  }
  slot->activations = saved.activations;
  return kSpeakerModelOk;
}

void speaker_model_clear(SpeakerModelSlot* slot) {
  slot->magnitude = 1;
  slot->train_count = 0;
  const size_t n = padded_length(slot->length);
  // A slot of length 0 has no values, and its pointer is not handed to memset.
  if (n > 0) memset(slot->activations, 0, n);
}

float speaker_model_update(const DeepVerifierData* data, DeepVerifierState* state,
                           SpeakerModelSlot* slot) {
  // With no pooled output the slot stays as it is and only the score of its present count is
  // returned.
  if (state->frames != 0) {
    // The copy and the averaging loop are bounded by the slot's length alone, so a shorter dvector
    // would be read past its end.
    CHECK_INT_EQ(slot->length, state->dvector_length);
    const int8_t* u = dvector_quantize(data->dvector_type, state);
    const int32_t length = slot->length;
    int8_t* a = slot->activations;
    if (slot->train_count == 0) {
      if (length > 0) memcpy(a, u, static_cast<size_t>(length));
      slot->train_count = 1;
    } else {
      const int64_t n = slot->train_count;
      const size_t padded = padded_length(length);
      // With n = 3, a slot value of 10 and a new value of 20 give (20 + 30) / 4 = 12; -10 and -20
      // give -12. An average of two int8 values stays in int8 range. The loop covers the filler
      // too, so u must be readable up to the padded length, and zero there for the filler to stay
      // zero.
      for (size_t i = 0; i < padded; ++i) a[i] = static_cast<int8_t>((u[i] + n * a[i]) / (n + 1));
      if (slot->train_count < INT32_MAX) ++slot->train_count;
    }
    slot->magnitude = activations_magnitude(a, length);
  }
  // Unsigned, so that adding 1 to a count of INT32_MAX does not overflow. Count 0 scores 0, count
  // 1 scores 0.5 and count 3 scores 0.75.
  const uint32_t count = static_cast<uint32_t>(slot->train_count);
  return 1.0f - 1.0f / static_cast<float>(count + 1u);
}

int32_t speaker_model_load_at(SpeakerModelSlot* slots, int32_t num_slots, int32_t index,
                              const DeepVerifierConfig* config, const DeepVerifierData* verifier,
                              bool has_speaker_network, const uint8_t* bytes, size_t size) {
  if (!index_valid(index, num_slots)) return kSpeakerModelBadIndex;
  return speaker_model_load(&slots[index], config, verifier, has_speaker_network, bytes, size);
}

int32_t speaker_model_clear_at(SpeakerModelSlot* slots, int32_t num_slots, int32_t index) {
  if (!index_valid(index, num_slots)) return kSpeakerModelBadIndex;
  speaker_model_clear(&slots[index]);
  return kSpeakerModelOk;
}

int32_t speaker_model_write_at(const SpeakerModelSlot* slots, int32_t num_slots, int32_t index,
                               uint8_t* buffer, size_t size) {
  if (!index_valid(index, num_slots)) return kSpeakerModelBadIndex;
  StructWriter writer = struct_writer_over(buffer, size);
  // Every write failure ends in the same status, a dvector type of 256 or more as well as a buffer
  // that is too small.
  return speaker_model_write(&slots[index], &writer) ? kSpeakerModelOk : kSpeakerModelWriteFailed;
}

}  // namespace sonmira
