// Test support: simulated memory exhaustion.  The test executable replaces
// the global operator new (allocation_failure_test.cc); while a
// FailingAllocations is alive, operator new grants `allowed` more allocations
// and then throws std::bad_alloc for every further one.  Single-threaded use
// only; scopes do not nest.
#ifndef SIMULATOR_ALLOCATION_FAILURE_H_
#define SIMULATOR_ALLOCATION_FAILURE_H_

#include <cstdint>

class FailingAllocations {
 public:
  explicit FailingAllocations(int64_t allowed);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // True once an allocation has been refused in this scope.
  bool refused() const;
};

#endif  // SIMULATOR_ALLOCATION_FAILURE_H_
