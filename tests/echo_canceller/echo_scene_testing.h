// A synthetic echo scene for end-to-end tests and the benchmark: a far-end
// (reference) signal shaped like speech, and a microphone signal made of that
// reference delayed by a known number of samples, filtered by a short room
// response and attenuated, plus a quieter near-end talker in known intervals
// and a little sensor noise. Deterministic: the generator is our own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sonmira::testing {

// splitmix64: the same numbers on every platform.
class SceneRandom {
 public:
  explicit SceneRandom(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double uniform(double low, double high) { return low + (high - low) * uniform(); }
  // Roughly normal (sum of four uniforms), unit variance.
  double normal() {
    return (uniform() + uniform() + uniform() + uniform() - 2.0) * std::sqrt(3.0);
  }

 private:
  uint64_t state_;
};

// A two-pole resonator at `frequency` Hz with `bandwidth` Hz.
struct Resonator {
  double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
  void tune(double frequency, double bandwidth, double rate) {
    const double r = std::exp(-M_PI * bandwidth / rate);
    a1 = 2 * r * std::cos(2 * M_PI * frequency / rate);
    a2 = -r * r;
    gain = 1 - r;
  }
  double step(double x) {
    const double y = gain * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Speech-shaped signal with `rms` over its active parts: words of 150-450 ms
// separated by 50-250 ms pauses, each a glottal pulse train at a drifting
// pitch through two formant resonators (new formants per word) with some
// breath noise, under a syllable-rate envelope. `active` receives 1 for the
// samples inside words.
inline std::vector<double> speech_like(size_t n, double rate, double pitch_hz, double rms,
                                       uint64_t seed, std::vector<uint8_t>* active) {
  SceneRandom random(seed);
  std::vector<double> out(n, 0.0);
  active->assign(n, 0);
  Resonator f1, f2;
  double phase = 0, noise_state = 0;
  size_t at = static_cast<size_t>(random.uniform(0.0, 0.1) * rate);
  while (at < n) {
    const size_t length = static_cast<size_t>(random.uniform(0.15, 0.45) * rate);
    f1.tune(random.uniform(350, 850), 90, rate);
    f2.tune(random.uniform(1000, 2400), 140, rate);
    const double ramp = 0.02 * rate;
    for (size_t i = 0; i < length && at + i < n; ++i) {
      const double t = static_cast<double>(at + i) / rate;
      const double pitch = pitch_hz * (1 + 0.12 * std::sin(2 * M_PI * 0.7 * t));
      phase += pitch / rate;
      double source = 0;
      if (phase >= 1) {
        phase -= 1;
        source = 1;
      }
      noise_state = 0.5 * noise_state + random.normal();
      const double voiced = 6 * f1.step(source * 40) + 3 * f2.step(source * 40);
      double envelope = 0.65 + 0.35 * std::sin(2 * M_PI * 4.0 * t + at);
      const double edge = std::min(static_cast<double>(i), static_cast<double>(length - i));
      if (edge < ramp) envelope *= std::sin(0.5 * M_PI * edge / ramp);
      out[at + i] = envelope * (voiced + 0.15 * noise_state);
      (*active)[at + i] = 1;
    }
    at += length + static_cast<size_t>(random.uniform(0.05, 0.25) * rate);
  }
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if ((*active)[i]) {
      sum += out[i] * out[i];
      ++count;
    }
  }
  const double scale = count > 0 && sum > 0 ? rms / std::sqrt(sum / count) : 0;
  for (double& v : out) v *= scale;
  return out;
}

inline int16_t to_int16(double v) {
  const double r = std::lround(v);
  return static_cast<int16_t>(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

struct EchoSceneConfig {
  double sample_rate = 16000;
  double seconds = 12;
  int32_t delay = 1900;          // samples of the echo's direct path behind the reference
  double far_end_rms = 4000;     // reference level while talking
  double echo_gain = 0.4;        // room response scale (direct path)
  double near_end_rms = 800;     // near-end talker level (14 dB below the far end)
  double noise_rms = 4;          // microphone noise
  // Near-end talk, in seconds.
  std::vector<std::pair<double, double>> near_end = {{5.0, 7.0}, {9.5, 10.5}};
  uint64_t seed = 20240601;
};

struct EchoScene {
  std::vector<int16_t> reference;   // loudspeaker signal
  std::vector<int16_t> microphone;  // echo + near end + noise
  std::vector<double> echo;         // the echo component of the microphone
  std::vector<double> near_end;     // the near-end component of the microphone
  std::vector<uint8_t> far_end_active;
  std::vector<uint8_t> near_end_active;
  std::vector<double> room;         // room impulse response (direct path at index 0)
  int32_t delay;
};

inline EchoScene make_echo_scene(const EchoSceneConfig& config) {
  EchoScene scene;
  const size_t n = static_cast<size_t>(config.seconds * config.sample_rate);
  const double rate = config.sample_rate;
  scene.delay = config.delay;
  std::vector<double> far = speech_like(n, rate, 110, config.far_end_rms, config.seed,
                                        &scene.far_end_active);
  std::vector<uint8_t> near_words;
  std::vector<double> near = speech_like(n, rate, 190, config.near_end_rms, config.seed + 1,
                                         &near_words);
  scene.near_end_active.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    bool talking = false;
    for (const auto& interval : config.near_end)
      talking |= t >= interval.first && t < interval.second;
    if (!talking) near[i] = 0;
    scene.near_end_active[i] = talking ? 1 : 0;
  }
  // Room: the direct path, two early reflections and a decaying diffuse tail
  // over 25 ms.
  SceneRandom random(config.seed + 2);
  const size_t room_length = static_cast<size_t>(0.025 * rate);
  scene.room.assign(room_length, 0.0);
  scene.room[0] = 1.0;
  scene.room[static_cast<size_t>(0.003 * rate)] += 0.45;
  scene.room[static_cast<size_t>(0.0071 * rate)] -= 0.3;
  for (size_t k = static_cast<size_t>(0.002 * rate); k < room_length; ++k) {
    scene.room[k] += 0.12 * std::exp(-static_cast<double>(k) / (0.006 * rate)) * random.normal();
  }
  scene.reference.resize(n);
  for (size_t i = 0; i < n; ++i) scene.reference[i] = to_int16(far[i]);
  scene.echo.assign(n, 0.0);
  scene.microphone.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double e = 0;
    for (size_t k = 0; k < room_length; ++k) {
      const int64_t j = static_cast<int64_t>(i) - config.delay - static_cast<int64_t>(k);
      if (j < 0) break;
      e += scene.room[k] * scene.reference[static_cast<size_t>(j)];
    }
    scene.echo[i] = config.echo_gain * e;
    scene.microphone[i] = to_int16(scene.echo[i] + near[i] + config.noise_rms * random.normal());
  }
  scene.near_end = std::move(near);
  return scene;
}

// Samples where only the far end is heard in the microphone: the near end is
// silent within `margin` samples, the echo is active, and the index is in
// [begin, end) (end 0: up to 2 `margin` samples before the end of the scene,
// which leaves out the tail a flush returns unprocessed).
inline std::vector<uint8_t> far_end_only(const EchoScene& scene, size_t begin, size_t margin,
                                         size_t end = 0) {
  const size_t n = scene.microphone.size();
  std::vector<uint8_t> mask(n, 0);
  size_t last_near = SIZE_MAX;  // distance bookkeeping in both directions
  std::vector<size_t> distance(n, SIZE_MAX);
  for (size_t i = 0; i < n; ++i) {
    if (scene.near_end_active[i]) last_near = i;
    if (last_near != SIZE_MAX) distance[i] = i - last_near;
  }
  last_near = SIZE_MAX;
  for (size_t i = n; i-- > 0;) {
    if (scene.near_end_active[i]) last_near = i;
    if (last_near != SIZE_MAX) distance[i] = std::min(distance[i], last_near - i);
  }
  if (end == 0) end = n > 2 * margin ? n - 2 * margin : 0;
  for (size_t i = begin; i < end; ++i) {
    const int64_t source = static_cast<int64_t>(i) - scene.delay;
    const bool echo_active = source >= 0 && scene.far_end_active[static_cast<size_t>(source)];
    mask[i] = echo_active && distance[i] > margin ? 1 : 0;
  }
  return mask;
}

// Echo return loss enhancement over the masked samples, in dB: microphone
// power over output power.
inline double erle_db(const std::vector<int16_t>& microphone, const std::vector<int16_t>& output,
                      const std::vector<uint8_t>& mask) {
  double in = 0, out = 0;
  for (size_t i = 0; i < mask.size() && i < output.size(); ++i) {
    if (!mask[i]) continue;
    in += static_cast<double>(microphone[i]) * microphone[i];
    out += static_cast<double>(output[i]) * output[i];
  }
  return 10 * std::log10((in + 1e-9) / (out + 1e-9));
}

}  // namespace sonmira::testing
