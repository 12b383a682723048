// Golden comparison of the evaluator with a reference model written here
// from the layer formulas alone: plain loops over plainly stored values, with
// the geometry of each layer written out by hand (and checked against what
// the build derived). Weights and inputs are generated deterministically; every
// call compares the presence of an output, the raw int32 outputs and every
// layer's input buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nn_testing.h"
#include "sonmira/nn/neural_net.h"

namespace sonmira {
namespace {

using testing::TestLayer;
using testing::TestNetwork;

// ---- Reference model ------------------------------------------------------

int64_t up(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// Sums are taken modulo 2^32, as a 32-bit accumulator does.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFF)); }

// One layer as the reference sees it. make_layer fills the values that are also serialized, while
// the geometry is entered per test, so an error in how the build derives it can't repeat itself
// here. Fields that a layer's kind doesn't use stay 0.
struct RefLayer {
  int kind = 0;
  int in = 0, out = 0;
  std::vector<int> w;  // weights, zero-padded like the blob's filler
  std::vector<int> b;  // empty: no biases
  int act = 0, scale = 1, row_step = 0;
  int delay = 0, partial = 0;
  // Geometry, written by hand per network.
  int size = 0, patches = 0, depth = 0, block = 0;  // block: first_input_stride
  int rows = 0, patch_rows = 0, patch_cols = 0, stride_rows = 0, stride_cols = 0;
  int out_rows = 0, pad_top = 0, step = 0, taps = 0;
};

// Type 0 cuts negatives to 0, type 2 divides them by 5 toward zero, and other types pass the value
// through. For type 2, -7 gives -(7 / 5) = -1. The 64-bit argument lets INT32_MIN be negated
// without overflow.
int ref_act(int type, int64_t x) {
  if (type == 0) return x > 0 ? static_cast<int>(x) : 0;
  if (type == 2) return x > 0 ? static_cast<int>(x) : -static_cast<int>((-x) / 5);
  return static_cast<int>(x);
}

// Activation comes first, then the truncating division, then the clamp to int8. With type 2 and
// scale 13, a sum of -200 becomes -40 and then -3. A scale of 0 returns before the division.
int8_t ref_out(const RefLayer& l, int32_t acc) {
  if (l.scale == 0) return 0;
  int64_t v = ref_act(l.act, acc) / l.scale;
  if (v < -128) v = -128;
  if (v > 127) v = 127;
  return static_cast<int8_t>(v);
}

int32_t ref_bias(const RefLayer& l, int index) { return l.b.empty() ? 0 : l.b[index]; }

// Sum of x[xs + i] · w[ws + i] for i < n.
int32_t ref_dot(const std::vector<int>& x, int64_t xs, const std::vector<int>& w, int64_t ws,
                int64_t n) {
  // Indices aren't checked, so callers pad x and w far enough for the rounded lengths they pass.
  // The sum is kept in 64 bits and wrapped once at the end, which equals wrapping after each
  // addition.
  int64_t sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += int64_t{x[xs + i]} * w[ws + i];
  return wrap32(sum);
}

// One layer of kind 0 … 5 over input values x (int16 or int8, zero-padded),
// writing into dest (the next layer's input buffer at the write position).
void ref_layer(const RefLayer& l, bool first, const std::vector<int>& x, int8_t* dest) {
  // Lengths are rounded up to 4 values in the first layer and 8 in later ones. The extra positions
  // do take part in the sum: 21 inputs are read as 24, including whatever the caller left in the
  // last three.
  const int group = first ? 4 : 8;
  const int r = l.row_step;
  switch (l.kind) {
    case 0:
      for (int j = 0; j < l.out; ++j) {
        // With no inputs the sum is 0 and the output depends on the bias alone.
        const int32_t acc = l.in >= 1 ? ref_dot(x, 0, l.w, int64_t{j} * r, up(l.in, group)) : 0;
        dest[j] = ref_out(l, wrap32(int64_t{acc} + ref_bias(l, j)));
      }
      break;
    case 1: {
      // Later layers start each patch on a 16-value boundary, so patches of 6 values begin at 0
      // and 16. The first layer uses the block distance instead.
      const int64_t patch_step = first ? l.block : up(l.size, 16);
      for (int p = 0; p < l.patches; ++p) {
        for (int d = 0; d < l.depth; ++d) {
          // Each patch has weight rows and biases of its own, so k numbers the row, the bias and
          // the output alike.
          const int k = p * l.depth + d;
          const int32_t acc = ref_dot(x, p * patch_step, l.w, int64_t{k} * r, up(l.size, group));
          dest[k] = ref_out(l, wrap32(int64_t{acc} + ref_bias(l, k)));
        }
      }
      break;
    }
    case 2:
      // Patch-block form. Unlike kind 1, the patches share their weights: the row and the bias
      // depend on d alone, and p merely moves the input and the output.
      if (first && l.block != 0) {
        for (int p = 0; p < l.patches; ++p) {
          for (int d = 0; d < l.depth; ++d) {
            const int32_t acc = ref_dot(x, int64_t{p} * l.block, l.w, int64_t{d} * r, up(l.size, group));
            dest[p * l.depth + d] = ref_out(l, wrap32(int64_t{acc} + ref_bias(l, d)));
          }
        }
        break;
      }
      for (int i = 0; i < l.out_rows; ++i) {
        // The top input row of the patch, negative while the patch reaches into the padding. With
        // stride 2 and pad_top 1 the patches of 3 rows start at -1, 1 and 3; over 5 rows, rows -1
        // and 5 read as zeros.
        const int r0 = l.stride_rows * i - l.pad_top;
        // Window positions past the gathered rows hold zeros (fresh scratch).
        std::vector<int> window(static_cast<size_t>(up(r, group)) + 64, 0);
        // Gathers the patch in the order of the weights: column block, then row, then depth. In
        // the input a column block is l.rows rows long, in the window l.patch_rows.
        for (int c = 0; c < l.patch_cols; ++c) {
          for (int q = 0; q < l.patch_rows; ++q) {
            const int row = r0 + q;
            for (int d = 0; d < l.depth; ++d) {
              window[(c * l.patch_rows + q) * l.depth + d] =
                  row >= 0 && row < l.rows ? x[(c * l.rows + row) * l.depth + d] : 0;
            }
          }
        }
        for (int f = 0; f < l.patches; ++f) {
          // The rounded length can reach into the next filter's weights: a row of 18 is read as
          // 24. The window holds zeros at those six positions, so they add nothing.
          const int32_t acc = r >= 1 ? ref_dot(window, 0, l.w, int64_t{f} * r, up(r, group)) : 0;
          dest[i * l.patches + f] = ref_out(l, wrap32(int64_t{acc} + ref_bias(l, f)));
        }
      }
      break;
    case 3:
      if (first) break;
      if (l.rows != 0) {
        // Starts from the lowest int8, so the first column block replaces it. Pooling applies no
        // weights, bias, activation or scale.
        std::vector<int> m(static_cast<size_t>(l.rows * l.depth), -128);
        for (int q = 0; q < l.rows; ++q) {
          for (int d = 0; d < l.depth; ++d) {
            for (int c = 0; c < l.patch_cols; ++c) {
              m[q * l.depth + d] = std::max(m[q * l.depth + d], x[(c * l.rows + q) * l.depth + d]);
            }
          }
        }
        for (int i = 0; i < l.out_rows; ++i) {
          const int r0 = l.stride_rows * i - l.pad_top;
          // Padding rows are left out of the maximum, not counted as zeros as in the convolution;
          // a zero would win over negative values.
          const int first_row = std::max(r0, 0);
          const int last_row = std::min(l.rows, r0 + l.patch_rows);  // exclusive
          for (int d = 0; d < l.depth; ++d) {
            int v = m[first_row * l.depth + d];
            for (int q = first_row + 1; q < last_row; ++q) v = std::max(v, m[q * l.depth + d]);
            dest[i * l.depth + d] = static_cast<int8_t>(v);
          }
        }
      } else {
        for (int p = 0; p < l.patches; ++p) {
          for (int d = 0; d < l.depth; ++d) {
            int v = -128;
            for (int c = 0; c < l.patch_cols; ++c) {
              // Patches are taken over neighbouring columns: with a column stride of 3, output 1
              // is the maximum of x[3], x[4] and x[5] at depth 1.
              v = std::max(v, x[(p * l.stride_cols + c) * l.depth + d]);
            }
            dest[p * l.depth + d] = static_cast<int8_t>(v);
          }
        }
      }
      break;
    case 4: {
      if (!first) break;
      const int total = l.patches * l.depth;
      // Shifts the earlier results, so dest must still hold those of the previous call. The shift
      // runs over all rows as one array: with 4 positions and step 2, dest[2] and dest[3] briefly
      // receive values of the next row. The loop below then overwrites these newest positions, so
      // the shift has to come first.
      for (int k = 0; k + l.step < total; ++k) dest[k] = dest[k + l.step];
      for (int d = 0; d < l.depth; ++d) {
        for (int t = l.patches - l.step; t < l.patches; ++t) {
          const int32_t acc = ref_dot(x, int64_t{t} * l.block, l.w, int64_t{d} * r, up(l.size, group));
          dest[d * l.patches + t] = ref_out(l, wrap32(int64_t{acc} + ref_bias(l, d)));
        }
      }
      break;
    }
    case 5:
      for (int j = 0; j < l.out; ++j) {
        int64_t sum = 0;
        // The weights line up with the inputs one to one, without rows or rounding. With 6 outputs
        // and 3 taps, output 1 uses indices 1, 7 and 13.
        for (int t = 0; t < l.taps; ++t) sum += int64_t{x[j + t * l.out]} * l.w[j + t * l.out];
        dest[j] = ref_out(l, wrap32(wrap32(sum) + int64_t{ref_bias(l, j)}));
      }
      break;
  }
}

// Runs the layers in order and keeps two kinds of state between calls: the input buffer of each
// layer after the first, and a counter per layer that decides when it runs. One instance must see
// the same sequence of calls as the network it is compared with.
class RefNet {
 public:
  RefNet(std::vector<RefLayer> layers, int left, int right) : l_(std::move(layers)) {
    const size_t n = l_.size();
    for (size_t i = 0; i + 1 < n; ++i) buffers_.emplace_back(up(l_[i + 1].in, 8), 0);
    c_.assign(n, 0);
    if (l_[0].delay != 0 && l_[0].partial != 1) c_[0] = l_[0].delay - left - right - 1;
    for (size_t j = 1; j < n; ++j) {
      // Holds the layer back until its input window is full. With delay 0, 24 inputs and 12
      // outputs before it, the counter starts at -2, so the layer first runs on the second call. A
      // partial of 1 leaves the counter at 0.
      if (l_[j - 1].out != 0 && l_[j].partial != 1) c_[j] = l_[j].delay - l_[j].in / l_[j - 1].out;
    }
  }

  // One evaluation; false when the network produced no output.
  bool evaluate(const std::vector<int16_t>& input, std::vector<int32_t>* outputs) {
    const size_t n = l_.size();
    std::vector<int> x(input.begin(), input.end());
    // The zeros keep rounded reads past the end of the input inside the vector.
    x.resize(x.size() + 64, 0);
    for (size_t l = 0; l + 1 < n; ++l) {
      // A layer that isn't due ends the call, but the layers before it have already changed their
      // buffers and counters, and those changes stay.
      if (!due(l)) return false;
      if (l > 0) {
        x.assign(buffers_[l - 1].begin(), buffers_[l - 1].end());
        x.resize(x.size() + 64, 0);
      }
      // The write position depends on the next layer's counter, so it has to be taken before that
      // layer's due() advances it.
      ref_layer(l_[l], l == 0, x, buffers_[l].data() + position(l));
      // The layer has worked on a copy of its input, which can now be moved on to make room for
      // the next outputs.
      if (l > 0) slide(l);
    }
    const size_t last = n - 1;
    if (!due(last)) return false;
    const RefLayer& L = l_[last];
    std::vector<int> in(buffers_[last - 1].begin(), buffers_[last - 1].end());
    outputs->assign(L.out, 0);
    for (int j = 0; j < L.out; ++j) {
      // The last layer is activated but neither scaled nor clamped, so full 32-bit values are
      // compared.
      const int32_t acc = L.in >= 1 ? ref_dot(in, 0, L.w, int64_t{j} * L.row_step, up(L.in, 8)) : 0;
      (*outputs)[j] = ref_act(L.act, wrap32(int64_t{acc} + ref_bias(L, j)));
    }
    slide(last);
    return true;
  }

  const std::vector<std::vector<int8_t>>& buffers() const { return buffers_; }

 private:
  // Counts one call and resets when the layer runs. With delay 2 and a start at 0, it runs on
  // every second call.
  bool due(size_t l) {
    c_[l] += 1;
    if (c_[l] < l_[l].delay) return false;
    c_[l] = 0;
    return true;
  }
  // New outputs fill the window from its oldest free place. For 12 inputs, 6 outputs and delay 2,
  // the counter is 0 and then 1, giving positions 0 and 6. If the outputs cover the whole input,
  // they start at 0.
  int position(size_t l) const {
    const int o = l_[l].out, i = l_[l + 1].in;
    return o < i ? i - o * std::max(1, l_[l + 1].delay - c_[l + 1]) : 0;
  }
  // Drops the oldest outputs, as many as arrive before the layer runs again. For 24 inputs fed by
  // 12 with delay 0, the upper half moves down and the next outputs go to position 12. Copying
  // upward is sound because the source lies ahead of the target.
  void slide(size_t l) {
    const int o = l_[l - 1].out, i = l_[l].in;
    if (o >= i) return;
    const int b = o * std::max(1, l_[l].delay);
    if (b == 0 || i - b <= 0) return;
    std::vector<int8_t>& buffer = buffers_[l - 1];
    for (int k = 0; k < i - b; ++k) buffer[k] = buffer[k + b];
  }

  std::vector<RefLayer> l_;
  // buffers_[l] is written by layer l and read by layer l + 1, the same numbering as layer_inputs
  // in the network state.
  std::vector<std::vector<int8_t>> buffers_;
  std::vector<int> c_;
};

// ---- Networks -------------------------------------------------------------

// Both descriptions of one layer: the serialized one and the reference's.
struct Layer {
  TestLayer config;
  RefLayer ref;
};

// Generates the weights and biases once and gives the same values to both descriptions. `biases`
// is a count, and 0 means no biases. Patch geometry, delay and taps are left for the caller to
// set.
Layer make_layer(int kind, int in, int out, int stride, size_t weights, int biases, int act,
                 int scale, uint32_t seed) {
  Layer l;
  TestLayer& c = l.config;
  c.filter_type = kind;
  c.input_dimension = in;
  c.output_dimension = out;
  c.weights_stride = stride;
  c.weights = testing::test_weights(weights, seed);
  c.biases = testing::test_biases(static_cast<size_t>(biases), seed + 7, -3000, 3000);
  c.activation_type = static_cast<uint32_t>(act);
  c.output_scale = scale;
  RefLayer& r = l.ref;
  r.kind = kind;
  r.in = in;
  r.out = out;
  r.row_step = stride;
  r.w.assign(c.weights.begin(), c.weights.end());
  // The blob's filler, then zeros: rounded rows past the blob read zeros.
  r.w.resize(up(static_cast<int64_t>(weights), 8) + 64, 0);
  r.b.assign(c.biases.begin(), c.biases.end());
  r.act = act;
  r.scale = scale;
  return l;
}

// Copies just the values given in the patch config. Derived ones, such as the number of patches,
// the depth and pad_top, still have to be entered by hand in ref.
void set_patch(Layer* l, TwoDPatchConfig patch) {
  l->config.patch = patch;
  l->ref.patch_rows = patch.patch_rows;
  l->ref.patch_cols = patch.patch_cols;
  l->ref.stride_rows = patch.stride_rows;
  l->ref.stride_cols = patch.stride_cols;
  l->ref.rows = patch.input_rows;
}

struct GoldenCase {
  const char* label = "";
  std::vector<Layer> layers;
  int32_t stacker_step = 0;
  uint32_t output_function = 4;
  int calls = 12;
};

void check_geometry(const LayerData& d, const RefLayer& r) {
  EXPECT_EQ(d.filter_type, r.kind);
  if (r.kind == 0 || r.kind == 5) return;
  // Pooling over rows leaves the reference's patch count unset, so there is nothing to compare it
  // with. The same goes for patch_size in the forms left out below.
  if (r.kind != 3 || r.rows == 0) {
    EXPECT_EQ(d.num_patches, r.patches);
  }
  EXPECT_EQ(d.patch_node_depth, r.depth);
  EXPECT_EQ(d.input_rows, r.rows);
  if (r.kind == 1 || r.kind == 4 || (r.kind == 2 && r.rows == 0)) {
    EXPECT_EQ(d.patch_size, r.size);
  }
  if (r.rows != 0) {
    EXPECT_EQ(d.output_rows, r.out_rows);
    EXPECT_EQ(d.pad_top, r.pad_top);
  }
}

void run_golden(GoldenCase& c) {
  SCOPED_TRACE(c.label);
  std::vector<TestLayer> configs;
  std::vector<RefLayer> refs;
  for (const Layer& l : c.layers) {
    configs.push_back(l.config);
    refs.push_back(l.ref);
  }
  TestNetwork net;
  ASSERT_TRUE(net.build(testing::network_bytes(configs, c.output_function), c.stacker_step));
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "layer " << i);
    check_geometry(net.data->layers[i], refs[i]);
  }
  EXPECT_EQ(net.state->first_input_stride, refs[0].block);
  // Created once, outside the loop, because both sides carry buffers and counters from call to
  // call.
  RefNet ref(refs, 0, 0);
  // Asked of the network, since input_dimension doesn't count gaps between blocks: 4 patches of 6
  // values make 24, but with blocks 8 apart the last rounded read ends at 32.
  const size_t input_size = static_cast<size_t>(neural_net_input_size(net.data));
  uint32_t s = 99;
  int produced = 0;
  for (int call = 0; call < c.calls; ++call) {
    SCOPED_TRACE(::testing::Message() << "call " << call);
    // Rounded up to 4 like the first layer's reads. The padding gets generated values as well, so
    // both sides must treat it alike.
    std::vector<int16_t> input(up(static_cast<int64_t>(input_size), 4));
    for (int16_t& v : input) {
      s = s * 1103515245u + 12345u;
      // Gives values from -3000 to 3000; s runs on across calls, so the input keeps changing.
      v = static_cast<int16_t>(static_cast<int>((s >> 9) % 6001) - 3000);
    }
    std::vector<int32_t> expected;
    const bool has_output = ref.evaluate(input, &expected);
    const int16_t* out = neural_net_evaluate(input.data(), net.data, net.state);
    ASSERT_EQ(out != nullptr, has_output);
    // Compared even when the call gave no output; going from the first layer on, the first
    // mismatch points at the layer that went wrong.
    for (size_t l = 0; l < ref.buffers().size(); ++l) {
      const std::vector<int8_t>& buffer = ref.buffers()[l];
      ASSERT_EQ(std::vector<int8_t>(net.state->layer_inputs[l], net.state->layer_inputs[l] + buffer.size()),
                buffer)
          << "input of layer " << l + 1;
    }
    if (has_output) {
      ++produced;
      ASSERT_EQ(std::vector<int32_t>(net.state->outputs, net.state->outputs + net.state->num_outputs),
                expected);
    }
  }
  // Without this, a network that never gave an output would pass with its outputs uncompared.
  EXPECT_GT(produced, 0);
}

TEST(NeuralNetGolden, FullyConnectedWithRoundedRows) {
  GoldenCase c;
  c.label = "fully connected";
  // 21 inputs read as 24; hidden rows of 12 read as 16 (stride 16).
  c.layers.push_back(make_layer(0, 21, 12, 24, 24 * 12, 12, 2, 37, 1));
  c.layers.push_back(make_layer(0, 12, 10, 16, 16 * 10, 10, 0, 23, 2));
  c.layers.push_back(make_layer(0, 10, 5, 16, 16 * 5, 5, 1, 1, 3));
  run_golden(c);
}

TEST(NeuralNetGolden, LocallyConnectedPatches) {
  GoldenCase c;
  c.label = "patches";
  // First layer: 3 × 2 patches (6 values, blocks of 8), 4 patches, depth 3.
  Layer first = make_layer(1, 24, 12, 8, 12 * 8, 12, 1, 41, 4);
  set_patch(&first, TwoDPatchConfig{3, 2, 3, 2, 0, 0, 0});
  first.ref.size = 6, first.ref.patches = 4, first.ref.depth = 3, first.ref.block = 8;
  // Hidden: 2 × 3 patches on 16-value boundaries, depth 4, a window of two calls.
  Layer hidden = make_layer(1, 24, 8, 8, 8 * 8, 8, 2, 19, 5);
  set_patch(&hidden, TwoDPatchConfig{2, 3, 2, 3, 4, 0, 0});
  // 6 values per patch, two patches and 8 / 2 = 4 outputs for each. The 24 inputs are two calls of
  // 12, so the first call gives no output.
  hidden.ref.size = 6, hidden.ref.patches = 2, hidden.ref.depth = 4;
  c.layers = {first, hidden, make_layer(0, 8, 3, 8, 24, 3, 1, 1, 6)};
  run_golden(c);
}

TEST(NeuralNetGolden, ConvolutionBlocksThenMatrix) {
  GoldenCase c;
  c.label = "convolution";
  // First layer, patch-block form: 2 × 2 patches, column stride 1 < 2, so
  // blocks are round8(2) · 1 = 8 values apart; depth 3 shared rows; 5 patches.
  Layer first = make_layer(2, 20, 15, 4, 12, 3, 0, 29, 7);
  set_patch(&first, TwoDPatchConfig{2, 2, 1, 1, 3, 0, 0});
  first.ref.size = 4, first.ref.patches = 5, first.ref.depth = 3, first.ref.block = 8;
  // Hidden, matrix form: 2 column blocks × 5 rows × depth 3 (two calls of the
  // first layer), 3-row patches, stride 2, zero padding: 3 rows of 2 filters.
  Layer hidden = make_layer(2, 30, 6, 18, 36, 2, 2, 13, 8);
  set_patch(&hidden, TwoDPatchConfig{3, 2, 2, 1, 3, 5, 1});
  // A filter has 3 × 2 × 3 = 18 weights, so 36 weights make 2 filters, and 3 output rows of 2 give
  // the 6 outputs.
  hidden.ref.patches = 2, hidden.ref.depth = 3, hidden.ref.out_rows = 3, hidden.ref.pad_top = 1;
  c.layers = {first, hidden, make_layer(0, 6, 4, 8, 32, 4, 1, 1, 9)};
  run_golden(c);
}

TEST(NeuralNetGolden, MatrixConvolutionThenPooling) {
  GoldenCase c;
  c.label = "pooling";
  // First layer, matrix form: 6 rows of depth 2, 3-row patches, no padding:
  // 4 rows of 3 filters (row step 6, read as 8).
  Layer first = make_layer(2, 12, 12, 6, 18, 3, 1, 17, 10);
  set_patch(&first, TwoDPatchConfig{3, 1, 1, 1, 2, 6, 0});
  first.ref.patches = 3, first.ref.depth = 2, first.ref.out_rows = 4;
  // Pooling over rows: 4 rows × depth 3, 2-row patches, stride 1: 3 rows.
  Layer rows = make_layer(3, 12, 9, 0, 0, 0, 0, 1, 0);
  set_patch(&rows, TwoDPatchConfig{2, 1, 1, 1, 3, 4, 0});
  // 3 output rows of depth 3 make the 9 values that the column pooling takes in.
  rows.ref.depth = 3, rows.ref.out_rows = 3;
  // Pooling over columns: max of 3 neighbours, 3 patches.
  Layer cols = make_layer(3, 9, 3, 0, 0, 0, 0, 1, 0);
  set_patch(&cols, TwoDPatchConfig{1, 3, 1, 3, 1, 0, 0});
  cols.ref.patches = 3, cols.ref.depth = 1;
  c.layers = {first, rows, cols, make_layer(0, 3, 2, 8, 16, 2, 2, 1, 11)};
  run_golden(c);
}

TEST(NeuralNetGolden, StreamingConvolutionThenTaps) {
  GoldenCase c;
  c.label = "streaming";
  // 4 positions of 3-value patches 8 apart, depth 2, two new positions per call.
  Layer first = make_layer(4, 32, 8, 4, 8, 2, 1, 31, 12);
  set_patch(&first, TwoDPatchConfig{1, 3, 1, 3, 2, 0, 0});
  first.ref.size = 3, first.ref.patches = 4, first.ref.depth = 2, first.ref.block = 8,
  first.ref.step = 2;
  // Taps: output j sums x[j] · w[j] + x[j + 4] · w[j + 4].
  Layer taps = make_layer(5, 8, 4, 2, 8, 4, 0, 7, 13);
  taps.ref.taps = 2;
  c.layers = {first, taps, make_layer(0, 4, 3, 8, 24, 3, 1, 1, 14)};
  // Has to agree with ref.step above: the build takes the step from here and the reference from
  // there.
  c.stacker_step = 2;
  run_golden(c);
}

TEST(NeuralNetGolden, TapsThenDelayedWindowAndDeprecatedPatches) {
  {
    GoldenCase c;
    c.label = "taps and delay";
    Layer first = make_layer(5, 18, 6, 3, 18, 6, 2, 11, 15);
    first.ref.taps = 3;
    Layer hidden = make_layer(0, 12, 6, 16, 96, 6, 0, 21, 16);
    // Set on both sides: the window of 12 takes two calls of 6 outputs, so the network gives a
    // result on every second call, 6 times in 12.
    hidden.config.delay = 2;
    hidden.ref.delay = 2;
    c.layers = {first, hidden, make_layer(0, 6, 2, 8, 16, 0, 1, 1, 17)};
    run_golden(c);
  }
  {
    // patch_dimension_DEPRECATED 2 turns kind 0 into 2 × 2 patches.
    GoldenCase c;
    c.label = "deprecated patch dimension";
    Layer first = make_layer(0, 16, 8, 4, 32, 8, 1, 9, 18);
    // Left out of the serialized layer so that patch_dimension decides the kind; check_geometry
    // then expects filter_type 1.
    first.config.filter_type.reset();
    first.config.patch_dimension = 2;
    first.ref.kind = 1;
    // 2 × 2 values per patch, 16 / 4 = 4 patches and 8 / 4 = 2 outputs for each.
    first.ref.size = 4, first.ref.patches = 4, first.ref.depth = 2, first.ref.block = 8;
    c.layers = {first, make_layer(0, 8, 3, 8, 24, 3, 1, 1, 19)};
    run_golden(c);
  }
}

}  // namespace
}  // namespace sonmira
