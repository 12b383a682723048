// The interpreter: building from a model, tensor allocation with an offline
// arena plan, invocation, variable reset, and the kernel context functions.
//
// Lifetimes for the plan are node indices: a tensor is alive from the first
// to the last node that reads, writes or uses it as a temporary. Subgraph
// inputs and outputs stay alive over the whole run, so that inputs can be set
// (and state outputs copied into inputs) between invocations without
// disturbing each other. Variables and persistent temporaries get blocks of
// their own.
#include "sonmira/tflite/interpreter.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "sonmira/tflite/interpreter_internal.h"
#include "sonmira/tflite/memory_planner.h"

namespace sonmira::tflite {

// Reads in->reporter, so it works only once that field is set; interpreter_build reports its
// earlier failures through error_reporter_report directly.
void interpreter_report(Interpreter* in, const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_reporter_report_va(in->reporter, format, args);
  va_end(args);
}

// Multiplies the dimensions while keeping the product under kMaxTensorBytes / element_size,
// dividing before each multiplication so that count cannot overflow. For a 4-byte type the limit
// is 16777216 elements: {4096, 8192} fails because 4096 > 16777216 / 8192 = 2048. An element size
// of 0 is treated as 1 here.
int64_t dims_element_count(const IntArray* dims, size_t element_size) {
  const int64_t limit = static_cast<int64_t>(kMaxTensorBytes / (element_size > 0 ? element_size : 1));
  int64_t count = 1;
  bool too_large = false;
  for (int32_t i = 0; i < dims->size; ++i) {
    const int64_t d = dims->data[i];
    // Checked for each dimension, even after a zero, so an empty tensor with a negative or huge
    // dimension is still refused.
    if (d < 0 || d > kMaxDimension) return -1;
    if (count > 0 && d > 0 && count > limit / d) too_large = true;
    count = too_large ? count : count * d;
    // A zero wins over too_large wherever it stands: {4096, 8192, 0} returns 0, not -1. Once count
    // is 0 the test above can no longer set too_large.
    if (d == 0) count = 0;
  }
  if (count == 0) return 0;
  return too_large ? -1 : count;
}

size_t tensor_type_size(TensorType type) {
  switch (type) {
    case kTfLiteFloat32: return 4;
    case kTfLiteInt32: return 4;
    case kTfLiteInt64: return 8;
    case kTfLiteUInt8: return 1;
    case kTfLiteBool: return 1;
    case kTfLiteInt16: return 2;
    case kTfLiteInt8: return 1;
    // Strings, complex64, float16 and unknown codes give 0, which interpreter_allocate_tensors
    // takes as "cannot be allocated".
    default: return 0;
  }
}

const char* tensor_type_name(TensorType type) {
  switch (type) {
    case kTfLiteFloat32: return "FLOAT32";
    case kTfLiteInt32: return "INT32";
    case kTfLiteUInt8: return "UINT8";
    case kTfLiteInt16: return "INT16";
    case kTfLiteInt8: return "INT8";
    case kTfLiteInt64: return "INT64";
    case kTfLiteString: return "STRING";
    case kTfLiteBool: return "BOOL";
    case kTfLiteComplex64: return "COMPLEX64";
    case kTfLiteFloat16: return "FLOAT16";
    default: return "NOTYPE";
  }
}

// Null dims count as a scalar, one element, just like an array of size 0. The product is not
// bounded here, unlike in dims_element_count, so the shape must already have been checked.
int64_t tensor_num_elements(const Tensor* t) {
  int64_t count = 1;
  if (t->dims == nullptr) return 1;
  for (int32_t i = 0; i < t->dims->size; ++i) count *= t->dims->data[i];
  return count;
}

bool int_array_equal(const IntArray* a, const IntArray* b) {
  // Covers two null arrays as well, which count as equal; a null and an empty array do not.
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->size != b->size) return false;
  for (int32_t i = 0; i < a->size; ++i) {
    if (a->data[i] != b->data[i]) return false;
  }
  return true;
}

