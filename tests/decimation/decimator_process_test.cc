// Decimator processing: known answers per mode, the reference formulas over
// whole signals, and streaming invariance (random blocks and output room).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "decimation/decimator_testing.h"
#include "sonmira/decimation/decimator.h"
#include "testing/random.h"

namespace sonmira {
namespace {

using testing::TestDecimator;

TEST(DecimatorProcess, ConstantInputSettlesAtTheModeGain) {
  const struct {
    const char* label;
    int32_t in, out;
    int16_t value, expected;
  } cases[] = {
      {"mode 0: taps sum to 256", 16000, 8000, 1000, 1000},
      {"mode 0: symmetric clamp", 16000, 8000, -32768, -32767},
      {"mode 0 at 32k", 32000, 16000, 32767, 32767},
      {"mode 1: gain 270/256", 24000, 16000, 1000, 1054},
      {"mode 1: the only mode reaching -32768", 24000, 16000, -32768, -32768},
      {"mode 1: positive full scale", 24000, 16000, 32767, 32767},
      {"mode 2: gain 1", 44100, 16000, 1000, 1000},
      {"mode 2: symmetric clamp", 44100, 16000, -32768, -32767},
      {"mode 3: gain 18522/16384", 48000, 16000, 1000, 1130},
      {"mode 3: symmetric clamp", 48000, 16000, -32768, -32767},
      {"mode 4: each stage keeps 8191/8192, truncated", 32000, 8000, 1000, 998},
      {"mode 4: three stages lose 4 each", 44100, 8000, -32768, -32756},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<int16_t> x(4000, c.value);
    const std::vector<int16_t> y = testing::decimate_at_once(c.in, c.out, 480, x);
    ASSERT_GT(y.size(), 100u);
    // Past the transient every output is the settled value.
    for (size_t i = y.size() - 50; i < y.size(); ++i) ASSERT_EQ(y[i], c.expected) << "output " << i;
  }
}

TEST(DecimatorProcess, HalfNeedsFifteenSamples) {
  TestDecimator d(16000, 8000, 160);
  std::vector<int16_t> x(15, 100);
  std::vector<int16_t> out(8, -1);
  int32_t consumed = -1;
  int32_t produced = -1;
  d.process(x.data(), 14, &consumed, out.data(), 8, &produced);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(produced, 0);
  d.process(x.data(), 15, &consumed, out.data(), 8, &produced);
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(produced, 1);
  EXPECT_EQ(out[0], 100);
  // Room limits the outputs and the consumption with them.
  std::vector<int16_t> more(40, 7);
  d.process(more.data(), 40, &consumed, out.data(), 3, &produced);
  EXPECT_EQ(produced, 3);
  EXPECT_EQ(consumed, 6);
}

TEST(DecimatorProcess, TwoThirdsStartsWithTheOnSampleFilterOverZeros) {
  TestDecimator d(24000, 16000, 240);
  const std::vector<int16_t> x = {1600, 3200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<int16_t> out(4);
  int32_t consumed = 0;
  int32_t produced = 0;
  d.process(x.data(), 1, &consumed, out.data(), 1, &produced);
  EXPECT_EQ(consumed, 1);
  ASSERT_EQ(produced, 1);
  EXPECT_EQ(out[0], 1600 * 16 / 256);  // the last tap over x[0], eight zeros before it
  // The second output is the mid-sample filter over x[-7 .. 2].
  d.process(x.data() + 1, 2, &consumed, out.data(), 1, &produced);
  EXPECT_EQ(consumed, 2);
  ASSERT_EQ(produced, 1);
  EXPECT_EQ(out[0], (1600 * -18 + 3200 * 6) / 256);
}

TEST(DecimatorProcess, Resampler44kPhaseSequenceAndIndexSteps) {
  TestDecimator d(44100, 16000, 441);
  const std::vector<int16_t> x(100, 500);
  std::vector<int16_t> out(1);
  int32_t consumed = 0;
  int32_t produced = 0;
  // No room: the input is prefiltered into the buffer, nothing is emitted.
  d.process(x.data(), 100, &consumed, out.data(), 0, &produced);
  EXPECT_EQ(consumed, 100);
  EXPECT_EQ(produced, 0);
  const Resampler44kState* s = d.state()->resampler_44k;
  EXPECT_EQ(s->count, 102);
  const int expected_phases[] = {0, 121, 82, 43, 4, 125, 86, 47, 8, 129};
  const int expected_steps[] = {2, 3, 3, 3, 2, 3, 3, 3, 2, 3};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s->phase, expected_phases[i]);
    const int count_before = s->count;
    d.process(x.data(), 0, &consumed, out.data(), 1, &produced);
    EXPECT_EQ(produced, 1);
    EXPECT_EQ(count_before - s->count, expected_steps[i]);
  }
}

TEST(DecimatorProcess, Resampler44kFirstOutputNeedsFourSamples) {
  TestDecimator d(44100, 16000, 441);
  const std::vector<int16_t> x = {1000, 1000, 1000, 1000};
  std::vector<int16_t> out(4);
  int32_t consumed = 0;
  int32_t produced = 0;
  d.process(x.data(), 3, &consumed, out.data(), 4, &produced);
  EXPECT_EQ(consumed, 3);
  EXPECT_EQ(produced, 0);
  d.process(x.data() + 3, 1, &consumed, out.data(), 4, &produced);
  EXPECT_EQ(consumed, 1);
  ASSERT_EQ(produced, 1);
  // Row 0 over [0, 0, f0, f1, f2, f3] with the prefilter's first outputs.
  const int32_t f0 = 64000;
  const int32_t f1 = f0 + 64000;
  const int32_t f2 = f1 + 64000 - 9 * f0 / 16;
  const int32_t f3 = f2 + 64000 - 9 * f1 / 16;
  EXPECT_EQ(out[0], (37 * f0 + 34 * f1 + 20 * f2 + 1 * f3) >> 14);
}

TEST(DecimatorProcess, GenericKeepsOutputItHasNoRoomFor) {
  // 44100 -> 8000: rational 441/320, then two halvings.
  TestDecimator d(44100, 8000, 441);
  testing::SeededRandom random;
  const std::vector<int16_t> x = random.int16_values(441 + 7);
  std::vector<int16_t> out(64);
  int32_t consumed = 0;
  int32_t produced = 0;
  d.process(x.data(), 448, &consumed, out.data(), 10, &produced);
  EXPECT_GT(consumed, 0);
  EXPECT_EQ(produced, 10);
  const int32_t buffered = d.state()->pending;
  EXPECT_GT(buffered, 10);
  EXPECT_EQ(d.state()->read_pos, 10);
  // Buffered output comes first and no input is taken meanwhile.
  std::vector<int16_t> delivered(out.begin(), out.begin() + 10);
  const int32_t taken = consumed;
  while (d.state()->pending > 0) {
    const int32_t before = d.state()->read_pos;
    d.process(x.data() + taken, 448 - taken, &consumed, out.data(), 10, &produced);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(produced, std::min(10, buffered - before));
    delivered.insert(delivered.end(), out.begin(), out.begin() + produced);
  }
  EXPECT_EQ(static_cast<int32_t>(delivered.size()), buffered);
  // The same samples come out of a stream with ample room.
  const std::vector<int16_t> whole = testing::decimate_at_once(44100, 8000, 441, x);
  ASSERT_GE(whole.size(), delivered.size());
  EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), whole.begin()));
}

