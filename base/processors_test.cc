/*
 * Compares AvailableProcessors() with a separate count of the affinity set that the kernel
 * reports.
 */
#include "base/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace {

TEST(AvailableProcessors, TheAffinitySetSize) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(AvailableProcessors(), CPU_COUNT(&set));
  EXPECT_GE(AvailableProcessors(), 1);
}

}  // namespace
