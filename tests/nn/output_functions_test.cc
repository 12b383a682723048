/*
 * Pins the network output functions to exact numbers, many of them worked out by hand in the case
 * tables. Most function tests go through apply, which hands raw int32 outputs and a scale a to
 * output_function_apply and returns the int16 and float results side by side. The last two tests
 * call the approximations of exp and the sigmoid directly, in fixed point where 2^25 stands for 1.
 * No state passes from one test to the next.
 */
#include "sonmira/nn/output_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace sonmira {
namespace {

using testing::LogCapture;

struct Result {
  std::vector<int16_t> q;
  std::vector<float> p;
};

// Both result buffers start at −7, which no case expects, so an entry the function left alone
// stays recognisable. A false return is a non-fatal failure, and the caller still gets the
// buffers.
Result apply(uint32_t function, const std::vector<int32_t>& outputs, int32_t a) {
  Result r{std::vector<int16_t>(outputs.size(), -7), std::vector<float>(outputs.size(), -7.0f)};
  EXPECT_TRUE(output_function_apply(function, outputs.data(), static_cast<int32_t>(outputs.size()),
                                    a, r.q.data(), r.p.data()));
  return r;
}

TEST(OutputFunctions, IntegerSoftmax) {
  struct Case {
    const char* label;
    std::vector<int32_t> outputs;
    int32_t a;
    std::vector<int16_t> q;
  };
  // Each q is e / S with both divisions truncated, so a row need not add up to 32768: one scale
  // apart gives 2^25 / 1400 = 23967 and 12343986 / 1400 = 8817, together 32784.
  const Case cases[] = {
      // e = 2^25 each, S = 2^26 >> 15 = 2048, q = 16384.
      {"two equal", {100, 100}, 64, {16384, 16384}},
      {"three equal", {-5, -5, -5}, 64, {10922, 10922, 10922}},
      // h = 16 · 65536 has 21 bits: e = 0; the larger gets 32768, clamped.
      {"far larger", {0, 16 * 64}, 64, {0, 32767}},
      {"scale zero is uniform", {1, 1000}, 0, {16384, 16384}},
      // One scale apart: h = 65536, E = 12343986; S = (2^25 + E) >> 15 = 1400.
      {"one scale apart", {64, 0}, 64, {23967, 8817}},
      {"extremes", {INT32_MIN, INT32_MAX}, 1, {0, 32767}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result r = apply(kOutputIntegerSoftmax, c.outputs, c.a);
    EXPECT_EQ(r.q, c.q);
    // The float is derived from the clamped int16, so a certain outcome reads 32767 / 32768 and
    // not 1.
    for (size_t i = 0; i < r.q.size(); ++i) EXPECT_EQ(r.p[i], r.q[i] / 32768.0f);
  }
}

TEST(OutputFunctions, IntegerSigmoid) {
  struct Case {
    const char* label;
    int32_t output;
    int32_t a;
    int16_t q;
  };
  // Plus and minus one add up to 23955 + 8812 = 32767, one short of 32768, so neither can be
  // replaced by 32768 minus the other.
  const Case cases[] = {
      {"zero", 0, 100, 16384},
      {"large positive", 1000 * 4096, 4096, 32767},
      {"large negative", -1000 * 4096, 4096, 0},
      // |v| · 65536 / a is kept to 32 bits: 2^31 · 2^16 wraps to 0.
      {"quotient wraps", INT32_MIN, 1, 16384},
      // d = 65536 (x = 1): P = 24530255, >> 10 = 23955 (0.731).
      {"plus one", 256, 256, 23955},
      {"minus one", -256, 256, 8812},
      {"scale zero", 12345, 0, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result r = apply(kOutputIntegerSigmoid, {c.output}, c.a);
    EXPECT_EQ(r.q[0], c.q);
    EXPECT_EQ(r.p[0], c.q / 32768.0f);
  }
}

TEST(OutputFunctions, IntegerFunctionsLeaveFloatOutputsAlone) {
  struct Case {
    const char* label;
    uint32_t function;
    std::vector<int32_t> outputs;
    int32_t a;
    std::vector<int16_t> q;
  };
  // Int8 divides truncating toward zero and then clamps: −250 / 100 gives −2, 12800 / 100 = 128
  // gives 127. Scaling multiplies and keeps the low 16 bits: 20000 · 3 = 60000 reads as −5536.
  const Case cases[] = {
      {"int8 clamps", kOutputInt8, {-12900, 12800, -250, 299, INT32_MIN}, 100, {-128, 127, -2, 2, -128}},
      {"int8 minimum over minus one", kOutputInt8, {INT32_MIN, 5}, -1, {127, -5}},
      {"int8 scale zero", kOutputInt8, {1000, -1000}, 0, {0, 0}},
      {"identity low bits", kOutputIdentity, {0x12345, -1, 0x18000}, 7, {0x2345, -1, -32768}},
      {"scaling low bits", kOutputScaling, {20000, -3, INT32_MIN}, 3, {-5536, -9, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result r = apply(c.function, c.outputs, c.a);
    EXPECT_EQ(r.q, c.q);
    for (float p : r.p) EXPECT_EQ(p, -7.0f);
  }
}

TEST(OutputFunctions, FloatSoftmax) {
  // y = (0, ln 3): p = 1/4, 3/4.
  const int32_t a = 100000;
  // The cast drops less than one unit in 100000 from ln 3, which moves the probabilities by about
  // 2e-6 at most, inside the tolerance of 1e-5.
  const Result r = apply(kOutputFloatSoftmax, {0, static_cast<int32_t>(std::log(3.0) * a)}, a);
  EXPECT_NEAR(r.p[0], 0.25f, 1e-5);
  EXPECT_NEAR(r.p[1], 0.75f, 1e-5);
  EXPECT_EQ(r.q[0], static_cast<int16_t>(std::floor(r.p[0] * 32768.0f)));
  EXPECT_EQ(r.q[1], static_cast<int16_t>(std::floor(r.p[1] * 32768.0f)));
  // A single output has probability 1: 32768 is clamped to 32767.
  EXPECT_EQ(apply(kOutputFloatSoftmax, {5}, 3).q[0], 32767);
  // Scale 0 gives NaN probabilities; their int16 value is defined as 0.
  EXPECT_EQ(apply(kOutputFloatSoftmax, {0, 0}, 0).q, (std::vector<int16_t>{0, 0}));
}

TEST(OutputFunctions, UnknownFunctionWritesNothing) {
  LogCapture log;
  int32_t outputs[2] = {1, 2};
  int16_t q[2] = {9, 9};
  float p[2] = {9, 9};
  EXPECT_FALSE(output_function_apply(6, outputs, 2, 1, q, p));
  EXPECT_EQ(log.text(), "Unknown network output function 6\n");
  EXPECT_EQ(q[0], 9);
  EXPECT_EQ(p[1], 9.0f);
}

// Known answers of the three tables at points in every bit-length row,
// produced by a separate transcription of the formulas
// (tests/data/nn/output_tables.py).
TEST(OutputFunctions, ApproximationTablesMatchKnownAnswers) {
  std::ifstream in(std::string(SONMIRA_TEST_DATA_DIR) + "/nn/output_tables.txt");
  ASSERT_TRUE(in.good());
  std::string table;
  uint64_t point = 0;
  int64_t expected = 0;
  int rows = 0;
  // Extraction stops at the first line that does not parse, so the row count below is what catches
  // a damaged or empty table. A name other than E or P selects the negative sigmoid.
  while (in >> table >> point >> expected) {
    const uint32_t p = static_cast<uint32_t>(point);
    const uint32_t got = table == "E"   ? output_exp_q25(p)
                         : table == "P" ? output_sigmoid_positive_q25(p)
                                        : output_sigmoid_negative_q25(p);
    EXPECT_EQ(static_cast<int64_t>(static_cast<int32_t>(got)), expected) << table << "(" << p << ")";
    ++rows;
  }
  EXPECT_GT(rows, 100);
}

TEST(OutputFunctions, ApproximationsAreMonotone) {
  // exp(−h) falls and the positive sigmoid rises everywhere; the negative
  // sigmoid falls up to d = 2^19 (its row 19 wobbles by a few units of
  // rounding and ends about 400 below where row 20 starts).
  uint32_t e_prev = output_exp_q25(0);
  uint32_t p_prev = output_sigmoid_positive_q25(0);
  uint32_t n_prev = output_sigmoid_negative_q25(0);
  // ASSERT ends the test at the first bad point; EXPECT could report millions of them.
  for (uint32_t x = 1; x < (1u << 23); ++x) {
    const uint32_t e = output_exp_q25(x);
    const uint32_t p = output_sigmoid_positive_q25(x);
    const uint32_t n = output_sigmoid_negative_q25(x);
    ASSERT_LE(e, e_prev) << x;
    ASSERT_GE(p, p_prev) << x;
    if (x < (1u << 19)) {
      ASSERT_LE(n, n_prev + 4) << x;
    }
    e_prev = e;
    p_prev = p;
    n_prev = n;
  }
  EXPECT_EQ(output_sigmoid_positive_q25(UINT32_MAX), 33554432u);
  EXPECT_EQ(output_sigmoid_negative_q25(UINT32_MAX), 0u);
  EXPECT_EQ(output_exp_q25(UINT32_MAX), 0u);
}

}  // namespace
}  // namespace sonmira