// ---- context functions ----------------------------------------------------

// Kernels may take memory only while nodes are initialised or prepared.
static bool interpreter_setting_up(const Interpreter* in) {
  // The phase alone covers only init. During prepare it is already kPhaseFailed, so preparing_node
  // is what marks that a kernel may take memory.
  return in->phase == kPhaseBuilding || in->preparing_node >= 0;
}

void context_report_error(Context* context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_reporter_report_va(context->interpreter->reporter, format, args);
  va_end(args);
}

// Also takes the -1 of an absent optional input and turns it into null, which the node_input
// family relies on.
Tensor* context_tensor(Context* context, int32_t index) {
  Interpreter* in = context->interpreter;
  if (index < 0 || index >= in->tensors_size) return nullptr;
  return &in->tensors[index];
}

int32_t context_tensors_size(const Context* context) { return context->interpreter->tensors_size; }

// Grows the tensor array when needed and appends blank arena tensors with scalar dims. The kernel
// still has to set type and shape, and must list the new tensors as temporaries of its node to get
// memory planned for them.
Status context_add_tensors(Context* context, int32_t count, int32_t* first_index) {
  Interpreter* in = context->interpreter;
  if (!interpreter_setting_up(in) || count < 0 || count > (1 << 16)) {
    interpreter_report(in, "tensors can only be added by init or prepare");
    return kTfLiteError;
  }
  if (in->tensors_size + count > in->tensors_capacity) {
    // Doubling keeps repeated small additions from copying the array each time; a large request
    // takes exactly what it needs. With capacity 10, size 9 and count 20, doubling gives 20, which
    // is short, so 29 is used.
    int32_t capacity = in->tensors_capacity * 2;
    if (capacity < in->tensors_size + count) capacity = in->tensors_size + count;
    auto* grown = static_cast<Tensor*>(
        arena_alloc(&in->arena, 16, sizeof(Tensor) * static_cast<size_t>(capacity), 1));
    if (grown == nullptr) {
      interpreter_report(in, "out of memory while adding tensors");
      return kTfLiteError;
    }
    memcpy(grown, in->tensors, sizeof(Tensor) * static_cast<size_t>(in->tensors_size));
    // The array has moved, so a Tensor pointer obtained earlier now refers to the old copy and
    // writes through it are lost. Fetch tensors again by index after this call.
    in->tensors = grown;
    in->tensors_capacity = capacity;
  }
  *first_index = in->tensors_size;
  for (int32_t i = 0; i < count; ++i) {
    Tensor* t = &in->tensors[in->tensors_size + i];
    memset(t, 0, sizeof(Tensor));
    t->name = "";
    t->allocation_type = kAllocationArena;
    t->dims = context_int_array(context, 0);
    if (t->dims == nullptr) return kTfLiteError;
  }
  // Raised only after each new tensor has its dims, so a failure above leaves the visible tensor
  // count as it was, though first_index has already been written.
  in->tensors_size += count;
  return kTfLiteOk;
}

// Size 0 is valid and yields a header with no entries, the shape of a scalar. The array belongs to
// the interpreter's arena and must not be freed by the caller.
IntArray* context_int_array(Context* context, int32_t size) {
  Interpreter* in = context->interpreter;
  if (size < 0 || size > (1 << 20)) {
    interpreter_report(in, "int array of size %d refused", size);
    return nullptr;
  }
  auto* a = static_cast<IntArray*>(arena_alloc(
      &in->arena, 16, sizeof(IntArray) + sizeof(int32_t) * static_cast<size_t>(size), 1));
  if (a == nullptr) {
    interpreter_report(in, "out of memory for an int array");
    return nullptr;
  }
  a->size = size;
  return a;
}

IntArray* context_int_array_from(Context* context, int32_t size, const int32_t* values) {
  IntArray* a = context_int_array(context, size);
  // The size test lets a caller pass null values together with size 0.
  if (a != nullptr && size > 0) memcpy(a->data, values, sizeof(int32_t) * static_cast<size_t>(size));
  return a;
}

