// `sonmira decimate`: the output equals the decimator's reference formulas
// for generated WAV files, and every refused input fails cleanly.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <cstring>

#include "decimation/decimator_testing.h"
#include "testing/random.h"
#include "tools/sonmira/lib/progress.h"
#include "tools/sonmira/lib/wav_io.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using testing::run_tool;
using testing::TempDir;
using testing::write_sound;
using testing::ToolRun;

TEST(DecimateCommand, OutputEqualsTheEngineReference) {
  // One generator serves all conversions, so adding or reordering them changes the noise that
  // later ones get.
  testing::SeededRandom random;
  TempDir dir;
  // Mixes whole ratios such as 48000 to 16000 (3:1) with fractional ones such as 44100 to 16000
  // (441:160) and 48000 to 11025 (640:147).
  const struct {
    int32_t in, out;
  } conversions[] = {{48000, 16000}, {44100, 16000}, {16000, 8000}, {24000, 16000},
                     {32000, 16000}, {22050, 16000}, {48000, 11025}};
  // The tones scale with the input rate. At 48000 Hz they are 624 Hz, which survives, and 19680
  // Hz, which lies above half of either output rate and has to be filtered out; the upper tone is
  // above that limit in the other conversions too.
  for (const auto& c : conversions) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out);
    // 1.3 s: several of the tool's buffers, and a partial one at the end.
    const std::vector<int16_t> x = testing::tones_and_noise(
        c.in * 13 / 10, c.in, {{c.in * 0.013, 9000.0}, {c.in * 0.41, 9000.0}}, 3000, &random);
    std::string error;
    ASSERT_TRUE(tool::wav_write_all(dir.file("in.wav"), x, c.in, &error)) << error;
    const ToolRun run = run_tool({"decimate", dir.file("in.wav"), dir.file("out.wav"), "--rate",
                                  std::to_string(c.out)});
    // Has to stop the test: out.wav is reused by each conversion, so after a failed run the file
    // from the previous one could be read instead.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<int16_t> y;
    int32_t rate = 0;
    ASSERT_TRUE(tool::wav_read_all(dir.file("out.wav"), &y, &rate, &error)) << error;
    EXPECT_EQ(rate, c.out);
    // Exact equality in length and in every sample, with no tolerance for rounding.
    EXPECT_EQ(y, testing::reference_decimate(c.in, c.out, x));
  }
}

