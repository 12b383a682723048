// `sonmira decimate IN.wav OUT.wav --rate R`: the decimation engine over a
// WAV file, built and driven exactly as DecimatingInputStream's natives do
// (parameters with 4 digits, an ideal buffer of 20 ms of input, and
// decimator_process_all over a buffer that keeps the unconsumed input first).
#include <algorithm>
#include <vector>

#include "sonmira/decimation/decimator.h"
#include "sonmira/support/arena.h"
#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/library_log.h"
#include "tools/sonmira/lib/progress.h"
#include "tools/sonmira/lib/tool.h"
#include "tools/sonmira/lib/wav_io.h"

namespace sonmira::tool {

namespace {

// The Java stream's default ideal buffer: 20 ms of input, 64 to 65535 samples.
int32_t ideal_buffer_size(int32_t input_rate) {
  // Integer division by 50 gives 20 ms of samples: 16000 Hz gives 320 and 44100 Hz gives 882.
  // Rates below 3200 Hz would give fewer than 64 samples and are raised to 64.
  return std::clamp(input_rate / 50, 64, 65535);
}

// Owns the arena that build() allocates from and releases it in the destructor, so whatever data()
// and state() refer to lives only as long as this object. Copying is deleted because a copy would
// free the same arena a second time.
class DecimatorStream {
 public:
  DecimatorStream() : arena_(arena_init_heap()) {}
  ~DecimatorStream() { arena_free_all(&arena_); }
  DecimatorStream(const DecimatorStream&) = delete;
  DecimatorStream& operator=(const DecimatorStream&) = delete;

  // The order matters: the state is allocated from data_, so data_ must be filled first, and &&
  // skips the state when that fails. After false, neither data() nor state() may be used; whatever
  // was already allocated goes with the arena.
  bool build(int32_t input_rate, int32_t output_rate, int32_t ideal) {
    const DecimatorParams params = decimator_compute_params(input_rate, output_rate, 4);
    return decimator_data_alloc(&params, &data_, &arena_) != nullptr &&
           decimator_state_alloc(&data_, ideal, &state_, &arena_) != nullptr;
  }
  DecimatorData* data() { return &data_; }
  DecimatorState* state() { return &state_; }

