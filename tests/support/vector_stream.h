#ifndef VELKARA_TESTS_SUPPORT_VECTOR_STREAM_H_
#define VELKARA_TESTS_SUPPORT_VECTOR_STREAM_H_

// An `InputStream<T>` over a fixed list of results, counting how often it is read. A `Read` past
// the end returns OutOfRange("End of stream.").
//
// Example:
//   auto source = std::make_shared<VectorStream<std::string>>({"a", absl::InternalError("x")});

#include <atomic>
#include <initializer_list>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "tests/support/stream_drain.h"  // Drain, used with these streams

namespace velkara::testing {

template <typename T>
class VectorStream : public InputStream<T> {
 public:
  explicit VectorStream(std::vector<absl::StatusOr<T>> results, nlohmann::json metadata = nullptr)
      : results_(std::move(results)), metadata_(std::move(metadata)) {}
  VectorStream(std::initializer_list<absl::StatusOr<T>> results) : results_(results) {}

  bool HasNext() override { return next_ < results_.size(); }

  absl::StatusOr<T> Read() override {
    ++reads_;
    if (next_ >= results_.size()) return absl::OutOfRangeError("End of stream.");
    return results_[next_++];
  }

  nlohmann::json GetMetadata() const override { return metadata_; }

  // How many times Read was called.
  int reads() const { return reads_.load(); }

 private:
  const std::vector<absl::StatusOr<T>> results_;
  const nlohmann::json metadata_;
  std::size_t next_ = 0;
  std::atomic<int> reads_{0};
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_SUPPORT_VECTOR_STREAM_H_
