// Loading an endpointer data file: the generic struct reader fills a
// DnnEndpointerDataFile from the bytes (arrays and weights stay in place), the
// frontend and network builds turn its configs into runtime data for one
// sample rate, and the model id's checksum is verified. Values the state
// machine and the stream could not run with are refused here, with a logged
// message, so that nothing from a file reaches a fatal check later.
#include "sonmira/endpointer/endpointer_data.h"

#include <cstdint>
#include <cstring>

#include "sonmira/support/data_file_integrity.h"
#include "sonmira/support/log.h"
#include "sonmira/support/resource_bounds.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira {

namespace {

// The machine's history holds max(OW, MD, FW, SW) decisions (compared as
// unsigned 32-bit values, as the build does).
uint32_t history_length(const EndpointerMachineConfig* config) {
  uint32_t n = static_cast<uint32_t>(config->onset_window);
  const uint32_t others[] = {static_cast<uint32_t>(config->on_maintain_dur - 1),
                             static_cast<uint32_t>(config->offset_window),
                             static_cast<uint32_t>(config->speech_on_window - 1)};
  for (uint32_t v : others) {
    if (v > n) n = v;
  }
  return n;
}

}  // namespace

bool endpointer_machine_config_validate(const EndpointerMachineConfig* config) {
  for (const FieldDescription& field : kEndpointerMachineConfigFields) {
    const int64_t value = struct_field_get_int(config, &field);
    if (value < 0) {
      log_error("Endpointer machine setting %s is %lld: settings must not be negative.\n",
                field.name, static_cast<long long>(value));
      return false;
    }
  }
  if (config->speech_on_window < 1) {
    log_error("Endpointer machine setting speech_on_window is %d: it must be at least 1.\n",
              config->speech_on_window);
    return false;
  }
  if (config->on_maintain_dur < 1) {
    log_error("Endpointer machine setting on_maintain_dur is %d: it must be at least 1.\n",
              config->on_maintain_dur);
    return false;
  }
  // The windows size the decision history each stream keeps.
  const struct {
    const char* name;
    int32_t value;
  } windows[] = {{"EndpointerMachineConfig.onset_window", config->onset_window},
                 {"EndpointerMachineConfig.speech_on_window", config->speech_on_window},
                 {"EndpointerMachineConfig.offset_window", config->offset_window},
                 {"EndpointerMachineConfig.on_maintain_dur", config->on_maintain_dur}};
  for (const auto& window : windows) {
    if (!resource_bound_check(window.name, window.value, kMaxEndpointerWindowFrames, "frames")) {
      return false;
    }
  }
  if (history_length(config) == 0) {
    log_error(
        "Endpointer machine settings keep no decision history: onset_window, offset_window, "
        "speech_on_window - 1 and on_maintain_dur - 1 are all 0.\n");
    return false;
  }
  return true;
}

EndpointerData* endpointer_data_build(const DnnEndpointerConfig* config, uint32_t sample_rate,
                                      const NeuralNetConfig* network_config, StructArena* arena) {
  EndpointerData* data = arena_new<EndpointerData>(arena);
  if (data == nullptr) return nullptr;
  data->config = *config;
  data->threshold = config->threshold;
  data->num_targets = config->num_targets;
  data->target_class = config->target_class;

  if (frontend_data_build(&data->config.frontend_config, sample_rate, -1, -1, &data->frontend,
                          arena) == nullptr) {
    return nullptr;
  }
  // The stream stacks the whole window with 16-bit contexts.
  if (data->frontend.left_context > INT16_MAX || data->frontend.right_context > INT16_MAX) {
    log_error("Endpointer frontend contexts (left %d, right %d) must not exceed 32767 frames.\n",
              data->frontend.left_context, data->frontend.right_context);
    return nullptr;
  }

  data->machine = config->ep_machine_config;
  if (!endpointer_machine_config_validate(&data->machine)) return nullptr;

  if (network_config == nullptr) {
    log_error("Endpointer data file has no ep_nn_config: the endpointer needs a network.\n");
    return nullptr;
  }
  data->network = neural_net_data_build(0, network_config, nullptr, arena);
  if (data->network == nullptr) return nullptr;
  const int32_t outputs = neural_net_output_size(data->network);
  if (data->target_class < 0 || data->target_class >= outputs) {
    log_error("Endpointer target_class %d is not an output of the network, which has %d.\n",
              data->target_class, outputs);
    return nullptr;
  }
  return data;
}

LoadedEndpointerData* endpointer_data_load(const uint8_t* bytes, size_t size,
                                           uint32_t sample_rate) {
  // The arena lives in a local until the load has succeeded: the record that
  // will hold it is one of its own blocks.
  StructArena arena = arena_init_heap();
  LoadedEndpointerData* loaded = arena_new<LoadedEndpointerData>(&arena);
  if (loaded == nullptr) {
    arena_free_all(&arena);
    return nullptr;
  }

  DnnEndpointerDataFile file;
  StructReader reader = struct_reader_over(bytes, size);
  int ok = 0;
  if (struct_read_as(kDnnEndpointerDataFileDescription, &reader, &file, &ok, &arena) == nullptr) {
    arena_free_all(&arena);
    return nullptr;
  }
  loaded->model_id = file.model_id;
  loaded->model_id_length = file.model_id_length;

  EndpointerData* data = endpointer_data_build(&file.config, sample_rate, file.ep_nn_config, &arena);
  const bool verified =
      data_file_verify_endpointer(bytes, size, file.model_id, file.model_id_length);
  if (data == nullptr || !verified) {
    arena_free_all(&arena);
    return nullptr;
  }
  loaded->data = data;
  loaded->arena = arena;
  return loaded;
}

void loaded_endpointer_data_free(LoadedEndpointerData* loaded) {
  if (loaded == nullptr) return;
  // Copied out first: freeing the blocks frees the record that holds the arena.
  StructArena arena = loaded->arena;
  arena_free_all(&arena);
}

}  // namespace sonmira
