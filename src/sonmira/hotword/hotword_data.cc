// Loading a hotword data file: the generic struct reader fills a
// MicroHotwordDataFile from the bytes (arrays and weights stay in place), the
// model id's checksum is verified, legacy files get the adjustments their
// networks were trained with, and every stage's network, input layout and
// decision data are built before the frontend, whose contexts must cover all
// the stages' inputs. Whatever a recognizer could not run with is refused
// here with a logged message, so that nothing from a file reaches a fatal
// check or an out-of-range index later.
#include "sonmira/hotword/hotword_data.h"

#include <cstring>

#include "sonmira/frontend/nn_input.h"
#include "sonmira/support/data_file_integrity.h"
#include "sonmira/support/log.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira {

namespace {

// Names of a detection stage's fields, for the build and its messages.
struct StageFields {
  const char* label;    // "main", "coarse", "reference"
  const char* network;  // MicroHotwordDataFile field
  const char* config;   // MicroHotwordConfig field of its DeepHotwordConfig
  const char* input;    // MicroHotwordConfig field of its FrontendToNNInputConfig
};

constexpr StageFields kMainFields{"main", "hotword_nn_config", "hotword_config",
                                  "hotword_frontend_to_nn_input"};
constexpr StageFields kCoarseFields{"coarse", "coarse_hotword_nn_config", "coarse_hotword_config",
                                    "coarse_hotword_frontend_to_nn_input"};
constexpr StageFields kReferenceFields{"reference", "reference_hotword_nn_config",
                                       "reference_hotword_config",
                                       "reference_hotword_frontend_to_nn_input"};

// A stage's network and its settings come together.
bool stage_pair_present(const char* network_field, const void* network, const char* config_field,
                        const void* config) {
  if (network != nullptr && config == nullptr) {
    log_error("MicroHotwordDataFile has %s but its MicroHotwordConfig has no %s.\n", network_field,
              config_field);
    return false;
  }
  if (network == nullptr && config != nullptr) {
    log_error("MicroHotwordConfig has %s but the MicroHotwordDataFile has no %s.\n", config_field,
              network_field);
    return false;
  }
  return true;
}

// Patch rows, columns and strides of the network's first layer (all zero
// without a patch layer).
void first_layer_patch_shape(const NeuralNetData* network, uint8_t shape[4]) {
  memset(shape, 0, 4);
  if (network->num_layers == 0) return;
  const LayerData* first = &network->layers[0];
  shape[0] = first->patch_rows;
  shape[1] = first->patch_cols;
  shape[2] = first->stride_rows;
  shape[3] = first->stride_cols;
}

// The NNInputSpec of a network; its inputs must hold at least one channel block.
NNInputSpec* input_spec_build(const char* input_field, const FrontendToNNInputConfig* input,
                              const FrontendConfig* frontend, const NeuralNetData* network,
                              StructArena* arena) {
  uint8_t shape[4];
  first_layer_patch_shape(network, shape);
  NNInputSpec* input_spec = nn_input_spec_build(input, frontend, shape, nullptr, arena);
  if (input_spec == nullptr) return nullptr;
  if (input_spec->num_nn_input_channels < 1) {
    log_error(
        "FrontendToNNInputConfig %s num_nn_input_channels is %d: a network input needs at "
        "least one channel.\n",
        input_field, input_spec->num_nn_input_channels);
    return nullptr;
  }
  return input_spec;
}

bool stage_build(const StageFields& fields, int32_t stacker_step,
                 const NeuralNetConfig* network_config, const DeepHotwordConfig* config,
                 const FrontendToNNInputConfig* input, const FrontendConfig* frontend,
                 HotwordStageData* stage, StructArena* arena) {
  stage->network = neural_net_data_build(stacker_step, network_config, nullptr, arena);
  if (stage->network == nullptr) return false;
  const int64_t frames_per_output = hotword_frames_per_output(stacker_step, stage->network);
  if (frames_per_output < 1 || frames_per_output > INT32_MAX) {
    log_error(
        "The %s stage's network gives an output every %lld frames (stacker step %d times "
        "its layer delays): it must be 1 ... 2147483647.\n",
        fields.label, static_cast<long long>(frames_per_output), stacker_step);
    return false;
  }
  stage->decision = deep_hotword_data_build(config, frontend->frame_step_ms,
                                            static_cast<int32_t>(frames_per_output), arena);
  if (stage->decision == nullptr) return false;
  const int32_t outputs = neural_net_output_size(stage->network);
  if (outputs < stage->decision->num_targets) {
    log_error("MicroHotwordDataFile %s has %d outputs, fewer than the %d targets of %s.\n",
              fields.network, outputs, stage->decision->num_targets, fields.config);
    return false;
  }
  stage->input_spec = input_spec_build(fields.input, input, frontend, stage->network, arena);
  return stage->input_spec != nullptr;
}

// Rewrites the speaker network's stacker from the verifier's rewind fields.
bool speaker_stacker_rewrite(const DeepVerifierConfig* verifier, int32_t stacker_step,
                             FrontendToNNInputConfig* input) {
  const int32_t rewind = verifier->OBSOLETE_rewind_frames;
  const int32_t unstacked = verifier->OBSOLETE_unstacked_rewind_frames;
  if (rewind < 0 && unstacked == -1) return true;
  if (input == nullptr) {
    if (rewind >= 0) {
      log_error(
          "DeepVerifierConfig OBSOLETE_rewind_frames is %d but MicroHotwordConfig has no "
          "speaker_id_frontend_to_nn_input to rewrite.\n",
          rewind);
    } else {
      log_error(
          "DeepVerifierConfig OBSOLETE_unstacked_rewind_frames is %d but "
          "MicroHotwordConfig has no speaker_id_frontend_to_nn_input to rewrite.\n",
          unstacked);
    }
    return false;
  }
  FrontendToNNInputStackerConfig* stacker = &input->stacker;
  // Steps + 1 wraps in 32 bits rather than overflowing; such a stacker is
  // then refused by the frontend build for its contexts.
  if (rewind >= 0) {
    stacker->rewind_steps = rewind;
    stacker->process_steps = static_cast<int32_t>(static_cast<uint32_t>(rewind) + 1u);
    stacker->stacked_frame_step = stacker_step;
  } else {
    const int64_t step = stacker->stacked_frame_step;
    stacker->rewind_steps = step == 0 ? 0 : static_cast<int32_t>(int64_t{unstacked} / step);
    stacker->process_steps =
        static_cast<int32_t>(static_cast<uint32_t>(stacker->rewind_steps) + 1u);
    stacker->stacked_frame_step = 1;
  }
  return true;
}

// Adjustments a file without minor_version gets: its detector networks were
// trained with an identity last layer and its speaker network with int8
// outputs and without the last layer of a layered model.
void legacy_adjust(MicroHotwordDataFile* file) {
  NeuralNetConfig* detectors[] = {file->hotword_nn_config, file->coarse_hotword_nn_config};
  for (NeuralNetConfig* network : detectors) {
    if (network != nullptr && network->num_layers > 0 && network->layers != nullptr) {
      network->layers[network->num_layers - 1].activation_type = 1;
    }
  }
  NeuralNetConfig* speaker = file->speaker_id_nn_config;
  if (speaker != nullptr) {
    speaker->output_function = 2;
    // A network without layers keeps 0 (and is refused by its build).
    if (speaker->model_type == kModelTypeLayers && speaker->num_layers > 0) {
      speaker->num_layers -= 1;
    }
  }
}

}  // namespace

