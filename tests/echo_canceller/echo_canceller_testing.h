// Drives an echo canceller instance one processing call at a time over two
// growing input buffers: each call takes what it can from their fronts, and
// the rest stays for the next call. Whole signals are read through the
// stream driver with run_echo_stream (echo_stream_testing.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "echo_canceller/echo_stream_testing.h"
#include "sonmira/echo_canceller/echo_canceller.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira::testing {

inline EchoCancellerConfig default_echo_canceller_config() {
  EchoCancellerConfig config;
  EXPECT_TRUE(struct_read_defaults(&kEchoCancellerConfigDescription, &config, nullptr));
  return config;
}

class EchoCancellerHarness {
 public:
  explicit EchoCancellerHarness(const EchoCancellerConfig& config, uint32_t sample_rate = 16000) {
    const EchoCancellerCreationConfig params{sample_rate};
    data_ = echo_canceller_data_build(&config, &params, nullptr, &arena_);
    if (data_ != nullptr) state_ = echo_canceller_state_build(data_, nullptr, &arena_);
  }
  ~EchoCancellerHarness() { arena_free_all(&arena_); }
  EchoCancellerHarness(const EchoCancellerHarness&) = delete;
  EchoCancellerHarness& operator=(const EchoCancellerHarness&) = delete;

  bool ok() const { return state_ != nullptr; }
  const EchoCancellerData* data() const { return data_; }
  EchoCancellerState* state() { return state_; }

  void add_reference(const int16_t* samples, size_t n) {
    reference_.insert(reference_.end(), samples, samples + n);
  }
  void add_mixed(const int16_t* samples, size_t n) {
    mixed_.insert(mixed_.end(), samples, samples + n);
  }
  size_t reference_buffered() const { return reference_.size(); }
  size_t mixed_buffered() const { return mixed_.size(); }

  // One call with `capacity` output samples; appends the output to `out`.
  // Returns the samples written.
  size_t process(size_t capacity, std::vector<int16_t>* out) {
    std::vector<int16_t> room(capacity + 1);
    size_t reference_taken = 0, mixed_taken = 0;
    const size_t written = echo_canceller_process(
        reference_.data(), reference_.size(), mixed_.data(), mixed_.size(), data_, state_,
        room.data(), capacity, &reference_taken, &mixed_taken);
    EXPECT_LE(written, capacity);
    last_reference_taken_ = reference_taken;
    last_mixed_taken_ = mixed_taken;
    reference_.erase(reference_.begin(), reference_.begin() + reference_taken);
    mixed_.erase(mixed_.begin(), mixed_.begin() + mixed_taken);
    out->insert(out->end(), room.begin(), room.begin() + written);
    return written;
  }

  // Flushes until nothing is left; appends to `out`.
  void flush(size_t capacity, std::vector<int16_t>* out) {
    std::vector<int16_t> room(capacity);
    for (;;) {
      const size_t written = echo_canceller_flush(data_, state_, room.data(), capacity);
      if (written == 0) break;
      out->insert(out->end(), room.begin(), room.begin() + written);
    }
  }

  size_t last_reference_taken() const { return last_reference_taken_; }
  size_t last_mixed_taken() const { return last_mixed_taken_; }

 private:
  StructArena arena_ = arena_init_heap();
  EchoCancellerData* data_ = nullptr;
  EchoCancellerState* state_ = nullptr;
  std::vector<int16_t> reference_;
  std::vector<int16_t> mixed_;
  size_t last_reference_taken_ = 0;
  size_t last_mixed_taken_ = 0;
};

}  // namespace sonmira::testing
