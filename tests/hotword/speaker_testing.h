// Builders shared by the speaker verification and speaker model tests and the
// fuzz seeds: speaker model bytes encoded with StructEncoder through the
// schema description, and a verifier (config, data, state, slots) in an
// arena of its own. Nothing here uses GoogleTest.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sonmira/hotword/deep_verifier.h"
#include "sonmira/hotword/hotword_config.h"
#include "sonmira/hotword/speaker_model.h"
#include "sonmira/support/arena.h"
#include "testing/struct_encoder.h"

namespace sonmira::testing {

inline constexpr int64_t kTestVerifierId = 0x0102030405060708;

// What speaker_model_bytes writes; dvector_type is left out when unset.
struct SpeakerModelOptions {
  int64_t verifier_id = kTestVerifierId;
  uint16_t magnitude = 1;
  int32_t train_count = 1;
  std::vector<int8_t> activations;  // activations_size is their count
  std::optional<int32_t> dvector_type;
};

// The model's fields in id order.
StructEncoder speaker_model_encoder(const SpeakerModelOptions& options);
std::vector<uint8_t> speaker_model_bytes(const SpeakerModelOptions& options);

// A DeepVerifierConfig without intervals: thresholds 0.5 (detected), 0.75
// (adapt) and 0.875 (authenticated), no rewind target.
DeepVerifierConfig test_verifier_config(int64_t id = kTestVerifierId, int32_t dvector_type = 0);

// A verifier for dvectors of `length` values with `num_slots` untrained
// slots, everything built from one heap arena freed with the object.
// `config.intervals` must outlive the constructor only.
class TestVerifier {
 public:
  TestVerifier(const DeepVerifierConfig& config, int32_t length, int32_t num_slots);
  ~TestVerifier();
  TestVerifier(const TestVerifier&) = delete;
  TestVerifier& operator=(const TestVerifier&) = delete;

  bool built() const { return data != nullptr && state != nullptr && slots != nullptr; }

  // Pools one network output (`length` values).
  void pool(const std::vector<int16_t>& output);
  // Sets slot `s` to a trained model (activations padded with zeros).
  void train(int32_t s, const std::vector<int8_t>& activations, uint16_t magnitude,
             int32_t train_count = 1);

  DeepVerifierConfig config;
  StructArena arena;
  DeepVerifierData* data = nullptr;
  DeepVerifierState* state = nullptr;
  SpeakerModelSlot* slots = nullptr;
  int32_t length;
  int32_t num_slots;
};

}  // namespace sonmira::testing
