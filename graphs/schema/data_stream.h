#ifndef VELKARA_GRAPHS_SCHEMA_DATA_STREAM_H_
#define VELKARA_GRAPHS_SCHEMA_DATA_STREAM_H_

// `DataStream<T>` carries a stream along graph edges. Every consumer receives its own clone, and
// every clone yields every item from the first one on, however late it was made: one LLM token
// stream can feed a speech node and the execution's results at once.
//
// Example:
//   auto tokens = std::make_shared<DataStream<std::string>>(producer_stream);
//   std::shared_ptr<BaseData> for_tts = tokens->Clone();
//   std::shared_ptr<BaseData> for_host = tokens->Clone();
//
// Thread-safety: clones may be read on different threads at once. Two consumers that call
// `stream()` on the same object share one reader and split its items between them.

#include <memory>
#include <string>

#include "glog/logging.h"
#include "graphs/schema/data_schema.h"
#include "library/core/reusable_stream.h"
#include "library/core/stream.h"

namespace velkara::graphs {

template <typename T>
class DataStream : public CloneableBaseData {
 public:
  // Wraps `stream` in a new recording family. A null stream stops the process.
  explicit DataStream(std::shared_ptr<InputStream<T>> stream)
      : impl_(std::make_unique<Impl>(
            std::make_shared<library::ReusableStream<T>>(CHECK_NOTNULL(std::move(stream))))) {}

  // A new data stream whose reader is a sibling of `other`'s, from position 0. Every clone, and
  // every clone of a clone, reads the one record of the first data stream: each item is kept once,
  // however many consumers read it.
  DataStream(const DataStream& other)
      : impl_(std::make_unique<Impl>(
            std::shared_ptr<library::ReusableStream<T>>(other.impl_->reader->NewSibling()))) {}

  DataStream& operator=(const DataStream&) = delete;
  ~DataStream() override = default;

  std::shared_ptr<BaseData> Clone() const override {
    return std::make_shared<DataStream<T>>(*this);
  }

  // This data stream's one reader: every call returns the same reader, with its single position.
  std::shared_ptr<InputStream<T>> stream() const { return impl_->reader; }

  std::string ToString() const override { return ""; }

 private:
  struct Impl {
    explicit Impl(std::shared_ptr<library::ReusableStream<T>> r) : reader(std::move(r)) {}
    const std::shared_ptr<library::ReusableStream<T>> reader;
  };

  const std::unique_ptr<Impl> impl_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_SCHEMA_DATA_STREAM_H_
