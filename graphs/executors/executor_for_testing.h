#ifndef VELKARA_GRAPHS_EXECUTORS_EXECUTOR_FOR_TESTING_H_
#define VELKARA_GRAPHS_EXECUTORS_EXECUTOR_FOR_TESTING_H_

// Nodes and helpers shared by the executor's tests and benchmarks.
//
// Thread-safety: `FnNode` is as thread-safe as its function; `Latch` and `Counter` are
// thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "graphs/schema/data_stream.h"
#include "library/core/blocking_stream.h"
#include "library/core/stream.h"

namespace velkara::graphs::testing {

using Inputs = std::vector<std::shared_ptr<BaseData>>;
using NodeFn = std::function<absl::StatusOr<std::shared_ptr<BaseData>>(const Inputs&)>;

// A node that runs a function and counts its calls.
class FnNode : public Node {
 public:
  FnNode(const std::string& id, NodeFn fn, std::optional<NodeExecutionConfig> config = std::nullopt)
      : Node(id, std::move(config)), fn_(std::move(fn)) {}

  absl::StatusOr<std::shared_ptr<BaseData>> Process(const Inputs& inputs) const override {
    calls_.fetch_add(1);
    return fn_(inputs);
  }
  int calls() const { return calls_.load(); }

 private:
  const NodeFn fn_;
  mutable std::atomic<int> calls_{0};
};

inline std::shared_ptr<Text> MakeText(std::string text) {
  return std::make_shared<Text>(std::move(text));
}

// The text of a value: a Text's value, a text stream's items joined, "error:" + message for an
// Error, else ToString().
inline std::string TextOf(const std::shared_ptr<BaseData>& value) {
  if (auto* error = dynamic_cast<const Error*>(value.get())) {
    return "error:" + std::string(error->status().message());
  }
  if (auto* stream = dynamic_cast<const DataStream<std::string>*>(value.get())) {
    std::string joined;
    auto reader = std::static_pointer_cast<DataStream<std::string>>(stream->Clone())->stream();
    while (reader->HasNext()) {
      absl::StatusOr<std::string> item = reader->Read();
      if (!item.ok()) break;
      joined += *item;
    }
    return joined;
  }
  return value->ToString();
}

// A node that joins the texts of its inputs with "+".
inline NodeFn JoinInputs(std::string suffix = "") {
  return [suffix](const Inputs& inputs) -> absl::StatusOr<std::shared_ptr<BaseData>> {
    std::string joined;
    for (const auto& input : inputs) {
      if (!joined.empty()) joined += "+";
      joined += TextOf(input);
    }
    return MakeText(joined + suffix);
  };
}

// Reads a result stream to its end.
inline std::vector<std::shared_ptr<BaseData>> ReadAll(InputStream<std::shared_ptr<BaseData>>& s) {
  std::vector<std::shared_ptr<BaseData>> out;
  while (s.HasNext()) {
    absl::StatusOr<std::shared_ptr<BaseData>> item = s.Read();
    if (!item.ok()) break;
    out.push_back(*item);
  }
  return out;
}

inline std::vector<std::string> Texts(const std::vector<std::shared_ptr<BaseData>>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) out.push_back(TextOf(value));
  return out;
}

// A one-shot gate that threads wait on until it is opened.
class Latch {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  // False when it was not opened within `bound`, a guard against a hang only.
  bool WaitFor(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts events and lets a thread wait until a number of them have happened.
class Counter {
 public:
  void Add() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  // False when fewer than `n` came within `bound`, a guard against a hang only.
  bool WaitFor(int n, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// An input stream of the host's kind: it cannot wake its reader, so reading it takes a thread.
// `entered`, when given, counts the calls of `HasNext`: each silent input's thread is then known
// to be held.
class HostInput : public InputStream<std::shared_ptr<BaseData>> {
 public:
  explicit HostInput(std::shared_ptr<library::BlockingStream<std::shared_ptr<BaseData>>> queue,
                     std::shared_ptr<Counter> entered = nullptr)
      : queue_(std::move(queue)), entered_(std::move(entered)) {}
  bool HasNext() override {
    if (entered_ != nullptr) entered_->Add();
    return queue_->HasNext();
  }
  absl::StatusOr<std::shared_ptr<BaseData>> Read() override { return queue_->Read(); }

 private:
  const std::shared_ptr<library::BlockingStream<std::shared_ptr<BaseData>>> queue_;
  const std::shared_ptr<Counter> entered_;
};

}  // namespace velkara::graphs::testing

#endif  // VELKARA_GRAPHS_EXECUTORS_EXECUTOR_FOR_TESTING_H_
