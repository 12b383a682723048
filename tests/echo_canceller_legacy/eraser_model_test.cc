// The int16 eraser against a plain model written from its formulas: whole
// signals instead of rings, one frame at a time from the signal itself, its
// own window and hop, the KISS FFT run directly (never the fast forward
// transform), and the output assembled position by position. The library's
// output, fed in random blocks with random output room and flushed, must
// equal the model's bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "echo_canceller/echo_scene_testing.h"
#include "sonmira/echo_canceller_legacy/eraser.h"
#include "sonmira/support/struct_reader.h"
#include "testing/random.h"

namespace sonmira {
namespace {

int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

int32_t saturate32(int64_t v) {
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < -INT32_MAX ? -INT32_MAX : v));
}

// Periodic Hann window at half-sample offsets, Q12, in single precision.
std::vector<int16_t> model_window(int32_t length) {
  std::vector<int16_t> w(static_cast<size_t>(length));
  const float a = 6.2831855f / static_cast<float>(length);
  for (int32_t i = 0; i < length; ++i) {
    w[i] = static_cast<int16_t>(
        std::floor((0.5f - 0.5f * std::cos(a * (static_cast<float>(i) + 0.5f))) * 4096.0f + 0.5f));
  }
  return w;
}

struct Bin {
  int64_t re, im;
};

