// Why a frontend cannot run on audio at a given sample rate, in words the
// user can act on: the library itself refuses such a frontend with the
// message of the check that failed ("Filterbank end_index is above spectrum
// size.", a failed frame_step check), which names no rate and no remedy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sonmira/frontend/frontend_config.h"

namespace sonmira::tool {

// The reason `config` cannot frame or filter audio at `sample_rate` Hz and
// what to do with `input` (the audio file's name), or "" when the rate is
// not what is wrong: "its filterbank reaches 7500 Hz, above the 4000 Hz that
// audio at 8000 Hz holds; resample 'in.wav' to 16000 Hz first (for example:
// sox in.wav -r 16000 OUT.wav)".
std::string frontend_rate_hint(const FrontendConfig& config, uint32_t sample_rate,
                               const std::string& input);

// The same for the frontend inside the bytes of a DnnEndpointerDataFile
// (`is_endpointer_file`) or of a FrontendConfig, read without verifying
// them; "" when they do not read.
std::string frontend_rate_hint_from_bytes(const uint8_t* data, size_t size,
                                          bool is_endpointer_file, uint32_t sample_rate,
                                          const std::string& input);

}  // namespace sonmira::tool
