// Building the frontend's data and state records.
//
// All table values are computed in single precision exactly as the feature
// values downstream expect them (window and filterbank weights truncate or
// round at fixed points of the formulas); float-to-integer conversions go
// through the saturating helpers so that any configured value converts the
// same way everywhere. Configurations that the processing could not run
// correctly (a hop or ring of no samples, a negative correction shift, bin
// indices beyond int16, a gain control with no sample between updates) are refused
// here with a logged message, so that processing needs no checks.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sonmira/frontend/frontend.h"
#include "sonmira/math/fixed_point.h"
#include "sonmira/math/wide_dynamic_function.h"
#include "sonmira/support/check.h"
#include "sonmira/support/log.h"
#include "sonmira/support/resource_bounds.h"

namespace sonmira {

namespace {

// Largest FFT whose bin indices and band widths fit the int16 band tables.
constexpr int32_t kMaxFftSize = 32768;
// Smallest FFT: below 64 the correction shift log2(fft_size) - 6 is negative.
constexpr int32_t kMinFftSize = 64;
// The step energies keep two seconds of hops.
constexpr uint32_t kStepEnergyMs = 2000;

float mel(float frequency) { return 1127.0f * log1pf(frequency / 700.0f); }

// The filterbank over a spectrum of `spectrum_size` bins. Band k spans the bins
// whose mel value lies above centre[k - 1] (mel_low for k = 0) and at most
// centre[k]; an empty band reads the shared zero weight in slot 0.
bool filterbank_build(const FilterbankConfig* config, int32_t spectrum_size, uint32_t sample_rate,
                      FilterbankData* fb, StructArena* arena) {
  const int32_t channels = config->channels;
  fb->num_channels = channels;
  fb->num_bands = channels + 1;
  const int32_t bands = fb->num_bands;
  if (!arena_alloc_array(&fb->channel_frequency_starts, bands, arena) ||
      !arena_alloc_array(&fb->channel_weight_starts, bands, arena) ||
      !arena_alloc_array(&fb->channel_widths, bands, arena)) {
    return false;
  }
  float* centre = static_cast<float*>(malloc(sizeof(float) * bands));
  int16_t* band_start = static_cast<int16_t*>(malloc(sizeof(int16_t) * bands));
  int16_t* band_width = static_cast<int16_t*>(malloc(sizeof(int16_t) * bands));
  bool ok = centre != nullptr && band_start != nullptr && band_width != nullptr;
  if (ok) {
    const float mel_low = mel(config->lower_band_limit);
    const float spacing =
        (mel(config->upper_band_limit) - mel_low) / static_cast<float>(channels + 1);
    for (int32_t k = 0; k < bands; ++k) {
      centre[k] = mel_low + spacing * static_cast<float>(k + 1);
    }
    const float hz_per_bin =
        (static_cast<float>(sample_rate) * 0.5f) / static_cast<float>(spectrum_size - 1);
    int32_t start = float_to_int32_saturate(config->lower_band_limit / hz_per_bin + 1.5f);
    if (start < 0) {
      log_error("Filterbank lower_band_limit %g Hz lies below the first spectrum bin.\n",
                static_cast<double>(config->lower_band_limit));
      ok = false;
    } else if (start >= spectrum_size) {
      // No band could start there, and the frame's bin range would run from
      // past the spectrum.
      log_error("Filterbank lower_band_limit %g Hz lies above the last spectrum bin.\n",
                static_cast<double>(config->lower_band_limit));
      ok = false;
    }
    fb->start_index = start;
    fb->end_index = 0;
    int32_t total = 0;
    bool zero_slot_taken = false;
    for (int32_t k = 0; ok && k < bands; ++k) {
      // Counting stops at the spectrum's end: a band reaching it fails the
      // end_index test below either way.
      int32_t width = 0;
      while (start + width < spectrum_size &&
             mel(hz_per_bin * static_cast<float>(start + width)) <= centre[k]) {
        ++width;
      }
      band_start[k] = static_cast<int16_t>(start);
      band_width[k] = static_cast<int16_t>(width);
      if (width > 0) {
        fb->channel_frequency_starts[k] = static_cast<int16_t>(start);
        fb->channel_weight_starts[k] = static_cast<int16_t>(total);
        fb->channel_widths[k] = static_cast<int16_t>(width);
        total += width;
      } else {
        fb->channel_frequency_starts[k] = 0;
        fb->channel_weight_starts[k] = 0;
        fb->channel_widths[k] = 1;
        if (!zero_slot_taken) {
          zero_slot_taken = true;
          for (int32_t j = 0; j < k; ++j) ++fb->channel_weight_starts[j];
          ++total;
        }
      }
      start += width;
    }
    fb->num_weights = total;
    if (ok && (!arena_alloc_array(&fb->weights, total, arena) ||
               !arena_alloc_array(&fb->unweights, total, arena))) {
      ok = false;
    }
    for (int32_t k = 0; ok && k < bands; ++k) {
      const int32_t width = band_width[k];
      if (width > 0) {
        const float prev = k == 0 ? mel_low : centre[k - 1];
        const float denominator = centre[k] - prev;
        for (int32_t j = 0; j < width; ++j) {
          const int32_t bin = band_start[k] + j;
          const float w =
              (centre[k] - mel(hz_per_bin * static_cast<float>(bin))) / denominator;
          const int32_t slot = fb->channel_weight_starts[k] + j;
          fb->weights[slot] = float_to_int16_wrap(w * 4096.0f);
          fb->unweights[slot] = float_to_int16_wrap((1.0f - w) * 4096.0f);
        }
      }
      const int32_t end = band_start[k] + width;
      if (end > fb->end_index) fb->end_index = end;
    }
  }
  free(centre);
  free(band_start);
  free(band_width);
  if (!ok) return false;
  if (fb->end_index >= spectrum_size) {
    log_error("Filterbank end_index is above spectrum size.\n");
    return false;
  }
  return true;
}

struct PcanGainArgs {
  int32_t input_bits;
  int32_t gain_bits;
  float strength;
  float offset;
};

// g(x) = (x / 2^input_bits + offset)^-strength * 2^gain_bits, rounded, at most 32767.
int32_t pcan_gain(uint32_t x, const void* arg) {
  const PcanGainArgs* a = static_cast<const PcanGainArgs*>(arg);
  const float input_scale = static_cast<float>(1u << (a->input_bits & 31));
  const float gain_scale = static_cast<float>(1u << (a->gain_bits & 31));
  const float e =
      powf(static_cast<float>(x) / input_scale + a->offset, -a->strength) * gain_scale;
  if (e > 32767.0f) return 32767;
  return float_to_int32_saturate(e + 0.5f);
}

uint32_t agc_gain_q9(float gain) { return float_to_uint32_saturate(gain * 512.0f); }

bool energy_ring_alloc(EnergyRing* ring, uint64_t capacity, StructArena* arena) {
  ring->capacity = capacity;
  ring->storage_length = static_cast<int32_t>(capacity);
  if (!arena_alloc_array(&ring->data, capacity, arena)) return false;
  return true;
}

void energy_ring_reset(EnergyRing* ring) {
  ring->read_index = 0;
  ring->write_index = 0;
  ring->empty = 1;
  if (ring->data != nullptr) memset(ring->data, 0, sizeof(int32_t) * ring->storage_length);
}

}  // namespace

uint64_t energy_ring_held(const EnergyRing* ring) {
  const int32_t d = static_cast<int32_t>(ring->write_index - ring->read_index);
  if (d > 0) return static_cast<uint64_t>(d);
  if (d < 0) return ring->capacity + static_cast<int64_t>(d);
  return ring->empty ? 0 : ring->capacity;
}

FrontendData* frontend_data_build(const FrontendConfig* config, uint32_t sample_rate,
                                  int32_t left_override, int32_t right_override,
                                  FrontendData* storage, StructArena* arena) {
  FrontendData* data = arena_new(arena, storage, 1);
  if (data == nullptr) return nullptr;
  if (storage != nullptr) memset(data, 0, sizeof(*data));

  // Framing. The products are 32-bit unsigned, as every ms-to-samples conversion.
  data->window_size = static_cast<int32_t>(
      static_cast<float>(config->frame_size_ms * sample_rate) * 0.001f + 0.5f);
  data->frame_step = static_cast<int32_t>(
      static_cast<float>(config->frame_step_ms * sample_rate) * 0.001f + 0.5f);
  if (!VERIFY_INT_GT(data->frame_step, 0)) return nullptr;
  if (!resource_bound_check("Frontend hop (FrontendConfig.frame_step_ms at the sample rate)",
                            data->frame_step, kMaxFrontendStepSamples, "samples")) {
    return nullptr;
  }
  data->frame_step_ms = config->frame_step_ms;
  data->auto_scale_fft_input = config->auto_scale_fft_input;
  if (config->frame_step_ms > kStepEnergyMs) {
    log_error("Frontend frame_step_ms %u is above %u ms: the step energies would keep no hop.\n",
              config->frame_step_ms, kStepEnergyMs);
    return nullptr;
  }

  // FFT size and the correction shift that keeps energies in range (checked
  // before the window is allocated, so that a refused size takes nothing).
  int32_t fft_size = 1;
  int32_t fft_bits = 0;
  while (fft_size < data->window_size && fft_size <= kMaxFftSize) {
    fft_size <<= 1;
    ++fft_bits;
  }
  if (fft_size < kMinFftSize) {
    log_error("Frontend FFT of %d samples is below %d: frame_size_ms %u is too short at %u Hz.\n",
              fft_size, kMinFftSize, config->frame_size_ms, sample_rate);
    return nullptr;
  }
  if (fft_size > kMaxFftSize) {
    log_error("Frontend window of %d samples needs an FFT above %d samples.\n",
              data->window_size, kMaxFftSize);
    return nullptr;
  }
  data->input_correction_bits = fft_bits - 6;
  data->output_scale = config->filterbank_config.output_scale;

  // Hann window, Q12.
  if (!arena_alloc_array(&data->window, data->window_size, arena)) return nullptr;
  const float a = 6.2831855f / static_cast<float>(data->window_size);
  for (int32_t i = 0; i < data->window_size; ++i) {
    const float w =
        (0.5f - 0.5f * cosf(a * (static_cast<float>(i) + 0.5f))) * 4096.0f + 0.5f;
    data->window[i] = static_cast<int16_t>(floorf(w));
  }

  data->preemphasis = float_to_int16_wrap(floorf(config->window_preemp * 4096.0f + 0.5f));
  data->one_minus_preemphasis =
      float_to_int16_wrap(floorf((1.0f - config->window_preemp) * 4096.0f + 0.5f));

  // At least one channel (with none every window would be ready at once and
  // nothing would be consumed).
  if (config->filterbank_config.channels < 1) {
    log_error("Filterbank channels %d must be at least 1.\n", config->filterbank_config.channels);
    return nullptr;
  }
  if (!resource_bound_check("FilterbankConfig.channels", config->filterbank_config.channels,
                            kMaxFrontendChannels, "channels")) {
    return nullptr;
  }
  if (!filterbank_build(&config->filterbank_config, fft_size / 2 + 1, sample_rate,
                        &data->filterbank, arena)) {
    return nullptr;
  }

  // Stacking.
  data->left_context = left_override >= 0 ? left_override : config->stacker_left_context;
  data->right_context = right_override >= 0 ? right_override : config->stacker_right_context;
  if (data->left_context < 0 || data->right_context < 0) {
    log_error("Frontend stacker contexts must not be negative (left %d, right %d).\n",
              data->left_context, data->right_context);
    return nullptr;
  }
  const int64_t window_frames = int64_t{data->left_context} + data->right_context + 1;
  const int64_t stacked_size = window_frames * config->filterbank_config.channels;
  if (!resource_bound_check(
          "Frontend stacked window (channels x (stacker_left_context + stacker_right_context + 1))",
          stacked_size, kMaxStackedValues, "values")) {
    return nullptr;
  }
  data->stacker_step = static_cast<uint32_t>(config->OBSOLETE_stacker_step);
  data->stacked_size = static_cast<int32_t>(stacked_size);
  if (config->OBSOLETE_stacker_step < 1 || config->OBSOLETE_stacker_step > window_frames) {
    log_error("Frontend stacker step %d must lie in [1, %lld], the frames of a stacked window.\n",
              config->OBSOLETE_stacker_step, static_cast<long long>(window_frames));
    return nullptr;
  }

  if (fft_data_build(fft_size, &data->fft, arena) == nullptr) return nullptr;

  // Noise reduction.
  const SpectralSubtractionConfig* ss = &config->spectral_subtraction_config;
  NoiseReductionData* nr = &data->noise_reduction;
  nr->even_smoothing = float_to_uint32_saturate(ss->smoothing * 16384.0f);
  nr->one_minus_even_smoothing = float_to_uint32_saturate(ceilf((1.0f - ss->smoothing) * 16384.0f));
  nr->min_signal_remaining = float_to_uint32_saturate(ss->min_signal_remaining * 16384.0f);
  nr->clamping = ss->clamping;
  nr->smoothing_bits = ss->smoothing_bits;
  const float odd = ss->alternate_smoothing != ss->smoothing && ss->alternate_smoothing > 0.0f
                        ? ss->alternate_smoothing
                        : ss->smoothing;
  nr->odd_smoothing = float_to_uint32_saturate(odd * 16384.0f);
  nr->one_minus_odd_smoothing = float_to_uint32_saturate(ceilf((1.0f - odd) * 16384.0f));

  // Input gain control.
  const AutoGainControlConfig* ac = &config->auto_gain_control_config;
  AgcData* agc = &data->agc;
  agc->enabled = ac->enabled;
  agc->max_signal_gain = agc_gain_q9(ac->max_signal_gain);
  agc->max_noise_gain = agc_gain_q9(ac->max_noise_gain);
  agc->max_snr = ac->max_snr;
  agc->block_length = sample_rate / 10;
  const uint32_t buffer_ms = static_cast<uint32_t>(float_to_int32_saturate(ac->buffer_ms));
  agc->buffer_length = ms_to_samples(sample_rate, buffer_ms);
  agc->ramp_step = ms_to_samples(sample_rate, static_cast<uint32_t>(ac->ramp_step_ms));
  if (sample_rate * buffer_ms < 1000) return nullptr;
  if (agc->enabled != 0) {
    // Without a sample between gain updates the gain control could make no
    // progress (its delay line would round to 0 samples).
    if (ac->ramp_step_ms <= 0 || agc->ramp_step == 0) {
      log_error("Gain control ramp_step_ms %d gives no sample between gain updates at %u Hz.\n",
                ac->ramp_step_ms, sample_rate);
      return nullptr;
    }
    if (agc->buffer_length % agc->ramp_step != 0) {
      agc->buffer_length += agc->ramp_step - agc->buffer_length % agc->ramp_step;
    }
    if (!resource_bound_check(
            "Gain control delay (AutoGainControlConfig.buffer_ms at the sample rate)",
            agc->buffer_length, kMaxGainControlDelaySamples, "samples")) {
      return nullptr;
    }
  }

  // PCAN.
  const PcanAutoGainControlConfig* pc = &config->pcan_auto_gain_control_config;
  PcanData* pcan = &data->pcan;
  memset(pcan, 0, sizeof(*pcan));
  pcan->mode = pc->mode;
  if (pc->mode == 1 || pc->mode == 2) {
    pcan->strength = pc->strength;
    pcan->offset = pc->offset;
  }
  if (pc->mode == 2) {
    pcan->snr_shift = pc->gain_bits - data->input_correction_bits - 12;
    if (pcan->snr_shift < 0 || pcan->snr_shift > 63) {
      log_error("PCAN gain_bits %d gives an SNR shift of %d, outside [0, 63].\n", pc->gain_bits,
                pcan->snr_shift);
      return nullptr;
    }
    const PcanGainArgs args{ss->smoothing_bits - data->input_correction_bits, pc->gain_bits,
                            pc->strength, pc->offset};
    pcan->table = wide_dynamic_table_build(pcan_gain, &args, nullptr, 0, arena);
    if (pcan->table == nullptr) return nullptr;
    pcan->table_size = kWideDynamicTableSize;
  }

  // Noise reduction off: kept signal 1.0 and no PCAN to feed.
  if (ss->min_signal_remaining == 1.0f && pc->mode == 0) {
    memset(nr, 0, sizeof(*nr));
    nr->smoothing_bits = kNoiseReductionOff;
  }
  if (nr->smoothing_bits == kNoiseReductionOff) {
    if (pc->mode == 1 || pc->mode == 2) {
      log_error("PCAN mode %u needs the noise estimate, but smoothing_bits %u turns noise "
                "reduction off.\n",
                pc->mode, ss->smoothing_bits);
      return nullptr;
    }
  } else if (nr->smoothing_bits > 31) {
    log_error("Noise reduction smoothing_bits %u is above 31.\n", nr->smoothing_bits);
    return nullptr;
  }

  data->apply_log = config->apply_log_to_filterbank_output;
  return data;
}

void agc_state_reset(AgcState* state) {
  state->upper_level = 0;
  state->upper_variance = 1073741;
  state->lower_level = 0;
  state->lower_variance = 1073741;
  state->target_gain = 512;
  state->gain = 512;
  state->clip_flag = 0;
  state->block_peak = 0;
  state->levels_initialized = 0;
  state->block_count = 0;
  sample_ring_reset(&state->delay_ring);
  if (state->work != nullptr) memset(state->work, 0, sizeof(int16_t) * state->chunk_length);
  state->ramp_count = 0;
}

FrontendState* frontend_state_build(const FrontendData* data, int32_t extra_frames,
                                    FrontendState* storage, StructArena* arena) {
  if (extra_frames < 0) {
    log_error("Frontend extra_frames %d must not be negative.\n", extra_frames);
    return nullptr;
  }
  const int32_t channels = data->filterbank.num_channels;
  const int64_t feature_values = int64_t{data->stacked_size} + int64_t{extra_frames} * channels;
  if (!resource_bound_check("Frontend feature ring (stacked window + extra_frames x channels)",
                            feature_values, kMaxFeatureRingValues, "values")) {
    return nullptr;
  }
  FrontendState* state = arena_new(arena, storage, 1);
  if (state == nullptr) return nullptr;
  if (storage != nullptr) memset(state, 0, sizeof(*state));

  // Input ring: whole hops covering a window, mirrored, one value of headroom.
  const uint64_t hops = (static_cast<uint64_t>(data->window_size) + data->frame_step - 1) /
                        static_cast<uint64_t>(data->frame_step);
  sample_ring_configure(&state->input_ring, hops * data->frame_step, true, 1);
  if (!sample_ring_alloc(&state->input_ring, arena)) return nullptr;

  state->num_accumulators = channels;
  if (!arena_alloc_array(&state->accumulators, channels, arena, 1, 16, 1)) return nullptr;

  sample_ring_configure(&state->feature_ring, static_cast<uint64_t>(feature_values), false);
  if (feature_values == channels) {
    // One frame and no context: the frame is written over the accumulators,
    // which a finished frame no longer needs.
    state->feature_ring.data = reinterpret_cast<int16_t*>(state->accumulators);
  } else {
    // Padded with zeros to a multiple of 4 values: networks read their input
    // in groups of 4, and the hotword recognizer's networks may read the
    // ring in place.
    void* ring_data = nullptr;
    if (!alloc_aligned_array(0, static_cast<size_t>(feature_values), 4, 16, sizeof(int16_t),
                             &ring_data, arena)) {
      return nullptr;
    }
    state->feature_ring.data = static_cast<int16_t*>(ring_data);
  }

  if (fft_state_build(&data->fft, &state->fft_state, arena) == nullptr) return nullptr;

  state->noise_estimate_count = static_cast<uint16_t>(
      data->noise_reduction.smoothing_bits == kNoiseReductionOff ? 0 : channels);
  if (!arena_alloc_array(&state->noise_estimate, state->noise_estimate_count, arena)) {
    return nullptr;
  }

  const uint32_t delay = data->agc.enabled != 0 ? data->agc.buffer_length : 0;
  sample_ring_configure(&state->agc_state.delay_ring, delay, false);
  if (!sample_ring_alloc(&state->agc_state.delay_ring, arena)) return nullptr;
  state->agc_state.chunk_length = delay;
  if (!arena_alloc_array(&state->agc_state.work, delay, arena)) return nullptr;

  if (!energy_ring_alloc(&state->step_energies, kStepEnergyMs / data->frame_step_ms, arena)) {
    return nullptr;
  }

  state->energy_output = nullptr;
  frontend_state_reset(state);
  return state;
}

void frontend_state_reset(FrontendState* state) {
  sample_ring_reset(&state->input_ring);
  fft_state_clear(&state->fft_state);
  memset(state->accumulators - 1, 0, sizeof(uint64_t) * (state->num_accumulators + 1));
  sample_ring_reset(&state->feature_ring);
  state->first_frame_done = 0;
  state->frames_consumed = 0;
  if (state->noise_estimate != nullptr) {
    memset(state->noise_estimate, 0, sizeof(uint32_t) * state->noise_estimate_count);
  }
  agc_state_reset(&state->agc_state);
  energy_ring_reset(&state->step_energies);
}

}  // namespace sonmira