// The fixed-point eraser over whole signals (`reference` empty: zeros).
class FixedEraserModel {
 public:
  FixedEraserModel(int32_t support_ms, uint32_t sample_rate, int32_t smoothing)
      : smoothing_(smoothing) {
    // support_ms * rate / 2000, rounded half away from zero.
    hop_ = static_cast<int32_t>((int64_t{support_ms} * sample_rate + 1000) / 2000);
    length_ = 2 * hop_;
    window_ = model_window(length_);
    n_ = static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(length_)));
    FftData* fd = fft_data_build(n_, nullptr, &arena_);
    FftData* id = fft_data_build(n_, nullptr, &arena_);
    forward_ = fft_state_build(fd, nullptr, &arena_);
    inverse_ = inverse_fft_state_build(id, nullptr, &arena_);
  }
  ~FixedEraserModel() { arena_free_all(&arena_); }

  int32_t hop() const { return hop_; }

  std::vector<int16_t> run(const std::vector<int16_t>& reference,
                           const std::vector<int16_t>& mixed) {
    const size_t n = mixed.size();
    const size_t hop = static_cast<size_t>(hop_), length = static_cast<size_t>(length_);
    std::vector<int16_t> x(n, 0);
    if (!reference.empty()) x.assign(reference.begin(), reference.begin() + n);
    // The first hop stands for a previous frame: the mixed signal under the
    // falling half of the window.
    std::vector<int16_t> acc(n + length, 0);
    for (size_t i = 0; i < hop && i < n; ++i) acc[i] = (mixed[i] * window_[hop + i]) >> 12;
    if (n <= hop) return mixed;  // never primed: the flush returns the raw signal
    int64_t last = -static_cast<int64_t>(hop);  // start of the last frame
    for (size_t s = 0; s + length <= n; s += hop) {
      frame(x.data() + s, mixed.data() + s, acc.data() + s);
      last = static_cast<int64_t>(s);
    }
    // Finished output up to the last frame's middle; over its second half a
    // cross-fade into the raw signal; then the raw signal.
    std::vector<int16_t> out(n);
    const size_t fade = static_cast<size_t>(last + static_cast<int64_t>(hop));
    for (size_t i = 0; i < fade; ++i) out[i] = acc[i];
    for (size_t i = fade; i < fade + hop; ++i) {
      out[i] = saturate16(acc[i] + ((mixed[i] * window_[i - fade]) >> 12));
    }
    for (size_t i = fade + hop; i < n; ++i) out[i] = mixed[i];
    return out;
  }

 private:
  std::vector<Bin> spectrum(const int16_t* signal) {
    for (int32_t i = 0; i < n_; ++i) {
      forward_->input[i] = i < length_ ? static_cast<int16_t>((signal[i] * window_[i]) >> 12) : 0;
    }
    fft_run_library(forward_);
    std::vector<Bin> bins(static_cast<size_t>(hop_));
    for (int32_t k = 0; k < hop_; ++k)
      bins[k] = {forward_->output[k].real, forward_->output[k].imag};
    return bins;
  }

  // Three-point smoothing; edges mirrored (for the imaginary parts the
  // mirror is conjugated). Integer sums, truncating division.
  static void smooth(std::vector<int64_t>* re, std::vector<int64_t>* im) {
    const std::vector<int64_t> r = *re;
    const size_t last = r.size() - 1;
    for (size_t k = 1; k < last; ++k) (*re)[k] = (r[k - 1] + r[k] + r[k + 1]) / 3;
    (*re)[0] = (r[0] + 2 * r[1]) / 3;
    (*re)[last] = (r[last] + 2 * r[last - 1]) / 3;
    if (im == nullptr) return;
    const std::vector<int64_t> i = *im;
    for (size_t k = 1; k < last; ++k) (*im)[k] = (i[k - 1] + i[k] + i[k + 1]) / 3;
    (*im)[0] = i[0] / 3;
    (*im)[last] = i[last] / 3;
  }

  void frame(const int16_t* reference, const int16_t* mixed, int16_t* acc) {
    const std::vector<Bin> x = spectrum(reference);
    const std::vector<Bin> y = spectrum(mixed);
    const size_t bins = x.size();
    std::vector<int64_t> p(bins), cr(bins), ci(bins);
    for (size_t k = 0; k < bins; ++k) {
      p[k] = static_cast<int32_t>(x[k].re * x[k].re + x[k].im * x[k].im + 1);
      cr[k] = static_cast<int32_t>(x[k].re * y[k].re + x[k].im * y[k].im);
      ci[k] = static_cast<int32_t>(x[k].re * y[k].im - x[k].im * y[k].re);
    }
    for (int32_t pass = 0; pass < smoothing_; ++pass) {
      smooth(&p, nullptr);
      smooth(&cr, &ci);
    }
    // clean = L (Y - X C / P) in 32 bits, then one block exponent to 15 bits.
    std::vector<Bin> clean(bins);
    int64_t largest = 0;
    for (size_t k = 0; k < bins; ++k) {
      const int64_t er = (x[k].re * cr[k] - x[k].im * ci[k]) / p[k];
      const int64_t ei = (x[k].re * ci[k] + x[k].im * cr[k]) / p[k];
      clean[k] = {saturate32(length_ * (y[k].re - er)), saturate32(length_ * (y[k].im - ei))};
      largest = std::max({largest, std::abs(clean[k].re), std::abs(clean[k].im)});
    }
    const int shift =
        std::max(0, static_cast<int>(std::bit_width(static_cast<uint64_t>(largest))) - 15);
    for (int32_t k = 0; k <= n_ / 2; ++k) {
      const bool kept = k < hop_;
      inverse_->input[k].real = kept ? static_cast<int16_t>(clean[k].re >> shift) : 0;
      inverse_->input[k].imag = kept ? static_cast<int16_t>(clean[k].im >> shift) : 0;
    }
    inverse_fft_run(inverse_);
    for (int32_t i = 0; i < length_; ++i) {
      acc[i] = saturate16(int64_t{acc[i]} + int64_t{inverse_->output[i]} * (int64_t{1} << shift));
    }
  }

  StructArena arena_ = arena_init_heap();
  int32_t smoothing_;
  int32_t hop_, length_, n_;
  std::vector<int16_t> window_;
  FftState* forward_ = nullptr;
  InverseFftState* inverse_ = nullptr;
};

// The library's eraser over whole signals, in random blocks and output rooms.
std::vector<int16_t> library_output(const EraserData* data, EraserState* state,
                                    const std::vector<int16_t>* reference,
                                    const std::vector<int16_t>& mixed, uint64_t seed) {
  testing::SeededRandom random(seed);
  std::vector<int16_t> out, room(6000);
  size_t at = 0;
  while (at < mixed.size()) {
    const size_t block = std::min<size_t>(random.uniform(0, 2500), mixed.size() - at);
    size_t taken = 0;
    const size_t written =
        eraser_step(data, state, reference != nullptr ? reference->data() + at : nullptr,
                    mixed.data() + at, block, room.data(), random.uniform(0, 6000), &taken);
    out.insert(out.end(), room.begin(), room.begin() + written);
    at += taken;
  }
  for (;;) {
    const size_t written = eraser_flush(data, state, room.data(), random.uniform(1, 1500));
    if (written == 0) break;
    out.insert(out.end(), room.begin(), room.begin() + written);
  }
  return out;
}

