// Helpers for tests of functions that return a Status.
#ifndef CAMPAGNA_STATUS_TESTUTIL_H_
#define CAMPAGNA_STATUS_TESTUTIL_H_

#include <gtest/gtest.h>

#include <utility>

#include "campagna/status.h"

namespace testutil {

// The value that `(object.*method)(args..., &value)` yields, the call
// expected to succeed (a failure is reported with its message).
template <typename T, typename Object, typename... Params, typename... Args>
T Ok(Object& object, Status (Object::*method)(Params...), Args&&... args) {
  T value{};
  const Status status = (object.*method)(std::forward<Args>(args)..., &value);
  EXPECT_TRUE(status.ok()) << status.message();
  return value;
}

// The value that `call(args..., &value)` yields, the call expected to succeed.
template <typename T, typename... Params, typename... Args>
T Ok(Status (*call)(Params...), Args&&... args) {
  T value{};
  const Status status = call(std::forward<Args>(args)..., &value);
  EXPECT_TRUE(status.ok()) << status.message();
  return value;
}

}  // namespace testutil

#endif  // CAMPAGNA_STATUS_TESTUTIL_H_