TEST(DecimatorProcess, GenericCallReportingNoProgressHasNothingLeft) {
  // 192000 -> 8000: a 3/2 step and four halvings. Offered more input than its
  // room, the rational stage fills its window with 14 samples; the next call
  // must not stop at working off that window alone (0 consumed, 0 produced)
  // while input and room remain, or the caller would strand its input.
  TestDecimator d(192000, 8000, 480);
  const std::vector<int16_t> x(3000, 1000);
  std::vector<int16_t> out(4000);
  int32_t consumed = 0;
  int32_t produced = 0;
  d.process(x.data(), 3000, &consumed, out.data(), 4000, &produced);
  ASSERT_LT(consumed, 3000);
  ASSERT_EQ(d.state()->rational_state->held, 14);
  const int32_t taken = consumed;
  d.process(x.data() + taken, 3000 - taken, &consumed, out.data(), 4000, &produced);
  EXPECT_GT(consumed, 0);
}

TEST(DecimatorProcess, ZeroRoomConsumptionPerMode) {
  const struct {
    const char* label;
    int32_t in, out;
    int32_t expected_consumed;  // -1: checked separately
  } cases[] = {
      {"mode 0 takes nothing", 16000, 8000, 0},
      {"mode 1 fills its window to 17 samples", 24000, 16000, 9},
      {"mode 2 fills its prefiltered buffer", 44100, 16000, 100 - 2},
      {"mode 3 takes nothing", 48000, 16000, 0},
      {"mode 4 runs its cascade into its buffer", 44100, 8000, -1},
  };
  testing::SeededRandom random;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestDecimator d(c.in, c.out, 100);
    std::vector<int16_t> pending = random.int16_values(100);
    std::vector<int16_t> out;
    EXPECT_EQ(d.drive(&pending, 0, &out), 0);
    const int32_t consumed = 100 - static_cast<int32_t>(pending.size());
    if (c.expected_consumed >= 0) {
      EXPECT_EQ(consumed, c.expected_consumed);
    } else {
      EXPECT_GT(consumed, 90);
      EXPECT_GT(d.state()->pending, 0);
    }
  }
}

