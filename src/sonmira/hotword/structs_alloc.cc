// Building and resetting the hotword engine's per-recognizer records. A
// stage's DeepHotwordState takes every ring, path row, decision and tracker
// here, sized from its DeepHotwordData (W, each target's L, K, the history
// sizes); a HotwordState takes its frontends, stage and network states,
// the shared network input, the verifier and the speaker model slots. Every
// size a file gives is checked against its bound before anything is taken;
// reset clears everything without allocating.
#include <algorithm>
#include <cstring>

#include "sonmira/hotword/deep_hotword.h"
#include "sonmira/hotword/hotword.h"
#include "sonmira/support/log.h"

namespace sonmira {

// The bound itself is allowed. Only the upper side is tested: a negative value passes, so a caller
// for whom the sign matters checks it separately, as hotword_state_build does for rewind_frames.
// Callers compute value in 64 bits so that a large product is compared before it could wrap.
bool hotword_bound_check(const char* what, int64_t value, int64_t bound, const char* unit) {
  if (value <= bound) return true;
  log_error("%s is %lld, above its bound of %lld %s.\n", what, static_cast<long long>(value),
            static_cast<long long>(bound), unit);
  return false;
}

// Adds up in 64 bits what deep_hotword_state_build takes, without taking anything. The two must
// change together: an array added to the build but not counted here would escape the bound.
int64_t deep_hotword_state_bytes(const DeepHotwordData* data) {
  int64_t max_targets = 0;
  int64_t histories = 0;
  for (int32_t h = 0; h < data->num_hotwords; ++h) {
    if (data->hotwords[h].num_targets > max_targets) max_targets = data->hotwords[h].num_targets;
    histories += data->hotwords[h].hotword_score_history_size;
  }
  int64_t raw = 0;
  // Each target has a raw ring as long as its own smoothing window, so these lengths are summed
  // instead of multiplied.
  for (int32_t t = 0; t < data->num_targets; ++t) raw += data->targets[t].smoothing_window;
  const int64_t window = data->sliding_window;
  const int64_t targets = data->num_targets;
  const int64_t hotwords = data->num_hotwords;
  // One row of back pointers for each target after the first: 3 targets need 2 rows, 1 or 0
  // targets need none.
  const int64_t back_rows = max_targets > 1 ? max_targets - 1 : 0;
  // The constants are the element sizes of the per-hotword arrays: lengths 4, prev_fired 4,
  // prev_score 2, nm_start 8, then the four 32-bit nm_ arrays. The last term is target_times,
  // which has max_targets entries of 8 bytes for every hotword.
  const int64_t per_hotword = static_cast<int64_t>(sizeof(HotwordDecision)) + 4 + 4 + 2 + 8 +
                              4 * 4 + 8 * max_targets;
  // With 3 targets, a window of 100, smoothing windows of 10 and max_targets 3, the rings take 2 ×
  // (300 + 30) = 660 bytes, and path_max with back takes 2 × 100 × (1 + 2) = 600. The factor 2 is
  // the size of a 16-bit value.
  return static_cast<int64_t>(sizeof(DeepHotwordState)) +
         targets * static_cast<int64_t>(sizeof(TargetState)) + 2 * (targets * window + raw) +
         2 * window * (1 + back_rows) + hotwords * per_hotword + 2 * histories;
}

DeepHotwordState* deep_hotword_state_build(const DeepHotwordData* data, StructArena* arena) {
  // Checked before anything is taken: every size below comes from the file.
  if (!hotword_bound_check(
          "Hotword decision state (DeepHotwordConfig num_targets x sliding_window_size, "
          "HotwordConfig num_targets, hotword_score_history_size)",
          deep_hotword_state_bytes(data), kMaxHotwordDecisionStateBytes, "bytes")) {
    return nullptr;
  }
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
  // The test keeps max_targets 0 from turning into -1 and then into a huge size_t.
  const size_t back_rows = max_targets > 1 ? static_cast<size_t>(max_targets - 1) : 0;
  // The chain stops at the first failed allocation. Nothing is undone here, since the arena's
  // owner frees what was taken.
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
    // Stored before the allocation, which uses it, and read again by every reset to clear the raw
    // ring.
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
    // Sized by the largest hotword, not by this hotword's own target count, so all decisions have
    // target_times arrays of equal length.
    decision->num_target_times = max_targets;
    // The phrase is borrowed from the hotword data, not copied, so the data must outlive this
    // state.
    decision->phrase = hotword->phrase;
    decision->phrase_size = hotword->phrase_size;
    if (!arena_alloc_array(&decision->history, static_cast<size_t>(decision->history_size),
                           arena) ||
        !arena_alloc_array(&decision->target_times, static_cast<size_t>(max_targets), arena)) {
      return nullptr;
    }
  }
  // Set once here: deep_hotword_state_reset leaves this field alone, so its value survives a
  // reset, unlike the table_index pair of each decision.
  state->table_index = -1;
  // Must come last, since it writes through all the pointers set above. It also gives the
  // decisions their -1 values.
  deep_hotword_state_reset(state);
  return state;
}

