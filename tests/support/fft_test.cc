/*
 * Tests the int16 and float real FFTs and their inverses for buffer sizes, scaling and
 * allocation-free runs. One data object per size is built first and then shared by the forward and
 * inverse states, which have their own input and output buffers; a round trip therefore copies the
 * spectrum across by hand. The two number formats scale differently: a float round trip returns N
 * times the input, an int16 one returns the input divided by N.
 */
#include "sonmira/support/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "testing/alloc_counter.h"
#include "testing/random.h"

namespace sonmira {
namespace {

// GoogleTest creates a new fixture for each test, so every test starts with an empty arena. Data
// and states all live in it and are released together in TearDown, which leaves no state to free
// one by one.
class FftTest : public ::testing::Test {
 protected:
  void TearDown() override { arena_free_all(&arena_); }
  StructArena arena_ = arena_init_heap();
};

TEST_F(FftTest, SizesAndConfigurationMemory) {
  struct Case {
    int32_t n;
    int32_t int16_elements;
    int32_t float_elements;
  };
  // 144 + 2h + 2*floor(3h/2) int16 and 72 + 2h + 2*floor(3h/2) floats, h = N/2.
  for (const Case& c : {Case{8, 164, 92}, Case{512, 1424, 1352}}) {
    // For N = 8, h is 4: 144 + 8 + 2 * 6 = 164 int16 elements and 72 + 8 + 2 * 6 = 92 floats.
    SCOPED_TRACE(c.n);
    FftData* data = fft_data_build(c.n, nullptr, &arena_);
    FftState* forward = fft_state_build(data, nullptr, &arena_);
    InverseFftState* inverse = inverse_fft_state_build(data, nullptr, &arena_);
    ASSERT_NE(forward, nullptr);
    ASSERT_NE(inverse, nullptr);
    EXPECT_EQ(forward->input_size, c.n);
    // The spectrum of real input is conjugate-symmetric, so bins 0 to N/2 describe it completely.
    EXPECT_EQ(forward->output_size, c.n / 2 + 1);
    EXPECT_EQ(inverse->input_size, c.n / 2 + 1);
    EXPECT_EQ(inverse->output_size, c.n);
    EXPECT_EQ(forward->config_size, c.int16_elements);
    EXPECT_EQ(inverse->config_size, c.int16_elements);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(forward->input) % 16, 0u);
    FloatFftData* float_data = float_fft_data_build(c.n, nullptr, &arena_);
    FloatFftState* float_forward = float_fft_state_build(float_data, nullptr, &arena_);
    ASSERT_NE(float_forward, nullptr);
    EXPECT_EQ(float_forward->config_size, c.float_elements);
  }
  EXPECT_EQ(fft_config_size(7, false), 0);
  EXPECT_EQ(fft_data_build(7, nullptr, &arena_), nullptr) << "odd sizes are refused";
}

TEST_F(FftTest, FloatTwoPointAndRoundTrip) {
  FloatFftData* data = float_fft_data_build(2, nullptr, &arena_);
  FloatFftState* forward = float_fft_state_build(data, nullptr, &arena_);
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(forward->output_size, 2);
  // Two points reduce to a sum and a difference: 3 + 1 = 4 and 3 - 1 = 2, both real.
  forward->input[0] = 3;
  forward->input[1] = 1;
  float_fft_run(forward);
  EXPECT_EQ(forward->output[0].real, 4);
  EXPECT_EQ(forward->output[0].imag, 0);
  EXPECT_EQ(forward->output[1].real, 2);
  EXPECT_EQ(forward->output[1].imag, 0);

  const int n = 64;
  FloatFftData* data64 = float_fft_data_build(n, nullptr, &arena_);
  FloatFftState* f = float_fft_state_build(data64, nullptr, &arena_);
  FloatInverseFftState* inv = float_inverse_fft_state_build(data64, nullptr, &arena_);
  testing::SeededRandom random;
  for (int i = 0; i < n; ++i) f->input[i] = static_cast<float>(random.uniform(-1000, 1000));
  float_fft_run(f);
  for (int k = 0; k < f->output_size; ++k) inv->input[k] = f->output[k];
  float_inverse_fft_run(inv);
  // Neither direction scales, so the products reach 64 * 1000 = 64000; the tolerance grows with n
  // and is 3.2 here.
  for (int i = 0; i < n; ++i) EXPECT_NEAR(inv->output[i], n * f->input[i], 0.05 * n) << i;
}

TEST_F(FftTest, Int16ConstantAndRoundTrip) {
  const int n = 512;
  FftData* data = fft_data_build(n, nullptr, &arena_);
  FftState* forward = fft_state_build(data, nullptr, &arena_);
  InverseFftState* inverse = inverse_fft_state_build(data, nullptr, &arena_);
  for (int i = 0; i < n; ++i) forward->input[i] = 1000;
  fft_run(forward);
  // The int16 forward run divides by N: the plain sum would be 512 * 1000, far outside int16, but
  // bin 0 holds about 1000.
  EXPECT_NEAR(forward->output[0].real, 1000, 1);
  EXPECT_EQ(forward->output[0].imag, 0);
  for (int k = 1; k < forward->output_size; ++k) {
    ASSERT_EQ(forward->output[k].real, 0) << k;
    ASSERT_EQ(forward->output[k].imag, 0) << k;
  }
  EXPECT_EQ(forward->output[n / 2].imag, 0);

  // Forward then inverse gives x / N, rounded: the constant comes back as
  // 1000 / 512, a tone of amplitude 16384 as one of amplitude 32.
  for (int k = 0; k < forward->output_size; ++k) inverse->input[k] = forward->output[k];
  inverse_fft_run(inverse);
  // The inverse divides by N once more, and 1000 / 512 = 1.95 rounds to 2.
  for (int i = 0; i < n; ++i) ASSERT_EQ(inverse->output[i], 2) << i;
  for (int i = 0; i < n; ++i) {
    // Exactly 5 cycles fit in the 512 samples, so the tone falls on a single bin and its mirror
    // image.
    forward->input[i] = static_cast<int16_t>(lround(16384 * cos(2 * M_PI * 5 * i / n)));
  }
  fft_run(forward);
  for (int k = 0; k < forward->output_size; ++k) inverse->input[k] = forward->output[k];
  inverse_fft_run(inverse);
  for (int i = 0; i < n; ++i) ASSERT_NEAR(inverse->output[i], forward->input[i] / 512.0, 2.0) << i;
  // Each radix stage rounds in Q15, so random input returns within a few units.
  testing::SeededRandom random;
  for (int i = 0; i < n; ++i) forward->input[i] = static_cast<int16_t>(random.uniform(-16384, 16384));
  fft_run(forward);
  for (int k = 0; k < forward->output_size; ++k) inverse->input[k] = forward->output[k];
  inverse_fft_run(inverse);
  for (int i = 0; i < n; ++i) ASSERT_NEAR(inverse->output[i], forward->input[i] / 512.0, 4.0) << i;
}

TEST_F(FftTest, ZeroInputClearAndNoAllocation) {
  FftData* data = fft_data_build(256, nullptr, &arena_);
  FftState* forward = fft_state_build(data, nullptr, &arena_);
  InverseFftState* inverse = inverse_fft_state_build(data, nullptr, &arena_);
  FloatFftData* float_data = float_fft_data_build(256, nullptr, &arena_);
  FloatFftState* float_forward = float_fft_state_build(float_data, nullptr, &arena_);
  FloatInverseFftState* float_inverse = float_inverse_fft_state_build(float_data, nullptr, &arena_);
  // The largest sample is 255 * 37 = 9435, so the cast loses nothing. Running on non-zero input
  // first gives the clear something to erase in both the input and the output.
  for (int i = 0; i < 256; ++i) forward->input[i] = static_cast<int16_t>(i * 37);
  fft_run(forward);
  fft_state_clear(forward);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(forward->input[i], 0);
  EXPECT_EQ(forward->output[3].real, 0);

  // Counting starts after all states are built, because only the runs have to be free of
  // allocations.
  testing::AllocationCounter counter;
  fft_run(forward);
  inverse_fft_run(inverse);
  float_fft_run(float_forward);
  float_inverse_fft_run(float_inverse);
  if (testing::AllocationCounter::available()) {
    EXPECT_EQ(counter.count(), 0u);
  }
  for (int k = 0; k < forward->output_size; ++k) {
    ASSERT_EQ(forward->output[k].real, 0);
    ASSERT_EQ(forward->output[k].imag, 0);
    ASSERT_EQ(float_forward->output[k].real, 0.0f);
  }
  // This test never writes the inverse inputs, so zero output here also relies on the states being
  // built with zeroed buffers.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(inverse->output[i], 0);
    ASSERT_EQ(float_inverse->output[i], 0.0f);
  }
  // A cleared state still runs with the configuration built at creation.
  forward->input[0] = 512;
  fft_run(forward);
  EXPECT_EQ(forward->output[5].real, 2);
}

}  // namespace
}  // namespace sonmira
