// Framing, spectrum and filterbank of the audio frontend, and the operations
// through which engines drive it.
//
// Each hop takes one window from the mirrored input ring (always contiguous),
// applies the Q12 Hann window with optional pre-emphasis, optionally shifts
// the window up so its peak reaches bit 14 (more FFT precision for quiet
// input; the square root of the filterbank energies shifts it back), runs the
// int16 real FFT (scaled by 1/N; fft_run, which computes the library's
// transform with a bit-identical faster implementation) and turns the used bins into
// energies re^2 + im^2 in place. The triangular mel filters are applied as pairs of
// falling and rising Q12 weights per band, accumulated in 64 bits; the
// channel magnitude is the rounded square root of a channel's sum.
#include "sonmira/frontend/frontend.h"

#include <cstring>

#include "sonmira/frontend/frame_kernels.h"
#include "sonmira/frontend/frontend_internal.h"
#include "sonmira/math/frontend_math.h"
#include "sonmira/support/fft_fast.h"

namespace sonmira {

namespace {

// The instruction set of the per-frame loops: the one the FFT size record
// chose for this CPU (the frontend only builds sizes the fast transform covers).
inline int32_t frame_isa(const FrontendData* data) {
  return data->fft.fast != nullptr ? data->fft.fast->isa : kFftPortable;
}

void energy_ring_append(EnergyRing* ring, int32_t value) {
  if (ring->read_index == ring->write_index && ring->empty == 0) {
    ring->read_index = ring->read_index + 1 == ring->capacity ? 0 : ring->read_index + 1;
    if (ring->read_index == ring->write_index) ring->empty = 1;
  }
  ring->data[ring->write_index] = value;
  ring->write_index = ring->write_index + 1 == ring->capacity ? 0 : ring->write_index + 1;
  ring->empty = 0;
}

// Mean of `count` ring entries from `start` (wrapping), scaled to a float
// fraction of 2^31 - 1.
float energy_ring_mean(const EnergyRing* ring, uint64_t start, uint64_t count) {
  if (count == 0) return 0.0f;
  int64_t sum = 0;
  uint64_t index = start;
  for (uint64_t i = 0; i < count; ++i) {
    sum += ring->data[index];
    if (++index == ring->capacity) index = 0;
  }
  const int32_t mean = static_cast<int32_t>(sum / static_cast<int64_t>(count));
  return static_cast<float>(static_cast<double>(mean) / 2147483647.0);
}

}  // namespace

int32_t frontend_compute_spectrum(const FrontendData* data, FrontendState* state,
                                  int32_t* shift) {
  SampleRing* input = &state->input_ring;
  const int32_t window_size = data->window_size;
  const int32_t frame_step = data->frame_step;
  // A hop longer than the window also waits for its whole hop, so that the
  // ring never drops samples it does not hold.
  const uint64_t needed =
      static_cast<uint64_t>(frame_step > window_size ? frame_step : window_size);
  if (sample_ring_held(input) < needed) return 0;
  const int16_t* x = input->data + input->read_index;

  uint64_t sum = 0;
  for (int32_t i = 0; i < frame_step; ++i) {
    sum += static_cast<uint32_t>(x[i] * x[i]);
  }
  energy_ring_append(&state->step_energies,
                     static_cast<int32_t>(sum / static_cast<uint64_t>(frame_step)));

  const int32_t isa = frame_isa(data);
  int16_t* y = state->fft_state.input;
  frame_window(x, data->window, window_size, data->preemphasis, data->one_minus_preemphasis, y,
               isa);
  const int32_t fft_size = data->fft.fft_size;
  memset(y + window_size, 0, sizeof(int16_t) * (fft_size - window_size));

  sample_ring_drop(input, static_cast<uint64_t>(frame_step));

  const int32_t s = data->auto_scale_fft_input != 0 ? frame_auto_scale(y, window_size, isa) : 0;

  fft_run(&state->fft_state);

  AliasedU32* energies = state->energy_output != nullptr
                             ? reinterpret_cast<AliasedU32*>(state->energy_output)
                             : reinterpret_cast<AliasedU32*>(state->fft_state.output);
  frame_energies(state->fft_state.output, data->filterbank.start_index, data->filterbank.end_index,
                 energies, isa);
  *shift = s;
  return 1;
}

int32_t frontend_finish_frame(int32_t shift, const FrontendData* data, FrontendState* state) {
  const FilterbankData* fb = &data->filterbank;
  const int32_t channels = fb->num_channels;
  const AliasedU32* energies =
      state->energy_output != nullptr
          ? reinterpret_cast<const AliasedU32*>(state->energy_output)
          : reinterpret_cast<const AliasedU32*>(state->fft_state.output);

  // Band k's falling half goes to accumulator k, its rising half to k + 1.
  uint64_t* accumulators = state->accumulators - 1;
  uint64_t carry = 0;
  for (int32_t k = 0; k <= channels; ++k) {
    const AliasedU32* e = energies + fb->channel_frequency_starts[k];
    const int16_t* w = fb->weights + fb->channel_weight_starts[k];
    const int16_t* u = fb->unweights + fb->channel_weight_starts[k];
    const int32_t width = fb->channel_widths[k];
    uint64_t weighted = 0;
    uint64_t unweighted = 0;
    for (int32_t j = 0; j < width; ++j) {
      weighted += static_cast<uint64_t>(static_cast<int64_t>(w[j])) * e[j];
      unweighted += static_cast<uint64_t>(static_cast<int64_t>(u[j])) * e[j];
    }
    accumulators[k] = carry + weighted;
    carry = unweighted;
  }

  // Magnitudes over the accumulators, in ascending order: signal i is written
  // over bytes that held accumulators already read.
  AliasedU32* signal = reinterpret_cast<AliasedU32*>(state->accumulators);
  frame_magnitudes(state->accumulators, channels, shift, signal, frame_isa(data));

  if (data->noise_reduction.smoothing_bits != kNoiseReductionOff) {
    frontend_noise_reduction(&data->noise_reduction, state->noise_estimate_count,
                             state->noise_estimate, reinterpret_cast<uint32_t*>(signal));
  }

  SampleRing* ring = &state->feature_ring;
  const uint64_t out = ring->write_index;
  ring->write_index = out + channels == ring->capacity ? 0 : out + channels;
  if (channels != 0) ring->empty = 0;

  if (data->pcan.mode != 0) {
    frontend_pcan(data, state->noise_estimate, reinterpret_cast<uint32_t*>(signal));
  }
  frontend_log_compression(data, reinterpret_cast<const uint32_t*>(signal), ring->data + out);

  if (state->first_frame_done == 0) {
    // The first frame also stands for the left context before the stream.
    for (int32_t c = 0; c < data->left_context; ++c) {
      const uint64_t w = ring->write_index;
      const uint64_t from = w == 0 ? ring->capacity - channels : w - channels;
      memcpy(ring->data + w, ring->data + from, sizeof(int16_t) * channels);
      ring->write_index = w + channels == ring->capacity ? 0 : w + channels;
      ring->empty = 0;
    }
    state->first_frame_done = 1;
  }
  return sample_ring_held(ring) >= static_cast<uint64_t>(data->stacked_size) ? 1 : 0;
}

uint64_t frontend_push_samples(const int16_t* samples, uint64_t n, const FrontendData* data,
                               FrontendState* state) {
  const uint64_t room = sample_ring_free(&state->input_ring);
  const uint64_t accepted = n < room ? n : room;
  if (accepted > 0) {
    agc_process(samples, static_cast<int32_t>(accepted), &data->agc, &state->agc_state,
                &state->input_ring);
  }
  return accepted;
}

int32_t frontend_run_until_ready(const FrontendData* data, FrontendState* state) {
  const uint64_t stacked = static_cast<uint64_t>(data->stacked_size);
  for (;;) {
    if (sample_ring_held(&state->feature_ring) >= stacked) return 1;
    int32_t shift = 0;
    if (frontend_compute_spectrum(data, state, &shift) == 0) return 0;
    frontend_finish_frame(shift, data, state);
  }
}

int32_t frontend_run_until_ready_multi(const FrontendData* data, FrontendState* states,
                                       int32_t count) {
  int32_t all_ready = 1;
  for (int32_t i = 0; i < count; ++i) {
    if (frontend_run_until_ready(data, &states[i]) == 0) all_ready = 0;
  }
  return all_ready;
}

void frontend_advance(const FrontendData* data, FrontendState* state) {
  const uint64_t values =
      static_cast<uint64_t>(data->filterbank.num_channels) * data->stacker_step;
  sample_ring_drop(&state->feature_ring, values);
  state->frames_consumed += data->stacker_step;
}

void frontend_rewind(const FrontendData* data, FrontendState* state) {
  SampleRing* ring = &state->feature_ring;
  const uint64_t channels = static_cast<uint64_t>(data->filterbank.num_channels);
  const uint64_t buffered = sample_ring_held(ring);
  const uint64_t free_frames = channels == 0 ? 0 : (ring->capacity - buffered) / channels;
  const uint64_t consumed =
      state->frames_consumed > 0 ? static_cast<uint64_t>(state->frames_consumed) : 0;
  const uint64_t limit = free_frames < consumed ? free_frames : consumed;
  const uint64_t step = data->stacker_step;
  const uint64_t k = step == 0 ? 0 : limit / step;
  const uint64_t values = channels * k * step;
  if (values == 0) return;
  ring->read_index =
      ring->read_index >= values ? ring->read_index - values : ring->read_index + ring->capacity - values;
  ring->empty = 0;
  state->frames_consumed -= static_cast<int64_t>(k * step);
}

FrontendStepEnergies frontend_step_energies(int32_t recent, const FrontendData* data,
                                            const FrontendState* state) {
  const EnergyRing* ring = &state->step_energies;
  const int64_t n = static_cast<int64_t>(energy_ring_held(ring));
  int64_t older = n - recent - data->right_context;
  if (older < 0) older = 0;
  if (older > n) older = n;  // a negative `recent` cannot take more than is held
  const uint64_t start = ring->read_index;
  uint64_t split = start + static_cast<uint64_t>(older);
  if (ring->capacity != 0) split %= ring->capacity;
  FrontendStepEnergies result;
  result.noise_energy = energy_ring_mean(ring, start, static_cast<uint64_t>(older));
  result.signal_energy = energy_ring_mean(ring, split, static_cast<uint64_t>(n - older));
  return result;
}

}  // namespace sonmira
