// The build and clear steps shared by both FFT builds; each build's source
// instantiates them with its own library calls.
#pragma once

#include <cstring>

#include "sonmira/support/arena.h"
#include "sonmira/support/log.h"

namespace sonmira {

inline bool fft_size_valid(int32_t fft_size) {
  if (fft_size < 2 || fft_size % 2 != 0) {
    log_error("Real FFT size %d must be even and at least 2.\n", fft_size);
    return false;
  }
  return true;
}

template <typename Data>
Data* fft_size_record_build(int32_t fft_size, Data* storage, StructArena* arena) {
  if (!fft_size_valid(fft_size)) return nullptr;
  Data* data = arena_new(arena, storage, 0);
  if (data == nullptr) return nullptr;
  data->fft_size = fft_size;
  return data;
}

// State has input/output arrays of In/Out elements and a config of Scalar.
// `config_bytes(N, inverse)` is the library's size query; `configure` builds
// the library's configuration inside the given memory.
template <typename State, typename In, typename Out, typename Scalar, typename SizeQuery,
          typename Configure>
State* fft_state_build_common(int32_t fft_size, bool inverse, State* storage, StructArena* arena,
                              SizeQuery config_bytes, Configure configure) {
  if (!fft_size_valid(fft_size)) return nullptr;
  State* state = arena_new(arena, storage, 0);
  if (state == nullptr) return nullptr;
  const int32_t half = fft_size / 2 + 1;
  state->input_size = inverse ? half : fft_size;
  state->output_size = inverse ? fft_size : half;
  state->config_size = static_cast<int32_t>(config_bytes(fft_size, inverse) / sizeof(Scalar));
  if (!arena_alloc_array(&state->input, state->input_size, arena) ||
      !arena_alloc_array(&state->output, state->output_size, arena) ||
      !arena_alloc_array(&state->config, state->config_size, arena)) {
    return nullptr;
  }
  configure(fft_size, inverse, state->config, state->config_size * sizeof(Scalar));
  return state;
}

template <typename State>
void fft_state_clear_common(State* state) {
  memset(state->input, 0, sizeof(*state->input) * state->input_size);
  memset(state->output, 0, sizeof(*state->output) * state->output_size);
}

}  // namespace sonmira