// Clears the contents but keeps sizes and pointers, so a state can be reset any number of times
// without the arena. It needs a state whose arrays are all in place.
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
  // Matches the zero back rows of the build. Without the test, max_targets 0 would give a row
  // count of -1 and a huge memset size.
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
    // The pointers and sizes are lifted out before the memset below wipes the whole record, then
    // put back. A new pointer or size field in HotwordDecision needs the same treatment, or the
    // first reset, at the end of the build, loses it.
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
    // These three need -1 after the memset, because 0 would read as a real index or time.
    d->table_index[0] = -1;
    d->table_index[1] = -1;
    d->start_time_ms = -1;
  }
}

// ---------------------------------------------------------------------------
// The recognizer

namespace {

// Values one reader copy of `input_spec` writes into a network input.
int64_t input_copy_values(const NNInputSpec* input_spec, int32_t channels) {
  // Without a patch layout a copy is a full window of stacked frames: 40 channels with left
  // context 20 and right context 5 give 40 × 26 = 1040 values. With one, the contexts and the
  // channel count play no part.
  const PatchLayout* patch = input_spec->patch;
  if (patch == nullptr) {
    return int64_t{channels} * (int64_t{input_spec->left_context} + input_spec->right_context + 1);
  }
  return int64_t{patch->time_patches} * patch->time_stride;
}

// A stage counts only with both parts. hotword_data_disable_coarse clears both, so a recognizer
// built after it gets no coarse states.
bool stage_present(const HotwordStageData* stage) {
  return stage->decision != nullptr && stage->network != nullptr;
}

// The state of one detection stage: its decision and network states.
bool stage_state_build(const HotwordStageData* stage, DeepHotwordState** decision,
                       NeuralNetState** network, uint8_t* outputs, StructArena* arena) {
  *decision = deep_hotword_state_build(stage->decision, arena);
  // The results go straight into the caller's HotwordState fields, so if a later step fails,
  // hotword_state_release finds the networks that were already built.
  if (*decision == nullptr) return false;
  *network = neural_net_state_build(stage->input_spec, stage->network, arena);
  if (*network == nullptr) return false;
  *outputs = static_cast<uint8_t>(neural_net_output_size(stage->network));
  return true;
}

}  // namespace

int64_t hotword_ideal_buffer_samples(const HotwordData* data) {
  // Widened before multiplying, so the bound check in hotword_state_build sees the true product. A
  // frame step of 160 samples and a stacker step of 2 give 320.
  return int64_t{data->frontend.frame_step} * data->config.frontend_config.OBSOLETE_stacker_step;
}

bool hotword_uses_channel_pointers(const HotwordData* data) {
  return data->main.input_spec->num_nn_input_channels >= 2;
}

int64_t hotword_channel_buffer_values(const HotwordData* data) {
  // One audio channel feeding a single input block needs no separate channel buffer. Two channels
  // at 320 samples each need 640 values.
  if (data->num_channels <= 1 && !hotword_uses_channel_pointers(data)) return 0;
  return int64_t{data->num_channels} * hotword_ideal_buffer_samples(data);
}

int32_t hotword_slot_count(const HotwordData* data, int32_t num_models) {
  if (!hotword_data_has_speaker_verification(data)) return 0;
  // A count of 0 or less still gives one slot when there is a speaker network, and
  // hotword_state_build then sets up the verifier.
  return num_models > 1 ? num_models : 1;
}

