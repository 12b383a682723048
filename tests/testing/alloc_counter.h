// Counts heap allocations made by the current thread while a counter is
// alive, to prove that processing paths allocate nothing. The test programs
// interpose malloc and its relatives; under the sanitizers (which own malloc)
// counting is unavailable and available() is false.
#pragma once

#include <cstddef>

namespace sonmira::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations (malloc, calloc, realloc, memalign, posix_memalign,
  // aligned_alloc, operator new) since construction.
  size_t count() const;
  static bool available();

 private:
  size_t start_;
};

}  // namespace sonmira::testing
