// A plain scalar SVDF for the SVDF and Svdf3D tests: per filter a memory of
// memory_size projections, newest last.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace sonmira::tflite::testing {

struct SvdfReference {
  int32_t filters = 0;
  int32_t memory = 0;
  int32_t inputs = 0;
  int32_t rank = 1;
  std::vector<float> weights_feature;  // filters x inputs
  std::vector<float> weights_time;     // filters x memory
  std::vector<float> bias;             // filters / rank, or empty
  bool relu = false;
  std::vector<std::vector<float>> state;  // per batch row: filters x memory

  // One step for `batch` rows of `inputs` values; returns batch x units.
  std::vector<float> step(const std::vector<float>& x, int32_t batch) {
    if (state.size() != static_cast<size_t>(batch)) {
      state.assign(static_cast<size_t>(batch), std::vector<float>(filters * memory, 0.0f));
    }
    const int32_t units = filters / rank;
    std::vector<float> y;
    for (int32_t b = 0; b < batch; ++b) {
      std::vector<float>& s = state[b];
      std::vector<float> activation(filters);
      for (int32_t f = 0; f < filters; ++f) {
        for (int32_t m = 0; m + 1 < memory; ++m) s[f * memory + m] = s[f * memory + m + 1];
        double projection = 0.0;
        for (int32_t i = 0; i < inputs; ++i) {
          projection += weights_feature[f * inputs + i] * x[b * inputs + i];
        }
        s[f * memory + memory - 1] = static_cast<float>(projection);
        double t = 0.0;
        for (int32_t m = 0; m < memory; ++m) t += weights_time[f * memory + m] * s[f * memory + m];
        activation[f] = static_cast<float>(t);
      }
      for (int32_t u = 0; u < units; ++u) {
        double sum = bias.empty() ? 0.0 : bias[u];
        for (int32_t r = 0; r < rank; ++r) sum += activation[u * rank + r];
        float v = static_cast<float>(sum);
        if (relu && v < 0) v = 0;
        y.push_back(v);
      }
    }
    return y;
  }
};

}  // namespace sonmira::tflite::testing
