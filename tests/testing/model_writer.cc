// Model writer over the generated FlatBuffers builder. Every table is built
// as soon as its parts are known (FlatBuffers forbids nesting), and the
// vectors of the model are assembled in finish().
#include "testing/model_writer.h"

#include <cstring>

#include "flatbuffers/flexbuffers.h"
#include "sonmira/tflite/model_schema_generated.h"

namespace sonmira::tflite {

namespace sc = ::sonmira::tflite::schema;
using flatbuffers::Offset;

// Takes index 0 before anything else can be added, so the first add_buffer() returns 1 and a
// tensor with buffer 0 has no data.
ModelWriter::ModelWriter() {
  // Buffer 0 is the empty sentinel that data-less tensors refer to.
  buffers_.push_back(sc::CreateBuffer(builder_).Union());
}

uint32_t ModelWriter::add_buffer(const void* data, size_t bytes) {
  // Must come directly before CreateVector: it pads the builder so that the payload, not its
  // length prefix, lands on a 16-byte boundary.
  builder_.ForceVectorAlignment(bytes, 1, 16);
  auto vector = builder_.CreateVector(static_cast<const uint8_t*>(data), bytes);
  buffers_.push_back(sc::CreateBuffer(builder_, vector).Union());
  // The index is the position in buffers_, which finish() writes out in the same order. Equal
  // contents are not merged; each call adds a buffer.
  return static_cast<uint32_t>(buffers_.size() - 1);
}

// Writes a buffer with no data vector, just the two numbers. They are not checked, and placing the
// bytes at that offset is up to the caller.
uint32_t ModelWriter::add_offset_buffer(uint64_t offset, uint64_t size) {
  buffers_.push_back(sc::CreateBuffer(builder_, 0, offset, size).Union());
  return static_cast<uint32_t>(buffers_.size() - 1);
}

// All the tensor functions end here. The result is the tensor's index, which operators use in
// their inputs and outputs. The shape is not compared with the size of the buffer.
int32_t ModelWriter::push_tensor(int8_t file_type, const std::vector<int32_t>& shape,
                                 uint32_t buffer, const char* name,
                                 const WriterQuantization* quantization, bool is_variable) {
  // Offset 0 means the field is absent, so a tensor without quantization has no such table, rather
  // than an empty one.
  Offset<sc::QuantizationParameters> q = 0;
  if (quantization != nullptr) {
    auto scale = builder_.CreateVector(quantization->scale);
    auto zero_point = builder_.CreateVector(quantization->zero_point);
    q = sc::CreateQuantizationParameters(builder_, 0, 0, scale, zero_point,
                                         sc::QuantizationDetails::NONE, 0,
                                         quantization->quantized_dimension);
  }
  // Shape, name and quantization are complete before CreateTensor opens the tensor's table, as
  // nothing else may be built while it is open.
  auto shape_vector = builder_.CreateVector(shape);
  auto name_string = builder_.CreateString(name != nullptr ? name : "");
  auto tensor = sc::CreateTensor(builder_, shape_vector, file_type, buffer, name_string, q,
                                 is_variable);
  tensors_.push_back(tensor.Union());
  return static_cast<int32_t>(tensors_.size() - 1);
}

// Buffer 0 marks the tensor as having no stored values.
int32_t ModelWriter::add_tensor(int8_t file_type, const std::vector<int32_t>& shape,
                                const char* name, const WriterQuantization* quantization) {
  return push_tensor(file_type, shape, 0, name, quantization, false);
}

int32_t ModelWriter::add_constant(int8_t file_type, const std::vector<int32_t>& shape,
                                  const void* data, size_t bytes, const char* name,
                                  const WriterQuantization* quantization) {
  // The buffer is written first because the tensor refers to it by index.
  const uint32_t buffer = add_buffer(data, bytes);
  return push_tensor(file_type, shape, buffer, name, quantization, false);
}

int32_t ModelWriter::add_constant_float(const std::vector<int32_t>& shape,
                                        const std::vector<float>& values, const char* name) {
  // Sizes are in bytes: six floats give 24. The number of values is not checked against the shape.
  return add_constant(kFileFloat32, shape, values.data(), values.size() * sizeof(float), name);
}

int32_t ModelWriter::add_constant_int32(const std::vector<int32_t>& shape,
                                        const std::vector<int32_t>& values, const char* name) {
  return add_constant(kFileInt32, shape, values.data(), values.size() * sizeof(int32_t), name);
}

int32_t ModelWriter::add_constant_int8(const std::vector<int32_t>& shape,
                                       const std::vector<int8_t>& values, float scale,
                                       const char* name) {
  // One scale and a zero point of 0 cover the whole tensor. Passing the address of a local is fine
  // because push_tensor copies both vectors into the builder before it returns.
  WriterQuantization q;
  q.scale = {scale};
  q.zero_point = {0};
  return add_constant(kFileInt8, shape, values.data(), values.size(), name, &q);
}

// Takes the caller's quantization as it is, so it can hold several scales and the dimension they
// run along; null writes none.
int32_t ModelWriter::add_constant_int8(const std::vector<int32_t>& shape,
                                       const std::vector<int8_t>& values,
                                       const WriterQuantization* quantization, const char* name) {
  return add_constant(kFileInt8, shape, values.data(), values.size(), name, quantization);
}

// As for the int8 overload above, null writes no quantization. The byte count is twice the number
// of values.
int32_t ModelWriter::add_constant_int16(const std::vector<int32_t>& shape,
                                        const std::vector<int16_t>& values,
                                        const WriterQuantization* quantization, const char* name) {
  return add_constant(kFileInt16, shape, values.data(), values.size() * sizeof(int16_t), name,
                      quantization);
}

// Differs from the two-argument form above in passing on a quantization, which that form leaves
// out.
int32_t ModelWriter::add_constant_int32(const std::vector<int32_t>& shape,
                                        const std::vector<int32_t>& values,
                                        const WriterQuantization* quantization, const char* name) {
  return add_constant(kFileInt32, shape, values.data(), values.size() * sizeof(int32_t), name,
                      quantization);
}

// Eight bytes per value, so three values make a 24-byte buffer.
int32_t ModelWriter::add_constant_int64(const std::vector<int32_t>& shape,
                                        const std::vector<int64_t>& values,
                                        const WriterQuantization* quantization, const char* name) {
  return add_constant(kFileInt64, shape, values.data(), values.size() * sizeof(int64_t), name,
                      quantization);
}

// Sets the variable flag and uses buffer 0, so the tensor has no initial values in the model.
int32_t ModelWriter::add_variable(int8_t file_type, const std::vector<int32_t>& shape,
                                  const char* name, const WriterQuantization* quantization) {
  return push_tensor(file_type, shape, 0, name, quantization, true);
}

// The index is written unchecked. It may come from add_offset_buffer(), or be one that another
// tensor already uses, so that both share the data.
int32_t ModelWriter::add_tensor_with_buffer(int8_t file_type, const std::vector<int32_t>& shape,
                                            uint32_t buffer, bool is_variable) {
  return push_tensor(file_type, shape, buffer, "", nullptr, is_variable);
}

uint32_t ModelWriter::add_operator_code(int32_t builtin_code, int32_t version,
                                        const char* custom_name, int32_t deprecated_code) {
  // The schema has an old 8-bit code beside the full 32-bit one. A code below the placeholder goes
  // into both; a larger one puts the placeholder in the old slot. A deprecated_code of 0 or more
  // overrides this, so that the two can be made to differ.
  const int8_t old_slot = static_cast<int8_t>(
      deprecated_code >= 0 ? deprecated_code
                           : (builtin_code < kBuiltinPlaceholderForGreaterOpCodes
                                  ? builtin_code
                                  : kBuiltinPlaceholderForGreaterOpCodes));
  Offset<flatbuffers::String> name = 0;
  // The string must exist before the table that refers to it is started. Without a name the offset
  // stays 0 and the field is absent.
  if (custom_name != nullptr) name = builder_.CreateString(custom_name);
  codes_.push_back(sc::CreateOperatorCode(builder_, old_slot, name, version, builtin_code).Union());
  CodeKey key;
  key.code = builtin_code;
  key.version = version;
  // The terminating zero is stored too, so "abc" takes four characters. This lets
  // add_custom_operator() use strcmp, and keeps an empty custom name distinct from no name, whose
  // vector is empty.
  if (custom_name != nullptr) key.name.assign(custom_name, custom_name + strlen(custom_name) + 1);
  // code_keys_ and codes_ must grow together, since a position found in one is used as an index
  // into the other.
  code_keys_.push_back(key);
  return static_cast<uint32_t>(codes_.size() - 1);
}

// Writes the opcode index and tensor indices unchecked. The options must come from this same
// writer, because they hold an offset into its builder.
int32_t ModelWriter::add_operator_raw(uint32_t opcode_index, const std::vector<int32_t>& inputs,
                                      const std::vector<int32_t>& outputs, WriterOptions options,
                                      const std::vector<int32_t>& intermediates) {
  auto in = builder_.CreateVector(inputs);
  auto out = builder_.CreateVector(outputs);
  flatbuffers::Offset<flatbuffers::Vector<int32_t>> between = 0;
  // An empty list leaves the field out instead of writing an empty vector.
  if (!intermediates.empty()) between = builder_.CreateVector(intermediates);
  // Opens the operator's table, so the vectors are built above and nothing else may be created
  // until Finish().
  sc::OperatorBuilder op(builder_);
  op.add_opcode_index(opcode_index);
  op.add_inputs(in);
  op.add_outputs(out);
  if (!intermediates.empty()) op.add_intermediates(between);
  // A FlatBuffers union is a type and a value in two fields, so both are written or neither is.
  if (options.type != kOptionsNone) {
    op.add_builtin_options_type(static_cast<sc::BuiltinOptions>(options.type));
    op.add_builtin_options(Offset<void>(options.offset));
  }
  operators_.push_back(op.Finish().Union());
  return static_cast<int32_t>(operators_.size() - 1);
}

int32_t ModelWriter::add_operator(int32_t builtin_code, int32_t version,
                                  const std::vector<int32_t>& inputs,
                                  const std::vector<int32_t>& outputs, WriterOptions options,
                                  const std::vector<int32_t>& intermediates) {
  // The size stands for "not found", and is also the index a new entry will get. A first operator
  // creates entry 0, a second with the same code and version reuses it, and one with another
  // version creates entry 1.
  uint32_t index = static_cast<uint32_t>(code_keys_.size());
  for (size_t i = 0; i < code_keys_.size(); ++i) {
    // An unnamed entry added directly through add_operator_code() is reused as well, whatever its
    // old slot holds. With duplicates the last match wins, as the loop runs to the end.
    if (code_keys_[i].code == builtin_code && code_keys_[i].version == version &&
        code_keys_[i].name.empty()) {
      index = static_cast<uint32_t>(i);
    }
  }
  if (index == code_keys_.size()) index = add_operator_code(builtin_code, version);
  return add_operator_raw(index, inputs, outputs, options, intermediates);
}

int32_t ModelWriter::add_custom_operator(const char* name, int32_t version,
                                         const std::vector<int32_t>& inputs,
                                         const std::vector<int32_t>& outputs,
                                         const std::vector<uint8_t>& custom_options) {
  uint32_t index = static_cast<uint32_t>(code_keys_.size());
  for (size_t i = 0; i < code_keys_.size(); ++i) {
    const CodeKey& k = code_keys_[i];
    // The test for an empty name comes before strcmp, which needs the zero that named entries
    // carry.
    if (k.code == kBuiltinCustom && k.version == version && !k.name.empty() &&
        strcmp(k.name.data(), name) == 0) {
      index = static_cast<uint32_t>(i);
    }
  }
  if (index == code_keys_.size()) index = add_operator_code(kBuiltinCustom, version, name);
  auto in = builder_.CreateVector(inputs);
  auto out = builder_.CreateVector(outputs);
  // Written even when empty, so the operator then has a custom options vector of length 0 rather
  // than none.
  auto opts = builder_.CreateVector(custom_options);
  sc::OperatorBuilder op(builder_);
  op.add_opcode_index(index);
  op.add_inputs(in);
  op.add_outputs(out);
  op.add_custom_options(opts);
  operators_.push_back(op.Finish().Union());
  return static_cast<int32_t>(operators_.size() - 1);
}

// Like the other option functions, it builds its table at once and returns the raw offset with a
// tag for its type. The tag is what remains of the type, so it must match the table created beside
// it.
WriterOptions ModelWriter::conv_2d_options(int8_t padding, int32_t stride_w, int32_t stride_h,
                                           int8_t activation, int32_t dilation_w,
                                           int32_t dilation_h) {
  return {kOptionsConv2d, sc::CreateConv2DOptions(builder_, padding, stride_w, stride_h, activation,
                                                  dilation_w, dilation_h)
                              .o};
}

WriterOptions ModelWriter::depthwise_conv_2d_options(int8_t padding, int32_t stride_w,
                                                     int32_t stride_h, int32_t depth_multiplier,
                                                     int8_t activation, int32_t dilation_w,
                                                     int32_t dilation_h) {
  // The depth multiplier comes after the strides and before the activation, in the order the
  // generated function takes them; most of these are plain integers, so the compiler would not
  // notice a swap.
  return {kOptionsDepthwiseConv2d,
          sc::CreateDepthwiseConv2DOptions(builder_, padding, stride_w, stride_h, depth_multiplier,
                                           activation, dilation_w, dilation_h)
              .o};
}

WriterOptions ModelWriter::pool_2d_options(int8_t padding, int32_t stride_w, int32_t stride_h,
                                           int32_t filter_w, int32_t filter_h, int8_t activation) {
  // Strides come before the filter size, and width before height in both pairs.
  return {kOptionsPool2d, sc::CreatePool2DOptions(builder_, padding, stride_w, stride_h, filter_w,
                                                  filter_h, activation)
                              .o};
}

WriterOptions ModelWriter::svdf_options(int32_t rank, int8_t activation,
                                        bool asymmetric_quantize_inputs) {
  return {kOptionsSvdf,
          sc::CreateSVDFOptions(builder_, rank, activation, asymmetric_quantize_inputs).o};
}

WriterOptions ModelWriter::fully_connected_options(int8_t activation, bool keep_num_dims,
                                                   bool asymmetric_quantize_inputs,
                                                   int8_t weights_format) {
  // The weights format is the last parameter here but the second one after the builder in the
  // generated call.
  return {kOptionsFullyConnected,
          sc::CreateFullyConnectedOptions(builder_, activation, weights_format, keep_num_dims,
                                          asymmetric_quantize_inputs)
              .o};
}

WriterOptions ModelWriter::softmax_options(float beta) {
  return {kOptionsSoftmax, sc::CreateSoftmaxOptions(builder_, beta).o};
}

WriterOptions ModelWriter::concatenation_options(int32_t axis, int8_t activation) {
  return {kOptionsConcatenation, sc::CreateConcatenationOptions(builder_, axis, activation).o};
}

WriterOptions ModelWriter::add_options(int8_t activation, bool pot_scale_int16) {
  return {kOptionsAdd, sc::CreateAddOptions(builder_, activation, pot_scale_int16).o};
}

WriterOptions ModelWriter::sub_options(int8_t activation, bool pot_scale_int16) {
  return {kOptionsSub, sc::CreateSubOptions(builder_, activation, pot_scale_int16).o};
}

WriterOptions ModelWriter::mul_options(int8_t activation) {
  return {kOptionsMul, sc::CreateMulOptions(builder_, activation).o};
}

WriterOptions ModelWriter::lstm_options(int8_t activation, float cell_clip, float proj_clip,
                                        int8_t kernel_type) {
  return {kOptionsLstm,
          sc::CreateLSTMOptions(builder_, activation, cell_clip, proj_clip, kernel_type).o};
}

WriterOptions ModelWriter::reshape_options(const std::vector<int32_t>& new_shape) {
  // The vector is built before the options table that refers to it. An empty shape is written as a
  // vector of length 0.
  auto shape = builder_.CreateVector(new_shape);
  return {kOptionsReshape, sc::CreateReshapeOptions(builder_, shape).o};
}

WriterOptions ModelWriter::strided_slice_options(int32_t begin_mask, int32_t end_mask,
                                                 int32_t shrink_axis_mask, bool offset,
                                                 int32_t ellipsis_mask, int32_t new_axis_mask) {
  // The order changes on the way: shrink_axis_mask is third here but goes fifth, after the
  // ellipsis and new-axis masks. All five are int32_t, so a mix-up would still compile.
  return {kOptionsStridedSlice,
          sc::CreateStridedSliceOptions(builder_, begin_mask, end_mask, ellipsis_mask,
                                        new_axis_mask, shrink_axis_mask, offset)
              .o};
}

WriterOptions ModelWriter::reducer_options(bool keep_dims) {
  return {kOptionsReducer, sc::CreateReducerOptions(builder_, keep_dims).o};
}

WriterOptions ModelWriter::split_options(int32_t num_splits) {
  return {kOptionsSplit, sc::CreateSplitOptions(builder_, num_splits).o};
}

WriterOptions ModelWriter::unpack_options(int32_t num, int32_t axis) {
  return {kOptionsUnpack, sc::CreateUnpackOptions(builder_, num, axis).o};
}

// The table has no fields set, but it is still created so that the operator carries this options
// type.
WriterOptions ModelWriter::pad_options() {
  return {kOptionsPad, sc::CreatePadOptions(builder_).o};
}

WriterOptions ModelWriter::quantize_options() {
  return {kOptionsQuantize, sc::CreateQuantizeOptions(builder_).o};
}

WriterOptions ModelWriter::dequantize_options() {
  return {kOptionsDequantize, sc::CreateDequantizeOptions(builder_).o};
}

// Call this last and once, after all tensors and operators are added, because it finishes the
// builder. The model gets a single subgraph named "main".
std::vector<uint8_t> ModelWriter::finish(uint32_t version, const char* description) {
  // The lists hold untyped offsets, so the vectors come out untyped too. The casts below restore
  // the element type without changing the offset.
  auto as_vector = [this](const std::vector<Offset<void>>& items) {
    return builder_.CreateVector(items);
  };
  auto tensors = as_vector(tensors_);
  auto operators = as_vector(operators_);
  auto inputs = builder_.CreateVector(inputs_);
  auto outputs = builder_.CreateVector(outputs_);
  auto name = builder_.CreateString("main");
  // Everything the subgraph refers to is built above, since this opens its table.
  sc::SubGraphBuilder graph(builder_);
  graph.add_tensors(Offset<flatbuffers::Vector<Offset<sc::Tensor>>>(tensors.o));
  graph.add_inputs(inputs);
  graph.add_outputs(outputs);
  graph.add_operators(Offset<flatbuffers::Vector<Offset<sc::Operator>>>(operators.o));
  graph.add_name(name);
  const Offset<sc::SubGraph> subgraph = graph.Finish();
  auto subgraphs = builder_.CreateVector(&subgraph, 1);
  // Operator codes and buffers belong to the model rather than the subgraph, and keep their order
  // so that the indices already handed out stay correct.
  auto codes = as_vector(codes_);
  auto buffers = as_vector(buffers_);
  auto text = builder_.CreateString(description != nullptr ? description : "");
  auto model = sc::CreateModel(
      builder_, version, Offset<flatbuffers::Vector<Offset<sc::OperatorCode>>>(codes.o), subgraphs,
      text, Offset<flatbuffers::Vector<Offset<sc::Buffer>>>(buffers.o));
  // Writes the root offset and the file identifier, which a FlatBuffer carries in bytes 4 to 7.
  builder_.Finish(model, kFileIdentifier);
  // The result is a copy, so it outlives the writer and its builder.
  return std::vector<uint8_t>(builder_.GetBufferPointer(),
                              builder_.GetBufferPointer() + builder_.GetSize());
}

// Encodes the options as a FlexBuffers map, in the byte form add_custom_operator() takes. Values
// are found by key, so the order of the calls inside does not matter, but the key spelling does.
std::vector<uint8_t> svdf_3d_options(int32_t rank, const char* activation,
                                     bool float_weights_time_initialized) {
  flexbuffers::Builder fbb;
  fbb.Map([&]() {
    fbb.Int("rank", rank);
    fbb.String("fused_activation_function", activation);
    fbb.Bool("float_weights_time_initialized", float_weights_time_initialized);
  });
  // Must precede GetBuffer(), as the root is written here.
  fbb.Finish();
  return fbb.GetBuffer();
}

}  // namespace sonmira::tflite
