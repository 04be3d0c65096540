/*
 * Checks three known abbreviations and the numeric fallback, for which 1000 lies beyond Linux's
 * signal range.
 */
#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

TEST(SignalName, AbbreviationOrNumber) {
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGKILL), "SIGKILL");
  EXPECT_EQ(SignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(SignalName(1000), "signal 1000");
}

}  // namespace