static bool node_lists_tensor(const IntArray* list, int32_t index) {
  if (list == nullptr) return false;
  for (int32_t i = 0; i < list->size; ++i) {
    if (list->data[i] == index) return true;
  }
  return false;
}

// Works only while a prepare is running, since the right to resize comes from the output and
// temporary lists of preparing_node. A kernel must therefore set node->temporaries before it
// resizes one of them. Because nodes are prepared in execution order, later kernels see the shape
// set here.
Status context_resize_tensor(Context* context, Tensor* tensor, IntArray* new_dims) {
  Interpreter* in = context->interpreter;
  if (new_dims == nullptr) return kTfLiteError;
  const int32_t index = static_cast<int32_t>(tensor - in->tensors);
  // The address is compared again after the range test because the index was narrowed to int32 and
  // could land in range by accident. A pointer left over from before the array grew does not match
  // either, and is reported as tensor -1.
  const bool known = index >= 0 && index < in->tensors_size && &in->tensors[index] == tensor;
  const Node* node = in->preparing_node >= 0 ? &in->nodes[in->preparing_node] : nullptr;
  if (!known || node == nullptr || tensor_is_constant(tensor) ||
      !(node_lists_tensor(node->outputs, index) || node_lists_tensor(node->temporaries, index))) {
    interpreter_report(in, "tensor %d may only be resized by the operator that writes it",
                       known ? index : -1);
    return kTfLiteError;
  }
  if (new_dims->size > kMaxDims) {
    interpreter_report(in, "tensor %d: rank %d exceeds %d", index, new_dims->size, kMaxDims);
    return kTfLiteError;
  }
  const size_t element_size = tensor_type_size(tensor->type);
  const int64_t elements = dims_element_count(new_dims, element_size);
  if (elements < 0) {
    interpreter_report(in, "tensor %d: negative or oversized shape", index);
    return kTfLiteError;
  }
  // Keeps the caller's array itself, without a copy, so changing it later also changes the
  // tensor's shape.
  tensor->dims = new_dims;
  // Provisional: a tensor that has no type yet gets 0 bytes here, and interpreter_allocate_tensors
  // computes the size again. An int8 tensor of {1, 49, 40} gets 1960 bytes.
  tensor->bytes = static_cast<size_t>(elements) * element_size;
  return kTfLiteOk;
}

Status context_resize_tensor_dims(Context* context, Tensor* tensor, int32_t rank,
                                  const int32_t* dims) {
  // The copy lets callers pass a local array, which would not live long enough for
  // context_resize_tensor to keep.
  IntArray* a = context_int_array_from(context, rank, dims);
  if (a == nullptr) return kTfLiteError;
  return context_resize_tensor(context, tensor, a);
}

void* context_allocate_persistent(Context* context, size_t bytes) {
  Interpreter* in = context->interpreter;
  if (!interpreter_setting_up(in) || bytes > kMaxTensorBytes) {
    interpreter_report(in, "persistent buffer of %zu bytes refused", bytes);
    return nullptr;
  }
  // A request for 0 bytes takes one byte, so that a kernel can read null as failure.
  void* p = arena_alloc(&in->arena, 16, bytes > 0 ? bytes : 1, 1);
  if (p == nullptr) interpreter_report(in, "out of memory for a persistent buffer");
  return p;
}

static Tensor* node_tensor(Context* context, const IntArray* list, int32_t i) {
  if (list == nullptr || i < 0 || i >= list->size) return nullptr;
  return context_tensor(context, list->data[i]);
}

Tensor* node_input(Context* context, const Node* node, int32_t i) {
  return node_tensor(context, node->inputs, i);
}
Tensor* node_output(Context* context, const Node* node, int32_t i) {
  return node_tensor(context, node->outputs, i);
}
Tensor* node_temporary(Context* context, const Node* node, int32_t i) {
  return node_tensor(context, node->temporaries, i);
}
int32_t node_num_inputs(const Node* node) { return node->inputs != nullptr ? node->inputs->size : 0; }
int32_t node_num_outputs(const Node* node) {
  return node->outputs != nullptr ? node->outputs->size : 0;
}

