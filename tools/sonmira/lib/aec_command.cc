// `sonmira aec MIC.wav REF.wav OUT.wav [--config C]`: the echo canceller over
// two WAV files, built as EchoCancellingInputStream.nativeNew builds it
// (echo_canceller_config_read, echo_canceller_data_build,
// echo_canceller_state_build) and read through the stream driver that reads
// it as the Java stream does (echo_canceller/echo_stream.h, with the Java
// stream's buffer sizes): a reference continued with silence once it ends,
// then the flush, then the microphone samples the echo canceller never took,
// unchanged. The output holds every microphone sample once, in order.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "sonmira/echo_canceller/echo_canceller.h"
#include "sonmira/echo_canceller/echo_stream.h"
#include "sonmira/support/arena.h"
#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/library_log.h"
#include "tools/sonmira/lib/progress.h"
#include "tools/sonmira/lib/struct_input.h"
#include "tools/sonmira/lib/tool.h"
#include "tools/sonmira/lib/wav_io.h"

namespace sonmira::tool {

namespace {

// The serialized empty configuration, every field at its default (the Java
// stream's default).
constexpr uint8_t kDefaultConfig[] = {0};

// Owns the arena that the configuration, data and state are built in, so the pointers from data()
// and state() are valid only while this object lives. It cannot be copied, because two destructors
// would then free the same arena.
class EchoCanceller {
 public:
  EchoCanceller() : arena_(arena_init_heap()) {}
  ~EchoCanceller() { arena_free_all(&arena_); }
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // The steps of nativeNew; on failure *failed_step holds the exception
  // message the stream would raise.
  bool build(const uint8_t* config_bytes, size_t size, uint32_t sample_rate,
             const char** failed_step) {
    EchoCancellerConfig config;
    if (!echo_canceller_config_read(config_bytes, size, &config, &arena_)) {
      *failed_step = "Failed to parse echo canceller config";
      return false;
    }
    // The sample rate is not part of the configuration bytes; the same configuration can be
    // accepted at one rate and refused at another.
    const EchoCancellerCreationConfig params{sample_rate};
    // Each step needs the result of the one before, so the first failure ends the build. Whatever
    // was already allocated stays in the arena until the destructor runs.
    if (echo_canceller_data_build(&config, &params, &data_, &arena_) == nullptr) {
      *failed_step = "Failed to allocate EchoCancellerData";
      return false;
    }
    if (echo_canceller_state_build(&data_, &state_, &arena_) == nullptr) {
      *failed_step = "Failed to allocate EchoCancellerState";
      return false;
    }
    return true;
  }
  const EchoCancellerData* data() const { return &data_; }
  EchoCancellerState* state() { return &state_; }

