// `sonmira aec`: on a generated echo (a delayed, attenuated copy of a
// noise-like reference) it latches on the known delay, returns every
// microphone sample once, equals the stream driver fed from memory in random
// pieces, and removes the echo; refused inputs fail cleanly and write
// nothing. (tests/java/.../EchoCancellingInputStreamTest checks that the
// tool's output equals the Java stream's.)
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>

#include "echo_canceller/echo_canceller_testing.h"
#include "testing/random.h"
#include "tools/sonmira/lib/struct_registry.h"
#include "tools/sonmira/lib/wav_io.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using testing::TempDir;
using testing::write_sound;
using testing::ToolRun;

// Runs the `aec` command on wav files in a temporary folder and compares its exit status, messages
// and output samples with exact expectations. make_echo builds the signal pair, which the tests
// write to files for the command. direct_output feeds the same pair to the stream driver for the
// samples to expect, and power measures what is left of the echo. The struct registry passed along
// here is what `datafile compile` and the named structs in configuration files depend on.
// Arguments start with the name of the command.
ToolRun run(const std::vector<std::string>& args) {
  return testing::run_tool(args, tool::tool_struct_registry());
}

struct Echo {
  std::vector<int16_t> reference;
  // Same length as the reference, and sample i of both belongs to the same moment.
  std::vector<int16_t> microphone;
};

// Noise-like reference; the microphone hears it `delay` samples late at half
// the level, plus a little noise of its own.
Echo make_echo(size_t n, size_t delay, testing::SeededRandom* random) {
  Echo e;
  // Draws from the caller's generator, so the order of this call and the one for the noise decides
  // which values a test sees.
  e.reference = random->int16_values(n, -6000, 6000);
  const std::vector<int16_t> noise = random->int16_values(n, -40, 40);
  e.microphone.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // The first `delay` samples carry noise alone. The test also keeps the unsigned i - delay from
    // wrapping round. Integer division cuts towards zero, so -5 becomes -2.
    const int echo = i >= delay ? e.reference[i - delay] / 2 : 0;
    // The largest magnitude is 6000 / 2 + 40 = 3040, so the cast loses nothing.
    e.microphone[i] = static_cast<int16_t>(echo + noise[i]);
  }
  return e;
}

// The stream driver over the signals in memory, handed out in random pieces
// and read in random lengths (the tool reads whole buffers from files).
std::vector<int16_t> direct_output(const EchoCancellerConfig& config, const Echo& e,
                                   uint32_t rate) {
  const testing::EchoStreamRun run = testing::run_echo_stream(
      config, e.microphone, e.reference, rate, kEchoStreamJavaConfig, 5, 3000, 5000);
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(run.built);
  EXPECT_EQ(run.error, kEchoStreamOk);
  return run.output;
}