int64_t hotword_frames_per_output(int32_t stacker_step, const NeuralNetData* network) {
  return int64_t{stacker_step} * neural_net_delay_product(network);
}

HotwordData* hotword_data_build(uint32_t sample_rate, HotwordEventCallback callback,
                                void* callback_user, int32_t num_channels,
                                const MicroHotwordConfig* config,
                                const NeuralNetConfig* hotword_network,
                                const NeuralNetConfig* speaker_network,
                                const NeuralNetConfig* coarse_network,
                                const NeuralNetConfig* reference_network, StructArena* arena) {
  if (hotword_network == nullptr) {
    log_error("MicroHotwordDataFile has no hotword_nn_config: the main stage needs a network.\n");
    return nullptr;
  }
  if (!stage_pair_present("speaker_id_nn_config", speaker_network, "speaker_id_config",
                          config->speaker_id_config) ||
      !stage_pair_present(kCoarseFields.network, coarse_network, kCoarseFields.config,
                          config->coarse_hotword_config) ||
      !stage_pair_present(kReferenceFields.network, reference_network, kReferenceFields.config,
                          config->reference_hotword_config)) {
    return nullptr;
  }

  // 1. The record and the copy of the configuration.
  HotwordData* data = arena_new<HotwordData>(arena);
  if (data == nullptr) return nullptr;
  data->callback = callback;
  data->callback_user = callback_user;
  data->config = *config;
  const MicroHotwordConfig* c = &data->config;
  const FrontendConfig* frontend = &c->frontend_config;
  const int32_t stacker_step = frontend->OBSOLETE_stacker_step;

  // 2-5. The main stage.
  if (!stage_build(kMainFields, stacker_step, hotword_network, &c->hotword_config,
                   c->hotword_frontend_to_nn_input, frontend, &data->main, arena)) {
    return nullptr;
  }

  // 6. The speaker stage.
  if (speaker_network != nullptr) {
    data->speaker_network = neural_net_data_build(stacker_step, speaker_network, nullptr, arena);
    if (data->speaker_network == nullptr) return nullptr;
    data->verifier = deep_verifier_data_build(c->speaker_id_config, arena);
    if (data->verifier == nullptr) return nullptr;
    // The verifier starts at target_times[K - 1 - offset] of a main decision.
    int32_t max_targets = 0;
    for (int32_t h = 0; h < data->main.decision->num_hotwords; ++h) {
      const int32_t n = data->main.decision->hotwords[h].num_targets;
      if (n > max_targets) max_targets = n;
    }
    if (data->verifier->rewind_target_offset >= max_targets) {
      log_error(
          "DeepVerifierConfig offset_from_last_hotword_target_for_rewind is %d: it must be "
          "below %d, the most targets of a main hotword.\n",
          data->verifier->rewind_target_offset, max_targets);
      return nullptr;
    }
    if (!speaker_stacker_rewrite(c->speaker_id_config, stacker_step,
                                 c->speaker_id_frontend_to_nn_input)) {
      return nullptr;
    }
    data->speaker_input_spec =
        input_spec_build("speaker_id_frontend_to_nn_input", c->speaker_id_frontend_to_nn_input,
                         frontend, data->speaker_network, arena);
    if (data->speaker_input_spec == nullptr) return nullptr;
  }

  // 7-8. The coarse and reference stages.
  if (coarse_network != nullptr &&
      !stage_build(kCoarseFields, stacker_step, coarse_network, c->coarse_hotword_config,
                   c->coarse_hotword_frontend_to_nn_input, frontend, &data->coarse, arena)) {
    return nullptr;
  }
  if (reference_network != nullptr &&
      !stage_build(kReferenceFields, stacker_step, reference_network, c->reference_hotword_config,
                   c->reference_hotword_frontend_to_nn_input, frontend, &data->reference, arena)) {
    return nullptr;
  }

  // 9. The frontend, with contexts for every NNInputSpec (main, speaker,
  // coarse, reference).
  NNInputSpec input_specs[4];
  uint64_t num_input_specs = 0;
  const NNInputSpec* present[] = {data->main.input_spec, data->speaker_input_spec,
                                  data->coarse.input_spec, data->reference.input_spec};
  for (const NNInputSpec* input_spec : present) {
    if (input_spec != nullptr) input_specs[num_input_specs++] = *input_spec;
  }
  const NNInputContexts contexts = nn_input_contexts(input_specs, num_input_specs);
  if (frontend_data_build(frontend, sample_rate, contexts.left, contexts.right, &data->frontend,
                          arena) == nullptr) {
    return nullptr;
  }

  // 10. The rest.
  data->countdown_period_frames = 0;
  data->audio_pad_ms = c->audio_pad_ms;
  data->maximum_audio_preamble_ms = c->maximum_audio_preamble_ms;
  data->num_channels = static_cast<int16_t>(num_channels);
  return data;
}

