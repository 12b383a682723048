// The audio frontend: 16-bit PCM in, one vector of log-compressed mel
// filterbank energies per analysis hop out, stacked into network inputs.
//
// FrontendData is built once from a FrontendConfig and shared read-only; each
// audio channel owns a FrontendState built from it. The cycle an engine runs
// per audio buffer: frontend_push_samples, frontend_run_until_ready (or the
// _multi form over several states), copy the network inputs with an
// NNInputReader (nn_input.h), frontend_advance; frontend_rewind gives recent
// frames back for re-processing. frames_consumed of a state is the stream's
// clock in frames; frame_step_ms converts it to milliseconds.
#pragma once

#include <cstdint>

#include "sonmira/frontend/frontend_config.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/fft.h"
#include "sonmira/support/sample_ring.h"

namespace sonmira {

// ---------------------------------------------------------------------------
// Frontend data (immutable after the build)

struct FilterbankData {
  int32_t num_channels;                // mel channels
  int32_t num_bands;                   // num_channels + 1
  int16_t* channel_frequency_starts;   // num_bands entries: first bin of each band
  int16_t* channel_weight_starts;      // num_bands entries: first weight of each band
  int16_t* channel_widths;             // num_bands entries: bins per band (1 for an empty band)
  int32_t num_weights;                 // entries of weights and unweights
  int16_t* weights;                    // num_weights values, Q12, falling across each band
  int16_t* unweights;                  // num_weights values, Q12, rising across each band
  int32_t start_index;                 // first spectrum bin used
  int32_t end_index;                   // one past the last bin used
};

// Noise reduction constants; smoothing_bits 0xFFFF means noise reduction is off.
struct NoiseReductionData {
  uint32_t even_smoothing;             // Q14
  uint32_t one_minus_even_smoothing;   // Q14
  uint32_t min_signal_remaining;       // Q14
  uint32_t clamping;                   // nonzero: clamp the stored estimate
  uint16_t smoothing_bits;             // extra precision bits of the estimate, or 0xFFFF
  uint32_t odd_smoothing;              // Q14
  uint32_t one_minus_odd_smoothing;    // Q14
};

inline constexpr uint16_t kNoiseReductionOff = 0xFFFF;

// Input gain control constants.
struct AgcData {
  uint32_t block_length;       // samples per level-measurement block (a tenth of a second)
  uint32_t max_signal_gain;    // Q9
  uint32_t max_noise_gain;     // Q9
  uint16_t max_snr;            // assumed SNR when the levels overlap
  uint32_t enabled;            // nonzero: the gain control runs
  uint32_t buffer_length;      // look-ahead delay, samples (a multiple of ramp_step)
  uint32_t ramp_step;          // samples between gain updates
};

// PCAN constants; all zero except what the mode needs.
struct PcanData {
  uint32_t mode;          // 0 off, 1 float, 2 table; others act as off
  float strength;         // exponent of the gain function (modes 1, 2)
  float offset;           // offset of the normalised noise estimate (modes 1, 2)
  int32_t table_size;     // kWideDynamicTableSize in mode 2, else 0
  int16_t* table;         // WideDynamicTable of the gain function (mode 2), else null
  int32_t snr_shift;      // gain_bits - input_correction_bits - 12 (mode 2)
};

struct FrontendData {
  int32_t window_size;            // samples per analysis window
  int32_t frame_step;             // samples per hop (>= 1)
  FftData fft;                    // fft_size: smallest power of two >= window_size
  int32_t left_context;           // frames of left context in a stacked window
  int32_t right_context;          // frames of right context
  uint32_t stacker_step;          // frames consumed per frontend_advance
  int32_t stacked_size;           // values in a full stacked window
  int16_t* window;                // window_size values, Hann, Q12
  int16_t preemphasis;            // Q12
  int16_t one_minus_preemphasis;  // Q12
  FilterbankData filterbank;
  int32_t output_scale;           // Q16 multiplier of the log output
  int32_t input_correction_bits;  // log2(fft_size) - 6
  NoiseReductionData noise_reduction;
  AgcData agc;
  uint32_t frame_step_ms;         // ms per frame, for converting frame counts to time
  uint32_t auto_scale_fft_input;  // nonzero: normalise each window before the FFT
  PcanData pcan;
  uint32_t apply_log;             // nonzero: log-compress the channels
};

// Builds the frontend data for audio at `sample_rate` Hz. A non-negative
// left_override / right_override replaces the config's stacker context (the
// hotword recognizer passes what its network inputs need; the endpointer -1).
// Everything is taken from the arena (the record too, unless `storage` is
// given). Returns null after logging when the configuration is refused or the
// arena is exhausted.
FrontendData* frontend_data_build(const FrontendConfig* config, uint32_t sample_rate,
                                  int32_t left_override, int32_t right_override,
                                  FrontendData* storage, StructArena* arena);

// ---------------------------------------------------------------------------
// Frontend state (one per audio channel)

// A plain ring of int32 values with the index rules of SampleRing.
struct EnergyRing {
  uint64_t capacity;       // value slots
  uint64_t read_index;     // next slot to read, in [0, capacity)
  uint64_t write_index;    // next slot to write, in [0, capacity)
  int32_t empty;           // 1: equal indices mean empty; 0: full
  int32_t storage_length;  // = capacity
  int32_t* data;           // capacity slots
};

uint64_t energy_ring_held(const EnergyRing* ring);

// Input gain control state.
struct AgcState {
  int32_t upper_level;          // tracker of block peaks above the lower level (speech)
  uint32_t upper_variance;      // its variance
  int32_t lower_level;          // tracker of low block peaks (noise)
  uint32_t lower_variance;      // its variance
  uint32_t target_gain;         // gain the ramp moves toward, Q9
  int32_t gain;                 // gain in use, Q9
  int32_t clip_flag;            // nonzero: a sample would clip; the ramp runs 5 times faster
  uint16_t block_peak;          // largest |x| of the current block
  int32_t levels_initialized;   // 0 until the first loud block
  int32_t block_count;          // samples in the current block
  SampleRing delay_ring;        // look-ahead delay line, capacity buffer_length (0: off)
  uint32_t chunk_length;        // = delay_ring.capacity
  int16_t* work;                // chunk_length delayed samples being amplified
  int32_t ramp_count;           // samples since the last gain update
};

struct FrontendState {
  SampleRing input_ring;        // mirrored; capacity frame_step * ceil(window_size / frame_step)
  FftState fft_state;           // forward FFT buffers for fft_size
  int32_t* energy_output;       // where bin energies go; null: in place over fft_state.output
  int32_t num_accumulators;     // num_channels
  uint64_t* accumulators;       // num_channels sums; accumulators[-1] (headroom) is band 0's
  SampleRing feature_ring;      // plain; stacked_size + extra_frames * num_channels values
  int32_t first_frame_done;     // 0 until the first frame has been written
  int64_t frames_consumed;      // frames advanced over and not rewound: the stream clock
  uint16_t noise_estimate_count;  // num_channels, or 0 when noise reduction is off
  uint32_t* noise_estimate;     // noise_estimate_count values
  AgcState agc_state;
  EnergyRing step_energies;     // mean square of each hop; capacity 2000 / frame_step_ms
};

// Builds a state over `data` whose feature ring keeps `extra_frames` frames
// beyond one stacked window (how far frontend_rewind can reach). With no
// context and no extra frames the feature ring shares the accumulator
// storage. Takes everything from the arena (the record too, unless `storage`
// is given); the state is returned reset. Null on arena failure or a negative
// extra_frames (logged).
FrontendState* frontend_state_build(const FrontendData* data, int32_t extra_frames,
                                    FrontendState* storage, StructArena* arena);

// Returns the state to its initial condition without allocating.
void frontend_state_reset(FrontendState* state);

// ---------------------------------------------------------------------------
// Operations

// Accepts min(n, free room of the input ring) samples, through the gain
// control when it is enabled, and returns that count. The caller re-offers
// the rest after running the frontend.
uint64_t frontend_push_samples(const int16_t* samples, uint64_t n, const FrontendData* data,
                               FrontendState* state);

// Computes frames until the feature ring holds a full stacked window (returns
// 1) or the buffered input runs out (returns 0).
int32_t frontend_run_until_ready(const FrontendData* data, FrontendState* state);

// Runs every one of `count` states as frontend_run_until_ready; 1 only when
// all of them ended ready.
int32_t frontend_run_until_ready_multi(const FrontendData* data, FrontendState* states,
                                       int32_t count);

// Consumes one stacker step of frames (after a ready result, once the
// window's network inputs have been copied).
void frontend_advance(const FrontendData* data, FrontendState* state);

// Gives back consumed frames still intact in the feature ring, in whole
// stacker steps, as far as the ring's free room and frames_consumed allow.
void frontend_rewind(const FrontendData* data, FrontendState* state);

struct FrontendStepEnergies {
  float signal_energy;  // mean square of the recent hops, as a fraction of 2^31 - 1
  float noise_energy;   // mean square of the older hops
};

// Splits the buffered hop energies (up to two seconds) into the `recent` hops
// plus the right context (signal) and the older ones (noise), and returns
// their means scaled by 1 / 2147483647.
FrontendStepEnergies frontend_step_energies(int32_t recent, const FrontendData* data,
                                            const FrontendState* state);

// ---------------------------------------------------------------------------
// Stages, in the order a sample and a frame pass through them. They are
// reached through the operations above; they are declared here for tests.

// Feeds n samples (n <= free room of input_ring) into the input ring, through
// the look-ahead gain control when agc->enabled is nonzero.
void agc_process(const int16_t* samples, int32_t n, const AgcData* agc, AgcState* state,
                 SampleRing* input_ring);

// Resets the gain control to its initial values (delay line and work zeroed).
void agc_state_reset(AgcState* state);

// One hop: when a window is buffered, records the hop's energy, windows the
// samples, normalises them when auto-scaling is on, runs the FFT and turns
// the used bins into energies. Returns 1 and the normalisation shift, or 0
// (changing nothing) when too few samples are buffered.
int32_t frontend_compute_spectrum(const FrontendData* data, FrontendState* state, int32_t* shift);

// Filterbank, square root, noise reduction, PCAN and log compression of the
// spectrum left by frontend_compute_spectrum; writes one frame into the
// feature ring (the first frame also as its own left context). Returns 1 when
// the feature ring then holds a full stacked window.
int32_t frontend_finish_frame(int32_t shift, const FrontendData* data, FrontendState* state);

// Spectral subtraction over `count` channel magnitudes, in place.
void frontend_noise_reduction(const NoiseReductionData* data, uint16_t count,
                              uint32_t* noise_estimate, uint32_t* signal);

// PCAN gain normalisation of num_channels magnitudes by the noise estimate,
// in place (modes 1 and 2; other modes change nothing).
void frontend_pcan(const FrontendData* data, const uint32_t* noise_estimate, uint32_t* signal);

// Log compression (or saturation, when apply_log is 0) of num_channels
// magnitudes into int16 features, never negative.
void frontend_log_compression(const FrontendData* data, const uint32_t* signal,
                              int16_t* features);

}  // namespace sonmira