 private:
  StructArena arena_;
  DecimatorData data_{};
  DecimatorState state_{};
};

int run_decimate(ToolContext& context, const ParsedArgs& args) {
  static const Command command = decimate_command();
  const std::string& input = args.positional[0];
  const std::string& output = args.positional[1];
  long long rate = 0;
  // The upper bound is the largest int32_t, which keeps the later cast of `rate` lossless.
  if (!parse_int(args.get("--rate"), 1, 2147483647, &rate)) {
    return tool_usage_error(context, command, "--rate must be a positive number of Hz, not '" +
                                                  args.get("--rate") + "'");
  }
  std::string error;
  if (!check_output_is_not_input(input, output, &error)) {
    return tool_usage_error(context, command, error);
  }
  WavReader reader;
  if (!reader.open(input, &error)) return tool_fail(context, command, error);
  tool_warn(context, command, reader.warning());
  const int32_t input_rate = reader.sample_rate();
  const int32_t output_rate = static_cast<int32_t>(rate);
  // Equal rates are refused too: 16000 to 16000 is not a decimation.
  if (output_rate >= input_rate) {
    return tool_fail(context, command,
                     "--rate " + std::to_string(output_rate) + " must be below the sample rate of '" +
                         input + "' (" + std::to_string(input_rate) + " Hz)");
  }
  const int32_t ideal = ideal_buffer_size(input_rate);
  DecimatorStream decimator;
  LibraryLog log;
  const bool built = decimator.build(input_rate, output_rate, ideal);
  // The log is closed right after the build, so `messages` holds what the library said about this
  // step and can be printed below the error.
  const std::string messages = log.finish();
  if (!built) {
    return tool_fail_with_log(context, command,
                              "cannot build a decimator for " + std::to_string(input_rate) +
                                  " to " + std::to_string(output_rate) + " Hz:",
                              messages);
  }
  // Room for one ideal buffer of new input on top of the samples the decimator needs to keep
  // between calls.
  const int32_t capacity = ideal + decimator_extra_samples_needed(decimator.data());
  // The output share of a full buffer, with 16 samples of slack for the rounded-down division. A
  // capacity of 400 from 16000 to 8000 Hz gives 400 * 8000 / 16000 + 16 = 216. The product is
  // taken in 64 bits because it can pass the int32_t range at high rates.
  const int32_t room = static_cast<int32_t>(
      static_cast<int64_t>(capacity) * output_rate / input_rate + 16);
  std::vector<int16_t> pending(static_cast<size_t>(capacity));
  std::vector<int16_t> decimated(static_cast<size_t>(room));

  WavWriter writer;
  if (!writer.open(output, output_rate, &error)) return tool_fail(context, command, error);
  ProgressBar progress(context.progress, "decimate", reader.frames(), input_rate);
  int64_t read_total = 0;
  int32_t fill = 0;
  bool ended = false;
  // Each round tops up `pending`, decimates, writes, and moves the rest to the front. Rounds go on
  // after the end of the file until one neither consumes nor produces anything.
  for (;;) {
    // A full buffer skips the read: a request for zero samples could return 0 and be mistaken for
    // the end of the file.
    if (!ended && fill < capacity) {
      const int64_t n = reader.read(pending.data() + fill, capacity - fill, &error);
      if (n < 0) {
        progress.finish();
        return tool_fail(context, command, error);
      }
      // Only a count of 0 ends the input; a short read just leaves `fill` below `capacity` until
      // the next round.
      ended = n == 0;
      fill += static_cast<int32_t>(n);
      read_total += n;
      progress.update(read_total);
    }
    int32_t consumed = 0;
    int32_t produced = 0;
    decimator_process_all(pending.data(), fill, decimator.data(), decimator.state(), &consumed,
                          decimated.data(), room, &produced);
    if (!writer.write(decimated.data(), produced, &error)) {
      progress.finish();
      return tool_fail(context, command, error);
    }
    // The unconsumed samples become the start of the next round's input. With fill 400 and
    // consumed 320, the last 80 move to index 0 and the next read appends at 80.
    std::copy(pending.begin() + consumed, pending.begin() + fill, pending.begin());
    fill -= consumed;
    if (consumed == 0 && produced == 0) {
      // The input has ended and the decimator keeps only its history.
      if (ended) break;
      // A round without progress is normal while there is room, since the next read adds input.
      // With a full buffer nothing could change any more and the loop would spin forever.
      if (fill == capacity) {
        progress.finish();
        return tool_fail(context, command, "the decimator stopped taking input");
      }
    }
  }
  progress.finish();
  // Closing can still fail, so success is returned only after it.
  if (!writer.close(&error)) return tool_fail(context, command, error);
  return kExitOk;
}

}  // namespace

// The two 2s are the least and most positional arguments; run_decimate indexes positional[0] and
// [1] without a check and relies on them. It calls this function for its error reports, which does
// not recurse because only its pointer is stored here.
Command decimate_command() {
  return Command{
      "decimate",
      "IN.wav OUT.wav --rate R",
      "lower the sample rate of a mono 16-bit WAV file",
      "Runs the library's decimator, exactly as DecimatingInputStream does, from the rate of\n"
      "IN.wav down to R Hz, and writes a mono 16-bit WAV file. 16000 to 8000, 32000 to 16000,\n"
      "24000 to 16000, 44100 to 16000 and 48000 to 16000 use dedicated fixed-point filters;\n"
      "every other pair uses the generic cascade. The input must be mono 16-bit PCM (other\n"
      "formats are refused, not converted). The last few input samples only fill the filter\n"
      "history and produce no output.\n",
      {{"--rate", nullptr, "R", "output sample rate in Hz, below the input's", true}},
      2,
      2,
      run_decimate,
  };
}

}  // namespace sonmira::tool
