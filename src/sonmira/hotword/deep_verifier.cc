// Speaker verification: the Q8 conversion of the configured thresholds and
// intervals, the pooling of speaker network outputs into a dvector, and the
// Q8 cosine scoring against the speaker model slots.
//
// The cosine is dot × 256 / (|slot| × |u|) with both magnitudes rounded
// integer square roots, so two equal vectors can come out slightly above
// 256; the result is clamped to 256 (1.0). The dot product and the scaled
// comparison are computed in 64 bits: with 32-bit products a dvector of 1024
// values at -128 would wrap dot × 256 to 0 and score its own copy as 0.
#include "sonmira/hotword/deep_verifier.h"

#include <cstring>

#include "sonmira/hotword/speaker_model.h"
#include "sonmira/math/fixed_point.h"
#include "sonmira/math/frontend_math.h"
#include "sonmira/support/check.h"
#include "sonmira/support/log.h"

namespace sonmira {

// Q8 keeps 8 fraction bits: 0.5 becomes 128 and 1.0 becomes 256. Since speaker_cosine_q8 clamps at
// 256, a threshold configured as 1.0 can still be met.
uint16_t verifier_score_q8(float value) {
  // Saturating, so that an absurd configured value converts the same way on
  // every platform; the low 16 bits are kept as a 16-bit field would.
  return static_cast<uint16_t>(float_to_int32_saturate(value * 256.0f));
}

// Checks the whole configuration before the first allocation, so a refused one takes nothing from
// the arena. Every threshold and boundary is converted here once, which lets speaker_score compare
// plain integers.
DeepVerifierData* deep_verifier_data_build(const DeepVerifierConfig* config, StructArena* arena) {
  if (config->dvector_type != kDvectorAverage && config->dvector_type != kDvectorMaximum &&
      config->dvector_type != kDvectorLast) {
    log_error("DeepVerifierConfig dvector_type is %d: it must be 0 (average), 1 (maximum) or 2 "
              "(last output).\n",
              config->dvector_type);
    return nullptr;
  }
  if (config->offset_from_last_hotword_target_for_rewind < -1) {
    log_error("DeepVerifierConfig offset_from_last_hotword_target_for_rewind is %d: it must be "
              "-1 (none) or a target offset of at least 0.\n",
              config->offset_from_last_hotword_target_for_rewind);
    return nullptr;
  }
  // The conversion loop below reads num_intervals entries, so a positive count needs an array
  // behind it.
  if (config->num_intervals > 0 && config->intervals == nullptr) {
    log_error("DeepVerifierConfig num_intervals is %d but it has no intervals.\n",
              config->num_intervals);
    return nullptr;
  }
  DeepVerifierData* data = arena_new<DeepVerifierData>(arena);
  if (data == nullptr) return nullptr;
  data->id = config->id;
  data->threshold = verifier_score_q8(config->threshold);
  data->dvector_type = config->dvector_type;
  data->adaptation_threshold = verifier_score_q8(config->adaptation_threshold);
  data->authentication_threshold = verifier_score_q8(config->authentication_threshold);
  data->max_impostor_attempts = config->max_voice_unlock_impostor_attempts;
  // A negative count becomes 0 here; cast to size_t as it is, it would turn into a huge allocation
  // request.
  data->num_intervals = config->num_intervals > 0 ? config->num_intervals : 0;
  if (!arena_alloc_array(&data->intervals, static_cast<size_t>(data->num_intervals), arena)) {
    return nullptr;
  }
  for (int32_t i = 0; i < data->num_intervals; ++i) {
    // Both ends go through the same conversion, so neighbouring intervals that share a boundary
    // stay adjacent: 0.5 to 0.75 becomes 128 to 192, and an interval starting at 0.75 also starts
    // at 192.
    const ConfidenceIntervalConfig& in = config->intervals[i];
    data->intervals[i] = ConfidenceIntervalData{in.label,
                                                verifier_score_q8(in.left_boundary_inclusive),
                                                verifier_score_q8(in.right_boundary_exclusive)};
  }
  data->rewind_target_offset = config->offset_from_last_hotword_target_for_rewind;
  return data;
}

namespace {

// Rounds up to a multiple of 8: 5 gives 8, 8 stays 8. Loops over this length also visit the tail
// past the dvector, which must hold zeros in the dvector so that it adds nothing to a score.
size_t padded_length(int32_t length) {
  return length > 0 ? round_up_pow2(static_cast<size_t>(length), 8) : 0;
}

float from_q8(uint16_t value) { return static_cast<float>(value) / 256.0f; }

// The Q8 cosine of a slot's activations and the utterance dvector u over
// `length` values rounded up to 8 (both arrays are that long).
uint16_t speaker_cosine_q8(const int8_t* activations, uint16_t slot_magnitude, const int8_t* u,
                           int32_t length) {
  if (length <= 0) return 0;
  const size_t n = padded_length(length);
  int64_t dot = 0;
  // A square is at most 128 × 128 = 16384, so 32 bits hold the sum for any length below 262144.
  uint32_t sum_squares = 0;
  for (size_t i = 0; i < n; ++i) {
    dot += static_cast<int32_t>(activations[i]) * u[i];
    sum_squares += static_cast<uint32_t>(static_cast<int32_t>(u[i]) * u[i]);
  }
  // Vectors pointing away from each other count as no match. This also keeps the unsigned casts
  // below valid.
  if (dot < 0) dot = 0;
  const uint64_t product = static_cast<uint64_t>(slot_magnitude) * frontend_sqrt32(sum_squares);
  // An all-zero dvector or a slot of magnitude 0 has no direction; returning here avoids dividing
  // by zero.
  if (product == 0) return 0;
  // Rounded roots can make the product too small: for two equal vectors (1, 1) each magnitude
  // rounds from 1.41 to 1, so dot 2 exceeds product 1.
  if (static_cast<uint64_t>(dot) > product) return 256;
  // Multiplying before dividing keeps the fraction: dot 3 over product 4 gives 768 / 4 = 192,
  // which is 0.75.
  return static_cast<uint16_t>(static_cast<uint64_t>(dot) * 256 / product);
}

}  // namespace

// The decision takes its interval count and labels from data, and speaker_score indexes
// data->intervals by that count, so later calls need the same data.
DeepVerifierState* deep_verifier_state_build(const DeepVerifierData* data, int32_t dvector_length,
                                             int32_t num_slots, StructArena* arena) {
  if (dvector_length < 0 || num_slots < 0) {
    log_error("DeepVerifierState needs a dvector length and a slot count of at least 0, not %d "
              "and %d.\n",
              dvector_length, num_slots);
    return nullptr;
  }
  DeepVerifierState* state = arena_new<DeepVerifierState>(arena);
  if (state == nullptr) return nullptr;
  state->num_slots = num_slots;
  state->dvector_length = dvector_length;
  const size_t n = static_cast<size_t>(dvector_length);
  SpeakerDecision* d = &state->decision;
  // Loops over padded_length touch up to 7 elements past n, so the accumulator and the quantized
  // array both need room for them.
  if (!arena_alloc_array(&state->accumulator, n, arena, 8) ||
      !arena_alloc_array(&state->quantized, n, arena, 8) ||
      !arena_alloc_array(&d->scores, static_cast<size_t>(num_slots), arena) ||
      !arena_alloc_array(&d->intervals, static_cast<size_t>(data->num_intervals), arena)) {
    return nullptr;
  }
  d->num_slots = num_slots;
  d->num_intervals = data->num_intervals;
  // The reported bounds are converted back from Q8, so they show the values really compared: 0.3
  // is not a multiple of 1/256 and comes back slightly different.
  for (int32_t i = 0; i < data->num_intervals; ++i) {
    d->intervals[i].label = data->intervals[i].label;
    d->intervals[i].left = from_q8(data->intervals[i].left);
    d->intervals[i].right = from_q8(data->intervals[i].right);
  }
  d->threshold = from_q8(data->threshold);
  d->adaptation_threshold = from_q8(data->adaptation_threshold);
  d->authentication_threshold = from_q8(data->authentication_threshold);
  // The reset loops over num_slots and num_intervals of the decision, so both must be set before
  // it runs.
  deep_verifier_state_reset(state);
  return state;
}

// Prepares for a new utterance. Thresholds, interval bounds, labels and sizes survive; only the
// pooled values and the results are cleared.
void deep_verifier_state_reset(DeepVerifierState* state) {
  const size_t n = padded_length(state->dvector_length);
  if (n > 0) {
    // Clears the padded tail too. dvector_accumulate writes only the first dvector_length values,
    // so the tail stays zero until scoring.
    memset(state->accumulator, 0, n * sizeof(int16_t));
    memset(state->quantized, 0, n);
  }
  state->frames = 0;
  SpeakerDecision* d = &state->decision;
  d->best_speaker = -1;
  d->speaker_detected = 0;
  d->should_adapt = 0;
  d->authenticated = 0;
  for (int32_t s = 0; s < d->num_slots; ++s) d->scores[s] = 0.0f;
  for (int32_t i = 0; i < d->num_intervals; ++i) d->intervals[i].fired = 0;
}

// Pools one network output into the accumulator, element by element. The same dvector_type must
// later reach dvector_quantize, which divides only for the average.
void dvector_accumulate(const int16_t* output, const DeepVerifierData* data,
                        DeepVerifierState* state) {
  int16_t* acc = state->accumulator;
  const int32_t n = state->dvector_length;
  switch (data->dvector_type) {
    case kDvectorAverage:
      for (int32_t i = 0; i < n; ++i) {
        // The sum is kept modulo 65536. With outputs in -128 to 127, up to 256 of them fit: 256 ×
        // -128 = -32768.
        acc[i] = static_cast<int16_t>(static_cast<uint16_t>(acc[i]) +
                                      static_cast<uint16_t>(output[i]));
      }
      break;
    case kDvectorMaximum:
      for (int32_t i = 0; i < n; ++i) {
        // The accumulator starts at 0 after a reset, so the pooled maximum is never negative:
        // outputs -5 and then -3 leave 0.
        if (output[i] > acc[i]) acc[i] = output[i];
      }
      break;
    case kDvectorLast:
      if (n > 0) memcpy(acc, output, static_cast<size_t>(n) * sizeof(int16_t));
      break;
    default:
      log_error("Invalid dvector type: %d\n", data->dvector_type);
      // Leaves before the count rises, so speaker_score does not treat a skipped output as
      // something to score.
      return;
  }
  state->frames = static_cast<uint16_t>(state->frames + 1);
}

// Reads the accumulator without changing it, so pooling can go on after a score. The result is the
// state's own buffer, overwritten by the next call.
const int8_t* dvector_quantize(int32_t dvector_type, DeepVerifierState* state) {
  const size_t n = padded_length(state->dvector_length);
  const int16_t* acc = state->accumulator;
  int8_t* q = state->quantized;
  switch (dvector_type) {
    case kDvectorAverage: {
      CHECK_INT_GT(state->frames, 0);
      const int32_t frames = state->frames;
      // Integer division truncates toward zero: a sum of -7 over 2 frames gives -3.
      for (size_t i = 0; i < n; ++i) q[i] = static_cast<int8_t>(acc[i] / frames);
      break;
    }
    case kDvectorMaximum:
    case kDvectorLast:
      // The cast keeps 8 bits, so pooled values must lie in -128 to 127 to come through unchanged.
      for (size_t i = 0; i < n; ++i) q[i] = static_cast<int8_t>(acc[i]);
      break;
    default:
      log_error("Invalid dvector type: %d\n", dvector_type);
      break;
  }
  return q;
}

// Call after dvector_accumulate has taken at least one output. With no output, slot or model array
// it returns early and leaves the decision as it was.
void speaker_score(const DeepVerifierData* data, const SpeakerModelSlot* slots,
                   DeepVerifierState* state) {
  if (state->frames == 0 || state->num_slots == 0 || slots == nullptr) return;
  const int8_t* u = dvector_quantize(data->dvector_type, state);
  SpeakerDecision* d = &state->decision;
  uint16_t best = 0;
  for (int32_t s = 0; s < state->num_slots; ++s) {
    const SpeakerModelSlot& slot = slots[s];
    // An untrained slot reports 0 and can never become the best speaker; its length is not checked
    // either.
    if (slot.train_count == 0) {
      d->scores[s] = 0.0f;
      continue;
    }
    // Loading refuses models of another length, so every slot matches the dvector.
    CHECK_INT_EQ(slot.length, state->dvector_length);
    const uint16_t score = speaker_cosine_q8(slot.activations, slot.magnitude, u, slot.length);
    // Ties go to the later slot: scores 200, 230, 230 pick slot 2. A trained slot scoring 0 is
    // still named, so best_speaker alone does not mean a match.
    if (score >= best) {
      best = score;
      d->best_speaker = s;
    }
    d->scores[s] = from_q8(score);
  }
  // The three flags are independent tests of the best score: 200 passes a threshold of 0.75 (192)
  // but not one of 0.875 (224).
  d->speaker_detected = best >= data->threshold ? 1 : 0;
  d->should_adapt = best >= data->adaptation_threshold ? 1 : 0;
  d->authenticated = best >= data->authentication_threshold ? 1 : 0;
  for (int32_t i = 0; i < d->num_intervals; ++i) {
    const ConfidenceIntervalData& interval = data->intervals[i];
    // Intervals may overlap, and each one containing the score fires. A perfect 256 lies outside
    // an interval whose right boundary is 1.0.
    d->intervals[i].fired = interval.left <= best && best < interval.right ? 1 : 0;
  }
}

}  // namespace sonmira
