// Upper bounds on what a data file, a configuration or a caller's argument
// can make the library allocate.
//
// The serialized structs carry 32-bit sizes (channels, contexts, windows in
// frames or milliseconds, layer dimensions), and every engine sizes its data
// and per-stream state by them. Each builder compares the sizes it is about
// to allocate with the bounds below, before allocating anything for them,
// and refuses a larger value with a message naming the field and the bound
// (resource_bound_check). The bounds lie far above any real model (the
// typical value is given with each), so they only ever refuse damaged or
// hostile files; they keep the memory of one engine instance to tens of
// megabytes at worst.
//
// Builders added later (the hotword stages) follow the same rule: every
// count a file gives, and every per-stream array sized from it, gets a bound
// here and a check before the allocation. The README lists the bounds.
#pragma once

#include <cstdint>

namespace sonmira {

// Arrays of records a struct reader takes for one array field of a file
// (for example NeuralNetConfig.layers); real: a few kilobytes.
inline constexpr int64_t kMaxStructArrayBytes = int64_t{16} << 20;

// Frontend (FrontendData and each FrontendState).
// Mel channels per frame (FilterbankConfig.channels); real models use 40 to 80.
inline constexpr int64_t kMaxFrontendChannels = 1024;
// Samples per hop (FrontendConfig.frame_step_ms at the sample rate); real:
// 160 (10 ms at 16 kHz). The window is bounded by the largest FFT, 32768.
inline constexpr int64_t kMaxFrontendStepSamples = 32768;
// Values of one stacked window, channels × (left + right context + 1);
// real: a few thousand (40 channels × 100 frames is 4000).
inline constexpr int64_t kMaxStackedValues = 262144;
// Values of a stream's feature ring: the stacked window plus the frames the
// engine keeps for rewinding.
inline constexpr int64_t kMaxFeatureRingValues = 524288;
// Samples of the input gain control's look-ahead delay
// (AutoGainControlConfig.buffer_ms at the sample rate); real: 1600 (100 ms
// at 16 kHz).
inline constexpr int64_t kMaxGainControlDelaySamples = 131072;

// Networks of model_type 0 (NeuralNetData and each NeuralNetState).
// Layers (NeuralNetConfig.num_layers); real: 2 to 10.
inline constexpr int64_t kMaxNetworkLayers = 256;
// Values of a layer's input or output (LayerConfig.input_dimension and
// output_dimension), and of an embedded model's input and outputs; real:
// up to a few thousand for a first layer over a stacked window.
inline constexpr int64_t kMaxLayerDimension = 262144;
// Bytes of one stream's network state (activations, scratch, outputs);
// real: a few kilobytes.
inline constexpr int64_t kMaxNetworkStateBytes = int64_t{16} << 20;

// Endpointer state machine: decisions of history (onset_window,
// speech_on_window, offset_window, on_maintain_dur); real: 15 to 40 frames.
inline constexpr int64_t kMaxEndpointerWindowFrames = 4096;

// Echo canceller (EchoCancellerData and each EchoCancellerState).
// Samples of the aligner's longest reference plus longest mixed window,
// which the aligner's largest FFT must hold; real: 33600 (2.1 s at 16 kHz).
inline constexpr int64_t kMaxAlignerWindowSamples = int64_t{1} << 20;
// Samples of each of the stream's sample rings (history plus the longest
// reference window); real: 20224.
inline constexpr int64_t kMaxEchoRingSamples = int64_t{1} << 21;
// Samples per eraser hop (EraserConfig.support_ms at the sample rate); real:
// 1024 (128 ms at 16 kHz).
inline constexpr int64_t kMaxEraserHopSamples = 16384;

// Embedded models: the tensor memory of one interpreter (planned activations
// plus persistent tensors) and of any one tensor is bounded in
// tflite/interpreter_internal.h (kMaxTotalBytes, kMaxTensorBytes: 64 MiB;
// real: well below one megabyte).

// True when `value` is at most `bound`. Otherwise logs
// "<what> is <value>, above its bound of <bound> <unit>.\n" and returns
// false; `what` names the field (Struct.field) or the derived size.
bool resource_bound_check(const char* what, int64_t value, int64_t bound, const char* unit);

}  // namespace sonmira
