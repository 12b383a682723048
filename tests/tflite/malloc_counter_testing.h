// Counts calls into the C allocator while a MallocCounter is alive, to prove
// that a code path allocates nothing. The counting wrappers replace malloc
// and friends in this test program; under AddressSanitizer, which owns the
// allocator, counting is unavailable and available() is false.
#pragma once

#include <cstddef>

namespace sonmira::tflite::testing {

class MallocCounter {
 public:
  MallocCounter();
  ~MallocCounter();
  MallocCounter(const MallocCounter&) = delete;
  MallocCounter& operator=(const MallocCounter&) = delete;
  // Allocation calls since construction.
  size_t count() const;
  static bool available();
};

}  // namespace sonmira::tflite::testing