// Mean square of the samples in [begin, end). The range must not be empty, as its length is the
// divisor.
double power(const std::vector<int16_t>& x, size_t begin, size_t end) {
  double sum = 0;
  for (size_t i = begin; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum / static_cast<double>(end - begin);
}

TEST(AecCommand, LatchesOnTheKnownDelayAndRemovesTheEcho) {
  testing::SeededRandom random;
  TempDir dir;
  const struct {
    uint32_t rate;
    size_t delay;
    // The expected output after its first line. The times follow from delay and rate: 1234 / 16000
    // s = 77.125 ms and 400 / 8000 s = 50 ms.
    std::string report;
  } cases[] = {
      {16000, 1234,
       "alignment index: -1234 samples = -77.125 ms (reference minus microphone: the echo "
       "arrives 77.125 ms after the reference)\n"},
      {8000, 400,
       "alignment index: -400 samples = -50 ms (reference minus microphone: the echo arrives "
       "50 ms after the reference)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // Four seconds and 123 samples more, so the signal does not end on a whole second and the odd
    // tail has to come back too.
    const Echo e = make_echo(4 * c.rate + 123, c.delay, &random);
    std::string error;
    ASSERT_TRUE(tool::wav_write_all(dir.file("mic.wav"), e.microphone, c.rate, &error));
    ASSERT_TRUE(tool::wav_write_all(dir.file("ref.wav"), e.reference, c.rate, &error));
    const ToolRun result = run({"aec", dir.file("mic.wav"), dir.file("ref.wav"),
                                dir.file("out.wav")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // A search backwards from position 0 can match only at the start, so this is a prefix test.
    // The time taken to latch is left open.
    EXPECT_EQ(result.out.rfind("latched: yes, after ", 0), 0u) << result.out;
    // If there were no line break, find would give npos, npos + 1 wraps to 0, and the whole text
    // would be compared and fail.
    EXPECT_EQ(result.out.substr(result.out.find('\n') + 1), c.report);
    std::vector<int16_t> out;
    int32_t rate = 0;
    ASSERT_TRUE(tool::wav_read_all(dir.file("out.wav"), &out, &rate, &error)) << error;
    EXPECT_EQ(rate, static_cast<int32_t>(c.rate));
    ASSERT_EQ(out.size(), e.microphone.size());
    // Equality sample by sample means that the sizes of the pieces read must have no influence on
    // the result.
    EXPECT_EQ(out, direct_output(testing::default_echo_canceller_config(), e, c.rate));
    // Over the last second the echo is well below the microphone's level.
    const size_t n = out.size();
    // Ratio of the two powers in decibels, where 10 dB means a tenth of the power. The signal is
    // longer than four seconds, so n - c.rate cannot wrap, and the early part before the latch
    // stays out of the measure.
    const double reduction_db =
        10 * std::log10(power(e.microphone, n - c.rate, n) / power(out, n - c.rate, n));
    EXPECT_GT(reduction_db, 10.0);
  }
}

TEST(AecCommand, ConfigurationFromJsonOrBytes) {
  testing::SeededRandom random;
  TempDir dir;
  // One second of signal with a delay of 480 samples, which at 16000 Hz is 30 ms.
  const Echo e = make_echo(16000, 480, &random);
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(dir.file("mic.wav"), e.microphone, 16000, &error));
  ASSERT_TRUE(tool::wav_write_all(dir.file("ref.wav"), e.reference, 16000, &error));
  // A known delay given in the configuration: passed through, then latched.
  testing::write_text(dir.file("known.json"), R"({"precomputed_alignment": 480})");
  const ToolRun known = run({"aec", dir.file("mic.wav"), dir.file("ref.wav"),
                             dir.file("out.wav"), "--config", dir.file("known.json")});
  ASSERT_EQ(known.status, 0) << known.err;
  // The configuration gives the delay as +480, while the report prints reference minus microphone
  // and so shows -480.
  EXPECT_EQ(known.out,
            "latched: yes (precomputed alignment of 480 samples, after passing them through)\n"
            "alignment index: -480 samples = -30 ms (reference minus microphone: the echo "
            "arrives 30 ms after the reference)\n");
  // The same as a compiled file.
  testing::write_text(dir.file("doc.json"),
                      R"({"struct": "EchoCancellerConfig", "value": {"precomputed_alignment": 480}})");
  ASSERT_EQ(run({"datafile", "compile", dir.file("doc.json"), "-o", dir.file("known.data")}).status,
            0);
  const ToolRun from_bytes = run({"aec", dir.file("mic.wav"), dir.file("ref.wav"),
                                  dir.file("out2.wav"), "--config", dir.file("known.data")});
  ASSERT_EQ(from_bytes.status, 0) << from_bytes.err;
  EXPECT_EQ(from_bytes.out, known.out);
  // The second run writes to a file of its own so that the first output is still there to compare.
  EXPECT_EQ(testing::read_bytes(dir.file("out2.wav")), testing::read_bytes(dir.file("out.wav")));
  // Half a second of signal is too short to latch with the default windows
  // (the aligner needs 900 ms of microphone signal).
  const std::vector<int16_t> half(e.microphone.begin(), e.microphone.begin() + 8000);
  // 8000 samples are 500 ms. The reference stays a full second long, so the two inputs also differ
  // in length here.
  ASSERT_TRUE(tool::wav_write_all(dir.file("half.wav"), half, 16000, &error));
  const ToolRun short_run = run({"aec", dir.file("half.wav"), dir.file("ref.wav"),
                                 dir.file("out3.wav")});
  // Failing to latch is not an error: the status is 0, and the report tells that the signal went
  // through unchanged.
  ASSERT_EQ(short_run.status, 0) << short_run.err;
  EXPECT_EQ(short_run.out,
            "latched: no (no alignment estimate reached the latch threshold; the output is the "
            "microphone signal unchanged)\nalignment index: none\n");
  std::vector<int16_t> out;
  int32_t rate = 0;
  ASSERT_TRUE(tool::wav_read_all(dir.file("out3.wav"), &out, &rate, &error)) << error;
  EXPECT_EQ(out, half);
  // 9000 samples of delay against 8000 samples of microphone signal: the end comes before the
  // delay has passed.
  testing::write_text(dir.file("late.json"), R"({"precomputed_alignment": 9000})");
  const ToolRun too_late = run({"aec", dir.file("half.wav"), dir.file("ref.wav"),
                                dir.file("out4.wav"), "--config", dir.file("late.json")});
  ASSERT_EQ(too_late.status, 0) << too_late.err;
  EXPECT_EQ(too_late.out,
            "latched: no (the microphone signal is shorter than the precomputed alignment of "
            "9000 samples; it passed unchanged)\nalignment index: none\n");
  ASSERT_TRUE(tool::wav_read_all(dir.file("out4.wav"), &out, &rate, &error)) << error;
  EXPECT_EQ(out, half);
}

TEST(AecCommand, RefusedInputsWriteNothing) {
  TempDir dir;
  write_sound(dir.file("mic.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, 100);
  write_sound(dir.file("ref8k.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 100);
  write_sound(dir.file("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 16000, 100);
  write_sound(dir.file("24bit.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 16000, 100);
  testing::write_text(dir.file("lpc.json"), R"({"eraser_config": {"eraser_type": 1}})");
  testing::write_text(dir.file("typo.json"), R"({"aligner_config": {"latch": 0.2}})");
  testing::write_text(dir.file("other.json"), R"({"struct": "FrontendConfig", "value": {}})");
  testing::write_bytes(dir.file("bad.data"), {1, 9, 0});
  // Listed after the inputs are written, so an output file left behind by a case, even an empty
  // one, changes the listing.
  const std::vector<std::string> inputs = dir.entries();
  // In the arguments and the messages, @ marks the temporary folder, whose path is known only at
  // run time.
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"rates differ", {"@/mic.wav", "@/ref8k.wav", "@/out.wav"},
       "sonmira aec: '@/mic.wav' is at 16000 Hz but '@/ref8k.wav' at 8000 Hz; the echo canceller "
       "takes both signals at one rate (resample one first, for example: sox @/ref8k.wav -r "
       "16000 OUT.wav)\n"},
      {"stereo microphone", {"@/stereo.wav", "@/mic.wav", "@/out.wav"},
       "sonmira aec: '@/stereo.wav' has 2 channels; the engines take one (mix down or pick a "
       "channel first, for example: sox @/stereo.wav OUT.wav remix 1)\n"},
      {"24-bit reference", {"@/mic.wav", "@/24bit.wav", "@/out.wav"},
       "sonmira aec: '@/24bit.wav' holds 24-bit PCM samples; the engines take 16-bit PCM "
       "(convert with: sox @/24bit.wav -b 16 OUT.wav)\n"},
      {"missing reference", {"@/mic.wav", "@/none.wav", "@/out.wav"},
       "sonmira aec: cannot open '@/none.wav': No such file or directory\n"},
      {"configuration the stream refuses",
       {"@/mic.wav", "@/mic.wav", "@/out.wav", "--config", "@/lpc.json"},
       "sonmira aec: the library refuses the echo canceller configuration '@/lpc.json' for '@/mic.wav' at 16000 "
       "Hz (Failed to allocate EchoCancellerData):\n"
       "  LPC eraser is not supported in echo_canceller_legacy\n"},
      {"configuration bytes the reader refuses",
       {"@/mic.wav", "@/mic.wav", "@/out.wav", "--config", "@/bad.data"},
       "sonmira aec: the library refuses the echo canceller configuration '@/bad.data' for '@/mic.wav' at 16000 "
       "Hz (Failed to parse echo canceller config):\n"
       "  Unknown field id 9 in EchoCancellerConfig\n"},
      {"unknown field", {"@/mic.wav", "@/mic.wav", "@/out.wav", "--config", "@/typo.json"},
       "sonmira aec: @/typo.json: value.aligner_config: unknown field 'latch' in AlignerConfig "
       "(its fields: min_reference_signal_ms, max_reference_signal_ms, min_mixed_signal_ms, "
       "max_mixed_signal_ms, latch_threshold, signal_step_ms, slide_reference_signal)\n"},
      {"another struct", {"@/mic.wav", "@/mic.wav", "@/out.wav", "--config", "@/other.json"},
       "sonmira aec: @/other.json: describes FrontendConfig, not EchoCancellerConfig\n"},
      {"output folder missing", {"@/mic.wav", "@/mic.wav", "@/no/out.wav"},
       "sonmira aec: cannot write '@/no/out.wav': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The arguments and the expected message must have the same folder filled in, as the command
    // quotes paths as it was given them.
    const std::vector<std::string> args = testing::tool_args("aec", c.args, dir);
    const std::string expected = testing::in_dir(c.err, dir);
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, 1);
    // The reader's diagnostics dump follows its first line; the first lines
    // say what matters.
    EXPECT_EQ(result.err.substr(0, expected.size()), expected);
    EXPECT_EQ(result.out, "");
    // The list is taken once for the whole table, so a file left by one case also fails the cases
    // after it.
    EXPECT_EQ(dir.entries(), inputs);
  }
  // Two paths where the command needs three: wrong usage ends with 2, while the refused inputs
  // above end with 1.
  EXPECT_EQ(run({"aec", "a.wav", "b.wav"}).status, 2);
}

}  // namespace
}  // namespace sonmira