// Works in three phases: check every size derived from the file, decide whether the network input
// can share the feature ring, then allocate. A refusal in the first two takes nothing from the
// arena. In the third, each step runs only while ok holds, and one exit handles all failures.
HotwordState* hotword_state_build(const HotwordData* data, int32_t num_slots,
                                  StructArena* arena) {
  if (num_slots < 0) {
    log_error("A hotword recognizer needs a speaker slot count of at least 0, not %d.\n",
              num_slots);
    return nullptr;
  }
  const MicroHotwordConfig* config = &data->config;
  const FrontendData* frontend = &data->frontend;
  const int32_t feature_channels = frontend->filterbank.num_channels;
  const bool coarse = stage_present(&data->coarse);
  const bool reference = stage_present(&data->reference);
  // All three parts and at least one slot are required. With num_slots 0 the recognizer runs
  // without speaker verification even if the data has a speaker network.
  const bool verifier = num_slots > 0 && data->verifier != nullptr &&
                        data->speaker_network != nullptr && data->speaker_input_spec != nullptr;
  const NNInputSpec* main_input_spec = data->main.input_spec;
  const int32_t blocks = main_input_spec->num_nn_input_channels;

  // What the file's values make this recognizer take, before taking it.
  if (config->rewind_frames < 0) {
    // A negative count would shrink the ring size below and slip under its upper bound.
    log_error("MicroHotwordConfig rewind_frames is %d: it must not be negative.\n",
              config->rewind_frames);
    return nullptr;
  }
  // A stacked window of 1040 values with 10 rewind frames of 40 channels needs 1040 + 400 = 1440
  // values. The channel buffer is checked as well, even where hotword_channel_buffer_values would
  // return 0.
  if (!hotword_bound_check(
          "Hotword feature ring (stacked window + MicroHotwordConfig.rewind_frames x channels)",
          int64_t{frontend->stacked_size} + int64_t{config->rewind_frames} * feature_channels,
          kMaxHotwordFeatureRingValues, "values") ||
      !hotword_bound_check(
          "Hotword channel buffer (channels x frame step x FrontendConfig.OBSOLETE_stacker_step)",
          int64_t{data->num_channels} * hotword_ideal_buffer_samples(data),
          kMaxHotwordChannelBufferSamples, "samples")) {
    return nullptr;
  }

  // The networks in use, their input sizes and what their readers write.
  struct Input {
    const NNInputSpec* input_spec;
    const NeuralNetData* network;
    int32_t blocks;  // blocks the recognizer copies (the speaker network's: one)
  };
  // Room for the most that can be in use: main, coarse, reference and speaker. The main stage is
  // always entered, so input_size comes from at least one network.
  Input inputs[4];
  int32_t num_inputs = 0;
  inputs[num_inputs++] = {main_input_spec, data->main.network, blocks};
  if (coarse) {
    inputs[num_inputs++] = {data->coarse.input_spec, data->coarse.network,
                            data->coarse.input_spec->num_nn_input_channels};
  }
  if (reference) {
    inputs[num_inputs++] = {data->reference.input_spec, data->reference.network,
                            data->reference.input_spec->num_nn_input_channels};
  }
  if (verifier) inputs[num_inputs++] = {data->speaker_input_spec, data->speaker_network, 1};
  int32_t input_size = 0;
  for (int32_t i = 0; i < num_inputs; ++i) {
    // All networks share one input buffer, so the largest input decides.
    input_size = std::max(input_size, neural_net_input_size(inputs[i].network));
  }
  // An input of 2080 values in 2 blocks gives blocks of 1040. hotword_data_build refuses an input
  // spec with fewer than one channel, so blocks is at least 1.
  const int32_t block_length = input_size / blocks;
  int64_t buffer_values = input_size;
  for (int32_t i = 0; i < num_inputs; ++i) {
    // A reader may write more than one block length, so each block gets the larger of the two.
    // With input_size 2080 and block length 1040, a one-block stage whose reader writes 2200
    // values raises the buffer to 2200; one that writes 1500 leaves it at 2080.
    const int64_t block =
        std::max<int64_t>(block_length, input_copy_values(inputs[i].input_spec, feature_channels));
    buffer_values = std::max(buffer_values, int64_t{inputs[i].blocks} * block);
  }
  // Rounds up to a multiple of 4, so 2082 becomes 2084. The bound is tested on the rounded size,
  // which is the one allocated.
  buffer_values = static_cast<int64_t>(round_up_pow2(static_cast<size_t>(buffer_values), 4));
  if (!hotword_bound_check(
          "Hotword network input buffer (FrontendToNNInputConfig.num_nn_input_channels x the "
          "larger of the block length and one stacked input)",
          buffer_values, kMaxHotwordInputValues, "values")) {
    return nullptr;
  }

  // In place: the main input is the whole feature ring of one channel, which
  // no context, patch layout or second block rearranges.
  bool aliased = int64_t{input_size} == (int64_t{config->rewind_frames} + 1) * feature_channels &&
                 frontend->left_context == 0 && frontend->right_context == 0;
  const NNInputSpec* input_specs[] = {main_input_spec, data->speaker_input_spec,
                                      data->coarse.input_spec, data->reference.input_spec};
  // Looks at every input spec the data holds, even the speaker's when num_slots is 0. Absent
  // stages have null entries, which are skipped. One patch layout or multi-block input is enough
  // to require a separate buffer.
  for (const NNInputSpec* input_spec : input_specs) {
    if (input_spec != nullptr &&
        (input_spec->patch != nullptr || input_spec->num_nn_input_channels != 1)) {
      aliased = false;
    }
  }

  HotwordState* state = arena_new<HotwordState>(arena);
  if (state == nullptr) return nullptr;
  state->data = data;
  // Audio channels beyond the main network's input blocks get no frontend: 4 channels with a
  // 2-block network build 2. With fewer channels than blocks, each channel gets one.
  state->num_channels = std::min<int32_t>(data->num_channels, blocks);
  state->input_size = input_size;
  state->block_length = block_length;

  // Stage states. The network states are released if a later step fails,
  // since an embedded model's interpreter lives outside the arena.
  bool ok = stage_state_build(&data->main, &state->main_state, &state->main_net,
                              &state->main_outputs, arena);
  if (ok && coarse) {
    ok = stage_state_build(&data->coarse, &state->coarse_state, &state->coarse_net,
                           &state->coarse_outputs, arena);
  }
  if (ok && reference) {
    ok = stage_state_build(&data->reference, &state->reference_state, &state->reference_net,
                           &state->reference_outputs, arena);
  }

  const size_t channels = static_cast<size_t>(state->num_channels);
  ok = ok && arena_alloc_array(&state->frontends, channels, arena) &&
       arena_alloc_array(&state->readers, channels, arena);
  // Every frontend gets the same rewind_frames, so the feature rings of all channels have the same
  // size.
  for (size_t i = 0; ok && i < channels; ++i) {
    ok = frontend_state_build(frontend, config->rewind_frames, &state->frontends[i], arena) !=
         nullptr;
  }
  if (ok && aliased) {
    state->input_aliased = 1;
    // Possible only now that the frontends exist. Aliasing requires a single input block, so
    // frontends[0] is the only one. The ring remains the frontend's, and input_buffer_values is
    // not set.
    state->input_buffer = state->frontends[0].feature_ring.data;
  } else if (ok) {
    state->input_buffer_values = static_cast<int32_t>(buffer_values);
    ok = arena_alloc_array(&state->input_buffer, static_cast<size_t>(buffer_values), arena, 4);
  }

  if (ok && verifier) {
    // The speaker network's output size is the dvector length for both the verifier state and the
    // slots, which keeps the length check in speaker_model_update satisfied.
    const int32_t length = neural_net_output_size(data->speaker_network);
    // Each step runs only if the one before gave a result, and a failure carries through as null,
    // so testing slots at the end covers all three.
    state->verifier_state = deep_verifier_state_build(data->verifier, length, num_slots, arena);
    state->speaker_net =
        state->verifier_state == nullptr
            ? nullptr
            : neural_net_state_build(data->speaker_input_spec, data->speaker_network, arena);
    state->slots = state->speaker_net == nullptr
                       ? nullptr
                       : speaker_model_slots_build(data->verifier, length, num_slots, arena);
    state->num_slots = num_slots;
    ok = state->slots != nullptr;
  }
  if (!ok) {
    // Releases the network states only. The record and its arrays stay in the arena, which the
    // caller must free.
    hotword_state_release(state);
    return nullptr;
  }
  // Runs once everything is in place, so a new recognizer and a reset one start from the same
  // values.
  hotword_state_reset(state);
  return state;
}