 private:
  StructArena arena_;
  EchoCancellerData data_{};
  EchoCancellerState state_{};
};

// A WAV file as a source of the stream driver; a read failure keeps its
// message.
struct WavSource {
  // The stream driver holds a pointer to this struct as its read context, so it must outlive the
  // stream.
  WavReader* reader;
  std::string error;
  ProgressBar* progress;  // the microphone's, or null
  int64_t read = 0;
};

// The count goes back to the driver unchanged, including zero and negative values, and only a
// positive one moves the progress bar. The error text stays in the source because the callback can
// return nothing but a number.
int64_t read_wav(void* context, int16_t* samples, size_t capacity) {
  WavSource* source = static_cast<WavSource*>(context);
  const int64_t n = source->reader->read(samples, static_cast<int64_t>(capacity), &source->error);
  if (n > 0 && source->progress != nullptr) {
    source->read += n;
    source->progress->update(source->read);
  }
  return n;
}

// `samples` in `unit` (1000: ms, 1: s) with at most three decimals.
std::string duration(int64_t samples, int32_t sample_rate, double unit) {
  // At 16000 Hz, 24 samples in milliseconds print as "1.500" and become "1.5", while 1600 samples
  // print as "100.000" and become "100". Stripping zeros stops at the decimal point, so the zeros
  // of the whole part survive.
  char text[64];
  snprintf(text, sizeof(text), "%.3f", unit * static_cast<double>(samples) / sample_rate);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  // A tiny negative value rounds to "-0.000", which the stripping leaves as "-0".
  return s == "-0" ? "0" : s;
}

std::string milliseconds(int64_t samples, int32_t sample_rate) {
  return duration(samples, sample_rate, 1000.0);
}

// Checks the arguments first, then the inputs, then the configuration, and opens the output after
// all of them, so a refusal at any of these steps does not touch an existing OUT.wav. Then it
// pumps the stream into the writer and reports from the canceller's final state.
int run_aec(ToolContext& context, const ParsedArgs& args) {
  static const Command command = aec_command();
  const std::string& mic_path = args.positional[0];
  const std::string& reference_path = args.positional[1];
  const std::string& output_path = args.positional[2];
  std::string error;
  // Standard input can be consumed only once, so it cannot supply two signals.
  if (is_standard_stream(mic_path) && is_standard_stream(reference_path)) {
    return tool_usage_error(context, command,
                            "standard input can give MIC.wav or REF.wav, not both");
  }
  // Done before anything is opened, because writing the output over a file that is still being
  // read would destroy the input.
  if (!check_output_is_not_input(mic_path, output_path, &error) ||
      !check_output_is_not_input(reference_path, output_path, &error) ||
      (args.has("--config") &&
       !check_output_is_not_input(args.get("--config"), output_path, &error))) {
    return tool_usage_error(context, command, error);
  }
  WavReader microphone;
  if (!microphone.open(mic_path, &error)) return tool_fail(context, command, error);
  tool_warn(context, command, microphone.warning());
  WavReader reference;
  if (!reference.open(reference_path, &error)) return tool_fail(context, command, error);
  tool_warn(context, command, reference.warning());
  const int32_t rate = microphone.sample_rate();
  // With a microphone at 16000 Hz and a reference at 48000 Hz, the message suggests converting the
  // reference to 16000, since the output is written at the microphone's rate.
  if (reference.sample_rate() != rate) {
    return tool_fail(context, command,
                     "'" + mic_path + "' is at " + std::to_string(rate) + " Hz but '" +
                         reference_path + "' at " + std::to_string(reference.sample_rate()) +
                         " Hz; the echo canceller takes both signals at one rate (resample one "
                         "first, for example: sox " + reference_path + " -r " +
                         std::to_string(rate) + " OUT.wav)");
  }

  // Starts as the default and is replaced when --config is given, so the build below has one path
  // for both cases.
  AlignedBytes config_bytes(kDefaultConfig, sizeof(kDefaultConfig));
  std::string config_name = "the default configuration";
  if (args.has("--config")) {
    const std::string path = args.get("--config");
    if (!struct_bytes_from_file(context.registry, path, "EchoCancellerConfig", true,
                                &config_bytes, &error)) {
      return tool_fail(context, command, error);
    }
    config_name = "'" + path + "'";
  }
  EchoCanceller canceller;
  {
    // Lives only around the build, so the messages it returns belong to the configuration and not
    // to the later audio run. They are fetched before the result is tested, and shown only when
    // the build failed.
    LibraryLog log;
    const char* failed_step = nullptr;
    const bool built = canceller.build(config_bytes.data(), config_bytes.size(),
                                       static_cast<uint32_t>(rate), &failed_step);
    const std::string messages = log.finish();
    if (!built) {
      return tool_fail_with_log(context, command,
                                "the library refuses the echo canceller configuration " +
                                    config_name + " for '" + mic_path + "' at " +
                                    std::to_string(rate) + " Hz (" + failed_step + "):",
                                messages);
    }
  }
  const EchoCancellerData* data = canceller.data();
  EchoCancellerState* state = canceller.state();

  WavWriter writer;
  if (!writer.open(output_path, rate, &error)) return tool_fail(context, command, error);
  // Measured in microphone frames; the reference source gets a null progress pointer so its reads
  // do not advance the bar.
  ProgressBar progress(context.progress, "aec", microphone.frames(), rate);
  WavSource mic_source{&microphone, "", &progress};
  WavSource reference_source{&reference, "", nullptr};
  // Separate from the canceller's arena, so the stream can be released while the state is still
  // needed for the report.
  StructArena stream_arena = arena_init_heap();
  EchoStreamState* stream = echo_stream_build(
      &kEchoStreamJavaConfig, data, state, EchoStreamSource{read_wav, &mic_source},
      EchoStreamSource{read_wav, &reference_source}, nullptr, &stream_arena);
  // From here until the stream arena is freed, errors have to leave through this lambda, or that
  // arena would not be released. The bar is finished before the message is printed.
  auto fail = [&](const std::string& message) {
    progress.finish();
    arena_free_all(&stream_arena);
    return tool_fail(context, command, message);
  };
  if (stream == nullptr) return fail("out of memory");
  std::vector<int16_t> output(stream->output_samples);
  for (;;) {
    // A positive result is a number of samples to write, zero is the end, and a negative one is a
    // failure.
    const int64_t n = echo_stream_read(stream, output.data(), output.size());
    if (n == 0) break;
    if (n < 0) {
      // This failure comes from the canceller and not from a file, so neither source has a message
      // for it.
      if (stream->error == kEchoStreamStuck) return fail("the echo canceller stopped taking input");
      return fail(!mic_source.error.empty() ? mic_source.error : reference_source.error);
    }
    if (!writer.write(output.data(), n, &error)) return fail(error);
  }
  // `stream` is invalid after this line. `state` belongs to the canceller and can still be read.
  arena_free_all(&stream_arena);
  // After the latch the aligner is never called again: its count of
  // microphone samples is the one at the latch.
  const int64_t latched_after = state->aligner_state.mixed_samples_taken;
  progress.finish();
  // A failure to finish the file is reported as an error, so the report below appears only for a
  // completed output.
  if (!writer.close(&error)) return tool_fail(context, command, error);

  // Audio on standard output leaves the report to the error stream.
  std::ostream& out = is_standard_stream(output_path) ? context.err : context.out;
  // No latch is still a success: the microphone signal was written unchanged. The two texts
  // separate a signal too short for a fixed alignment from a search that found none.
  if (state->result.latched == 0) {
    if (data->precomputed_alignment >= 0) {
      out << "latched: no (the microphone signal is shorter than the precomputed alignment of "
          << data->precomputed_alignment << " samples; it passed unchanged)\n";
    } else {
      out << "latched: no (no alignment estimate reached the latch threshold; the output is "
             "the microphone signal unchanged)\n";
    }
    out << "alignment index: none\n";
    return kExitOk;
  }
  const int32_t index = echo_canceller_alignment_index(state);
  if (data->precomputed_alignment >= 0) {
    out << "latched: yes (precomputed alignment of " << data->precomputed_alignment
        << " samples, after passing them through)\n";
  } else {
    char score[32];
    // The score is scaled by 32768, so 16384 prints as 0.500.
    snprintf(score, sizeof(score), "%.3f", state->result.score / 32768.0);
    out << "latched: yes, after " << duration(latched_after, rate, 1.0)
        << " s of microphone signal (score " << score << ")\n";
  }
  out << "alignment index: " << index << " samples = " << milliseconds(index, rate)
      << " ms (reference minus microphone: ";
  // At 16000 Hz an index of -800 reads as an echo 50 ms after the reference, and +160 as a
  // microphone lead of 10 ms. Widening to 64 bits before the negation keeps the lowest int32 value
  // representable.
  if (index <= 0) {
    out << "the echo arrives " << milliseconds(-static_cast<int64_t>(index), rate)
        << " ms after the reference)\n";
  } else {
    out << "the microphone leads the reference by " << milliseconds(index, rate) << " ms)\n";
  }
  return kExitOk;
}

}  // namespace

// run_aec reads positional[0] to positional[2] without checking, so it relies on the argument
// counts given here.
Command aec_command() {
  return Command{
      "aec",
      "MIC.wav REF.wav OUT.wav [--config C.data|C.json]",
      "remove the loudspeaker echo from a microphone recording",
      "Runs the library's echo canceller, exactly as EchoCancellingInputStream does, on the\n"
      "microphone signal MIC.wav (near-end speech plus the echo) with the loudspeaker signal\n"
      "REF.wav, and writes the echo-cancelled microphone signal to OUT.wav: every microphone\n"
      "sample once, in order (unchanged until the delay of the echo is found, then with the\n"
      "echo erased). A reference shorter than the microphone is continued with silence.\n"
      "Both files must be mono 16-bit PCM at one sample rate. Prints whether the delay was\n"
      "latched and the alignment index (reference minus microphone sample index: an echo\n"
      "that arrives d samples late gives -d) in samples and milliseconds.\n\n"
      "--config takes an EchoCancellerConfig: a serialized one (C.data) or its JSON\n"
      "(C.json, as for 'sonmira datafile compile', or just the object of its fields).\n"
      "Without it every field takes its default. A configuration the library refuses at the\n"
      "files' sample rate prints the library's messages.\n",
      {{"--config", nullptr, "C", "EchoCancellerConfig, serialized or as .json "
                                  "(default: all defaults)"}},
      3,
      3,
      run_aec,
  };
}

}  // namespace sonmira::tool
