// The recognizer's audio path: intake, the per-step stage order with the
// coarse gate, speaker verification and the low-confidence filter.
//
// Every frontend keeps rewind_frames frames beyond its stacked window, so
// that when the coarse gate opens the main stage can re-run over the recent
// frames it skipped (frontend_rewind gives back whole stacker steps still
// intact in the ring) and catch up to the current step within the same
// call. Speaker verification reads the same kept frames: its reader starts
// at the first target of the detected hotword's path (or the stacker's own
// rewind) and runs the speaker network over every input of its stacker.
// A call stops after the step of a detection so that the caller sees it at
// once; the ideal-buffer completion then still takes one ideal buffer, the
// amount an app feeding ideal buffers expects to be taken.
#include "sonmira/hotword/hotword.h"

#include <algorithm>

#include "sonmira/support/check.h"

namespace sonmira {

namespace {

void gate_event(const HotwordData* data, int32_t event) {
  if (data->callback != nullptr) data->callback(data->callback_user, event);
}

int32_t stage_run(HotwordState* state, const HotwordStageData* stage, int32_t hold,
                  NeuralNetState* network, DeepHotwordState* decision, StageDecisions* out) {
  return stage_step(state->frontends[0].frames_consumed, &state->data->frontend, stage,
                    state->enrollment, hold, state->block_length, state->num_channels,
                    state->frontends, state->readers, network, decision, state->input_buffer, out);
}

void advance_all(HotwordState* state) {
  for (int32_t i = 0; i < state->num_channels; ++i) {
    frontend_advance(&state->data->frontend, &state->frontends[i]);
  }
}

// The coarse gate opened at the current step: the main stage re-runs over
// the kept frames up to it. Returns the main result of the last step.
int32_t coarse_catch_up(HotwordState* state, FrameOutcome* outcome) {
  const FrontendData* frontend = &state->data->frontend;
  for (int32_t i = 0; i < state->num_channels; ++i) frontend_rewind(frontend, &state->frontends[i]);
  int32_t fired = 0;
  while (state->frontends[0].frames_consumed <= state->coarse_frame) {
    // The rewound frames are still in the rings, so every frontend is ready
    // without new audio.
    if (frontend_run_until_ready_multi(frontend, state->frontends, state->num_channels) == 0) {
      break;
    }
    fired = main_stage_frame(state, outcome);
    if (state->frontends[0].frames_consumed == state->coarse_frame) break;
    advance_all(state);
  }
  return fired;
}

}  // namespace

int32_t main_stage_frame(HotwordState* state, FrameOutcome* outcome) {
  FrontendState* first = &state->frontends[0];
  const int64_t p = first->frames_consumed;
  StageDecisions out{};
  const int32_t fired = stage_run(state, &state->data->main, state->main_fired_at != -1 ? 1 : 0,
                                  state->main_net, state->main_state, &out);
  outcome->fired = fired;
  if (out.decisions != nullptr) {
    outcome->decisions = out.decisions;
    outcome->count = out.num_hotwords;
  }
  if (fired) {
    state->main_fired_at = p;
    for (int32_t h = 0; h < out.num_hotwords; ++h) {
      HotwordDecision* d = &out.decisions[h];
      if (d->fired) {
        const FrontendStepEnergies e =
            frontend_step_energies(out.lengths[h], &state->data->frontend, first);
        d->hotword_power = e.signal_energy;
        d->background_power = e.noise_energy;
      } else {
        d->hotword_power = 0.0f;
        d->background_power = 0.0f;
      }
    }
  }
  return fired;
}

void speaker_verify(HotwordState* state, FrameOutcome* outcome, int32_t extra_rewind) {
  DeepVerifierState* verifier = state->verifier_state;
  if (verifier == nullptr) return;
  const HotwordData* data = state->data;
  const DeepHotwordData* main = data->main.decision;
  const HotwordDecision* decisions = state->main_state->decisions;
  const int32_t num_hotwords = state->main_state->num_hotwords;
  bool wanted = false;
  for (int32_t h = 0; h < num_hotwords && !wanted; ++h) {
    wanted = decisions[h].fired == 1 && main->hotwords[h].enable_sid != 0;
  }
  if (!wanted) return;

  neural_net_clear_state_tensors(data->speaker_network, state->speaker_net);
  const FrontendState* first = &state->frontends[0];
  uint32_t rewind = static_cast<uint32_t>(extra_rewind);
  const int32_t offset = data->verifier->rewind_target_offset;
  if (offset >= 0) {
    int32_t h = 0;
    while (h < num_hotwords && decisions[h].fired != 1) ++h;
    if (h == num_hotwords) h = 0;
    // The target `offset` places before the last of this hotword's own path
    // (its target_times beyond its own targets are not its path).
    const int32_t targets = main->hotwords[h].num_targets;
    const int32_t index = targets - 1 - offset >= 0 ? targets - 1 - offset : 0;
    rewind += static_cast<uint32_t>(first->frames_consumed - decisions[h].target_times[index]);
  }
  deep_verifier_state_reset(verifier);

  NNInputReader reader;
  nn_input_reader_begin(&reader, data->speaker_input_spec, &data->frontend, first,
                        static_cast<int32_t>(rewind));
  for (int32_t k = 0; k < reader.process_steps; ++k) {
    if (!state->input_aliased) nn_input_reader_copy(&reader, k, state->input_buffer);
    const int16_t* output =
        neural_net_evaluate(state->input_buffer, data->speaker_network, state->speaker_net);
    if (output != nullptr) dvector_accumulate(output, data->verifier, verifier);
  }
  if (state->num_slots > 0) {
    speaker_score(data->verifier, state->slots, verifier);
    if (outcome != nullptr) outcome->speaker = &verifier->decision;
  }
  neural_net_state_reset(state->speaker_net);
}

int32_t process_frame(HotwordState* state, FrameOutcome* outcome) {
  const HotwordData* data = state->data;
  const int64_t p = state->frontends[0].frames_consumed;

  // 1. Reference stage.
  outcome->coarse_released = 0;
  if (state->reference_state != nullptr) {
    StageDecisions out{};
    const int32_t r = stage_run(state, &data->reference, state->reference_fired_at != -1 ? 1 : 0,
                                state->reference_net, state->reference_state, &out);
    outcome->reference_fired = r;
    if (out.decisions != nullptr) {
      outcome->reference_decisions = out.decisions;
      outcome->reference_count = out.num_hotwords;
      for (int32_t h = 0; h < out.num_hotwords; ++h) {
        if (out.decisions[h].near_miss_timeout) outcome->reference_timeout = 1;
      }
    }
    if (r) state->reference_fired_at = p;
  } else {
    outcome->reference_fired = 0;
    outcome->reference_count = 0;
  }

  // 2-3. The coarse gate, then the main stage.
  int32_t fired = 0;
  if (state->coarse_state != nullptr) {
    const int32_t prev = state->coarse_result;
    state->coarse_frame = p;
    StageDecisions out{};
    const int32_t e = stage_run(state, &data->coarse, prev, state->coarse_net,
                                state->coarse_state, &out);
    state->coarse_result = e;
    if (e != 0) {
      state->pad_remaining = data->config.coarse_pad_frames;
      if (prev == 0) {
        gate_event(data, kHotwordEventGateOpened);
        fired = coarse_catch_up(state, outcome);
        gate_event(data, kHotwordEventCatchUpDone);
      } else {
        fired = main_stage_frame(state, outcome);
      }
    } else if (prev == 0) {
      return 0;
    } else if (state->pad_remaining >= 1) {
      state->pad_remaining -= 1;
      state->coarse_result = 1;
      fired = main_stage_frame(state, outcome);
    } else {
      outcome->coarse_released = 1;
      state->main_fired_at = -1;
      neural_net_state_reset(state->main_net);
      deep_hotword_state_reset(state->main_state);
      gate_event(data, kHotwordEventGateClosed);
      return 0;
    }
  } else {
    fired = main_stage_frame(state, outcome);
  }

  // 4. Speaker verification.
  if (fired) speaker_verify(state, outcome, 0);

  // 5. A low-confidence detection needs the speaker or enrollment mode.
  HotwordDecision* decisions = state->main_state->decisions;
  const int32_t num_hotwords = state->main_state->num_hotwords;
  for (int32_t h = 0; h < num_hotwords; ++h) {
    if (decisions[h].fired == 1 && decisions[h].low_confidence == 0) return 1;
  }
  if ((outcome->speaker != nullptr && outcome->speaker->speaker_detected == 1) ||
      state->enrollment) {
    return outcome->fired;
  }
  outcome->fired = 0;
  for (int32_t h = 0; h < num_hotwords; ++h) decisions[h].fired = 0;
  return 0;
}

int32_t recognizer_process(HotwordState* state, const int16_t* samples, uint64_t count,
                           FrameOutcome* outcome, uint64_t* consumed) {
  CHECK_INT_EQ(state->num_channels, 1);
  *outcome = FrameOutcome{};
  const FrontendData* frontend = &state->data->frontend;
  FrontendState* first = &state->frontends[0];
  uint64_t taken = 0;
  while (taken < count) {
    taken += frontend_push_samples(samples + taken, count - taken, frontend, first);
    while (frontend_run_until_ready(frontend, first) == 1) {
      const int32_t stop = process_frame(state, outcome);
      frontend_advance(frontend, first);
      if (stop) {
        *consumed = taken;
        return 1;
      }
    }
  }
  *consumed = taken;
  return 0;
}

int32_t recognizer_process_multi(HotwordState* state, const int16_t* const* channels,
                                 uint64_t start, uint64_t count, FrameOutcome* outcome,
                                 uint64_t* consumed) {
  *outcome = FrameOutcome{};
  const FrontendData* frontend = &state->data->frontend;
  uint64_t taken = 0;
  while (taken < count) {
    uint64_t accepted = 0;
    for (int32_t i = 0; i < state->num_channels; ++i) {
      accepted = frontend_push_samples(channels[i] + start + taken, count - taken, frontend,
                                       &state->frontends[i]);
    }
    taken += accepted;
    while (frontend_run_until_ready_multi(frontend, state->frontends, state->num_channels) == 1) {
      const int32_t stop = process_frame(state, outcome);
      advance_all(state);
      if (stop) {
        *consumed = taken;
        return 1;
      }
    }
  }
  *consumed = taken;
  return 0;
}

void hotword_process_audio(HotwordState* state, const HotwordAudioIntake* intake,
                           const int16_t* samples, int64_t count, ProcessResult* result) {
  const HotwordData* data = state->data;
  const int64_t c = intake->num_channels;
  CHECK_INT_EQ(c, data->num_channels);
  const uint64_t frames = count > 0 ? static_cast<uint64_t>(count / c) : 0;
  const uint64_t ideal = static_cast<uint64_t>(hotword_ideal_buffer_samples(data));
  FrameOutcome outcome;
  FrameOutcome discarded;
  uint64_t consumed = 0;
  uint64_t more = 0;
  if (!hotword_uses_channel_pointers(data)) {
    const int16_t* input = samples;
    uint64_t n = frames;
    if (c > 1) {
      CHECK_TRUE(intake->channel_buffer != nullptr && intake->channel_to_use >= 0 &&
                 intake->channel_to_use < c);
      n = std::min(n, static_cast<uint64_t>(intake->channel_capacity));
      const int16_t* from = samples + intake->channel_to_use;
      for (uint64_t i = 0; i < n; ++i) intake->channel_buffer[i] = from[i * c];
      input = intake->channel_buffer;
    }
    recognizer_process(state, input, n, &outcome, &consumed);
    if (n >= ideal && consumed < ideal) {
      recognizer_process(state, input + consumed, ideal - consumed, &discarded, &more);
      consumed += more;
    }
  } else {
    CHECK_TRUE(intake->channel_buffer != nullptr && intake->channel_pointers != nullptr);
    const uint64_t capacity = static_cast<uint64_t>(intake->channel_capacity);
    const uint64_t n = std::min(frames, capacity / c);
    // Only the channels the frontends read are de-interleaved.
    for (int64_t j = 0; j < c; ++j) {
      int16_t* area = intake->channel_buffer + capacity * j / c;
      intake->channel_pointers[j] = area;
      if (j >= state->num_channels) continue;
      for (uint64_t i = 0; i < n; ++i) area[i] = samples[i * c + j];
    }
    recognizer_process_multi(state, intake->channel_pointers, 0, n, &outcome, &consumed);
    if (n >= ideal && consumed < ideal) {
      recognizer_process_multi(state, intake->channel_pointers, consumed, ideal - consumed,
                               &discarded, &more);
      consumed += more;
    }
  }
  *result = ProcessResult{};
  result->speech_detected = 1;
  result->hotword_detected = outcome.fired;
  result->countdown_expired = outcome.countdown_expired;
  result->decisions = outcome.decisions;
  result->count = outcome.count;
  result->speaker = outcome.speaker;
  result->reference_fired = outcome.reference_fired;
  result->reference_decisions = outcome.reference_decisions;
  result->reference_count = outcome.reference_count;
  result->coarse_released = outcome.coarse_released;
  result->reference_timeout = outcome.reference_timeout;
  result->samples_consumed = static_cast<int64_t>(consumed);
}

}  // namespace sonmira