struct ModelCase {
  const char* label;
  int32_t support_ms;
  uint32_t sample_rate;
  int32_t smoothing;
  double seconds;       // signal length
  double far_end_rms;   // reference level
  double echo_gain;     // room response scale
  double near_end_rms;  // near-end talker level
  bool with_reference;  // false: the eraser gets no reference (zeros)
};

constexpr ModelCase kModelCases[] = {
    {"default, 16 kHz", 128, 16000, 3, 3.0, 4000, 0.4, 800, true},
    {"no smoothing", 128, 16000, 0, 2.0, 4000, 0.4, 800, true},
    {"one pass, 64 ms", 64, 16000, 1, 2.0, 4000, 0.4, 800, true},
    {"frame 3000 in a 4096-point transform", 250, 12000, 3, 3.0, 4000, 0.4, 800, true},
    {"8 kHz, 32 ms", 32, 8000, 2, 2.0, 4000, 0.4, 800, true},
    // Loud frames take a block exponent above 0 and saturate.
    {"loud double talk", 128, 16000, 3, 2.0, 6000, 0.5, 9000, true},
    {"near full scale, saturating", 128, 16000, 3, 2.0, 14000, 1.2, 800, true},
    {"without reference", 128, 16000, 3, 2.0, 4000, 0.4, 800, false},
    {"shorter than a hop", 128, 16000, 3, 0.05, 4000, 0.4, 800, true},
    {"between one hop and one frame", 128, 16000, 3, 0.1, 4000, 0.4, 800, true},
};

TEST(EraserModel, FixedVariantMatchesThePlainModelBitForBit) {
  for (const ModelCase& c : kModelCases) {
    SCOPED_TRACE(c.label);
    testing::EchoSceneConfig scene_config;
    scene_config.sample_rate = c.sample_rate;
    scene_config.seconds = c.seconds;
    scene_config.delay = 0;  // the eraser takes pairs already aligned
    scene_config.far_end_rms = c.far_end_rms;
    scene_config.echo_gain = c.echo_gain;
    scene_config.near_end_rms = c.near_end_rms;
    scene_config.near_end = {{0.4 * c.seconds, 0.7 * c.seconds}};
    const testing::EchoScene scene = testing::make_echo_scene(scene_config);

    EraserConfig config;
    ASSERT_TRUE(struct_read_defaults(&kEraserConfigDescription, &config, nullptr));
    config.eraser_data_type = kEraserDataTypeFixed;
    config.support_ms = c.support_ms;
    config.frequency_smoothing_iterations = c.smoothing;
    StructArena arena = arena_init_heap();
    const EchoCancellerCreationConfig params{c.sample_rate};
    const EraserData* data = eraser_data_build(&config, &params, nullptr, &arena);
    ASSERT_NE(data, nullptr);
    EraserState* state = eraser_state_build(data, nullptr, &arena);
    ASSERT_NE(state, nullptr);

    FixedEraserModel model(c.support_ms, c.sample_rate, c.smoothing);
    ASSERT_EQ(model.hop(), data->hop_length);
    const std::vector<int16_t> expected =
        model.run(c.with_reference ? scene.reference : std::vector<int16_t>(), scene.microphone);
    const std::vector<int16_t> actual =
        library_output(data, state, c.with_reference ? &scene.reference : nullptr,
                       scene.microphone, 99);
    ASSERT_EQ(actual.size(), expected.size());
    size_t differences = 0, first = actual.size();
    for (size_t i = 0; i < actual.size(); ++i) {
      if (actual[i] != expected[i]) {
        ++differences;
        first = std::min(first, i);
      }
    }
    EXPECT_EQ(differences, 0u) << "first at " << first;
    arena_free_all(&arena);
  }
}

}  // namespace
}  // namespace sonmira