// ---- interpreter ------------------------------------------------------------

Interpreter* interpreter_build(const void* model, size_t size, const OpResolver* resolver,
                               const ErrorReporter* reporter) {
  if (reporter == nullptr) reporter = error_reporter_default();
  if (model == nullptr || resolver == nullptr) {
    error_reporter_report(reporter, "no model or no operator resolver given");
    return nullptr;
  }
  // Zeroed memory lets interpreter_destroy run on a partly built record: nodes_initialized is 0,
  // so no kernel free is called.
  auto* in = static_cast<Interpreter*>(calloc(1, sizeof(Interpreter)));
  if (in == nullptr) {
    error_reporter_report(reporter, "out of memory for the interpreter");
    return nullptr;
  }
  in->arena = arena_init_heap();
  in->reporter = reporter;
  in->context.interpreter = in;
  // Must be set by hand, because the zero left by calloc would mean that node 0 is being prepared.
  in->preparing_node = -1;
  in->phase = kPhaseBuilding;
  in->model = static_cast<const uint8_t*>(model);
  in->model_size = size;
  if (reinterpret_cast<uintptr_t>(model) % 16 != 0 && size > 0) {
    // Constants are used in place; give them the alignment the format promises.
    void* copy = arena_alloc(&in->arena, 16, size, 0);
    if (copy == nullptr) {
      interpreter_report(in, "out of memory for an aligned copy of the model");
      interpreter_destroy(in);
      return nullptr;
    }
    memcpy(copy, model, size);
    // Set before model_read, so that whatever it takes from in->model refers to the aligned copy.
    in->model = static_cast<const uint8_t*>(copy);
  }
  if (!model_read(in, resolver)) {
    interpreter_destroy(in);
    return nullptr;
  }
  // Init runs in execution order, after all operators have been resolved. The returned user_data
  // is stored without a check, so a kernel whose init fails has to notice the null itself in
  // prepare.
  for (int32_t k = 0; k < in->nodes_size; ++k) {
    Node* node = &in->nodes[k];
    const Registration* reg = in->registrations[k];
    if (reg->init != nullptr) {
      const char* buffer;
      size_t length;
      if (node->custom_initial_data != nullptr) {
        buffer = static_cast<const char*>(node->custom_initial_data);
        length = static_cast<size_t>(node->custom_initial_data_size);
      } else {
        buffer = static_cast<const char*>(node->builtin_data);
        // Length 0 tells the kernel that buffer points to a parsed options struct, possibly null,
        // and not to raw custom bytes.
        length = 0;
      }
      node->user_data = reg->init(&in->context, buffer, length);
    }
    // Advanced for nodes without an init too, so the count stays a plain prefix of the node array
    // and interpreter_destroy can simply loop up to it.
    in->nodes_initialized = k + 1;
  }
  in->phase = kPhaseBuilt;
  return in;
}

static void reset_variable(Tensor* t) {
  if (t->data == nullptr || t->bytes == 0) return;
  // An int8 state represents real zero by its zero point, so -128 fills each byte with 0x80. Other
  // types are filled with 0 whatever their zero point, since memset can only repeat a single byte.
  const int fill = t->type == kTfLiteInt8 ? static_cast<int8_t>(t->params.zero_point) : 0;
  memset(t->data, fill, t->bytes);
}

// Widens the inclusive range [first, last] of tensor t to cover node k. Negative indices are
// absent optional inputs; there is no upper check, so the caller must have validated t.
static void mark_use(int32_t* first, int32_t* last, int32_t t, int32_t k) {
  if (t < 0) return;
  if (first[t] > k) first[t] = k;
  if (last[t] < k) last[t] = k;
}

