// Building and resetting the hotword engine's per-recognizer records. A
// stage's DeepHotwordState takes every ring, path row, decision and tracker
// here, sized from its DeepHotwordData (W, each target's L, K, the history
// sizes); reset clears them without allocating.
#include <cstring>

#include "sonmira/hotword/deep_hotword.h"

namespace sonmira {

DeepHotwordState* deep_hotword_state_build(const DeepHotwordData* data, StructArena* arena) {
  DeepHotwordState* state = arena_new<DeepHotwordState>(arena);
  if (state == nullptr) return nullptr;
  state->num_hotwords = data->num_hotwords;
  state->num_targets = data->num_targets;
  state->sliding_window = data->sliding_window;
  int32_t max_targets = 0;
  for (int32_t h = 0; h < data->num_hotwords; ++h) {
    if (data->hotwords[h].num_targets > max_targets) max_targets = data->hotwords[h].num_targets;
  }
  state->max_targets = max_targets;
  const size_t window = static_cast<size_t>(data->sliding_window);
  const size_t hotwords = static_cast<size_t>(data->num_hotwords);
  const size_t back_rows = max_targets > 1 ? static_cast<size_t>(max_targets - 1) : 0;
  if (!arena_alloc_array(&state->targets, static_cast<size_t>(data->num_targets), arena) ||
      !arena_alloc_array(&state->path_max, window, arena) ||
      !arena_alloc_array(&state->back, back_rows * window, arena) ||
      !arena_alloc_array(&state->decisions, hotwords, arena) ||
      !arena_alloc_array(&state->lengths, hotwords, arena) ||
      !arena_alloc_array(&state->prev_fired, hotwords, arena) ||
      !arena_alloc_array(&state->prev_score, hotwords, arena) ||
      !arena_alloc_array(&state->nm_start, hotwords, arena) ||
      !arena_alloc_array(&state->nm_dipped, hotwords, arena) ||
      !arena_alloc_array(&state->nm_best, hotwords, arena) ||
      !arena_alloc_array(&state->nm_current, hotwords, arena) ||
      !arena_alloc_array(&state->nm_timeout, hotwords, arena)) {
    return nullptr;
  }
  for (int32_t t = 0; t < data->num_targets; ++t) {
    TargetState* target = &state->targets[t];
    target->length = data->targets[t].smoothing_window;
    if (!arena_alloc_array(&target->smoothed, window, arena) ||
        !arena_alloc_array(&target->raw, static_cast<size_t>(target->length), arena)) {
      return nullptr;
    }
  }
  for (int32_t h = 0; h < data->num_hotwords; ++h) {
    const HotwordEntry* hotword = &data->hotwords[h];
    HotwordDecision* decision = &state->decisions[h];
    decision->history_size = hotword->hotword_score_history_size;
    decision->num_target_times = max_targets;
    decision->phrase = hotword->phrase;
    decision->phrase_size = hotword->phrase_size;
    if (!arena_alloc_array(&decision->history, static_cast<size_t>(decision->history_size),
                           arena) ||
        !arena_alloc_array(&decision->target_times, static_cast<size_t>(max_targets), arena)) {
      return nullptr;
    }
  }
  state->table_index = -1;
  deep_hotword_state_reset(state);
  return state;
}

void deep_hotword_state_reset(DeepHotwordState* state) {
  const size_t window = static_cast<size_t>(state->sliding_window);
  const size_t hotwords = static_cast<size_t>(state->num_hotwords);
  state->count = 0;
  state->ring_pos = 0;
  for (int32_t t = 0; t < state->num_targets; ++t) {
    TargetState* target = &state->targets[t];
    memset(target->smoothed, 0, sizeof(uint16_t) * window);
    memset(target->raw, 0, sizeof(uint16_t) * static_cast<size_t>(target->length));
    target->raw_pos = 0;
    target->sum = 0;
  }
  memset(state->path_max, 0, sizeof(uint16_t) * window);
  if (state->max_targets > 1) {
    memset(state->back, 0, sizeof(uint16_t) * static_cast<size_t>(state->max_targets - 1) * window);
  }
  if (hotwords > 0) {
    memset(state->lengths, 0, sizeof(int32_t) * hotwords);
    memset(state->prev_fired, 0, sizeof(int32_t) * hotwords);
    memset(state->prev_score, 0, sizeof(uint16_t) * hotwords);
    memset(state->nm_start, 0, sizeof(int64_t) * hotwords);
    memset(state->nm_dipped, 0, sizeof(int32_t) * hotwords);
    memset(state->nm_best, 0, sizeof(int32_t) * hotwords);
    memset(state->nm_current, 0, sizeof(int32_t) * hotwords);
    memset(state->nm_timeout, 0, sizeof(int32_t) * hotwords);
  }
  state->enrollment = 0;
  state->cleaner_enabled = 0;
  for (size_t h = 0; h < hotwords; ++h) {
    HotwordDecision* d = &state->decisions[h];
    int16_t* history = d->history;
    const int32_t history_size = d->history_size;
    int64_t* target_times = d->target_times;
    const int32_t num_target_times = d->num_target_times;
    const uint8_t* phrase = d->phrase;
    const int32_t phrase_size = d->phrase_size;
    memset(d, 0, sizeof(*d));
    d->history = history;
    d->history_size = history_size;
    if (history_size > 0) memset(history, 0, sizeof(int16_t) * static_cast<size_t>(history_size));
    d->target_times = target_times;
    d->num_target_times = num_target_times;
    if (num_target_times > 0) {
      memset(target_times, 0, sizeof(int64_t) * static_cast<size_t>(num_target_times));
    }
    d->phrase = phrase;
    d->phrase_size = phrase_size;
    d->table_index[0] = -1;
    d->table_index[1] = -1;
    d->start_time_ms = -1;
  }
}

}  // namespace sonmira
