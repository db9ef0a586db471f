#ifndef VELKARA_BINDINGS_HOST_FOR_TESTING_H_
#define VELKARA_BINDINGS_HOST_FOR_TESTING_H_

// What the C interface's tests do as a host: take a returned text, free a handle whose _delete
// belongs to a family not built yet, receive a text stream, and hold a client a stand-in provides.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/runtime/ledger.h"
#include "bindings/velkara.h"
#include "gtest/gtest.h"
#include "library/core/stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/vector_stream.h"

namespace velkara::bindings {

// The text of a C string the library returned, which is then freed.
inline std::string TakeText(char* text) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return "<null>";
  std::string copy(text);
  std::free(text);
  return copy;
}

// The text of a status handle or of a box's status view.
inline std::string StatusText(void* status) { return TakeText(velkara_Status_ToString(status)); }

// The ERROR lines a capture holds.
inline std::vector<std::string> Errors(const testing::LogCapture& log) {
  return log.Messages(google::GLOG_ERROR);
}

// Frees a handle of `kind` (a `T` on the heap) as its _delete will.
template <typename T>
void FreeHandle(void* handle, const Kind& kind) {
  ASSERT_TRUE(Ledger::Release(handle, kind));
  delete static_cast<T*>(handle);
}

// A new holder of `client` that the host owns as a handle of `kind`, as a factory's box hands one
// out.
template <typename T>
void* HostHolder(std::shared_ptr<T> client, const Kind& kind) {
  auto* holder = new std::shared_ptr<T>(std::move(client));
  Ledger::Own(holder, kind);
  return holder;
}

using TextHolder = std::shared_ptr<InputStream<std::string>>;

// A new holder of a text stream of `items`, as a host receives one.
inline TextHolder* TextStream(std::vector<absl::StatusOr<std::string>> items) {
  return new TextHolder(
      std::make_shared<velkara::testing::VectorStream<std::string>>(std::move(items)));
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_HOST_FOR_TESTING_H_