TEST(DecimateCommand, RefusedInputsWriteNothing) {
  TempDir dir;
  // The first three files each depart from 16-bit mono in one respect, so that each refusal has a
  // single possible cause.
  write_sound(dir.file("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 16000, 100);
  write_sound(dir.file("24bit.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 16000, 100);
  write_sound(dir.file("float.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, 100);
  // An acceptable input, for the cases where the rate, the output or the argument list is what
  // gets refused.
  write_sound(dir.file("mono.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, 100);
  testing::write_text(dir.file("text.wav"), "not audio at all");
  const std::vector<std::string> inputs = dir.entries();
  const struct {
    const char* label;
    // Arguments after the command name, with @ for the temporary directory. Asking for 16000 from
    // a 16000 Hz file is the boundary case: the new rate must be strictly lower.
    std::vector<std::string> args;
    // A rate that is no positive number gives 2, as the command line alone shows it; a rate that
    // is too high gives 1, because the input has to be opened to know.
    int status;
    std::string err;
  } cases[] = {
      {"two channels", {"@/stereo.wav", "@/out.wav", "--rate", "8000"}, 1,
       "sonmira decimate: '@/stereo.wav' has 2 channels; the engines take one (mix down or pick "
       "a channel first, for example: sox @/stereo.wav OUT.wav remix 1)"},
      {"24-bit", {"@/24bit.wav", "@/out.wav", "--rate", "8000"}, 1,
       "sonmira decimate: '@/24bit.wav' holds 24-bit PCM samples; the engines take 16-bit PCM "
       "(convert with: sox @/24bit.wav -b 16 OUT.wav)"},
      {"float", {"@/float.wav", "@/out.wav", "--rate", "8000"}, 1,
       "sonmira decimate: '@/float.wav' holds 32-bit float samples; the engines take 16-bit PCM "
       "(convert with: sox @/float.wav -b 16 OUT.wav)"},
      {"not audio", {"@/text.wav", "@/out.wav", "--rate", "8000"}, 1,
       "sonmira decimate: cannot read '@/text.wav' as audio: Format not recognised."},
      {"missing input", {"@/none.wav", "@/out.wav", "--rate", "8000"}, 1,
       "sonmira decimate: cannot open '@/none.wav': No such file or directory"},
      {"rate not below the input's", {"@/mono.wav", "@/out.wav", "--rate", "16000"}, 1,
       "sonmira decimate: --rate 16000 must be below the sample rate of '@/mono.wav' (16000 Hz)"},
      {"rate not a number", {"@/mono.wav", "@/out.wav", "--rate", "8k"}, 2,
       "sonmira decimate: --rate must be a positive number of Hz, not '8k'"},
      {"rate zero", {"@/mono.wav", "@/out.wav", "--rate=0"}, 2,
       "sonmira decimate: --rate must be a positive number of Hz, not '0'"},
      {"output folder missing", {"@/mono.wav", "@/no/out.wav", "--rate", "8000"}, 1,
       "sonmira decimate: cannot write '@/no/out.wav': No such file or directory"},
      {"output is the input", {"@/mono.wav", "@/mono.wav", "--rate", "8000"}, 2,
       "sonmira decimate: '@/mono.wav' is both the input and the output; write to another file"},
      {"no rate", {"@/mono.wav", "@/out.wav"}, 2, "sonmira decimate: missing --rate R"},
      {"no output", {"@/mono.wav", "--rate", "8000"}, 2, "sonmira decimate: missing arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> args = testing::tool_args("decimate", c.args, dir);
    const std::string expected = testing::in_dir(c.err, dir);
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), expected);
    // Covers out.wav and leftover temporary files alike, also where the refusal concerns the
    // output path.
    EXPECT_EQ(dir.entries(), inputs);
  }
}

TEST(ProgressBar, DrawsForLongInputsOnlyAndErasesItself) {
  // A temporary file captures what the bar draws, so the exact characters can be compared.
  FILE* stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  {
    // Four seconds of samples at 16000 Hz, too short for a bar. Nothing from this block may show
    // up in the text compared at the end, not even an erase sequence.
    tool::ProgressBar short_input(stream, "decimate", 4 * 16000, 16000);
    EXPECT_FALSE(short_input.enabled());
    short_input.update(16000);
  }
  {
    tool::ProgressBar bar(stream, "decimate", 10 * 16000, 16000);
    EXPECT_TRUE(bar.enabled());
    // The argument is the position reached, not an increment: 80000 of 160000 samples is 50%, or
    // 15 of the 30 cells.
    bar.update(5 * 16000);
    bar.update(5 * 16000 + 1);  // same percent: not redrawn
    bar.update(10 * 16000);
  }
  // The bar above is already destroyed, so its erase sequence is in the stream. Going from writing
  // to reading on one stream also requires a repositioning call like this.
  rewind(stream);
  // Zero-filled and read one byte short of its size, so the text stays terminated for the string
  // comparison.
  char text[512] = {};
  fread(text, 1, sizeof(text) - 1, stream);
  fclose(stream);
  // Expects the 0% line drawn ahead of the first update, one line each for 50% and 100%, and
  // finally a carriage return with the escape that clears the line.
  EXPECT_STREQ(text,
               "\rdecimate [..............................]   0%  0.0 s / 10.0 s"
               "\rdecimate [###############...............]  50%  5.0 s / 10.0 s"
               "\rdecimate [##############################] 100%  10.0 s / 10.0 s"
               "\r\033[K");
}

}  // namespace
}  // namespace sonmira
