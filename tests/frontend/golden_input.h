// The fixed input and configuration of the frontend's golden test, shared by
// the test and by the generator of its reference file
// (tests/data/frontend/generate_golden_features.cc). Header-only and free of
// test-framework dependencies so the generator needs only the engine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sonmira/frontend/frontend_config.h"
#include "testing/struct_encoder.h"

namespace sonmira::testing {

inline constexpr uint32_t kGoldenSampleRate = 16000;
inline constexpr double kGoldenSeconds = 4.0;

// Deterministic test audio at 16 kHz: a steady quiet background (440 Hz and
// 2.5 kHz tones), a chirp from 200 Hz to 6 kHz over the whole signal, loud
// voiced syllables (200 ms on, 200 ms off; 8 harmonics of a pitch gliding
// around 150 Hz) from 30 % to 80 % of the length, and low noise from a fixed
// linear congruential generator.
inline std::vector<int16_t> synthetic_audio(double seconds) {
  const double rate = kGoldenSampleRate;
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> out(n);
  uint32_t lcg = 12345;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 600.0 * std::sin(2.0 * M_PI * 440.0 * t) + 300.0 * std::sin(2.0 * M_PI * 2500.0 * t);
    const double f0 = 200.0, f1 = 6000.0;
    const double k = (f1 - f0) / seconds;
    v += 1500.0 * std::sin(2.0 * M_PI * (f0 * t + 0.5 * k * t * t));
    if (t > 0.3 * seconds && t < 0.8 * seconds) {
      const double gate = std::max(0.0, std::sin(2.0 * M_PI * 2.5 * t));
      // Pitch 150 + 30 sin(2π 0.7 t) Hz, integrated into the phase.
      const double phase = 2.0 * M_PI * 150.0 * t - 30.0 / 0.7 * std::cos(2.0 * M_PI * 0.7 * t);
      double voiced = 0.0;
      for (int h = 1; h <= 8; ++h) voiced += std::sin(h * phase) / h;
      v += 9000.0 * gate * gate * voiced;
    }
    lcg = lcg * 1664525u + 1013904223u;
    v += static_cast<double>(static_cast<int32_t>(lcg >> 16) - 32768) / 32768.0 * 200.0;
    out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
  return out;
}

// The encoded FrontendConfig: 25 ms windows every 10 ms, pre-emphasis 0.97,
// auto-scaled FFT input, 40 channels over 125 … 7500 Hz with output scale 64,
// noise reduction with 10 precision bits, the gain control and table PCAN at
// their defaults, log compression; one frame per stacked window.
inline std::vector<uint8_t> golden_config_bytes() {
  StructEncoder filterbank(kFilterbankConfigDescription);
  filterbank.set("channels", 40)
      .set("upper_band_limit", 7500.0)
      .set("lower_band_limit", 125.0)
      .set("output_scale", 64);
  StructEncoder noise(kSpectralSubtractionConfigDescription);
  noise.set("smoothing_bits", 10);
  StructEncoder agc(kAutoGainControlConfigDescription);
  agc.set("enabled", 1);
  StructEncoder pcan(kPcanAutoGainControlConfigDescription);
  pcan.set("mode", 2);
  StructEncoder frontend(kFrontendConfigDescription);
  frontend.set("frame_step_ms", 10)
      .set("frame_size_ms", 25)
      .set("window_preemp", 0.97)
      .set("stacker_left_context", 0)
      .set("stacker_right_context", 0)
      .set("OBSOLETE_stacker_step", 1)
      .set_struct("filterbank_config", filterbank)
      .set_struct("spectral_subtraction_config", noise)
      .set_struct("auto_gain_control_config", agc)
      .set("auto_scale_fft_input", 1)
      .set_struct("pcan_auto_gain_control_config", pcan);
  return frontend.encode();
}

}  // namespace sonmira::testing