// Runs in a fixed order: prepare the nodes, check temporaries, derive lifetimes, compute sizes,
// plan offsets, then hand out memory. Shapes are final only after the last prepare, so nothing can
// be sized earlier. The working arrays come from the interpreter's arena and stay there until
// destroy.
Status interpreter_allocate_tensors(Interpreter* in) {
  if (in->phase == kPhaseAllocated) return kTfLiteOk;
  if (in->phase != kPhaseBuilt) {
    interpreter_report(in, "the interpreter cannot be allocated after a failed allocation");
    return kTfLiteError;
  }
  // Any early return below leaves this phase in place, so neither a retry nor an invoke can run on
  // half-assigned tensors.
  in->phase = kPhaseFailed;  // until everything below succeeds
  for (int32_t k = 0; k < in->nodes_size; ++k) {
    const Registration* reg = in->registrations[k];
    if (reg->prepare == nullptr) continue;
    // Opens the window in which this node may allocate and resize; it is closed right after
    // prepare, before the status is looked at, so an error cannot leave it open.
    in->preparing_node = k;
    const Status status = reg->prepare(&in->context, &in->nodes[k]);
    in->preparing_node = -1;
    if (status != kTfLiteOk) {
      interpreter_report(in, "Node number %d (%s) failed to prepare.", k, reg->name);
      return kTfLiteError;
    }
  }
  // Read after the prepare loop because kernels may have added tensors there.
  const int32_t n = in->tensors_size;
  for (int32_t k = 0; k < in->nodes_size; ++k) {
    const IntArray* temps = in->nodes[k].temporaries;
    if (temps == nullptr) continue;
    for (int32_t i = 0; i < temps->size; ++i) {
      // Temporaries must be tensors added by kernels, so a node cannot use a model tensor as
      // scratch space. The upper bound also protects first and last, which mark_use indexes
      // unchecked.
      if (temps->data[i] < in->model_tensors_size || temps->data[i] >= n) {
        interpreter_report(in, "Node number %d (%s) has an invalid temporary tensor %d", k,
                           in->registrations[k]->name, temps->data[i]);
        return kTfLiteError;
      }
    }
  }
  auto* first = static_cast<int32_t*>(arena_alloc(&in->arena, 16, sizeof(int32_t) * (n + 1), 0));
  auto* last = static_cast<int32_t*>(arena_alloc(&in->arena, 16, sizeof(int32_t) * (n + 1), 0));
  auto* item_of = static_cast<int32_t*>(arena_alloc(&in->arena, 16, sizeof(int32_t) * (n + 1), 0));
  auto* items = static_cast<PlanItem*>(arena_alloc(&in->arena, 16, sizeof(PlanItem) * (n + 1), 0));
  auto* scratch = static_cast<int32_t*>(arena_alloc(&in->arena, 16, sizeof(int32_t) * 2 * (n + 1), 0));
  if (first == nullptr || last == nullptr || item_of == nullptr || items == nullptr ||
      scratch == nullptr) {
    interpreter_report(in, "out of memory while planning tensors");
    return kTfLiteError;
  }
  for (int32_t t = 0; t < n; ++t) {
    // An empty range: the first mark_use replaces both ends, and last still at -1 later means that
    // nothing uses the tensor.
    first[t] = INT32_MAX;
    last[t] = -1;
    item_of[t] = -1;
  }
  // With no nodes this is 0, not -1, so that the inputs and outputs still count as used and get
  // memory.
  const int32_t end = in->nodes_size > 0 ? in->nodes_size - 1 : 0;
  for (int32_t i = 0; i < in->inputs->size; ++i) {
    // Marking node 0 and the last node spans the whole run. In a four-node graph an input gets [0,
    // 3] even if only node 0 reads it, so no other tensor may take its bytes.
    mark_use(first, last, in->inputs->data[i], 0);
    mark_use(first, last, in->inputs->data[i], end);
  }
  for (int32_t i = 0; i < in->outputs->size; ++i) {
    mark_use(first, last, in->outputs->data[i], 0);
    mark_use(first, last, in->outputs->data[i], end);
  }
  // A tensor written by node 1 and last read by node 3 ends up with [1, 3]. Ends are inclusive:
  // [0, 1] and [1, 2] are both alive at node 1 and need separate bytes, while [0, 1] and [2, 3]
  // may share.
  for (int32_t k = 0; k < in->nodes_size; ++k) {
    const Node* node = &in->nodes[k];
    const IntArray* lists[] = {node->inputs, node->outputs, node->temporaries};
    for (const IntArray* list : lists) {
      if (list == nullptr) continue;
      for (int32_t i = 0; i < list->size; ++i) mark_use(first, last, list->data[i], k);
    }
  }
  // Sizes: recompute from type and shape so that a temporary typed after its
  // resize is still right.
  size_t total = 0;
  int32_t item_count = 0;
  for (int32_t t = 0; t < n; ++t) {
    Tensor* tensor = &in->tensors[t];
    if (tensor_is_constant(tensor)) continue;
    const size_t element_size = tensor_type_size(tensor->type);
    const bool used = last[t] >= 0;
    if (element_size == 0) {
      // A tensor of a type without an element size is tolerated if no node, input or output refers
      // to it. A persistent one is refused even when unused, because it would get its own block.
      if (!used && tensor->allocation_type != kAllocationPersistent) continue;
      interpreter_report(in, "tensor %d (%s) has type %d, which cannot be allocated", t,
                         tensor->name, tensor->type);
      return kTfLiteError;
    }
    const int64_t elements = dims_element_count(tensor->dims, element_size);
    if (elements < 0) {
      interpreter_report(in, "tensor %d (%s) has a negative or oversized shape", t, tensor->name);
      return kTfLiteError;
    }
    tensor->bytes = static_cast<size_t>(elements) * element_size;
    if (tensor->allocation_type == kAllocationPersistent) {
      total += round_up_pow2(tensor->bytes, 16);
    } else if (used) {
      // Rounding up to 16 lets blocks placed end to end start on 16-byte boundaries; 1960 bytes
      // become 1968.
      items[item_count].size = round_up_pow2(tensor->bytes, 16);
      items[item_count].first = first[t];
      items[item_count].last = last[t];
      item_of[t] = item_count++;
    } else {
      // Unused tensors get no memory, so interpreter_tensor can return one whose data is null.
      tensor->allocation_type = kAllocationNone;
      tensor->data = nullptr;
    }
    // Stopping early keeps the sum from growing without bound; the check after planning then
    // reports the failure.
    if (total > kMaxTotalBytes) break;
  }
  const size_t arena_bytes = memory_plan(items, item_count, scratch);
  // The first test must come first: the subtraction is unsigned and would wrap if total were
  // already above the limit.
  if (total > kMaxTotalBytes || arena_bytes > kMaxTotalBytes - total) {
    interpreter_report(in, "the model needs more than %zu bytes of tensor memory", kMaxTotalBytes);
    return kTfLiteError;
  }
  in->activation_bytes = arena_bytes;
  in->total_bytes = total + arena_bytes;
  // One zeroed block for the arena; zero-sized tensors point at it too, so
  // that no kernel ever sees a null data pointer.
  in->activation_arena = static_cast<uint8_t*>(arena_alloc(&in->arena, 16, arena_bytes + 16, 1));
  if (in->activation_arena == nullptr) {
    interpreter_report(in, "out of memory for %zu bytes of activations", arena_bytes);
    return kTfLiteError;
  }
  for (int32_t t = 0; t < n; ++t) {
    Tensor* tensor = &in->tensors[t];
    // Offsets exist only after memory_plan, so pointers are assigned in this second pass. Tensors
    // whose ranges do not meet may receive the same address, which is why arena contents must not
    // be expected to survive between nodes beyond their lifetime.
    if (tensor->allocation_type == kAllocationArena && item_of[t] >= 0) {
      tensor->data = in->activation_arena + items[item_of[t]].offset;
    } else if (tensor->allocation_type == kAllocationPersistent) {
      // The extra 16 bytes give an empty persistent tensor a real address as well; 1960 bytes take
      // 1968 + 16 = 1984.
      tensor->data = arena_alloc(&in->arena, 16, round_up_pow2(tensor->bytes, 16) + 16, 1);
      if (tensor->data == nullptr) {
        interpreter_report(in, "out of memory for tensor %d (%s)", t, tensor->name);
        return kTfLiteError;
      }
    }
  }
  // The blocks are already zeroed, but int8 variables need their zero point, so each one goes
  // through the same reset that callers use later.
  for (int32_t t = 0; t < n; ++t) {
    if (in->tensors[t].is_variable) reset_variable(&in->tensors[t]);
  }
  in->phase = kPhaseAllocated;
  return kTfLiteOk;
}

