// One step of the endpointer state machine. Speech is found by counting
// speech decisions in the most recent OW, SW or FW entries of the decision
// history; labels are handed out through mark(), which only ever moves the
// labelled front forward, so a frame's label is never revised. The end of the
// current speech is estimated from where the running count of recent speech
// decisions first passes the offset and maintain thresholds (end_estimate);
// its last sum wraps in 32 bits like the counter arithmetic it stands for.
#include "sonmira/endpointer/endpointer_machine.h"

#include <algorithm>
#include <cstdlib>

#include "sonmira/support/log.h"

namespace sonmira {

namespace {

// The decision `back` entries before the newest one (back < held count).
int32_t history_recent(const SampleRing* ring, uint64_t back) {
  // write_index - 1 - back, wrapping once below 0.
  const uint64_t newest = ring->write_index == 0 ? ring->capacity - 1 : ring->write_index - 1;
  const uint64_t index = newest >= back ? newest - back : newest + ring->capacity - back;
  return ring->data[index];
}

// Sum of the min(window, held) most recent decisions; 0 for an empty history.
int64_t recent(const EndpointerMachineState* state, int32_t window) {
  const SampleRing* ring = &state->history;
  const uint64_t held = sample_ring_held(ring);
  const uint64_t n = std::min<uint64_t>(held, static_cast<uint64_t>(window < 0 ? 0 : window));
  int64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += history_recent(ring, i);
  return sum;
}

// Labels frames up to f with `label`; a change of label starts a new run.
void mark(EndpointerMachineState* state, int64_t f, uint8_t label) {
  if (f <= state->last_labelled) return;
  if (state->label != label) {
    state->label = label;
    state->run_start = state->last_labelled + 1;
  }
  state->last_labelled = f;
}

// Appends a decision, dropping the oldest when the history is full.
void push(EndpointerMachineState* state, int32_t decision) {
  SampleRing* ring = &state->history;
  if (ring->read_index == ring->write_index && ring->empty == 0) {
    ring->read_index = sample_ring_advance(ring, ring->read_index, 1);
  }
  ring->data[ring->write_index] = static_cast<int16_t>(decision);
  ring->empty = 0;
  ring->write_index = sample_ring_advance(ring, ring->write_index, 1);
}

}  // namespace

int64_t end_estimate(const EndpointerMachineState* state) {
  const SampleRing* ring = &state->history;
  const uint64_t held = sample_ring_held(ring);
  const int64_t t = state->frames;

  int64_t c = -1;
  const uint64_t offset_n = std::min<uint64_t>(held, static_cast<uint64_t>(state->offset_window));
  int64_t sum = 0;
  for (uint64_t i = 0; i < offset_n; ++i) {
    sum += history_recent(ring, i);
    if (sum > state->offset_threshold) {
      c = state->offset_window - static_cast<int64_t>(i);
      break;
    }
  }

  int64_t e = 0;
  const uint64_t speech_n = std::min<uint64_t>(held, static_cast<uint64_t>(state->speech_window));
  sum = 0;
  for (uint64_t i = 0; i < speech_n; ++i) {
    sum += history_recent(ring, i);
    if (sum > state->maintain) {
      e = state->speech_window - static_cast<int64_t>(i) + 1;
      break;
    }
  }

  const int64_t v = std::max<int64_t>({c, e, 0});
  // t + v - FC - 1 in 32-bit two's-complement arithmetic.
  const int32_t inner = static_cast<int32_t>(static_cast<uint32_t>(t) + static_cast<uint32_t>(v) -
                                             static_cast<uint32_t>(state->offset_confirm) - 1u);
  return state->margin + static_cast<int64_t>(std::max<int32_t>(0, inner));
}

void endpointer_machine_step(int32_t decision, EndpointerMachineState* state) {
  const int64_t t = state->frames;
  const int64_t margin = state->margin;

  // The very first decision after a build or reset is not recorded.
  if (t > 0) push(state, decision);

  // Post-offset margin: keep labelling speech up to the present frame.
  int64_t h = state->hold;
  if (h > 0 && state->last_labelled < t) {
    const int64_t old_last = state->last_labelled;
    const int64_t f = std::min(t, state->last_labelled + 1 + state->hold);
    mark(state, f, 1);
    state->hold = old_last + state->hold - f;
    h = state->hold;
  }

  switch (state->state) {
    case EP_SILENCE: {
      const int64_t s = recent(state, state->onset_window);
      if (s > state->onset_detect) {
        state->state = EP_ONSET;
        state->onset_start = std::max<int64_t>(0, t - state->onset_detect);
        mark(state, state->onset_start - margin - 1, 0);
      } else {
        mark(state, std::max<int64_t>(0, t - (margin + s) + 1) - 1, 0);
      }
      break;
    }
    case EP_ONSET: {
      const int64_t s = recent(state, state->onset_window);
      if (s >= state->onset_confirm) {
        state->state = EP_SPEECH;
        mark(state, std::max<int64_t>(0, state->onset_start - margin) - 1, 0);
        mark(state, std::min(end_estimate(state), t), 1);
      } else if (s <= state->onset_detect) {
        state->state = EP_SILENCE;
      }
      break;
    }
    case EP_SPEECH: {
      const int64_t s = recent(state, state->speech_window);
      if (s <= state->maintain) state->state = EP_OFFSET;
      if (h == 0 && t >= state->last_labelled) mark(state, std::min(end_estimate(state), t), 1);
      break;
    }
    case EP_OFFSET: {
      const int64_t s = recent(state, state->offset_window);
      if (s > state->offset_threshold) {
        if (s >= state->maintain) {
          state->state = EP_SPEECH;
          mark(state, std::min(end_estimate(state), t), 1);
        }
      } else {
        // The offset is confirmed; the margin beyond the present frame is
        // labelled over the following steps.
        state->state = EP_SILENCE;
        int64_t f = std::max<int64_t>(0, t - state->offset_confirm) + margin;
        if (f > t) {
          state->hold = f - t;
          f = t;
        }
        mark(state, f - 1, 1);
      }
      break;
    }
    default:
      log_error("Unknown EP state\n");
      abort();
  }

  state->frames = t + 1;
}

}  // namespace sonmira
