// The per-channel stages of a frame: noise reduction, PCAN and log
// compression.
//
// Noise reduction keeps a per-channel noise estimate with `smoothing_bits`
// extra bits of precision, smoothed in Q14 (even and odd channels may use
// different factors), subtracts it and keeps at least a Q14 share of the
// signal. PCAN divides each channel by a power of its noise estimate (float
// form, or a WideDynamicTable of the gain in fixed point) and compresses the
// result: the table form squares small SNRs and grows linearly above 8192.
// Log compression is the Q16 natural log scaled by output_scale, saturated to
// int16; input_correction_bits undoes the 1/N scaling of the FFT.
#include <cmath>

#include "sonmira/frontend/frontend.h"
#include "sonmira/frontend/frontend_internal.h"
#include "sonmira/math/fixed_point.h"
#include "sonmira/math/frontend_math.h"
#include "sonmira/math/wide_dynamic_function.h"

namespace sonmira {

void frontend_noise_reduction(const NoiseReductionData* data, uint16_t count,
                              uint32_t* noise_estimate, uint32_t* signal) {
  const int bits = data->smoothing_bits;
  for (int32_t i = 0; i < count; ++i) {
    const bool odd = (i & 1) != 0;
    const uint64_t s = odd ? data->odd_smoothing : data->even_smoothing;
    const uint64_t one_minus_s = odd ? data->one_minus_odd_smoothing : data->one_minus_even_smoothing;
    const uint32_t up = signal[i] << bits;
    uint32_t estimate =
        static_cast<uint32_t>((up * s + noise_estimate[i] * one_minus_s) >> 14);
    noise_estimate[i] = estimate;
    if (data->clamping != 0 && estimate > up) {
      estimate = up;
      noise_estimate[i] = up;
    }
    const uint32_t subtracted = estimate > up ? 0 : (up - estimate) >> bits;
    const uint32_t rest =
        static_cast<uint32_t>((static_cast<uint64_t>(signal[i]) * data->min_signal_remaining) >> 14);
    signal[i] = subtracted > rest ? subtracted : rest;
  }
}

void frontend_pcan(const FrontendData* data, const uint32_t* noise_estimate, uint32_t* signal) {
  const PcanData* pcan = &data->pcan;
  const int32_t channels = data->filterbank.num_channels;
  if (pcan->mode == 1) {
    const int c = data->input_correction_bits;
    const int noise_exponent = c - data->noise_reduction.smoothing_bits;
    const float scale = static_cast<float>(data->output_scale);
    for (int32_t i = 0; i < channels; ++i) {
      const float a = ldexpf(static_cast<float>(signal[i]), c);
      const float n = ldexpf(static_cast<float>(noise_estimate[i]), noise_exponent);
      const float g = powf(pcan->offset + n, -pcan->strength);
      const float ag = a * g;
      const float f = ag * ag + 2.0f;
      // sqrt(2) rounded to float, subtracted in double.
      float r = static_cast<float>(sqrt(static_cast<double>(f)) - 1.4142135381698608);
      if (r < 0.0f) r = 0.0f;
      signal[i] = float_to_uint32_saturate(r * scale + 0.5f);
    }
  } else if (pcan->mode == 2) {
    const int shift = pcan->snr_shift;
    for (int32_t i = 0; i < channels; ++i) {
      // The low 16 bits taken as unsigned: an interpolation just above 32767
      // keeps its value.
      const uint32_t gain = static_cast<uint16_t>(wide_dynamic_lookup(noise_estimate[i], pcan->table));
      const uint32_t snr = static_cast<uint32_t>((static_cast<uint64_t>(signal[i]) * gain) >> shift);
      signal[i] = snr < 8192 ? (snr * snr) >> 20 : (snr >> 6) - 64;
    }
  }
}

void frontend_log_compression(const FrontendData* data, const uint32_t* signal_in,
                              int16_t* features) {
  // Features may be written over the magnitudes (one-frame feature ring);
  // channel i is read before any write reaches its bytes.
  const AliasedU32* signal = reinterpret_cast<const AliasedU32*>(signal_in);
  const int32_t channels = data->filterbank.num_channels;
  if (data->apply_log != 0) {
    const int bits = data->input_correction_bits;
    const uint32_t scale = static_cast<uint32_t>(data->output_scale);
    for (int32_t i = 0; i < channels; ++i) {
      const uint32_t v = signal[i] << bits;
      uint32_t value = 0;
      if (v >= 2) {
        value = frontend_log(v, scale);
        if (value > 32767) value = 32767;
      }
      features[i] = static_cast<int16_t>(value);
    }
  } else {
    for (int32_t i = 0; i < channels; ++i) {
      const uint32_t v = signal[i];
      features[i] = static_cast<int16_t>(v > 32767 ? 32767 : v);
    }
  }
}

}  // namespace sonmira
