/*
 * Replaces the executable's global allocation functions with malloc and free behind a countdown. A
 * FailingAllocations object arms the countdown and its destructor disarms it; in between, the
 * throwing and the nothrow forms of operator new draw on the same allowance through Allocate,
 * which notes a refusal for refused() to report.
 */
#include "simulator/allocation_failure.h"

#include <gtest/gtest.h>

#include <cassert>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

// Constant-initialised, so allocations made by static constructors before main find the countdown
// off.
bool g_armed = false;
bool g_refused = false;
int64_t g_remaining = 0;

void* Allocate(std::size_t size) {
  if (g_armed) {
    // With 2 allowed, successive calls see 2, 1 and then 0, so the third is refused.
    if (g_remaining == 0) {
      g_refused = true;
      throw std::bad_alloc();
    }
    --g_remaining;
  }
  // malloc(0) may return null, which would pass for exhaustion here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Replacements of every global allocation function without an alignment
// argument, for the whole test executable, so that each allocation and its
// release go through the same pair (the sanitizer runtime brings its own).
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the program, so a refusal has to become
  // null here.
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

FailingAllocations::FailingAllocations(int64_t allowed) {
  assert(!g_armed);
  g_armed = true;
  g_refused = false;
  g_remaining = allowed;
}

FailingAllocations::~FailingAllocations() { g_armed = false; }

bool FailingAllocations::refused() const { return g_refused; }

TEST(FailingAllocations, RefusesAfterTheAllowanceAndOnlyInScope) {
  bool refused_within_allowance, threw = false, refused_at_end;
  int* nothrow_result;
  {
    FailingAllocations scope(2);
    auto a = std::make_unique<int>(1);
    auto b = std::make_unique<int>(2);
    refused_within_allowance = scope.refused();
    try {
      auto c = std::make_unique<int>(3);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    nothrow_result = new (std::nothrow) int(4);
    refused_at_end = scope.refused();
  }
  // Checked after the scope has ended, since a failing expectation allocates its message and could
  // itself be refused.
  EXPECT_FALSE(refused_within_allowance);
  EXPECT_TRUE(threw);
  EXPECT_EQ(nothrow_result, nullptr);
  EXPECT_TRUE(refused_at_end);
  std::vector<int> v(100);  // allocations succeed again
  EXPECT_EQ(v.size(), 100u);
}
