// The integer arithmetic of the quantised kernels against worked examples
// and against the real functions they approximate.
#include "sonmira/tflite/kernels/fixed_point.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sonmira/tflite/kernels/quantization_util.h"

namespace sonmira::tflite {
namespace {

TEST(QuantizeMultiplier, WorkedExamples) {
  struct Case {
    double m;
    int32_t multiplier;
    int32_t shift;
  };
  const Case cases[] = {
      {0.5, 1073741824, 0},
      {1.0, 1073741824, 1},
      {2.0, 1073741824, 2},
      {1.5, 1610612736, 1},
      {0.1, 1717986918, -3},
      {1.0 / 255, 1077952576, -7},
      {0.0014402703931141053, 1583594044, -9},
      {1.0 - std::ldexp(1.0, -33), 1073741824, 1},  // the fraction rounds up to 2^31
      {3e-10, 1383505806, -31},
      {1e-10, 0, 0},  // the exponent would be -33: flushed to zero
      {0.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    QuantizedMultiplier q;
    ASSERT_TRUE(quantize_multiplier(c.m, &q));
    EXPECT_EQ(q.multiplier, c.multiplier);
    EXPECT_EQ(q.shift, c.shift);
  }
  QuantizedMultiplier q;
  EXPECT_FALSE(quantize_multiplier(-0.5, &q));
  EXPECT_FALSE(quantize_multiplier(INFINITY, &q));
  EXPECT_FALSE(quantize_multiplier(NAN, &q));
  EXPECT_FALSE(quantize_multiplier_smaller_than_one(1.0, &q));
  EXPECT_TRUE(quantize_multiplier_smaller_than_one(0.75, &q));
  EXPECT_FALSE(quantize_multiplier_greater_than_one(1.0, &q));
  EXPECT_TRUE(quantize_multiplier_greater_than_one(3.0, &q));
  EXPECT_EQ(q.shift, 2);
}

TEST(FixedPoint, HighMulRoundsTiesUpAndSaturates) {
  // ties toward +infinity: -0.5 -> 0, 1.5 -> 2, -1.5 -> -1
  EXPECT_EQ(saturating_rounding_doubling_high_mul(1, 1 << 30), 1);
  EXPECT_EQ(saturating_rounding_doubling_high_mul(-1, 1 << 30), 0);
  EXPECT_EQ(saturating_rounding_doubling_high_mul(3, 1 << 30), 2);
  EXPECT_EQ(saturating_rounding_doubling_high_mul(-3, 1 << 30), -1);
  EXPECT_EQ(saturating_rounding_doubling_high_mul(INT32_MIN, INT32_MIN), INT32_MAX);
  EXPECT_EQ(saturating_rounding_doubling_high_mul(INT32_MAX, INT32_MAX), INT32_MAX - 1);
  // int16: round(a b / 2^15)
  EXPECT_EQ(saturating_rounding_doubling_high_mul(int16_t{-32768}, int16_t{-32768}), 32767);
  EXPECT_EQ(saturating_rounding_doubling_high_mul(int16_t{3}, int16_t{16384}), 2);
  EXPECT_EQ(saturating_rounding_doubling_high_mul(int16_t{-3}, int16_t{16384}), -1);
  EXPECT_EQ(saturating_rounding_doubling_high_mul(int16_t{16384}, int16_t{16384}), 8192);
}

TEST(FixedPoint, RoundingShiftTiesAwayFromZero) {
  const int32_t cases[][3] = {{3, 1, 2},  {-3, 1, -2}, {1, 1, 1},  {-1, 1, -1}, {5, 2, 1},
                              {-5, 2, -1}, {6, 2, 2},  {-6, 2, -2}, {2, 2, 1},  {-2, 2, -1},
                              {7, 0, 7},  {INT32_MAX, 31, 1}, {INT32_MIN, 31, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(rounding_divide_by_pot(c[0], c[1]), c[2]) << c[0] << " >> " << c[1];
  }
}

TEST(FixedPoint, QuantizedMultiplierProducts) {
  struct Case {
    int32_t x;
    int32_t multiplier;
    int32_t shift;
    int32_t expected32;  // two roundings
    int32_t expected64;  // the int64 form, one rounding of a 16-bit multiplier
  };
  const Case cases[] = {
      {-15, 1717986918, -3, -2, -1},
      {15, 1717986918, -3, 2, 1},
      {-25, 1717986918, -3, -3, -2},
      {25, 1717986918, -3, 3, 2},
      // 7984 x 0.00144027 = 11.4991: the first rounding gives 5888, the
      // second 5888 / 2^9 = 11.5 -> 12 (one rounding would give 11).
      {7984, 1583594044, -9, 12, 11},
      // -199 x 0.0625007 = -12.44: -100 after the high multiply (from
      // -99.501), then -12.5 -> -13 (one rounding gives -12).
      {-199, 1073754169, -3, -13, -12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(multiply_by_quantized_multiplier(c.x, c.multiplier, c.shift), c.expected32);
    EXPECT_EQ(multiply_by_quantized_multiplier(int64_t{c.x}, c.multiplier, c.shift), c.expected64);
  }
  // m = 1 (2^30, shift 1) is the identity wherever x * 2 fits.
  for (int32_t x : {0, 1, -1, 12345, -98765, (1 << 30) - 1, -(1 << 30)}) {
    EXPECT_EQ(multiply_by_quantized_multiplier(x, 1 << 30, 1), x);
  }
  // Above one: 3 x 1.5 = 4.5 -> 5 (ties up); -3 x 1.5 = -4.5 -> -4.
  EXPECT_EQ(multiply_by_quantized_multiplier_greater_than_one(3, 1610612736, 1), 5);
  EXPECT_EQ(multiply_by_quantized_multiplier_greater_than_one(-3, 1610612736, 1), -4);
}

TEST(QuantizedActivationRange, ClampsInTheOutputDomain) {
  struct Case {
    FusedActivation activation;
    TensorType type;
    float scale;
    int32_t zero_point;
    int32_t min, max;
  };
  const Case cases[] = {
      {kActivationNone, kTfLiteInt8, 0.05f, -10, -128, 127},
      {kActivationRelu, kTfLiteInt8, 0.05f, -10, -10, 127},
      {kActivationRelu6, kTfLiteInt8, 0.05f, -10, -10, 110},
      {kActivationReluN1To1, kTfLiteInt8, 0.05f, -10, -30, 10},
      {kActivationRelu6, kTfLiteInt8, 0.01f, 0, 0, 127},          // 6 / 0.01 is past the type
      {kActivationRelu, kTfLiteUInt8, 0.1f, -5, 0, 255},           // z below the type
      {kActivationReluN1To1, kTfLiteInt16, 1.0f / 4096, 0, -4096, 4096},
      {kActivationTanh, kTfLiteInt16, 1.0f / 4096, 0, -32768, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.activation));
    int32_t lo = 0;
    int32_t hi = 0;
    ASSERT_TRUE(quantized_activation_range(c.activation, c.type, c.scale, c.zero_point, &lo, &hi));
    EXPECT_EQ(lo, c.min);
    EXPECT_EQ(hi, c.max);
  }
  int32_t lo = 0;
  int32_t hi = 0;
  EXPECT_FALSE(quantized_activation_range(kActivationRelu6, kTfLiteInt8, 1e-30f, 0, &lo, &hi));
}

TEST(QuantizationUtil, Log2InputRadiusAndSigmoidTable) {
  int32_t n = 0;
  EXPECT_TRUE(checked_log2(1.0f / 4096, &n));
  EXPECT_EQ(n, -12);
  EXPECT_TRUE(checked_log2(1.0f / 32768, &n));
  EXPECT_EQ(n, -15);
  EXPECT_FALSE(checked_log2(0.1f, &n));
  EXPECT_EQ(n, -3);
  // floor(31 x 2^26 / 2^23) and floor(15 x 2^27 / 2^24)
  EXPECT_EQ(calculate_input_radius(5, 23), 248);
  EXPECT_EQ(calculate_input_radius(4, 24), 120);
  EXPECT_EQ(kSigmoidTableUint16[0], 32768);
  EXPECT_EQ(kSigmoidTableUint16[1], 33451);
  EXPECT_EQ(kSigmoidTableUint16[4], 35493);
  EXPECT_EQ(kSigmoidTableUint16[15], 42688);
  EXPECT_EQ(kSigmoidTableUint16[255], 65535);
  for (int i = 0; i < 256; ++i) {
    const double exact = 65536.0 / (1.0 + std::exp(-i / 24.0));
    EXPECT_NEAR(kSigmoidTableUint16[i], std::min(exact, 65535.0), 1.5) << i;
  }
}

// The fixed-point curves against the real functions, over the whole int16
// range of a Q3.12 input and a sweep of Q4.27 inputs in int32. The int16
// forms lose a few steps in the Newton iterations of 1/(1+x), whose
// corrections have a resolution of 2^-11.
TEST(FixedPoint, CurvesFollowTheRealFunctions) {
  double worst16_logistic = 0, worst16_tanh = 0;
  for (int32_t raw = -32768; raw <= 32767; ++raw) {
    const double x = raw / 4096.0;
    const int16_t l = FixedPoint16::logistic(static_cast<int16_t>(raw), 3);
    const int16_t t = FixedPoint16::tanh(static_cast<int16_t>(raw), 3);
    worst16_logistic = std::max(worst16_logistic, std::fabs(l / 32768.0 - 1.0 / (1.0 + std::exp(-x))));
    worst16_tanh = std::max(worst16_tanh, std::fabs(t / 32768.0 - std::tanh(x)));
  }
  EXPECT_LT(worst16_logistic, 8.0 / 32768);
  EXPECT_LT(worst16_tanh, 16.0 / 32768);
  EXPECT_EQ(FixedPoint16::logistic(0, 3), 16384);
  EXPECT_EQ(FixedPoint16::tanh(0, 3), 0);
  EXPECT_EQ(FixedPoint16::logistic(32767, 3), 32767 - 11);  // 1 / (1 + e^-8) in Q0.15 is 32757
  double worst32 = 0;
  for (int32_t i = -2000; i <= 2000; ++i) {
    const int32_t raw = i * 67108;  // about +-16 in Q4.27
    const double x = raw / 134217728.0;
    const int32_t l = FixedPoint32::logistic(raw, 4);
    const int32_t t = FixedPoint32::tanh(raw, 4);
    worst32 = std::max(worst32, std::fabs(l / 2147483648.0 - 1.0 / (1.0 + std::exp(-x))));
    worst32 = std::max(worst32, std::fabs(t / 2147483648.0 - std::tanh(x)));
    const int32_t e = FixedPoint32::exp_on_negative_values(raw > 0 ? -raw : raw, 4);
    worst32 = std::max(worst32, std::fabs(e / 2147483648.0 - std::exp(-std::fabs(x))));
  }
  EXPECT_LT(worst32, 1e-6);
}

TEST(QuantizationUtil, InverseSquareRootMultiplier) {
  for (int32_t v : {2, 3, 4, 10, 1000, 65536, 1 << 20, 123456789, INT32_MAX}) {
    int32_t multiplier = 0;
    int32_t shift = 0;
    inv_sqrt_quantized_multiplier_exp(v, -1, &multiplier, &shift);
    const double approximation = multiplier * std::ldexp(1.0, shift - 31);
    // Five Newton steps from 1 towards a value in (1, 2]: within 2e-6.
    EXPECT_NEAR(approximation * std::sqrt(static_cast<double>(v)), 1.0, 2e-6) << v;
  }
  int32_t multiplier = 0;
  int32_t shift = 7;
  inv_sqrt_quantized_multiplier_exp(1, -1, &multiplier, &shift);
  EXPECT_EQ(multiplier, INT32_MAX);
  EXPECT_EQ(shift, 0);
}

}  // namespace
}  // namespace sonmira::tflite