// Stops at the first failing kernel, leaving later outputs with whatever they held. The phase does
// not change, so invoke may be called again; variables keep the values written so far unless they
// are reset.
Status interpreter_invoke(Interpreter* in) {
  if (in->phase != kPhaseAllocated) {
    interpreter_report(in, "Invoke called on model that is not ready.");
    return kTfLiteError;
  }
  for (int32_t k = 0; k < in->nodes_size; ++k) {
    const Registration* reg = in->registrations[k];
    if (reg->invoke(&in->context, &in->nodes[k]) != kTfLiteOk) {
      interpreter_report(in, "Node number %d (%s) failed to invoke.", k, reg->name);
      return kTfLiteError;
    }
  }
  return kTfLiteOk;
}

void interpreter_reset_variable_tensors(Interpreter* in) {
  // Before allocation variables have no memory of their own yet, so the call is ignored without a
  // report.
  if (in->phase != kPhaseAllocated) return;
  for (int32_t t = 0; t < in->tensors_size; ++t) {
    if (in->tensors[t].is_variable) reset_variable(&in->tensors[t]);
  }
}

void interpreter_destroy(Interpreter* in) {
  if (in == nullptr) return;
  // Kernels release their data first, while the context, tensors and arena still exist, since
  // user_data may itself lie in that arena. Only nodes reached by the init loop are visited, which
  // makes this usable when building fails midway.
  for (int32_t k = 0; k < in->nodes_initialized; ++k) {
    const Registration* reg = in->registrations[k];
    if (reg != nullptr && reg->free != nullptr) reg->free(&in->context, in->nodes[k].user_data);
  }
  // The arena's bookkeeping lives inside the interpreter record, so its blocks have to go before
  // the record itself.
  arena_free_all(&in->arena);
  free(in);
}