LoadedHotwordData* hotword_data_load(const uint8_t* bytes, size_t size, uint32_t sample_rate,
                                     HotwordEventCallback callback, void* callback_user,
                                     int32_t num_channels) {
  if (num_channels < 1 || num_channels > INT16_MAX) {
    log_error("Hotword data for %d audio channels: the channel count must be 1 ... 32767.\n",
              num_channels);
    return nullptr;
  }
  // The arena lives in a local until the load has succeeded: the record that
  // will hold it is one of its own blocks.
  StructArena arena = arena_init_heap();
  LoadedHotwordData* loaded = arena_new<LoadedHotwordData>(&arena);
  if (loaded == nullptr) {
    arena_free_all(&arena);
    return nullptr;
  }

  MicroHotwordDataFile file;
  StructReader reader = struct_reader_over(bytes, size);
  int ok = 0;
  if (struct_read_as(kMicroHotwordDataFileDescription, &reader, &file, &ok, &arena) == nullptr) {
    arena_free_all(&arena);
    return nullptr;
  }
  bool verified = false;
  if (!data_file_verify_hotword(bytes, size, file.model_id, file.model_id_length, &verified)) {
    arena_free_all(&arena);
    return nullptr;
  }
  if (verified) {
    loaded->model_id = file.model_id;
    loaded->model_id_length = file.model_id_length;
  }

  if (file.minor_version == 0) legacy_adjust(&file);

  HotwordData* data =
      hotword_data_build(sample_rate, callback, callback_user, num_channels, &file.config,
                         file.hotword_nn_config, file.speaker_id_nn_config,
                         file.coarse_hotword_nn_config, file.reference_hotword_nn_config, &arena);
  if (data == nullptr || data->main.decision == nullptr) {
    arena_free_all(&arena);
    return nullptr;
  }
  loaded->data = data;
  loaded->arena = arena;
  return loaded;
}

