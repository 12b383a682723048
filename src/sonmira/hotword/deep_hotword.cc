// The hotword decision: smoothing, the max-product path, firing, near misses.
//
// Each target's score is a moving average over its last L outputs, always
// divided by L, so that it ramps up over the first L outputs; averages below
// the target's threshold count as 0. A hotword of n targets is scored by the
// best product of its targets' smoothed scores at non-decreasing positions
// of the sliding window (the last target at the newest position), found row
// by row: row j keeps, for every position, the best path of targets 0 … j
// ending at or before it (renormalised by >> 15 to Q15) and a back-pointer to
// the position of target j; ties go to the later position, so the path
// reports the most recent peak. A score fires when it reaches the threshold,
// or, one output late, when the previous score was a peak inside the lower
// band (then the peak is reported). Path products are formed in 64 bits;
// start and end times in 32-bit arithmetic (frame step × frames wraps there).
#include "sonmira/hotword/deep_hotword.h"

#include <cstring>

#include "sonmira/math/fixed_point.h"
#include "sonmira/support/log.h"

namespace sonmira {

namespace {

constexpr float kUnset = -1.0f;

bool is_set(float value) { return value != kUnset; }

// A count field and the array it sizes: the generic reader refuses a negative
// count when the array is present, but a count without its array (or a
// negative one with none) reaches the build as it was written.
// `index` numbers the hotword of a HotwordConfig, -1 for the stage itself.
bool count_matches_array(const char* owner, int32_t index, const char* count_name, int32_t count,
                         const void* array, const char* array_name) {
  if (count >= 0 && (count == 0 || array != nullptr)) return true;
  if (count < 0 && index >= 0) {
    log_error("%s %d %s is %d: a count must not be negative.\n", owner, index, count_name, count);
  } else if (count < 0) {
    log_error("%s %s is %d: a count must not be negative.\n", owner, count_name, count);
  } else if (index >= 0) {
    log_error("%s %d %s is %d but %s is missing.\n", owner, index, count_name, count, array_name);
  } else {
    log_error("%s %s is %d but %s is missing.\n", owner, count_name, count, array_name);
  }
  return false;
}

// Steps 2-3 of a threshold set: enrollment and lower default to the
// threshold and must not lie above it.
bool lower_bands(float enrollment, float lower, ThresholdSet* set) {
  set->enrollment = is_set(enrollment) ? hotword_score_q15(enrollment) : set->threshold;
  if (set->enrollment > set->threshold) return false;
  set->lower = is_set(lower) ? hotword_score_q15(lower) : set->threshold;
  return set->lower <= set->threshold;
}

uint16_t q15_or(float value, uint16_t fallback) {
  return is_set(value) ? hotword_score_q15(value) : fallback;
}

bool hotword_entry_build(const HotwordConfig* in, int32_t index, int32_t stage_targets,
                         int16_t table_size, HotwordEntry* out, StructArena* arena) {
  // What the decision indexes with or copies from must exist.
  if (in->num_targets < 1) {
    log_error("HotwordConfig %d num_targets is %d: a hotword needs at least one target.\n", index,
              in->num_targets);
    return false;
  }
  for (int32_t i = 0; i < in->num_targets; ++i) {
    if (in->target_ids[i] < 0 || in->target_ids[i] >= stage_targets) {
      log_error("HotwordConfig %d target_ids[%d] is %d: the stage has %d targets.\n", index, i,
                in->target_ids[i], stage_targets);
      return false;
    }
  }
  if (in->score_target_id >= stage_targets) {
    log_error(
        "HotwordConfig %d score_target_id is %d: it must be -1 or one of the stage's %d "
        "targets.\n",
        index, in->score_target_id, stage_targets);
    return false;
  }
  if (!count_matches_array("HotwordConfig", index, "phrase_size", in->phrase_size, in->phrase,
                           "phrase") ||
      !count_matches_array("HotwordConfig", index, "threshold_table_size", in->threshold_table_size,
                           in->threshold_table_config, "threshold_table_config")) {
    return false;
  }
  if (in->hotword_score_history_size < 0 || in->hotword_score_history_size > kHotwordMaxWindow) {
    log_error("HotwordConfig %d hotword_score_history_size is %d: it must lie in [0, %d].\n", index,
              in->hotword_score_history_size, kHotwordMaxWindow);
    return false;
  }

  ThresholdSet* r = &out->thresholds;
  r->threshold = hotword_score_q15(in->threshold);
  if (!lower_bands(in->enrollment_threshold, in->lower_threshold, r)) return false;
  out->near_miss_timeout_frames = in->near_miss_timeout_frames;
  if (is_set(in->near_miss_threshold)) {
    r->near_miss = hotword_score_q15(in->near_miss_threshold);
    out->near_miss_min_frame_separation = in->near_miss_min_frame_separation;
    out->near_miss_max_frame_separation = in->near_miss_max_frame_separation;
    if (r->near_miss > r->threshold) return false;
  } else {
    r->near_miss = r->threshold;
    out->near_miss_min_frame_separation = 0;
    out->near_miss_max_frame_separation = 0;
  }
  if (out->near_miss_min_frame_separation > out->near_miss_max_frame_separation) return false;
  r->cleaner_low = q15_or(in->cleaner_low_threshold, r->threshold);
  r->federated_caching = q15_or(in->federated_caching_threshold, r->threshold);

  out->hotword_score_history_size = in->hotword_score_history_size;
  out->num_targets = in->num_targets;
  out->phrase_size = in->phrase_size;
  if (in->threshold_table_size != table_size) return false;

  if (!arena_alloc_array(&out->target_ids, static_cast<size_t>(out->num_targets), arena) ||
      !arena_alloc_array(&out->phrase, static_cast<size_t>(out->phrase_size), arena) ||
      !arena_alloc_array(&out->threshold_table, static_cast<size_t>(table_size), arena)) {
    return false;
  }
  memcpy(out->target_ids, in->target_ids, sizeof(int16_t) * static_cast<size_t>(out->num_targets));
  if (out->phrase_size > 0) memcpy(out->phrase, in->phrase, static_cast<size_t>(out->phrase_size));
  out->score_target_id = in->score_target_id;

  out->threshold_table_size = table_size;
  for (int32_t i = 0; i < table_size; ++i) {
    const ThresholdTableEntryConfig* e = &in->threshold_table_config[i];
    ThresholdSet* s = &out->threshold_table[i];
    s->threshold = hotword_score_q15(e->threshold);
    if (!lower_bands(e->enrollment_threshold, e->lower_threshold, s)) return false;
    s->near_miss = q15_or(e->near_miss_threshold, s->threshold);
    s->cleaner_low = q15_or(e->cleaner_low_threshold, s->threshold);
    s->federated_caching = q15_or(e->federated_caching_threshold, s->threshold);
    // Written so that a NaN threshold fails too.
    const float below = i == 0 ? 0.0f : in->threshold_table_config[i - 1].threshold;
    if (!(e->threshold > below)) return false;
  }
  out->enable_sid = in->enable_sid;
  out->start_time_ms_offset = in->start_time_ms_offset;
  return true;
}

// frame_step_ms × frames in 32-bit arithmetic (wrapping), as a signed value.
int32_t frames_to_ms32(int64_t frame_step_ms, int64_t frames) {
  return static_cast<int32_t>(static_cast<uint32_t>(frame_step_ms) * static_cast<uint32_t>(frames));
}

// The near-miss trackers of hotword h for score ds (signed).
void track_near_miss(int32_t h, int16_t ds, int64_t p, const ThresholdSet* r,
                     const HotwordEntry* hotword, const DeepHotwordData* data, DeepHotwordState* st,
                     HotwordDecision* decision) {
  const int32_t min_separation = hotword->near_miss_min_frame_separation;
  const int32_t max_separation = hotword->near_miss_max_frame_separation;
  if (r->near_miss >= hotword->thresholds.threshold || min_separation == -1 ||
      max_separation == -1) {
    decision->near_miss = 0;
    return;
  }
  if (st->nm_start[h] == 0) {
    if (!(r->near_miss < ds && ds < r->threshold)) {
      decision->near_miss = 0;
      return;
    }
    st->nm_start[h] = p;
    st->nm_current[h] = ds;
  }
  if (ds >= r->near_miss) {
    if (ds > st->nm_current[h]) st->nm_current[h] = ds;
  } else {
    st->nm_dipped[h] = 1;
    if (st->nm_current[h] > st->nm_best[h]) st->nm_best[h] = st->nm_current[h];
    st->nm_current[h] = ds;
  }
  const int32_t timed_out_before = st->nm_timeout[h];
  const int64_t elapsed = p - st->nm_start[h];
  int32_t near_miss = 0;
  if (elapsed < 0) {
    log_error("Frames between previous near miss and now is negative: %lld.\n",
              static_cast<long long>(elapsed));
  } else {
    const int32_t timeout = hotword->near_miss_timeout_frames;
    if (timeout != -1 && elapsed >= timeout) st->nm_timeout[h] = 1;
    if (min_separation <= elapsed && elapsed <= max_separation) {
      near_miss = st->nm_dipped[h];
    } else if (elapsed > max_separation) {
      st->nm_start[h] = 0;
      st->nm_dipped[h] = 0;
      st->nm_best[h] = 0;
      st->nm_current[h] = 0;
      st->nm_timeout[h] = 0;
    }
  }
  decision->near_miss = near_miss;
  decision->near_miss_timeout = timed_out_before == 0 && st->nm_timeout[h] == 1 ? 1 : 0;
  if (near_miss) {
    decision->near_miss_score = st->nm_best[h];
    decision->near_miss_time_ms = (data->frames_per_output + st->nm_start[h]) * data->frame_step_ms;
  } else {
    decision->near_miss_score = 0;
    decision->near_miss_time_ms = -1;
  }
}

}  // namespace

uint16_t hotword_score_q15(float value) {
  // Saturating, so that an absurd configured value converts the same way on
  // every platform; the low 16 bits are kept as a 16-bit field would.
  return static_cast<uint16_t>(float_to_int32_saturate(value * 32768.0f));
}

DeepHotwordData* deep_hotword_data_build(const DeepHotwordConfig* config, int64_t frame_step_ms,
                                         int32_t frames_per_output, StructArena* arena) {
  if (frames_per_output < 1) {
    log_error("DeepHotwordConfig frames per network output is %d: it must be at least 1.\n",
              frames_per_output);
    return nullptr;
  }
  const uint32_t quotient =
      static_cast<uint32_t>(config->sliding_window_size) / static_cast<uint32_t>(frames_per_output);
  if (quotient > static_cast<uint32_t>(kHotwordMaxWindow)) {
    log_error("DeepHotwordConfig sliding_window_size %d gives a window of %u outputs, above %d.\n",
              config->sliding_window_size, quotient, kHotwordMaxWindow);
    return nullptr;
  }
  if (!count_matches_array("DeepHotwordConfig", -1, "num_slider_threshold_adjustment_factors",
                           config->num_slider_threshold_adjustment_factors,
                           config->slider_threshold_adjustment_factors,
                           "slider_threshold_adjustment_factors")) {
    return nullptr;
  }
  DeepHotwordData* data = arena_new<DeepHotwordData>(arena);
  if (data == nullptr) return nullptr;
  data->num_hotwords = config->num_hotwords;
  data->num_targets = config->num_targets;
  data->sliding_window = quotient > 1 ? static_cast<int32_t>(quotient) : 1;
  data->frame_step_ms = frame_step_ms;
  data->frames_per_output = frames_per_output;

  data->num_slider_factors = config->num_slider_threshold_adjustment_factors;
  if (!arena_alloc_array(&data->slider_factors, static_cast<size_t>(data->num_slider_factors),
                         arena)) {
    return nullptr;
  }
  if (data->num_slider_factors > 0) {
    memcpy(data->slider_factors, config->slider_threshold_adjustment_factors,
           sizeof(int16_t) * static_cast<size_t>(data->num_slider_factors));
  }

  const int16_t table_size =
      config->num_hotwords > 0 ? config->hotwords[0].threshold_table_size : 0;
  if (table_size != 0 && table_size % 2 == 0) return nullptr;
  if (!arena_alloc_array(&data->hotwords, static_cast<size_t>(data->num_hotwords), arena) ||
      !arena_alloc_array(&data->targets, static_cast<size_t>(data->num_targets), arena)) {
    return nullptr;
  }
  for (int32_t h = 0; h < data->num_hotwords; ++h) {
    if (!hotword_entry_build(&config->hotwords[h], h, data->num_targets, table_size,
                             &data->hotwords[h], arena)) {
      return nullptr;
    }
  }
  for (int32_t t = 0; t < data->num_targets; ++t) {
    const TargetConfig* in = &config->targets[t];
    TargetEntry* out = &data->targets[t];
    out->threshold = hotword_score_q15(in->threshold);
    const int32_t length = in->smoothing_window_size / frames_per_output;
    out->smoothing_window = static_cast<int16_t>(length > 1 ? length : 1);
    // A raw ring longer than the window would never drop its old values: the
    // test for a full ring uses the window's saturating count.
    if (out->smoothing_window > data->sliding_window) {
      log_error(
          "TargetConfig %d smoothing_window_size %d gives a smoothing window of %d outputs, "
          "longer than the sliding window of %d.\n",
          t, in->smoothing_window_size, out->smoothing_window, data->sliding_window);
      return nullptr;
    }
  }
  return data;
}

int32_t hotword_decide(const uint16_t* scores, int64_t p, const DeepHotwordData* data,
                       DeepHotwordState* st, StageDecisions* out) {
  const int32_t window = st->sliding_window;
  const int64_t frames_per_output = data->frames_per_output;

  // 1. Smoothing into the rings at ring_pos.
  for (int32_t t = 0; t < st->num_targets; ++t) {
    TargetState* target = &st->targets[t];
    const int32_t length = target->length;
    if (st->count >= length) target->sum -= target->raw[target->raw_pos];
    target->sum += scores[t];
    target->raw[target->raw_pos] = scores[t];
    const uint16_t mean = static_cast<uint16_t>(target->sum / length);
    target->smoothed[st->ring_pos] = mean < data->targets[t].threshold ? 0 : mean;
    target->raw_pos = static_cast<int16_t>(target->raw_pos + 1 == length ? 0 : target->raw_pos + 1);
  }

  // 2. The window: `count` positions, oldest first from ring index `oldest`.
  if (st->count < window) ++st->count;
  st->ring_pos = st->ring_pos + 1 == window ? 0 : st->ring_pos + 1;
  const int32_t count = st->count;
  const int32_t newest = st->ring_pos == 0 ? count - 1 : st->ring_pos - 1;
  const int32_t oldest = st->ring_pos < count ? st->ring_pos : 0;

  int32_t any_fired = 0;
  for (int32_t h = 0; h < st->num_hotwords; ++h) {
    const HotwordEntry* hotword = &data->hotwords[h];
    HotwordDecision* decision = &st->decisions[h];
    const ThresholdSet* r = st->table_index >= 0 && st->table_index < hotword->threshold_table_size
                                ? &hotword->threshold_table[st->table_index]
                                : &hotword->thresholds;
    const int32_t n = hotword->num_targets;
    const int16_t* ids = hotword->target_ids;
    const int32_t first_length = st->targets[ids[0]].length;

    // 2. Path, score d and spanned outputs c.
    uint16_t d = 0;
    int64_t spanned = 0;
    int64_t* times = decision->target_times;
    if (n > count) {
      for (int32_t j = 0; j < decision->num_target_times; ++j) times[j] = p;
    } else {
      if (n == 1) {
        times[0] = p;
        spanned = count < first_length ? count : first_length;
        d = st->targets[ids[0]].smoothed[newest];
      } else {
        uint16_t* path = st->path_max;
        const uint16_t* s0 = st->targets[ids[0]].smoothed;
        uint16_t best = 0;
        uint16_t at = 0;
        for (int32_t k = 0, i = oldest; k < count; ++k) {
          if (s0[i] >= best) {
            best = s0[i];
            at = static_cast<uint16_t>(k);
          }
          path[k] = best;
          st->back[k] = at;
          if (++i == count) i = 0;
        }
        for (int32_t j = 1; j <= n - 2; ++j) {
          const uint16_t* sj = st->targets[ids[j]].smoothed;
          uint16_t* row = st->back + static_cast<size_t>(j) * window;
          uint64_t best_product = 0;
          uint16_t best_at = 0;
          for (int32_t k = 0, i = oldest; k < count; ++k) {
            const uint64_t product = static_cast<uint64_t>(path[k]) * sj[i];
            if (product >= best_product) {
              best_product = product;
              best_at = static_cast<uint16_t>(k);
            }
            path[k] = static_cast<uint16_t>(best_product >> 15);
            row[k] = best_at;
            if (++i == count) i = 0;
          }
        }
        const uint32_t last = st->targets[ids[n - 1]].smoothed[newest];
        d = static_cast<uint16_t>((last * path[count - 1]) >> 15);
        times[n - 1] = p;
        int32_t x = count - 1;
        for (int32_t j = n - 2; j >= 0; --j) {
          x = st->back[static_cast<size_t>(j) * window + x];
          times[j] = p + (x - count + 1) * frames_per_output;
        }
        const int32_t lead = x - (first_length - 1);
        spanned = count - (lead > 0 ? lead : 0);
      }
      if (hotword->score_target_id >= 0) {
        d = st->targets[hotword->score_target_id].smoothed[newest];
      }
    }
    st->lengths[h] = static_cast<int32_t>(frames_per_output * spanned);

    // 4. Firing.
    const uint16_t prev = st->prev_score[h];
    const uint16_t low_end = st->enrollment ? r->enrollment : r->lower;
    int32_t fired = 0;
    int32_t peak_fired = 0;
    if (d >= r->threshold) {
      fired = 1;
      decision->low_confidence = 0;
      decision->cleaner_band = 0;
    } else {
      decision->cleaner_band = st->cleaner_enabled && r->cleaner_low != 0 &&
                                       r->cleaner_low <= prev && prev < r->threshold
                                   ? 1
                                   : 0;
      decision->low_confidence = low_end <= prev && prev < r->threshold ? 1 : 0;
      peak_fired = (decision->cleaner_band || decision->low_confidence) && prev > d ? 1 : 0;
      fired = peak_fired;
    }
    decision->fired = fired;
    if (fired || st->prev_fired[h]) decision->end_hint = d < prev ? 1 : 0;

    // 5. History.
    if (decision->history_size > 0) {
      decision->history[decision->history_pos] = static_cast<int16_t>(d);
      decision->history_pos =
          decision->history_pos + 1 == decision->history_size ? 0 : decision->history_pos + 1;
    }

    // 6. Near miss.
    track_near_miss(h, static_cast<int16_t>(d), p, r, hotword, data, st, decision);

    // 7. Reported score and the previous-output memory.
    decision->score = peak_fired ? prev : d;
    st->prev_score[h] = d;
    st->prev_fired[h] = fired;

    // 8. Thresholds and times.
    decision->thresholds = *r;
    decision->table_index[0] = st->table_index;
    decision->table_index[1] = st->table_index;
    decision->start_time_ms =
        int64_t{frames_to_ms32(data->frame_step_ms, p - frames_per_output * (spanned - 1))} -
        hotword->start_time_ms_offset;
    decision->end_time_ms = frames_to_ms32(data->frame_step_ms, p + frames_per_output);
    any_fired |= fired;
  }
  out->num_hotwords = st->num_hotwords;
  out->decisions = st->decisions;
  out->lengths = st->lengths;
  return any_fired;
}

int32_t stage_step(int64_t frame_position, const FrontendData* frontend,
                   const HotwordStageData* stage, int32_t enrollment, int32_t hold,
                   int32_t block_length, int32_t num_channels, FrontendState* frontends,
                   NNInputReader* readers, NeuralNetState* network_state, DeepHotwordState* state,
                   int16_t* input_buffer, StageDecisions* out) {
  state->enrollment = enrollment;
  const NNInputSpec* input_spec = stage->input_spec;
  for (int32_t i = 0; i < num_channels; ++i) {
    nn_input_reader_begin(&readers[i], input_spec, frontend, &frontends[i], 0);
  }
  // Copying the ring onto itself would overwrite the frames it keeps.
  const int32_t blocks =
      input_buffer == frontends[0].feature_ring.data ? 0 : input_spec->num_nn_input_channels;
  bool produced = false;
  for (int32_t k = 0; k < readers[0].process_steps; ++k) {
    for (int32_t g = 0; g < blocks; ++g) {
      nn_input_reader_copy(&readers[g % num_channels], k,
                           input_buffer + static_cast<size_t>(g) * block_length);
    }
    const int16_t* outputs = neural_net_evaluate(input_buffer, stage->network, network_state);
    if (outputs == nullptr) continue;
    produced = true;
    // Network outputs are Q15 scores, read as unsigned 16-bit values.
    if (hotword_decide(reinterpret_cast<const uint16_t*>(outputs), frame_position, stage->decision,
                       state, out)) {
      return 1;
    }
  }
  if (!hold || produced) return 0;
  out->num_hotwords = state->num_hotwords;
  out->decisions = state->decisions;
  out->lengths = state->lengths;
  return 1;
}

}  // namespace sonmira
