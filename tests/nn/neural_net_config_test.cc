/*
 * Feeds byte sequences, some typed out and some built with StructEncoder, to the config reader and
 * checks the returned pointer, the log text and the fields that were read. The read_config helper
 * adds a check of the ok flag to each read made through it, while the weight blob test reads a
 * bare LayerConfig with struct_read_as. A blob in the result points into the source bytes, so the
 * byte vector has to stay alive for as long as a test looks at blob contents. Where one arena
 * serves several reads, it is freed after the last use of what they returned.
 */
#include "sonmira/nn/neural_net_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nn_testing.h"
#include "testing/struct_encoder.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

using testing::LogCapture;

// ok starts at -1, which matches neither expected result, so a reader that leaves the flag
// unwritten fails here. A returned config requires 1 and a null one requires 0.
NeuralNetConfig* read_config(const std::vector<uint8_t>& bytes, StructArena* arena) {
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = -1;
  NeuralNetConfig* config = neural_net_config_read(&reader, nullptr, &ok, arena);
  EXPECT_EQ(ok, config != nullptr ? 1 : 0);
  return config;
}

TEST(NeuralNetConfig, MagicNumberIsCheckedBeforeAnyAllocation) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    const char* log;
  };
  // The first byte is the entry count and the next two are the magic number, which the tests below
  // write as 0x80 0x00. The first two cases each change one of those two bytes. The third ends
  // after one of them, so a two-byte read at position 1 runs past length 2.
  const Case cases[] = {
      {"wrong magic", {0x02, 0x81, 0x00, 0x01}, "Invalid magic number for NeuralNetConfig.\n"},
      {"magic high byte", {0x02, 0x80, 0x01}, "Invalid magic number for NeuralNetConfig.\n"},
      {"truncated magic", {0x02, 0x80},
       "read failed &magic_number buffer.size 2 length 2 pos 1\n"
       "Failed to read NeuralNetConfig's magic number.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An arena that refuses everything: any allocation would log "out of memory".
    StructArena arena = arena_init_fixed(nullptr, 0);
    LogCapture log;
    EXPECT_EQ(read_config(c.bytes, &arena), nullptr);
    EXPECT_EQ(log.text(), c.log);
  }
}

// The entry count includes the magic number. A count of 1 is used up by it, so no field is read
// and the required-field check names the first one missing.
TEST(NeuralNetConfig, EntryCountOfOneReportsNumLayersMissing) {
  StructArena arena = arena_init_heap();
  LogCapture log;
  EXPECT_EQ(read_config({0x01, 0x80, 0x00}, &arena), nullptr);
  EXPECT_EQ(log.text(), "num_layers has not been set in NeuralNetConfig.\n");
  arena_free_all(&arena);
}

// A count of 2 leaves one field after the magic number, and field number 2 is layers. The array
// can't be read without its element count, so the read stops at the dependency and doesn't get as
// far as the required-field check.
TEST(NeuralNetConfig, LayersBeforeNumLayersIsADependencyFailure) {
  StructArena arena = arena_init_heap();
  LogCapture log;
  EXPECT_EQ(read_config({0x02, 0x80, 0x00, 0x02, 0x00}, &arena), nullptr);
  EXPECT_EQ(log.text(), "num_layers has not been set yet, and it is a dependency for layers.\n");
  arena_free_all(&arena);
}

