// Fuzz target: arbitrary bytes as a serialized EchoCancellerConfig, read and
// built as EchoCancellingInputStream.nativeNew does, then run over a short
// signal. Reading, building and processing must never crash or read outside
// the bytes, whatever they hold.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sonmira/echo_canceller/echo_canceller.h"
#include "sonmira/echo_canceller/echo_canceller_config.h"
#include "testing/log_capture.h"
#include "sonmira/support/struct_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonmira;
  log_capture_begin(false);
  // An exact-size copy, so that the sanitizer sees any read past the bytes.
  std::vector<uint8_t> bytes(data, data + size);
  StructArena arena = arena_init_heap();
  EchoCancellerConfig config;
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 0;
  if (struct_read_as(kEchoCancellerConfigDescription, &reader, &config, &ok, &arena) != nullptr) {
    const EchoCancellerCreationConfig params{16000};
    EchoCancellerData built;
    EchoCancellerState state;
    if (echo_canceller_data_build(&config, &params, &built, &arena) != nullptr &&
        echo_canceller_state_build(&built, &state, &arena) != nullptr) {
      std::vector<int16_t> reference(4000), mixed(4000), out(8000);
      for (size_t i = 0; i < reference.size(); ++i) {
        reference[i] = static_cast<int16_t>((i * 7919) % 4001 - 2000);
        mixed[i] = static_cast<int16_t>(reference[(i + 4000 - 37) % 4000] / 2);
      }
      // Three quarters of a second of stream in 4000-sample blocks, then the flush.
      for (int block = 0; block < 3; ++block) {
        size_t reference_at = 0, mixed_at = 0;
        for (int call = 0; call < 8 && (reference_at < 4000 || mixed_at < 4000); ++call) {
          size_t reference_used = 0, mixed_used = 0;
          echo_canceller_process(reference.data() + reference_at, 4000 - reference_at,
                                 mixed.data() + mixed_at, 4000 - mixed_at, &built, &state,
                                 out.data(), out.size(), &reference_used, &mixed_used);
          reference_at += reference_used;
          mixed_at += mixed_used;
        }
      }
      for (int call = 0; call < 64 && echo_canceller_flush(&built, &state, out.data(), out.size()) > 0;
           ++call) {
      }
    }
  }
  arena_free_all(&arena);
  log_capture_end(nullptr, 0);
  return 0;
}
