// Whole signals through the stream driver (echo_canceller/echo_stream.h), as
// the Java stream and the tool read them: sources that hand out signals held
// in memory in pieces, and a run over two whole signals. Free of the test
// framework, so that the benchmark uses it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "sonmira/echo_canceller/echo_canceller.h"
#include "sonmira/echo_canceller/echo_stream.h"

namespace sonmira::testing {

// A signal in memory as a source of the stream driver, handed out in pieces
// of 1 ... max_piece samples chosen by a seeded generator (the first piece
// `first_piece` samples when that is nonzero), as a live source would.
class VectorSource {
 public:
  VectorSource(const std::vector<int16_t>& samples, size_t max_piece, uint64_t seed,
               size_t first_piece = 0)
      : samples_(samples), max_piece_(max_piece), next_piece_(first_piece), random_(seed) {}

  EchoStreamSource source() { return EchoStreamSource{read, this}; }

 private:
  static int64_t read(void* context, int16_t* out, size_t capacity) {
    VectorSource* s = static_cast<VectorSource*>(context);
    size_t piece = s->next_piece_;
    if (piece == 0) piece = std::uniform_int_distribution<size_t>(1, s->max_piece_)(s->random_);
    s->next_piece_ = 0;
    const size_t n = std::min({piece, capacity, s->samples_.size() - s->at_});
    std::copy_n(s->samples_.data() + s->at_, n, out);
    s->at_ += n;
    return static_cast<int64_t>(n);
  }

  const std::vector<int16_t>& samples_;
  size_t max_piece_;
  size_t next_piece_;
  std::mt19937_64 random_;
  size_t at_ = 0;
};

// What the stream driver made of two whole signals.
struct EchoStreamRun {
  bool built = false;
  std::vector<int16_t> output;     // every sample read, in order
  int32_t error = kEchoStreamOk;   // why reading stopped early, if it did
  int32_t latched = 0;
  int32_t alignment_index = 0;
  bool pending_after_latch = false;  // latched with mixed samples still pending, between reads
};

// Reads `microphone` through an echo canceller with `config` and `reference`
// as the loudspeaker signal, the sources handing out random pieces of at
// most `max_piece` samples (the first `first_piece` samples at once when
// nonzero), the output in reads of random length up to `max_read`.
inline EchoStreamRun run_echo_stream(const EchoCancellerConfig& config,
                                     const std::vector<int16_t>& microphone,
                                     const std::vector<int16_t>& reference, uint32_t sample_rate,
                                     const EchoStreamConfig& stream_config, uint64_t seed,
                                     size_t max_piece = 4096, size_t max_read = 4096,
                                     size_t first_piece = 0) {
  EchoStreamRun run;
  StructArena arena = arena_init_heap();
  const EchoCancellerCreationConfig params{sample_rate};
  const EchoCancellerData* data = echo_canceller_data_build(&config, &params, nullptr, &arena);
  EchoCancellerState* state =
      data != nullptr ? echo_canceller_state_build(data, nullptr, &arena) : nullptr;
  VectorSource mic(microphone, max_piece, seed, first_piece);
  VectorSource far(reference, max_piece, seed + 1, first_piece);
  EchoStreamState* stream =
      state != nullptr ? echo_stream_build(&stream_config, data, state, mic.source(),
                                           far.source(), nullptr, &arena)
                       : nullptr;
  if (stream != nullptr) {
    run.built = true;
    std::mt19937_64 random(seed + 2);
    std::vector<int16_t> room(max_read);
    for (;;) {
      const size_t capacity = std::uniform_int_distribution<size_t>(1, max_read)(random);
      const int64_t n = echo_stream_read(stream, room.data(), capacity);
      if (n <= 0) break;
      run.output.insert(run.output.end(), room.begin(), room.begin() + n);
      run.pending_after_latch |= state->result.latched != 0 && state->pending_mixed_samples > 0;
    }
    run.error = stream->error;
    run.latched = state->result.latched;
    run.alignment_index = echo_canceller_alignment_index(state);
  }
  arena_free_all(&arena);
  return run;
}

}  // namespace sonmira::testing
