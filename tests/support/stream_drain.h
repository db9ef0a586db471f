#ifndef VELKARA_TESTS_SUPPORT_STREAM_DRAIN_H_
#define VELKARA_TESTS_SUPPORT_STREAM_DRAIN_H_

// Reading a whole stream in a test.
//
// Example:
//   EXPECT_THAT(Drain(*stream), ElementsAre("a", "error:boom"));
//   Drained<std::string> drained = DrainResults(*stream);
//   EXPECT_THAT(drained.items, ElementsAre("a"));
//   EXPECT_EQ(drained.error, absl::InternalError("boom"));

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/core/stream.h"

namespace velkara::testing {

// Reads `stream` until HasNext is false; items as text, errors as "error:" + message.
template <typename T>
std::vector<std::string> Drain(InputStream<T>& stream) {
  std::vector<std::string> out;
  while (stream.HasNext()) {
    absl::StatusOr<T> result = stream.Read();
    if (result.ok()) {
      out.push_back(*result);
    } else {
      out.push_back("error:" + std::string(result.status().message()));
    }
  }
  return out;
}

template <typename T>
struct Drained {
  std::vector<T> items;
  // The last failed read; OK when none failed.
  absl::Status error;
  // How many reads failed.
  int errors = 0;
};

// Reads `stream` until HasNext is false, or until the first failed read when `stop_at_error`.
template <typename T>
Drained<T> DrainResults(InputStream<T>& stream, bool stop_at_error = false) {
  Drained<T> out;
  while (stream.HasNext()) {
    absl::StatusOr<T> result = stream.Read();
    if (result.ok()) {
      out.items.push_back(*std::move(result));
      continue;
    }
    out.error = result.status();
    ++out.errors;
    if (stop_at_error) break;
  }
  return out;
}

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_SUPPORT_STREAM_DRAIN_H_
