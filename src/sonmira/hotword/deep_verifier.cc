// Speaker verification data: the Q8 conversion of the configured thresholds
// and intervals, with the checks a verifier needs to run.
#include "sonmira/hotword/deep_verifier.h"

#include "sonmira/math/fixed_point.h"
#include "sonmira/support/log.h"

namespace sonmira {

uint16_t verifier_score_q8(float value) {
  // Saturating, so that an absurd configured value converts the same way on
  // every platform; the low 16 bits are kept as a 16-bit field would.
  return static_cast<uint16_t>(float_to_int32_saturate(value * 256.0f));
}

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
  data->num_intervals = config->num_intervals > 0 ? config->num_intervals : 0;
  if (!arena_alloc_array(&data->intervals, static_cast<size_t>(data->num_intervals), arena)) {
    return nullptr;
  }
  for (int32_t i = 0; i < data->num_intervals; ++i) {
    const ConfidenceIntervalConfig& in = config->intervals[i];
    data->intervals[i] = ConfidenceIntervalData{in.label,
                                                verifier_score_q8(in.left_boundary_inclusive),
                                                verifier_score_q8(in.right_boundary_exclusive)};
  }
  data->rewind_target_offset = config->offset_from_last_hotword_target_for_rewind;
  return data;
}

}  // namespace sonmira