TEST(NeuralNetConfig, ExternalModelNeedsItsSizeFirstAndIsAlignedTo16) {
  StructArena arena = arena_init_heap();
  {
    LogCapture log;
    StructEncoder net(kNeuralNetConfigDescription);
    net.set_int("num_layers", 0).set_array("layers", {});
    // set_raw writes field 7, external_model, by number and without a size. The set_blob call
    // further down supplies the size along with the bytes, which is why 8 is read back though no
    // line sets external_model_size.
    net.set_raw(7, {});
    EXPECT_EQ(read_config(net.encode(), &arena), nullptr);
    EXPECT_EQ(log.text(),
              "external_model_size has not been set yet, and it is a dependency for "
              "external_model.\n");
  }
  StructEncoder net(kNeuralNetConfigDescription);
  net.set_int("num_layers", 0).set_array("layers", {});
  net.set_int("weight_type", 0).set_int("bias_type", 0).set_int("flags", 0);
  const std::vector<uint8_t> model = {'x', 'x', 'x', 'x', 'T', 'F', 'L', '3'};
  net.set_blob("external_model", model).set_int("model_type", 2);
  const std::vector<uint8_t> bytes = net.encode();
  NeuralNetConfig* config = read_config(bytes, &arena);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->external_model_size, 8u);
  // The alignment is an offset from the start of the source bytes, not a property of the address,
  // so it holds wherever the vector is allocated.
  EXPECT_EQ((config->external_model - bytes.data()) % 16, 0);
  EXPECT_EQ(0, memcmp(config->external_model, model.data(), 8));
  EXPECT_EQ(config->model_type, 2u);
  arena_free_all(&arena);
}

TEST(NeuralNetConfig, MissingRequiredFieldsAreReportedInOrder) {
  // Adding the fields one by one, each read names the next missing one.
  StructArena arena = arena_init_heap();
  const char* order[] = {"num_layers", "layers", "weight_type", "bias_type", "flags"};
  // Round k writes the first k fields and expects the message for order[k]. The last round has k =
  // 4 and still leaves out flags, so no round ends in a successful read.
  for (int present = 0; present < 5; ++present) {
    StructEncoder net(kNeuralNetConfigDescription);
    if (present > 0) net.set_int("num_layers", 0);
    if (present > 1) net.set_array("layers", {});
    if (present > 2) net.set_int("weight_type", 0);
    if (present > 3) net.set_int("bias_type", 0);
    LogCapture log;
    EXPECT_EQ(read_config(net.encode(), &arena), nullptr);
    EXPECT_EQ(log.text(), std::string(order[present]) + " has not been set in NeuralNetConfig.\n");
  }

  const char* layer_order[] = {"weights_size", "bytes_per_weight", "weights",
                               "biases_size",  "bytes_per_bias",   "biases",
                               "output_scale", "input_dimension",  "output_dimension",
                               "weights_stride"};
  // The same scheme one level down: ten rounds, with weights_stride missing even in the last one.
  for (int present = 0; present < 10; ++present) {
    StructEncoder layer(kLayerConfigDescription);
    if (present > 0) layer.set_int("weights_size", 0);
    if (present > 1) layer.set_int("bytes_per_weight", 1);
    if (present > 2) layer.set_blob("weights", nullptr, 0);
    if (present > 3) layer.set_int("biases_size", 0);
    if (present > 4) layer.set_int("bytes_per_bias", 4);
    if (present > 5) layer.set_blob("biases", nullptr, 0);
    if (present > 6) layer.set_int("output_scale", 1);
    if (present > 7) layer.set_int("input_dimension", 4);
    if (present > 8) layer.set_int("output_dimension", 4);
    StructEncoder net(kNeuralNetConfigDescription);
    // set_array supplies num_layers = 1 itself; otherwise the read would end at the dependency
    // message and never reach element 0.
    net.set_array("layers", {layer});
    LogCapture log;
    EXPECT_EQ(read_config(net.encode(), &arena), nullptr);
    // Two messages are expected in this order: the layer names its missing field, then the
    // enclosing array names the element that failed.
    EXPECT_EQ(log.text(), std::string(layer_order[present]) +
                              " has not been set in LayerConfig.\n"
                              "Failed to read element 0 of obj.layers.\n");
  }
  arena_free_all(&arena);
}