int32_t interpreter_inputs_size(const Interpreter* in) {
  return in->inputs != nullptr ? in->inputs->size : 0;
}

int32_t interpreter_outputs_size(const Interpreter* in) {
  return in->outputs != nullptr ? in->outputs->size : 0;
}

// The index is a position in the model's input list, not a tensor number: with inputs {7, 2},
// index 0 returns tensor 7. Fetch the pointer after allocation, because a prepare that adds
// tensors can move the array; once allocated it stays put.
Tensor* interpreter_input_tensor(Interpreter* in, int32_t index) {
  if (index < 0 || index >= interpreter_inputs_size(in)) return nullptr;
  return &in->tensors[in->inputs->data[index]];
}

Tensor* interpreter_output_tensor(Interpreter* in, int32_t index) {
  if (index < 0 || index >= interpreter_outputs_size(in)) return nullptr;
  return &in->tensors[in->outputs->data[index]];
}

int32_t interpreter_tensors_size(const Interpreter* in) { return in->tensors_size; }

Tensor* interpreter_tensor(Interpreter* in, int32_t index) {
  if (index < 0 || index >= in->tensors_size) return nullptr;
  return &in->tensors[index];
}

int32_t interpreter_nodes_size(const Interpreter* in) { return in->nodes_size; }

// Counts only the planned arena, without its 16 spare bytes and without persistent tensors, which
// are included in total_bytes.
size_t interpreter_arena_bytes(const Interpreter* in) { return in->activation_bytes; }

size_t interpreter_block_count(const Interpreter* in) { return in->arena.block_count; }

}  // namespace sonmira::tflite
