// `sonmira model inspect M.tflite`: lists an embedded-model file's tensors
// (type, shape, quantisation), operators (code, version, the tensors they
// read and write, whether the runtime registers that version), subgraph
// inputs and outputs, and whether the library's runtime builds and
// allocates the model, with its reasons when it does not. The file is
// checked by the FlatBuffers verifier before anything is read.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "sonmira/tflite/format.h"
#include "sonmira/tflite/interpreter.h"
#include "sonmira/tflite/model_schema_generated.h"
#include "sonmira/tflite/op_resolver.h"
#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/tool.h"

namespace sonmira::tool {

namespace {

namespace fb = ::flatbuffers;
namespace sc = ::sonmira::tflite::schema;

// Nine significant digits tell any two floats apart, so a printed scale reads back as the same
// float.
std::string number(double v) {
  char text[32];
  snprintf(text, sizeof(text), "%.9g", v);
  return text;
}

// A missing shape and one without dimensions both print as "[]".
std::string shape_text(const fb::Vector<int32_t>* shape) {
  std::string s = "[";
  for (uint32_t i = 0; shape != nullptr && i < shape->size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(shape->Get(i));
  }
  return s + "]";
}

// "none", "scale S, zero point Z" or "per-channel along D: N scales A ... B,
// zero points ...".
std::string quantization_text(const sc::Tensor* t) {
  const sc::QuantizationParameters* q = t->quantization();
  if (q == nullptr) return "none";
  if (q->details_type() != sc::QuantizationDetails::NONE) return "custom (not supported)";
  const fb::Vector<float>* scale = q->scale();
  const fb::Vector<int64_t>* zero_point = q->zero_point();
  // Quantisation parameters can be present without a scale; such a tensor is listed as not
  // quantised.
  if (scale == nullptr || scale->size() == 0) return "none";
  const uint32_t n = scale->size();
  const uint32_t zeros = zero_point != nullptr ? zero_point->size() : 0;
  // Must not be called when `zeros` is 0, since zero_point may be null then. Both uses below go by
  // the count first.
  auto zero_at = [&](uint32_t i) -> long long {
    // The verifier guarantees 4-byte alignment of the vector only.
    int64_t z = 0;
    memcpy(&z, reinterpret_cast<const uint8_t*>(zero_point->Data()) + 8 * i, 8);
    return static_cast<long long>(z);
  };
  // One scale covers the whole tensor. Its zero point can still be absent from the file, which is
  // shown rather than taken as 0.
  if (n == 1) {
    return "scale " + number(scale->Get(0)) + ", zero point " +
           (zeros >= 1 ? std::to_string(zero_at(0)) : std::string("missing"));
  }
  float lo = scale->Get(0), hi = scale->Get(0);
  bool zero_points_zero = true;
  for (uint32_t i = 0; i < n; ++i) {
    lo = std::min(lo, scale->Get(i));
    hi = std::max(hi, scale->Get(i));
  }
  // Without zero points the flag stays true, but the count test below returns before it is used,
  // as n is at least 2 here.
  for (uint32_t i = 0; i < zeros; ++i) zero_points_zero = zero_points_zero && zero_at(i) == 0;
  std::string s = "per-channel along dimension " + std::to_string(q->quantized_dimension()) +
                  ": " + std::to_string(n) + " scales from " + number(lo) + " to " + number(hi);
  // The summary of the values makes sense only with one zero point per scale; 8 scales with 1 zero
  // point end in ", 1 zero points" instead.
  if (zeros != n) return s + ", " + std::to_string(zeros) + " zero points";
  return s + (zero_points_zero ? ", zero points 0" : ", zero points not all 0");
}

std::string tensor_list(const fb::Vector<int32_t>* list, const fb::Vector<fb::Offset<sc::Tensor>>* tensors) {
  std::string s;
  for (uint32_t i = 0; list != nullptr && i < list->size(); ++i) {
    if (i > 0) s += ", ";
    const int32_t t = list->Get(i);
    // Index -1 marks an optional tensor that is left out. This test has to come before the cast
    // below, which would turn it into a huge index.
    if (t < 0) {
      s += "-";
    } else if (tensors == nullptr || static_cast<uint32_t>(t) >= tensors->size()) {
      // The verifier checks offsets, not what the numbers refer to, so an index past the tensor
      // list can occur; it is printed and not followed.
      s += std::to_string(t) + " (no such tensor)";
    } else {
      s += std::to_string(t) + " " + tflite::file_tensor_type_name(tensors->Get(t)->type());
    }
  }
  return s.empty() ? "none" : s;
}

// Takes the runtime's printf-style messages through the ErrorReporter set up below. Each becomes
// one indented line of the report, cut off after 1023 characters by vsnprintf.
void collect(void* user, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof(text), format, args);
  *static_cast<std::string*>(user) += std::string("  ") + text + "\n";
}

// Checks the file in stages, gathers the listing in `o` and then asks the runtime for a verdict. A
// file that cannot be read or verified returns early, before anything goes to context.out.
int run_model_inspect(ToolContext& context, const ParsedArgs& args) {
  static const Command command = model_inspect_command();
  // Read without a count check, so the arguments must have been checked for a path before this
  // runs.
  const std::string& path = args.positional[0];
  AlignedBytes bytes;
  std::string error;
  if (!read_file(path, &bytes, &error)) return tool_fail(context, command, error);
  // The identifier occupies bytes 4 to 7, after the root offset, so 8 bytes must be there before
  // it can be compared.
  if (bytes.size() < 8 || !fb::BufferHasIdentifier(bytes.data(), tflite::kFileIdentifier)) {
    return tool_fail(context, command, "'" + path + "' is not a TensorFlow Lite model (no TFL3 identifier)");
  }
  // The generated accessors follow offsets without bounds checks of their own, so nothing may be
  // read through GetModel until the verifier has passed the whole buffer.
  fb::Verifier verifier(bytes.data(), bytes.size());
  if (!sc::VerifyModelBuffer(verifier)) {
    return tool_fail(context, command, "'" + path + "' is not a well-formed model (an offset, length or alignment does not fit)");
  }
  const sc::Model* model = sc::GetModel(bytes.data());
  std::ostringstream o;
  o << "model: " << path << " (" << bytes.size() << " bytes), schema version " << model->version();
  if (model->description() != nullptr && model->description()->size() > 0) {
    o << ", \"" << model->description()->str() << "\"";
  }
  o << "\n";
  const auto* subgraphs = model->subgraphs();
  const uint32_t graph_count = subgraphs != nullptr ? subgraphs->size() : 0;
  if (graph_count == 0) {
    o << "no subgraph\n";
  } else {
    if (graph_count > 1) o << "subgraphs: " << graph_count << " (the runtime reads the first)\n";
    const sc::SubGraph* graph = subgraphs->Get(0);
    const auto* tensors = graph->tensors();
    const uint32_t tensor_count = tensors != nullptr ? tensors->size() : 0;
    o << "tensors: " << tensor_count << "\n";
    for (uint32_t i = 0; i < tensor_count; ++i) {
      const sc::Tensor* t = tensors->Get(i);
      o << "  " << i << " " << (t->name() != nullptr ? t->name()->str() : std::string("")) << ": "
        << tflite::file_tensor_type_name(t->type()) << " " << shape_text(t->shape());
      if (t->is_variable()) o << " variable";
      const auto* buffers = model->buffers();
      // Buffer 0 is by convention the empty one and means that the tensor has no stored data. Only
      // a buffer that holds bytes earns the "constant" mark.
      if (t->buffer() != 0 && buffers != nullptr && t->buffer() < buffers->size()) {
        const sc::Buffer* b = buffers->Get(t->buffer());
        if (b->data() != nullptr && b->data()->size() > 0) o << " constant";
      }
      o << "; quantization " << quantization_text(t) << "\n";
    }
    // Filled by the same function as the resolver for the verdict below, so the "not registered"
    // notes and the runtime's answer rest on the same set of operators.
    tflite::OpResolver resolver;
    tflite::op_resolver_init_hotword_speaker_id(&resolver);
    const auto* operators = graph->operators();
    const auto* codes = model->operator_codes();
    const uint32_t op_count = operators != nullptr ? operators->size() : 0;
    o << "operators: " << op_count << "\n";
    for (uint32_t k = 0; k < op_count; ++k) {
      const sc::Operator* op = operators->Get(k);
      o << "  " << k << " ";
      // Like tensor indices, the code index is not covered by the verifier. The operator keeps its
      // line in the list and the loop goes on with the next one.
      if (codes == nullptr || op->opcode_index() >= codes->size()) {
        o << "operator code " << op->opcode_index() << " (no such code)\n";
        continue;
      }
      const sc::OperatorCode* code = codes->Get(op->opcode_index());
      // Older files carry the code only in the deprecated byte-sized field; newer ones put codes
      // above 127 in builtin_code and leave 127 in the old field. The larger is right in both
      // cases: 0 and 9 give 9, 150 and 127 give 150.
      const int32_t builtin = std::max<int32_t>(code->builtin_code(), code->deprecated_builtin_code());
      bool registered;
      // Custom operators share this one code and are told apart by name, so they are looked up by
      // name and version.
      if (builtin == tflite::kBuiltinCustom) {
        const std::string name = code->custom_code() != nullptr ? code->custom_code()->str() : "";
        o << "custom \"" << name << "\"";
        registered = tflite::op_resolver_find_custom(&resolver, name.c_str(), code->version()) != nullptr;
      } else {
        o << tflite::builtin_operator_name(builtin);
        // Adds the number, since "unknown" alone would not say which code the file holds.
        if (tflite::builtin_operator_name(builtin) == std::string("unknown")) o << " (code " << builtin << ")";
        registered = tflite::op_resolver_find_builtin(&resolver, builtin, code->version()) != nullptr;
      }
      o << " version " << code->version() << (registered ? "" : " (version not registered)")
        << ": inputs " << tensor_list(op->inputs(), tensors) << "; outputs "
        << tensor_list(op->outputs(), tensors);
      if (op->intermediates() != nullptr && op->intermediates()->size() > 0) {
        o << "; intermediates " << tensor_list(op->intermediates(), tensors);
      }
      o << "\n";
    }
    o << "inputs: " << tensor_list(graph->inputs(), tensors) << "\n";
    o << "outputs: " << tensor_list(graph->outputs(), tensors) << "\n";
  }
  // The verdict: what building and allocating the model in the runtime says.
  std::string reasons;
  // The reporter points at `reasons`, which, like the resolver and the model's bytes, is declared
  // ahead of the interpreter and stays alive until it is destroyed.
  const tflite::ErrorReporter reporter = {collect, &reasons};
  tflite::OpResolver resolver;
  tflite::op_resolver_init_hotword_speaker_id(&resolver);
  tflite::Interpreter* interpreter =
      tflite::interpreter_build(bytes.data(), bytes.size(), &resolver, &reporter);
  bool supported = false;
  size_t arena = 0;
  // Both steps must succeed, because a model can build and still be refused when its tensors are
  // allocated. The arena size has to be read before the interpreter is destroyed.
  if (interpreter != nullptr && tflite::interpreter_allocate_tensors(interpreter) == tflite::kTfLiteOk) {
    supported = true;
    arena = tflite::interpreter_arena_bytes(interpreter);
  }
  tflite::interpreter_destroy(interpreter);
  if (supported) {
    o << "runtime: supported (" << arena << " bytes of activations)\n";
  } else {
    o << "runtime: not supported:\n" << reasons;
  }
  // Written before the exit status is decided, so the listing and the reasons appear even when
  // --require-supported makes the command fail.
  context.out << o.str();
  // Without the option an unsupported model is a finding and not an error, and the command still
  // succeeds.
  if (!supported && args.has("--require-supported")) {
    return tool_fail(context, command, "the runtime does not support '" + path + "'");
  }
  return kExitOk;
}

}  // namespace

// run_model_inspect calls this to get the command it hands to tool_fail. Only the function's
// address is taken here, so the two can refer to each other without a loop.
Command model_inspect_command() {
  return Command{
      "model inspect",
      "M.tflite [--require-supported]",
      "list an embedded model's operators, tensors and quantisation",
      "Reads a TensorFlow Lite model (the bytes a network's external_model holds) and lists\n"
      "its tensors with type, shape and quantisation (per tensor, or per channel with the\n"
      "range of scales), its operators with their versions and the tensors they read and\n"
      "write, and the model's inputs and outputs. The last line says whether the library's\n"
      "runtime builds and allocates the model, and if not, every reason it gives: an\n"
      "operator version it does not register, or the tensor types an operator refuses.\n",
      {{"--require-supported", nullptr, nullptr,
        "exit with status 1 when the runtime does not support the model"}},
      1,
      1,
      run_model_inspect,
  };
}

}  // namespace sonmira::tool