// Speaker model slots are not touched, so enrolled and loaded models outlast a reset.
void hotword_state_reset(HotwordState* state) {
  for (int32_t i = 0; i < state->num_channels; ++i) frontend_state_reset(&state->frontends[i]);
  // An aliased buffer is the frontend's own ring and is left to frontend_state_reset above; its
  // input_buffer_values does not describe a buffer.
  if (!state->input_aliased && state->input_buffer != nullptr) {
    memset(state->input_buffer, 0,
           sizeof(int16_t) * static_cast<size_t>(state->input_buffer_values));
  }
  state->countdown = static_cast<int32_t>(state->data->countdown_period_frames);
  deep_hotword_state_reset(state->main_state);
  neural_net_state_reset(state->main_net);
  // The build never writes the fields of an absent stage, so these tests rely on arena_new handing
  // out a cleared record.
  if (state->coarse_state != nullptr) {
    deep_hotword_state_reset(state->coarse_state);
    neural_net_state_reset(state->coarse_net);
  }
  if (state->reference_state != nullptr) {
    deep_hotword_state_reset(state->reference_state);
    neural_net_state_reset(state->reference_net);
  }
  if (state->speaker_net != nullptr) neural_net_state_reset(state->speaker_net);
  // Frame numbers start at 0, so -1 stands for not yet.
  state->main_fired_at = -1;
  state->reference_fired_at = -1;
  state->coarse_result = 0;
  state->coarse_frame = -1;
  state->pad_remaining = 0;
  if (state->verifier_state != nullptr) deep_verifier_state_reset(state->verifier_state);
  state->enrollment = 0;
  if (state->readers != nullptr) {
    memset(state->readers, 0, sizeof(NNInputReader) * static_cast<size_t>(state->num_channels));
  }
}