// Every conversion the stream may see, each mode and several cascades.
struct Conversion {
  int32_t in, out;
};
const Conversion kConversions[] = {
    {16000, 8000},  {32000, 16000}, {24000, 16000}, {44100, 16000}, {48000, 16000},
    {44100, 8000},  {48000, 8000},  {32000, 8000},  {48000, 24000}, {22050, 16000},
    {96000, 44100}, {16134, 16000}, {65535, 32768}, {192000, 8000}, {11025, 8000},
};

std::vector<int16_t> test_signal(int32_t n, int32_t rate, testing::SeededRandom* random) {
  // Tones below and above the output Nyquist frequency, noise, and a stretch
  // of full-scale square wave that drives every filter to saturation.
  std::vector<int16_t> x = testing::tones_and_noise(
      n, rate, {{rate * 0.013, 9000.0}, {rate * 0.41, 9000.0}}, 4000, random);
  for (int32_t i = n / 2; i < n / 2 + 400 && i < n; ++i) x[i] = (i / 5) % 2 ? 32767 : -32768;
  return x;
}

TEST(DecimatorProcess, MatchesReferenceFormulas) {
  testing::SeededRandom random;
  for (const Conversion& c : kConversions) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out);
    const std::vector<int16_t> x = test_signal(3000, c.in, &random);
    const std::vector<int16_t> expected = testing::reference_decimate(c.in, c.out, x);
    EXPECT_EQ(testing::decimate_at_once(c.in, c.out, 480, x), expected);
  }
}

TEST(DecimatorProcess, RandomBlocksAndRoomGiveTheSameOutput) {
  testing::SeededRandom random;
  for (const Conversion& c : kConversions) {
    for (int32_t ideal : {6, 7, 33, 441}) {
      SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << ", ideal " << ideal);
      const std::vector<int16_t> x = test_signal(2500, c.in, &random);
      const std::vector<int16_t> whole = testing::decimate_at_once(c.in, c.out, ideal, x);
      EXPECT_EQ(whole, testing::reference_decimate(c.in, c.out, x));
      for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(testing::decimate_in_pieces(c.in, c.out, ideal, x, &random), whole)
            << "run " << run;
      }
    }
  }
}

TEST(DecimatorProcess, Resampler44kWorstCasePrefilterGrowthStaysExact) {
  // Input whose signs follow the prefilter's impulse response drives its
  // output to the largest magnitude; the 32-bit sums must still be exact.
  std::vector<double> h = {1.0, 1.0};
  for (int i = 2; i < 200; ++i) h.push_back(h[i - 1] - 0.5625 * h[i - 2]);
  std::vector<int16_t> x;
  for (int rep = 0; rep < 6; ++rep) {
    for (int i = 199; i >= 0; --i) x.push_back(h[i] >= 0 ? 32767 : -32768);
    for (int i = 199; i >= 0; --i) x.push_back(h[i] >= 0 ? -32768 : 32767);
  }
  EXPECT_EQ(testing::decimate_at_once(44100, 16000, 441, x), testing::reference_44k1_to_16k(x));
}

}  // namespace
}  // namespace sonmira

namespace sonmira {
namespace {

// decimator_process_all is the native's loop: with limited output room it
// stops where the room runs out, and the unconsumed rest comes first next time.
TEST(DecimatorProcess, ProcessAllDoesOneStreamBufferOfWork) {
  testing::SeededRandom random;
  for (const Conversion& c : {Conversion{16000, 8000}, Conversion{44100, 16000},
                              Conversion{48000, 16000}, Conversion{22050, 16000}}) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out);
    const std::vector<int16_t> x = test_signal(2000, c.in, &random);
    TestDecimator d(c.in, c.out, 160);
    std::vector<int16_t> pending = x;
    std::vector<int16_t> out;
    // Until no progress: mode 2 can take all input into its buffer while
    // its output still waits for room.
    for (;;) {
      std::vector<int16_t> room(37);
      int32_t consumed = -1;
      int32_t produced = -1;
      decimator_process_all(pending.data(), static_cast<int32_t>(pending.size()), d.data(),
                            d.state(), &consumed, room.data(), 37, &produced);
      ASSERT_GE(consumed, 0);
      ASSERT_LE(produced, 37);
      if (consumed == 0 && produced == 0) break;
      pending.erase(pending.begin(), pending.begin() + consumed);
      out.insert(out.end(), room.begin(), room.begin() + produced);
    }
    EXPECT_EQ(out, testing::reference_decimate(c.in, c.out, x));
  }
}

}  // namespace
}  // namespace sonmira