void hotword_data_disable_coarse(HotwordData* data) {
  data->config.coarse_pad_frames = 0;
  data->config.coarse_hotword_config = nullptr;
  data->coarse.decision = nullptr;
  data->coarse.network = nullptr;
}

void hotword_data_release(LoadedHotwordData* loaded) {
  if (loaded == nullptr) return;
  // Copied out first: freeing the blocks frees the record that holds the arena.
  StructArena arena = loaded->arena;
  arena_free_all(&arena);
}

bool hotword_data_has_speaker_verification(const HotwordData* data) {
  return data->speaker_network != nullptr;
}

int32_t hotword_data_num_hotwords(const HotwordData* data) {
  return data->main.decision->num_hotwords;
}

int32_t hotword_data_num_confidence_intervals(const HotwordData* data) {
  return data->verifier != nullptr ? data->verifier->num_intervals : -1;
}

int32_t hotword_data_max_impostor_attempts(const HotwordData* data) {
  return data->verifier != nullptr ? data->verifier->max_impostor_attempts : 0;
}

int32_t hotword_data_ideal_buffer_samples(const HotwordData* data) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(data->frontend.frame_step) *
      static_cast<uint32_t>(data->config.frontend_config.OBSOLETE_stacker_step));
}

}  // namespace sonmira
