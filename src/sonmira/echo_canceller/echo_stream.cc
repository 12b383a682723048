// The echo-cancelling stream's reading loop, step for step that of
// EchoCancellingInputStream.java (in samples where Java counts bytes).
//
// One processing call per step, with both buffers as filled as they are; the
// sources are read again only after a call that changed nothing. The
// reference is kept at least as far as the microphone. When a call changes
// nothing although the microphone buffer is full or the microphone has ended,
// the reference is read once more even if it is ahead (the aligner may want
// more of it than of the microphone); two such reads without progress end
// the stream: with a flush when the microphone has ended, else with an error.
#include "sonmira/echo_canceller/echo_stream.h"

#include <cstring>

namespace sonmira {

namespace {

size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

// Moves the samples after the first `taken` to the front.
void drop_front(int16_t* samples, size_t* fill, size_t taken) {
  memmove(samples, samples + taken, (*fill - taken) * sizeof(int16_t));
  *fill -= taken;
}

bool read_microphone(EchoStreamState* s) {
  if (s->microphone_ended || s->mixed_fill == s->input_samples) return true;
  const int64_t n = s->microphone.read(s->microphone.context, s->mixed + s->mixed_fill,
                                       s->input_samples - s->mixed_fill);
  if (n < 0) return false;
  if (n == 0) {
    s->microphone_ended = 1;
  } else {
    s->mixed_fill += static_cast<size_t>(n);
    s->microphone_samples += n;
  }
  return true;
}

// Reads the reference until it is as far as the microphone (with `force`,
// at least once more), as room allows; silence stands in for it once it has
// ended.
bool read_reference(EchoStreamState* s, bool force) {
  bool read_once = false;
  while (s->far_fill < s->input_samples &&
         (s->reference_samples < s->microphone_samples || (force && !read_once))) {
    const size_t room = s->input_samples - s->far_fill;
    if (s->reference_ended) {
      const int64_t behind = s->microphone_samples - s->reference_samples;
      const size_t n = behind > 0 && !force ? min_size(room, static_cast<size_t>(behind)) : room;
      memset(s->far + s->far_fill, 0, n * sizeof(int16_t));
      s->far_fill += n;
      s->reference_samples += static_cast<int64_t>(n);
      read_once = true;
      continue;
    }
    const int64_t n = s->reference.read(s->reference.context, s->far + s->far_fill, room);
    if (n < 0) return false;
    if (n == 0) {
      s->reference_ended = 1;
      continue;
    }
    read_once = true;
    s->far_fill += static_cast<size_t>(n);
    s->reference_samples += n;
  }
  return true;
}

// One processing call; true when it produced output.
bool stream_step(EchoStreamState* s) {
  if (s->need_input) {
    if (!read_microphone(s) || !read_reference(s, s->force_reference != 0)) {
      s->error = kEchoStreamSourceFailed;
      return false;
    }
    s->need_input = 0;
    s->force_reference = 0;
  }
  EchoCancellerState* state = s->canceller;
  const int32_t latched_before = state->result.latched;
  size_t reference_taken = 0, mixed_taken = 0;
  const size_t written =
      echo_canceller_process(s->far, s->far_fill, s->mixed, s->mixed_fill, s->data, state,
                             s->output, s->output_samples, &reference_taken, &mixed_taken);
  drop_front(s->mixed, &s->mixed_fill, mixed_taken);
  drop_front(s->far, &s->far_fill, reference_taken);
  if (written > 0) {
    s->forced_reads_without_progress = 0;
    s->output_limit = written;
    return true;
  }
  if (reference_taken > 0 || mixed_taken > 0 || state->result.latched != latched_before) {
    s->forced_reads_without_progress = 0;
    return false;
  }
  // No progress: the echo canceller needs more input.
  s->need_input = 1;
  if (s->microphone_ended || s->mixed_fill == s->input_samples) {
    if (s->microphone_ended && (s->mixed_fill == 0 || s->forced_reads_without_progress >= 2)) {
      s->phase = kEchoStreamFlushing;
      return false;
    }
    if (s->forced_reads_without_progress >= 2) {
      s->error = kEchoStreamStuck;
      return false;
    }
    s->force_reference = 1;
    ++s->forced_reads_without_progress;
  }
  return false;
}

// Fills the output buffer; false at the end of the stream or on an error.
bool produce(EchoStreamState* s) {
  s->output_position = 0;
  s->output_limit = 0;
  while (s->error == kEchoStreamOk) {
    switch (s->phase) {
      case kEchoStreamStreaming:
        if (stream_step(s)) return true;
        break;
      case kEchoStreamFlushing: {
        const size_t n = echo_canceller_flush(s->data, s->canceller, s->output, s->output_samples);
        if (n > 0) {
          s->output_limit = n;
          return true;
        }
        s->phase = kEchoStreamTail;
        break;
      }
      case kEchoStreamTail: {
        // Microphone samples the echo canceller never took leave unchanged.
        const size_t n = min_size(s->mixed_fill, s->output_samples);
        if (n > 0) {
          memcpy(s->output, s->mixed, n * sizeof(int16_t));
          drop_front(s->mixed, &s->mixed_fill, n);
          s->output_limit = n;
          return true;
        }
        s->phase = kEchoStreamDone;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

EchoStreamState* echo_stream_build(const EchoStreamConfig* config, const EchoCancellerData* data,
                                   EchoCancellerState* state, EchoStreamSource microphone,
                                   EchoStreamSource reference, EchoStreamState* storage,
                                   StructArena* arena) {
  EchoStreamState* s = arena_new(arena, storage, 1);
  if (s == nullptr) return nullptr;
  memset(s, 0, sizeof(*s));
  s->data = data;
  s->canceller = state;
  s->microphone = microphone;
  s->reference = reference;
  s->input_samples = config->input_samples > 0 ? config->input_samples : 1;
  const size_t ideal = static_cast<size_t>(echo_canceller_ideal_output_samples(data));
  s->output_samples = ideal > config->min_output_samples ? ideal : config->min_output_samples;
  if (s->output_samples == 0) s->output_samples = 1;
  if (!arena_alloc_array(&s->mixed, s->input_samples, arena) ||
      !arena_alloc_array(&s->far, s->input_samples, arena) ||
      !arena_alloc_array(&s->output, s->output_samples, arena)) {
    return nullptr;
  }
  s->need_input = 1;
  s->phase = kEchoStreamStreaming;
  s->error = kEchoStreamOk;
  return s;
}

int64_t echo_stream_read(EchoStreamState* stream, int16_t* out, size_t capacity) {
  if (stream->error != kEchoStreamOk) return -1;
  if (capacity == 0) return 0;
  while (stream->output_position == stream->output_limit) {
    if (!produce(stream)) return stream->error == kEchoStreamOk ? 0 : -1;
  }
  const size_t n = min_size(capacity, stream->output_limit - stream->output_position);
  memcpy(out, stream->output + stream->output_position, n * sizeof(int16_t));
  stream->output_position += n;
  return static_cast<int64_t>(n);
}

}  // namespace sonmira
