// The serialized configuration of the audio frontend, embedded in endpointer
// and hotword data files, and its schema descriptions. Fields are listed in
// id order, which is also the order in which missing required fields are
// reported and defaults applied.
#pragma once

#include <cstdint>

#include "sonmira/support/struct_schema.h"

namespace sonmira {

// Mel filterbank.
struct FilterbankConfig {
  int32_t bits_NOT_USED;              // kept; nothing reads it (default 12)
  int32_t channels;                   // mel channels = feature values per frame
  float upper_band_limit;             // upper edge of the filterbank, Hz
  float lower_band_limit;             // lower edge of the filterbank, Hz
  int32_t output_scale;               // Q16 multiplier of the log output and float PCAN output
  int32_t use_sqrt_correction_scale;  // kept; nothing reads it (default 1)
};

// Noise reduction by spectral subtraction.
struct SpectralSubtractionConfig {
  float smoothing;             // noise-estimate smoothing of even channels (0-based)
  float min_signal_remaining;  // share of the signal always kept after subtraction
  uint32_t clamping;           // nonzero: clamp the stored estimate to the scaled signal
  uint16_t smoothing_bits;     // extra precision bits of the noise estimate
  float alternate_smoothing;   // odd channels, when positive and different from smoothing
};

// Input gain control with look-ahead.
struct AutoGainControlConfig {
  uint32_t enabled;        // nonzero: run the gain control
  float max_signal_gain;   // largest gain when speech stands out from noise
  float max_noise_gain;    // largest gain otherwise
  uint16_t max_snr;        // assumed SNR when speech and noise levels overlap
  float buffer_ms;         // look-ahead delay, ms (whole ms are used)
  int32_t ramp_step_ms;    // interval between gain updates, ms
};

// Per-channel amplitude normalisation by the noise estimate.
struct PcanAutoGainControlConfig {
  uint32_t mode;       // 0 off, 1 float, 2 fixed-point table; other values act as off
  float strength;      // exponent of the gain function
  float offset;        // added to the normalised noise estimate
  int16_t gain_bits;   // fixed-point bits of the gain
};

struct FrontendConfig {
  uint32_t frame_step_ms;           // hop between analysis frames, ms
  uint32_t frame_size_ms;           // analysis window length, ms
  float window_preemp;              // pre-emphasis coefficient; 0 disables it
  int32_t stacker_left_context;     // frames of left context unless the engine overrides it
  int32_t stacker_right_context;    // frames of right context unless overridden
  int32_t OBSOLETE_stacker_step;    // frames consumed per network evaluation (default 3)
  FilterbankConfig filterbank_config;
  SpectralSubtractionConfig spectral_subtraction_config;
  AutoGainControlConfig auto_gain_control_config;
  uint32_t auto_scale_fft_input;    // nonzero: normalise each window before the FFT
  PcanAutoGainControlConfig pcan_auto_gain_control_config;
  uint32_t apply_log_to_filterbank_output;  // nonzero: log-compress the channels (default 1)
};

inline constexpr FieldDescription kFilterbankConfigFields[] = {
    SM_SCALAR_DEFAULT(FilterbankConfig, bits_NOT_USED, 1, kWireInt32, SM_OPTIONAL, 12),
    SM_SCALAR(FilterbankConfig, channels, 2, kWireInt32, SM_REQUIRED),
    SM_SCALAR(FilterbankConfig, upper_band_limit, 3, kWireFloat, SM_REQUIRED),
    SM_SCALAR(FilterbankConfig, lower_band_limit, 4, kWireFloat, SM_REQUIRED),
    SM_SCALAR(FilterbankConfig, output_scale, 5, kWireInt32, SM_REQUIRED),
    SM_SCALAR_DEFAULT(FilterbankConfig, use_sqrt_correction_scale, 6, kWireInt32, SM_OPTIONAL, 1),
};
inline constexpr StructDescription kFilterbankConfigDescription =
    SM_STRUCT(FilterbankConfig, kFilterbankConfigFields);

inline constexpr FieldDescription kSpectralSubtractionConfigFields[] = {
    SM_SCALAR_DEFAULT(SpectralSubtractionConfig, smoothing, 1, kWireFloat, SM_OPTIONAL, 0.04),
    SM_SCALAR_DEFAULT(SpectralSubtractionConfig, min_signal_remaining, 2, kWireFloat, SM_OPTIONAL,
                      0.05),
    SM_SCALAR(SpectralSubtractionConfig, clamping, 3, kWireUint32, SM_OPTIONAL),
    SM_SCALAR(SpectralSubtractionConfig, smoothing_bits, 4, kWireUint16, SM_OPTIONAL),
    SM_SCALAR(SpectralSubtractionConfig, alternate_smoothing, 5, kWireFloat, SM_OPTIONAL),
};
inline constexpr StructDescription kSpectralSubtractionConfigDescription =
    SM_STRUCT(SpectralSubtractionConfig, kSpectralSubtractionConfigFields);

inline constexpr FieldDescription kAutoGainControlConfigFields[] = {
    SM_SCALAR(AutoGainControlConfig, enabled, 1, kWireUint32, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(AutoGainControlConfig, max_signal_gain, 2, kWireFloat, SM_OPTIONAL, 30.0),
    SM_SCALAR_DEFAULT(AutoGainControlConfig, max_noise_gain, 3, kWireFloat, SM_OPTIONAL, 10.0),
    SM_SCALAR_DEFAULT(AutoGainControlConfig, max_snr, 4, kWireUint16, SM_OPTIONAL, 10),
    SM_SCALAR_DEFAULT(AutoGainControlConfig, buffer_ms, 5, kWireFloat, SM_OPTIONAL, 100.0),
    SM_SCALAR_DEFAULT(AutoGainControlConfig, ramp_step_ms, 6, kWireInt32, SM_OPTIONAL, 10),
};
inline constexpr StructDescription kAutoGainControlConfigDescription =
    SM_STRUCT(AutoGainControlConfig, kAutoGainControlConfigFields);

inline constexpr FieldDescription kPcanAutoGainControlConfigFields[] = {
    SM_SCALAR(PcanAutoGainControlConfig, mode, 1, kWireUint32, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(PcanAutoGainControlConfig, strength, 2, kWireFloat, SM_OPTIONAL, 0.95),
    SM_SCALAR_DEFAULT(PcanAutoGainControlConfig, offset, 3, kWireFloat, SM_OPTIONAL, 0.001),
    SM_SCALAR_DEFAULT(PcanAutoGainControlConfig, gain_bits, 4, kWireInt16, SM_OPTIONAL, 21),
};
inline constexpr StructDescription kPcanAutoGainControlConfigDescription =
    SM_STRUCT(PcanAutoGainControlConfig, kPcanAutoGainControlConfigFields);

inline constexpr FieldDescription kFrontendConfigFields[] = {
    SM_SCALAR(FrontendConfig, frame_step_ms, 1, kWireUint32, SM_REQUIRED),
    SM_SCALAR(FrontendConfig, frame_size_ms, 2, kWireUint32, SM_REQUIRED),
    SM_SCALAR(FrontendConfig, window_preemp, 3, kWireFloat, SM_REQUIRED),
    SM_SCALAR(FrontendConfig, stacker_left_context, 4, kWireInt32, SM_REQUIRED),
    SM_SCALAR(FrontendConfig, stacker_right_context, 5, kWireInt32, SM_REQUIRED),
    SM_SCALAR_DEFAULT(FrontendConfig, OBSOLETE_stacker_step, 6, kWireInt32, SM_OPTIONAL, 3),
    SM_STRUCT_FIELD(FrontendConfig, filterbank_config, 7, kFilterbankConfigDescription,
                    SM_REQUIRED),
    SM_STRUCT_FIELD(FrontendConfig, spectral_subtraction_config, 8,
                    kSpectralSubtractionConfigDescription, SM_OPTIONAL),
    SM_STRUCT_FIELD(FrontendConfig, auto_gain_control_config, 9, kAutoGainControlConfigDescription,
                    SM_OPTIONAL),
    SM_SCALAR(FrontendConfig, auto_scale_fft_input, 10, kWireUint32, SM_OPTIONAL),
    SM_STRUCT_FIELD(FrontendConfig, pcan_auto_gain_control_config, 11,
                    kPcanAutoGainControlConfigDescription, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(FrontendConfig, apply_log_to_filterbank_output, 12, kWireUint32,
                      SM_OPTIONAL, 1),
};
inline constexpr StructDescription kFrontendConfigDescription =
    SM_STRUCT(FrontendConfig, kFrontendConfigFields);

}  // namespace sonmira