TEST(NeuralNetConfig, AbsentOptionalFieldsTakeTheirDefaults) {
  StructArena arena = arena_init_heap();
  testing::TestLayer layer = testing::dense_layer(4, 2, 1, 1, /*biases=*/false);
  // The byte vector is a temporary that is gone after this statement, so the checks below compare
  // pointers with null but must not follow one into the source.
  NeuralNetConfig* config = read_config(testing::network_bytes({layer, layer}), &arena);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->model_type, 0u);
  EXPECT_EQ(config->model_output_scale, 1.0f);
  EXPECT_EQ(config->num_state_tensors, 0u);
  EXPECT_EQ(config->external_model, nullptr);
  // The second element is checked, so a wrong step between array elements would show up too.
  const LayerConfig& l = config->layers[1];
  EXPECT_EQ(l.biases_size, 0u);
  EXPECT_EQ(l.biases, nullptr);
  EXPECT_EQ(l.activation_type, 0u);
  EXPECT_EQ(l.filter_type, 0);
  EXPECT_EQ(l.delay_before_output, 0);
  EXPECT_EQ(l.patch_info.patch_rows, 0);
  EXPECT_EQ(l.patch_info.padding_type, 0u);
  // These two were written with nonzero values; they show that the zeros above are defaults and
  // not a layer that was left unread.
  EXPECT_EQ(l.input_dimension, 4);
  EXPECT_EQ(l.weights_stride, 8);
  arena_free_all(&arena);
}

TEST(NeuralNetConfig, WeightBlobsAreAlignedAndPaddedToEightElements) {
  struct Case {
    uint32_t weights;
    size_t span;  // bytes from the blob start to the reader position after it
  };
  // The span is the weight count rounded up to a multiple of 8: 10 takes 6 filler bytes, 16 takes
  // none and 3 takes 5.
  for (const Case c : {Case{10, 16}, Case{16, 16}, Case{3, 8}}) {
    SCOPED_TRACE(c.weights);
    StructEncoder layer(kLayerConfigDescription);
    layer.set_int("biases_size", 0).set_int("bytes_per_bias", 4).set_blob("biases", nullptr, 0);
    layer.set_int("output_scale", 1).set_int("input_dimension", 1);
    layer.set_int("output_dimension", 1).set_int("weights_stride", 1);
    layer.set_int("bytes_per_weight", 1);
    const std::vector<int8_t> weights = testing::test_weights(c.weights, 3);
    layer.set_blob("weights", weights);  // last field: the reader ends after its filler
    std::vector<uint8_t> bytes = layer.encode();

    StructArena arena = arena_init_heap();
    StructReader reader = struct_reader_over(bytes.data(), bytes.size());
    int ok = 0;
    LayerConfig* read = struct_read_as<LayerConfig>(kLayerConfigDescription, &reader, nullptr,
                                                    &ok, &arena);
    ASSERT_NE(read, nullptr);
    const size_t start = reinterpret_cast<const uint8_t*>(read->weights) - bytes.data();
    EXPECT_EQ(start % 16, 0u);
    EXPECT_EQ(reader.pos, start + c.span);
    EXPECT_EQ(0, memcmp(read->weights, weights.data(), c.weights));

    // One byte short: the filler (or, without filler, the blob) is past the end.
    LogCapture log;
    StructReader short_reader = struct_reader_over(bytes.data(), bytes.size() - 1);
    EXPECT_EQ(struct_read_as<LayerConfig>(kLayerConfigDescription, &short_reader, nullptr, &ok,
                                          &arena),
              nullptr);
    if (c.weights % 8 != 0) {
      EXPECT_EQ(log.text(), "Padding on LayerConfig.weights is over the end of the source.\n");
    } else {
      // Searched for instead of compared whole, so other log lines may accompany this one; the
      // filler case above demands the exact text.
      EXPECT_NE(log.text().find("Could not offset into loaded data for LayerConfig.weights\n"),
                std::string::npos);
    }
    arena_free_all(&arena);
  }
}

}  // namespace
}  // namespace sonmira
