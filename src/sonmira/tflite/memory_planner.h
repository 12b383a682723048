// Offline planning of the activation arena: tensors whose lifetimes (the
// first and last node that touches them) overlap never share bytes, others
// may. Greedy first fit, largest tensors first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonmira::tflite {

struct PlanItem {
  size_t size;     // bytes, a multiple of 16 (0: not placed)
  int32_t first;   // first node index using the tensor
  int32_t last;    // last node index using the tensor (inclusive)
  size_t offset;   // result: byte offset in the arena
};

// Assigns every item an offset and returns the arena size in bytes. `scratch`
// must hold 2 x count entries. Never allocates.
size_t memory_plan(PlanItem* items, int32_t count, int32_t* scratch);

}  // namespace sonmira::tflite
