// The echo-cancelling stream driven from C++ exactly as the Java class
// EchoCancellingInputStream drives its natives: the microphone and the
// reference are read into buffers of their own, each processing call takes
// what it can from their fronts, a reference that ends first is continued
// with silence, and when the microphone ends the stream flushes the echo
// canceller and then returns the microphone samples it never took,
// unchanged. Every microphone sample comes out once, in order. The tool's
// `aec` command and the tests read echo-cancelled audio through it.
//
// All memory is taken from the arena when the stream is built; reading
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/echo_canceller/echo_canceller.h"
#include "sonmira/support/arena.h"

namespace sonmira {

// A signal read in pieces: read() fills up to `capacity` samples and returns
// the number written (at least 1 while the signal lasts), 0 at its end, or a
// negative number on a read failure.
struct EchoStreamSource {
  int64_t (*read)(void* context, int16_t* samples, size_t capacity);
  void* context;
};

// Buffer sizes; the Java stream's are kEchoStreamJavaConfig.
struct EchoStreamConfig {
  uint32_t input_samples;       // buffer of each source, samples (at least 1)
  uint32_t min_output_samples;  // least output room of a processing call, samples
};

// 16384 bytes of each input and at least 8192 bytes of output.
inline constexpr EchoStreamConfig kEchoStreamJavaConfig = {8192, 4096};

// Values of EchoStreamState.phase.
inline constexpr int32_t kEchoStreamStreaming = 0;  // processing both sources
inline constexpr int32_t kEchoStreamFlushing = 1;   // the microphone ended: flushing
inline constexpr int32_t kEchoStreamTail = 2;       // microphone samples never taken
inline constexpr int32_t kEchoStreamDone = 3;

// Values of EchoStreamState.error.
inline constexpr int32_t kEchoStreamOk = 0;
inline constexpr int32_t kEchoStreamSourceFailed = 1;  // a source's read failed
inline constexpr int32_t kEchoStreamStuck = 2;  // the echo canceller took no more input

struct EchoStreamState {
  const EchoCancellerData* data;      // the echo canceller, built by the caller
  EchoCancellerState* canceller;
  EchoStreamSource microphone;        // the mixed signal
  EchoStreamSource reference;         // the loudspeaker signal
  int16_t* mixed;                     // input_samples values
  size_t mixed_fill;                  // samples waiting in `mixed`
  int16_t* far;                       // input_samples values of the reference
  size_t far_fill;                    // samples waiting in `far`
  size_t input_samples;               // capacity of `mixed` and `far`
  int16_t* output;                    // output_samples values
  size_t output_samples;              // the larger of the ideal and the least output room
  size_t output_position;             // next sample of `output` to return
  size_t output_limit;                // samples of `output` produced
  int64_t microphone_samples;         // read from the microphone so far
  int64_t reference_samples;          // read from the reference (or silence) so far
  int32_t microphone_ended;           // 1 once the microphone returned its end
  int32_t reference_ended;            // 1 once the reference returned its end
  int32_t need_input;                 // 1: read the sources before the next call
  int32_t force_reference;            // 1: read the reference once more even if it is ahead
  int32_t forced_reads_without_progress;
  int32_t phase;                      // kEchoStream...
  int32_t error;                      // kEchoStreamOk or why reading stopped
};

// Builds a stream over `data` and `state` (built and reset by the caller)
// reading `microphone` and `reference`, in `storage` or a record from the
// arena. Null on arena failure.
EchoStreamState* echo_stream_build(const EchoStreamConfig* config, const EchoCancellerData* data,
                                   EchoCancellerState* state, EchoStreamSource microphone,
                                   EchoStreamSource reference, EchoStreamState* storage,
                                   StructArena* arena);

// Copies up to `capacity` echo-cancelled samples to `out`. Returns the
// number copied (at least 1 when capacity is), 0 at the end of the stream,
// or -1 when a source failed or the echo canceller stopped taking input
// (see `error`).
int64_t echo_stream_read(EchoStreamState* stream, int16_t* out, size_t capacity);

}  // namespace sonmira