void hotword_state_release(HotwordState* state) {
  if (state == nullptr) return;
  // Entries are null for stages that are absent or were never reached in a failed build, so this
  // also serves a half-built state.
  for (NeuralNetState* network :
       {state->main_net, state->coarse_net, state->reference_net, state->speaker_net}) {
    if (network != nullptr) neural_net_state_release(network);
  }
}

HotwordRecognizer* hotword_recognizer_build(const HotwordData* data, int32_t num_slots) {
  StructArena arena = arena_init_heap();
  HotwordRecognizer* recognizer = arena_new<HotwordRecognizer>(&arena);
  if (recognizer == nullptr) {
    arena_free_all(&arena);
    return nullptr;
  }
  // On failure hotword_state_build has already released its network states, so only the arena is
  // left to free.
  recognizer->state = hotword_state_build(data, num_slots, &arena);
  if (recognizer->state == nullptr) {
    arena_free_all(&arena);
    return nullptr;
  }
  // Copied last: the local arena changes with each allocation, and an earlier copy would not know
  // the blocks taken afterwards. From here on the recognizer owns the memory it lives in.
  recognizer->arena = arena;
  return recognizer;
}

void hotword_recognizer_reset(HotwordState* state) {
  hotword_state_reset(state);
  // A further step for the main network alone, on top of the neural_net_state_reset that every
  // network gets.
  neural_net_clear_state_tensors(state->data->main.network, state->main_net);
}

void hotword_recognizer_free(HotwordRecognizer* recognizer) {
  if (recognizer == nullptr) return;
  // Must precede freeing the arena, because the state and its network pointers are stored there.
  hotword_state_release(recognizer->state);
  // Copied out first: the record is one of the arena's blocks.
  StructArena arena = recognizer->arena;
  arena_free_all(&arena);
}

}  // namespace sonmira
