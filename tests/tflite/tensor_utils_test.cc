// Tensor utilities: the quantisation formulas and the hybrid product with
// offsets and per-row scales, against values worked out by hand.
#include "sonmira/tflite/tensor_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "testing/random.h"

namespace sonmira::tflite {
namespace {

// Checks the quantisation and product routines in two ways. The first tests compare results with
// small numbers worked out by hand; the later ones run a routine and its portable twin on the same
// random data. In those later tests the outputs must match exactly, so a change in the order of
// float additions that alters one rounding is a failure. Accumulating routines add to what the
// output holds, so both outputs start as copies of the same values.
TEST(TensorUtils, SymmetricQuantization) {
  struct Case {
    const char* label;
    std::vector<float> x;
    std::vector<int8_t> q;
    // Step between neighbouring codes: 2.54 / 127 = 0.02 in the first case, where the negative end
    // has the larger magnitude and so sets the scale.
    float factor;
  };
  const Case cases[] = {
      {"range from the negative side", {-2.54f, 1.27f, 0.0f}, {-127, 64, 0}, 0.02f},
      // range 127: x is multiplied by exactly 1
      {"halves round away from zero", {-127.0f, 63.5f, 0.5f, -0.5f, 1.49f}, {-127, 64, 1, -1, 1},
       1.0f},
      {"all zero", {0, 0, 0}, {0, 0, 0}, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // 99 is in none of the expected lists, so an element the routine leaves unwritten fails the
    // comparison.
    std::vector<int8_t> q(c.x.size(), 99);
    float min = 0, max = 0, factor = 0;
    symmetric_quantize_floats(c.x.data(), static_cast<int32_t>(c.x.size()), q.data(), &min, &max,
                              &factor);
    EXPECT_EQ(q, c.q);
    EXPECT_FLOAT_EQ(factor, c.factor);
  }
  // Infinity and NaN stay inside [-127, 127].
  const float odd[3] = {std::numeric_limits<float>::infinity(), 1.0f,
                        std::numeric_limits<float>::quiet_NaN()};
  int8_t q[3];
  float min, max, factor;
  symmetric_quantize_floats(odd, 3, q, &min, &max, &factor);
  // The lower bound is enough: an int8_t cannot exceed 127, and -128 is the one value it can hold
  // outside the range.
  for (int8_t v : q) EXPECT_GE(v, -127);
}

TEST(TensorUtils, AsymmetricQuantization) {
  // [0, 2.55]: factor 0.01, zero point -128.
  const float x[3] = {0.0f, 2.55f, 1.0f};
  int8_t q[3];
  float factor = 0;
  int32_t offset = 0;
  asymmetric_quantize_floats(x, 3, q, &factor, &offset);
  // 255 steps cover the range: 2.55 / 255 = 0.01.
  EXPECT_FLOAT_EQ(factor, 0.01f);
  EXPECT_EQ(offset, -128);
  EXPECT_EQ(q[0], -128);
  EXPECT_EQ(q[1], 127);
  // 1.0 / 0.01 = 100 steps above the zero point: 100 - 128 = -28.
  EXPECT_EQ(q[2], -28);
  // A symmetric range gives a zero point in the middle.
  const float y[2] = {-1.0f, 1.0f};
  asymmetric_quantize_floats(y, 2, q, &factor, &offset);
  EXPECT_FLOAT_EQ(factor, 2.0f / 255.0f);
  EXPECT_EQ(offset, -1);  // -128 + 127.5 = -0.5 rounds away from zero
  // -1 / (2 / 255) is -127.5, and adding the zero point of -1 goes below -128, so the result has
  // to be held at the lower limit.
  EXPECT_EQ(q[0], -128);
  EXPECT_EQ(q[1], 127);
}

TEST(TensorUtils, HybridProductWithOffsetsAndRowScales) {
  const int8_t m[6] = {1, 2, 3, -1, 0, 4};  // 2 x 3
  const int8_t v[3] = {10, -20, 30};
  const float factor[1] = {0.5f};
  const float row_scale[2] = {2.0f, 0.25f};
  const int32_t offset[1] = {5};
  // The sums of the rows of m: 1 + 2 + 3 and -1 + 0 + 4. Taking offset times row sum off the
  // product equals taking the offset off each element of v first.
  const int32_t row_sums[2] = {6, 3};
  // Starting from 1 instead of 0 shows that the product is added: 30 becomes 31.
  float r[2] = {1.0f, 1.0f};
  matrix_batch_vector_multiply_accumulate(m, 2, 3, v, factor, 1, r, row_scale, offset, row_sums);
  // row 0: (10 - 40 + 90 - 5 * 6) * 0.5 * 2 = 30; row 1: (-10 + 120 - 15) * 0.5 * 0.25 = 11.875
  EXPECT_FLOAT_EQ(r[0], 31.0f);
  EXPECT_FLOAT_EQ(r[1], 12.875f);
}

TEST(TensorUtils, SumsAndDots) {
  // 19 is no multiple of 4, 8 or 16, so a loop working in blocks of such a size has elements left
  // over.
  std::vector<float> a(19), b(19);
  float expected = 0;
  for (int i = 0; i < 19; ++i) {
    a[i] = static_cast<float>(i + 1);
    // Whole numbers and halves this small are exact in float, so the expected sum does not depend
    // on the order of addition.
    b[i] = (i % 2 == 0) ? 1.0f : -0.5f;
    expected += a[i] * b[i];
  }
  EXPECT_FLOAT_EQ(vector_vector_dot_product(a.data(), b.data(), 19), expected);
  const float in[6] = {1, 2, 3, 4, 5, 6};
  float out[3] = {9, 9, 9};
  // Sums runs of two neighbours, 1 + 2 = 3 up to 5 + 6 = 11, and must replace the 9s rather than
  // add to them.
  reduction_sum_vector(in, out, 3, 2);
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(out[2], 11.0f);
  float dots[2];
  // Two vectors of length 3, each multiplied with itself: 1 + 4 + 9 = 14 and 16 + 25 + 36 = 77.
  batch_vector_batch_vector_dot_product(in, in, 3, 2, dots);
  EXPECT_EQ(dots[0], 14.0f);
  EXPECT_EQ(dots[1], 77.0f);
}

TEST(TensorUtils, VectorisedFloatProductsMatchPortableBitForBit) {
  sonmira::testing::SeededRandom random;
  auto values = [&](size_t n) {
    std::vector<float> v(n);
    // Dividing by 77777 gives fractions that rarely fit a float exactly, so sums taken in another
    // order tend to differ in the last bits.
    for (float& x : v) x = static_cast<float>(random.uniform(-1000000, 1000000)) / 77777.0f;
    return v;
  };
  // Starts at rows with no elements and runs far enough to leave each possible remainder for
  // blocks of up to 32 columns.
  for (int32_t cols = 0; cols <= 41; ++cols) {
    for (int32_t rows : {1, 3, 4, 5, 8, 11}) {
      const int32_t batch = static_cast<int32_t>(random.uniform(1, 3));
      const std::vector<float> m = values(static_cast<size_t>(rows * cols));
      const std::vector<float> v = values(static_cast<size_t>(batch * cols));
      std::vector<float> fast = values(static_cast<size_t>(batch * rows));
      std::vector<float> portable = fast;
      matrix_batch_vector_multiply_accumulate(m.data(), rows, cols, v.data(), batch, fast.data());
      portable_matrix_batch_vector_multiply_accumulate(m.data(), rows, cols, v.data(), batch,
                                                       portable.data());
      // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0.
      ASSERT_EQ(memcmp(fast.data(), portable.data(), fast.size() * sizeof(float)), 0)
          << rows << " x " << cols;
      std::vector<float> dots(static_cast<size_t>(rows));
      std::vector<float> portable_dots(static_cast<size_t>(rows));
      // Here m is read as `rows` vectors of length `cols`, so the length comes first and the
      // results are the squared lengths of the rows.
      batch_vector_batch_vector_dot_product(m.data(), m.data(), cols, rows, dots.data());
      portable_batch_vector_batch_vector_dot_product(m.data(), m.data(), cols, rows,
                                                     portable_dots.data());
      ASSERT_EQ(memcmp(dots.data(), portable_dots.data(), dots.size() * sizeof(float)), 0);
    }
  }
}

TEST(TensorUtils, VectorisedHybridPathsMatchPortable) {
  sonmira::testing::SeededRandom random;
  for (int32_t cols = 0; cols <= 50; ++cols) {
    for (int32_t rows : {1, 4, 6, 9}) {
      const int32_t batch = static_cast<int32_t>(random.uniform(1, 3));
      std::vector<int8_t> m(static_cast<size_t>(rows * cols));
      std::vector<int8_t> v(static_cast<size_t>(batch * cols));
      // The range includes -128, where (-128) * (-128) = 16384 and two such products, 32768, no
      // longer fit in a signed 16-bit sum.
      for (int8_t& x : m) x = static_cast<int8_t>(random.uniform(-128, 127));
      for (int8_t& x : v) x = static_cast<int8_t>(random.uniform(-128, 127));
      std::vector<float> factors(static_cast<size_t>(batch));
      std::vector<int32_t> offsets(static_cast<size_t>(batch));
      for (int32_t b = 0; b < batch; ++b) {
        factors[b] = static_cast<float>(random.uniform(1, 1000)) / 997.0f;
        offsets[b] = static_cast<int32_t>(random.uniform(-128, 127));
      }
      std::vector<float> row_scale(static_cast<size_t>(rows));
      std::vector<int32_t> row_sums(static_cast<size_t>(rows));
      for (int32_t r = 0; r < rows; ++r) {
        row_scale[r] = static_cast<float>(random.uniform(1, 100)) / 31.0f;
        // These need not be the true sums of m: both routines take them as given, so any values
        // will do for a comparison.
        row_sums[r] = static_cast<int32_t>(random.uniform(-5000, 5000));
      }
      // Scale, offsets and row sums are passed together or all left null, which covers the plain
      // and the full form of the product.
      for (bool extras : {false, true}) {
        std::vector<float> fast(static_cast<size_t>(batch * rows), 0.5f);
        std::vector<float> portable = fast;
        const float* scale = extras ? row_scale.data() : nullptr;
        const int32_t* offset = extras ? offsets.data() : nullptr;
        const int32_t* sums = extras ? row_sums.data() : nullptr;
        matrix_batch_vector_multiply_accumulate(m.data(), rows, cols, v.data(), factors.data(),
                                                batch, fast.data(), scale, offset, sums);
        portable_matrix_batch_vector_multiply_accumulate(m.data(), rows, cols, v.data(),
                                                         factors.data(), batch, portable.data(),
                                                         scale, offset, sums);
        ASSERT_EQ(memcmp(fast.data(), portable.data(), fast.size() * sizeof(float)), 0)
            << rows << " x " << cols;
      }
    }
  }
  for (int32_t n = 0; n <= 37; ++n) {
    std::vector<float> x(static_cast<size_t>(n));
    for (float& value : x) value = static_cast<float>(random.uniform(-100000, 100000)) / 313.0f;
    // Indices 3 and 5 exist from a length of 6 on. When x[1] has the largest magnitude, half of it
    // falls at about 63.5 steps, where rounding up or down is decided.
    if (n > 5) {
      x[3] = std::numeric_limits<float>::quiet_NaN();
      x[5] = 0.5f * x[1];
    }
    // Different fill values make an element that neither routine writes show up as a mismatch.
    std::vector<int8_t> fast(static_cast<size_t>(n), 1);
    std::vector<int8_t> portable(static_cast<size_t>(n), 2);
    float min_a, max_a, factor_a, min_b, max_b, factor_b;
    symmetric_quantize_floats(x.data(), n, fast.data(), &min_a, &max_a, &factor_a);
    portable_symmetric_quantize_floats(x.data(), n, portable.data(), &min_b, &max_b, &factor_b);
    ASSERT_EQ(fast, portable) << n;
    // Exact equality also rules out a NaN factor, since NaN never equals itself.
    ASSERT_EQ(factor_a, factor_b);
  }
}

}  // namespace
}  // namespace sonmira::tflite
