// Counts the calls of the C allocator (malloc, calloc, realloc, memalign and
// friends; operator new goes through malloc) made by this thread while a
// counter is active. The program replaces the allocator entry points with
// forwarding ones; under AddressSanitizer, which owns them, counting is not
// available.
#pragma once

#include <cstddef>

namespace sonmira::testing {

bool allocation_counting_available();

// Counts allocations made on this thread during its lifetime.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  size_t count() const;
};

}  // namespace sonmira::testing
