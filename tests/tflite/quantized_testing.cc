#include "tflite/quantized_testing.h"

#include <algorithm>
#include <cmath>

namespace sonmira::tflite::testing {

WriterQuantization quant(float scale, int64_t zero_point) {
  WriterQuantization q;
  q.scale = {scale};
  q.zero_point = {zero_point};
  return q;
}

WriterQuantization per_channel(const std::vector<float>& scales, int32_t dimension) {
  WriterQuantization q;
  q.scale = scales;
  q.zero_point.assign(scales.size(), 0);
  q.quantized_dimension = dimension;
  return q;
}

}  // namespace sonmira::tflite::testing
