// Interpreter over the main subgraph of an in-memory TensorFlow Lite model.
//
// Build reads and verifies the model (every offset, length and index checked
// against the buffer; shapes, types and buffer sizes checked against each
// other), resolves each operator through an OpResolver and runs the kernels'
// init. Allocate runs the kernels' prepare in execution order, plans one
// activation arena from the tensors' lifetimes (greedy first fit by size),
// gives variable tensors and persistent temporaries their own blocks and
// zeroes everything. Invoke then runs the kernels without allocating.
//
// Constant tensors use the model's bytes in place, so the model must outlive
// the interpreter (a model that is not 16-byte aligned is copied once).
// Everything else comes from the interpreter's own heap arena and is released
// by interpreter_destroy. One interpreter is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/tflite/error_reporter.h"
#include "sonmira/tflite/kernel_api.h"
#include "sonmira/tflite/op_resolver.h"

namespace sonmira::tflite {

struct Interpreter;

// Reads `size` bytes of model and builds an interpreter for its subgraph 0.
// The resolver is only used during the call. Diagnostics go to `reporter`
// (the default standard-error reporter when null). Returns null after a
// report when the model is malformed or uses an unresolved operator.
Interpreter* interpreter_build(const void* model, size_t size, const OpResolver* resolver,
                               const ErrorReporter* reporter);

// Prepares every node and allocates every tensor (once; a second call does
// nothing). Returns kTfLiteError after a report; the interpreter can then only
// be destroyed.
Status interpreter_allocate_tensors(Interpreter* interpreter);

// Runs the nodes in order. Fails (with a report) before a successful
// allocation or when a kernel fails.
Status interpreter_invoke(Interpreter* interpreter);

// Puts every variable tensor back to its initial value (its zero point for
// int8, else zero).
void interpreter_reset_variable_tensors(Interpreter* interpreter);

// Calls every kernel's free and releases all memory. Null is ignored.
void interpreter_destroy(Interpreter* interpreter);

// Subgraph inputs and outputs, in model order. The tensor functions return
// null for an index out of range.
int32_t interpreter_inputs_size(const Interpreter* interpreter);
int32_t interpreter_outputs_size(const Interpreter* interpreter);
Tensor* interpreter_input_tensor(Interpreter* interpreter, int32_t index);
Tensor* interpreter_output_tensor(Interpreter* interpreter, int32_t index);

// Every tensor of the subgraph (model tensors first, then kernel temporaries).
int32_t interpreter_tensors_size(const Interpreter* interpreter);
Tensor* interpreter_tensor(Interpreter* interpreter, int32_t index);

// Number of operators of the subgraph.
int32_t interpreter_nodes_size(const Interpreter* interpreter);

// Bytes of the planned activation arena (0 before allocation).
size_t interpreter_arena_bytes(const Interpreter* interpreter);

// Heap blocks the interpreter holds; unchanged by invoke and reset.
size_t interpreter_block_count(const Interpreter* interpreter);

}  // namespace sonmira::tflite
