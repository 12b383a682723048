// The interpreter record shared by the interpreter, the model reader and the
// kernel context functions. Not for kernels: they use kernel_api.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/support/arena.h"
#include "sonmira/tflite/error_reporter.h"
#include "sonmira/tflite/interpreter.h"
#include "sonmira/tflite/kernel_api.h"
#include "sonmira/tflite/op_resolver.h"

namespace sonmira::tflite {

// Limits that keep a malformed model from asking for absurd amounts of memory
// (support/resource_bounds.h lists them with the library's other bounds):
// 64 MiB per tensor and per interpreter, where real models need well below
// one megabyte of tensor memory.
inline constexpr size_t kMaxTensorBytes = size_t{1} << 26;
// Largest single dimension, even in an empty tensor (a zero elsewhere would
// otherwise let loops over the other dimensions run for billions of steps).
inline constexpr int32_t kMaxDimension = int32_t{1} << 24;
inline constexpr size_t kMaxTotalBytes = size_t{1} << 26;

enum InterpreterPhase : int32_t {
  kPhaseBuilding = 0,   // reading the model, running init
  kPhaseBuilt = 1,      // ready for allocation
  kPhaseAllocated = 2,  // ready for invoke
  kPhaseFailed = 3,     // allocation failed; only destroy is allowed
};

struct Context {
  Interpreter* interpreter;
};

struct Interpreter {
  StructArena arena;               // every block of this interpreter
  const ErrorReporter* reporter;   // never null
  Context context;
  const uint8_t* model;            // the model bytes (a 16-byte aligned copy if needed)
  size_t model_size;
  Tensor* tensors;                 // tensors_size entries (room for tensors_capacity)
  int32_t tensors_size;
  int32_t tensors_capacity;
  int32_t model_tensors_size;      // tensors read from the model; the rest are temporaries
  Node* nodes;                     // nodes_size entries, in execution order
  const Registration** registrations;
  int32_t nodes_size;
  int32_t nodes_initialized;       // nodes whose init ran (their free runs at destroy)
  IntArray* inputs;                // subgraph inputs (tensor indices)
  IntArray* outputs;               // subgraph outputs
  uint8_t* activation_arena;       // planned arena of activation_bytes
  size_t activation_bytes;
  size_t total_bytes;              // arena plus persistent tensor bytes
  int32_t preparing_node;          // node whose prepare runs, or -1
  int32_t phase;                   // InterpreterPhase
};

// Reads the model into `interpreter` (tensors, nodes, subgraph inputs and
// outputs) and resolves every operator. Returns false after a report.
bool model_read(Interpreter* interpreter, const OpResolver* resolver);

// Reports through the interpreter's reporter.
void interpreter_report(Interpreter* interpreter, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Number of elements of `dims`, or -1 when a dimension is negative or above
// kMaxDimension, or the tensor would exceed kMaxTensorBytes at
// `element_size` bytes per element.
int64_t dims_element_count(const IntArray* dims, size_t element_size);

}  // namespace sonmira::tflite
