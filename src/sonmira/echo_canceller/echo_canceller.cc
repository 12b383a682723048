// Processing of the echo-cancelling stream: passthrough, aligning and erasing.
//
// While aligning, the mixed samples the aligner has taken enter a delay line
// of the rings' capacity, so nothing leaves until it is full; once the
// alignment latches, the delay line is erased against the kept reference
// samples, paired so that the newest reference sample of the ring is
// `alignment` samples newer than the match of the newest mixed sample. Mixed
// samples older than every kept reference sample are erased against zeros.
#include <cstring>

#include "sonmira/echo_canceller/echo_canceller.h"

namespace sonmira {

namespace {

size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

const int16_t* ring_head(const SampleRing* ring) { return ring->data + ring->read_index; }

struct Io {
  const int16_t* reference;
  size_t reference_count;
  const int16_t* mixed;
  size_t mixed_count;
  int16_t* output;
  size_t capacity;
  size_t reference_taken;
  size_t mixed_taken;
  size_t written;
};

size_t erase(const EchoCancellerData* data, EchoCancellerState* state, Io* io,
             const int16_t* reference, const int16_t* mixed, size_t count, size_t* taken) {
  const size_t w = eraser_step(&data->eraser_data, &state->eraser_state, reference, mixed, count,
                               io->output + io->written, io->capacity - io->written, taken);
  io->written += w;
  return w;
}

void process_erasing(const EchoCancellerData* data, EchoCancellerState* state, Io* io) {
  SampleRing* reference_ring = &state->reference_samples;
  SampleRing* mixed_ring = &state->mixed_samples;
  for (;;) {
    const uint64_t available_reference = sample_ring_held(reference_ring);
    const uint64_t available_mixed = sample_ring_held(mixed_ring);
    bool progress = false;
    size_t taken = 0;
    if (available_mixed == 0 && available_reference == 0) {
      const size_t n = min_size(io->reference_count - io->reference_taken,
                                io->mixed_count - io->mixed_taken);
      const size_t w = erase(data, state, io, io->reference + io->reference_taken,
                             io->mixed + io->mixed_taken, n, &taken);
      io->reference_taken += taken;
      io->mixed_taken += taken;
      progress = w > 0 || taken > 0;
    } else if (available_mixed == 0) {
      const size_t n = min_size(sample_ring_contiguous(reference_ring),
                                io->mixed_count - io->mixed_taken);
      const size_t w = erase(data, state, io, ring_head(reference_ring),
                             io->mixed + io->mixed_taken, n, &taken);
      sample_ring_drop(reference_ring, taken);
      io->mixed_taken += taken;
      progress = w > 0 || taken > 0;
    } else {
      const int64_t e = static_cast<int64_t>(available_mixed) + state->result.alignment;
      if (e > static_cast<int64_t>(available_reference)) {
        // The oldest held mixed samples predate every kept reference sample.
        const size_t n =
            min_size(sample_ring_contiguous(mixed_ring),
                     static_cast<size_t>(e - static_cast<int64_t>(available_reference)));
        const size_t w = erase(data, state, io, nullptr, ring_head(mixed_ring), n, &taken);
        sample_ring_drop(mixed_ring, taken);
        progress = w > 0 || taken > 0;
      } else {
        if (static_cast<int64_t>(available_reference) > e) {
          sample_ring_drop(reference_ring, available_reference - static_cast<uint64_t>(e));
          progress = true;
        }
        for (;;) {
          const size_t n = min_size(sample_ring_contiguous(reference_ring),
                                    sample_ring_contiguous(mixed_ring));
          if (n == 0) break;
          const size_t w =
              erase(data, state, io, ring_head(reference_ring), ring_head(mixed_ring), n, &taken);
          sample_ring_drop(reference_ring, taken);
          sample_ring_drop(mixed_ring, taken);
          if (w > 0 || taken > 0) progress = true;
          if (taken == 0 || w > 0) break;
        }
      }
    }
    if (!progress) return;
  }
}

void process_aligning(const EchoCancellerData* data, EchoCancellerState* state, Io* io) {
  if (io->capacity == 0) return;
  AlignmentResult* result = &state->result;
  SampleRing* reference_ring = &state->reference_samples;
  SampleRing* mixed_ring = &state->mixed_samples;
  // A latch may leave mixed samples pending; they drain before erasing starts.
  while ((result->latched == 0 || state->pending_mixed_samples > 0) &&
         io->written < io->capacity) {
    size_t aligner_mixed = 0;
    const size_t written_before = io->written;
    if (state->pending_mixed_samples == 0) {
      size_t aligner_reference = 0;
      aligner_step(io->reference + io->reference_taken, io->reference_count - io->reference_taken,
                   io->mixed + io->mixed_taken, io->mixed_count - io->mixed_taken,
                   &data->aligner_data, &state->aligner_state, result, &aligner_reference,
                   &aligner_mixed);
      if (aligner_reference == 0 && aligner_mixed == 0) return;
      const uint64_t room = sample_ring_free(reference_ring);
      if (aligner_reference > room) sample_ring_drop(reference_ring, aligner_reference - room);
      sample_ring_write(reference_ring, io->reference + io->reference_taken, aligner_reference);
      io->reference_taken += aligner_reference;
    }
    const size_t n = static_cast<size_t>(state->pending_mixed_samples) > aligner_mixed
                         ? static_cast<size_t>(state->pending_mixed_samples)
                         : aligner_mixed;
    if (n > 0) {
      // The aligner's samples are the first n of the mixed input. A caller
      // that passes fewer pending samples again than it was told to keep gets
      // only those written; the rest stay pending.
      const size_t available = io->mixed_count - io->mixed_taken;
      const size_t room = static_cast<size_t>(sample_ring_free(mixed_ring));
      size_t into_ring = n;
      if (n > room) {
        const size_t k = min_size(n - room, io->capacity - io->written);
        sample_ring_read(mixed_ring, io->output + io->written, k);
        io->written += k;
        into_ring = k + room;
      }
      into_ring = min_size(into_ring, available);
      sample_ring_write(mixed_ring, io->mixed + io->mixed_taken, into_ring);
      io->mixed_taken += into_ring;
      state->pending_mixed_samples = static_cast<int32_t>(n - into_ring);
      if (into_ring == 0 && aligner_mixed == 0 && io->written == written_before) return;
    }
    // A latching step ends the call; so does one pass over pending samples
    // after the latch.
    if (result->latched != 0) return;
  }
}

void process_passthrough(const EchoCancellerData* data, EchoCancellerState* state, Io* io) {
  const size_t left = static_cast<size_t>(state->passthrough_samples_left);
  const size_t k = min_size(min_size(left, io->mixed_count), io->capacity);
  memcpy(io->output, io->mixed, k * sizeof(int16_t));
  io->mixed_taken = k;
  io->written = k;
  state->passthrough_samples_left -= static_cast<int32_t>(k);
  if (left == k) {
    state->result.latched = 1;
    state->result.lag = -data->precomputed_alignment;
  }
}

}  // namespace

size_t echo_canceller_process(const int16_t* reference, size_t reference_count,
                              const int16_t* mixed, size_t mixed_count,
                              const EchoCancellerData* data, EchoCancellerState* state,
                              int16_t* output, size_t capacity, size_t* reference_taken,
                              size_t* mixed_taken) {
  Io io{reference, reference_count, mixed, mixed_count, output, capacity, 0, 0, 0};
  if (state->result.latched == 1 && state->pending_mixed_samples == 0) {
    process_erasing(data, state, &io);
  } else if (data->precomputed_alignment < 0) {
    process_aligning(data, state, &io);
  } else {
    process_passthrough(data, state, &io);
  }
  *reference_taken = io.reference_taken;
  *mixed_taken = io.mixed_taken;
  return io.written;
}

size_t echo_canceller_flush(const EchoCancellerData* data, EchoCancellerState* state,
                            int16_t* output, size_t capacity) {
  size_t written = eraser_flush(&data->eraser_data, &state->eraser_state, output, capacity);
  SampleRing* mixed_ring = &state->mixed_samples;
  const size_t k = min_size(static_cast<size_t>(sample_ring_held(mixed_ring)), capacity - written);
  if (k > 0) {
    sample_ring_read(mixed_ring, output + written, k);
    written += k;
  }
  return written;
}

}  // namespace sonmira
