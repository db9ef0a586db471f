#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_TASK_INPUTS_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_TASK_INPUTS_H_

// The inputs of one node task, in parent order (see `TaskInputs`).
//
// Example:
//   TaskInputs inputs;
//   inputs.push_back(NodeValue{data, nullptr});
//   Run(node, inputs.span());
//   inputs.clear();
//
// Thread-safety: none; a task belongs to one thread at a time.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/types/span.h"
#include "graphs/telemetry/base_data_with_execution_context.h"

namespace velkara::graphs::executor_internal {

// A task's inputs in parent order: up to two in place, more in a vector. Every task is moved into
// the queue and out of it, so a move is a few plain stores, with no branch on where the inputs are.
class TaskInputs {
 public:
  using Value = NodeValue;
  static constexpr size_t kInline = 2;

  TaskInputs() = default;
  // Inlined, as every move of a task: a call would cost as much as the move.
  ABSL_ATTRIBUTE_ALWAYS_INLINE TaskInputs(TaskInputs&& other) noexcept
      : inline_{std::move(other.inline_[0]), std::move(other.inline_[1])},
        spilled_(std::move(other.spilled_)),
        size_(std::exchange(other.size_, 0)) {}
  ABSL_ATTRIBUTE_ALWAYS_INLINE TaskInputs& operator=(TaskInputs&& other) noexcept {
    inline_[0] = std::move(other.inline_[0]);
    inline_[1] = std::move(other.inline_[1]);
    spilled_ = std::move(other.spilled_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  // Makes room for `count` inputs at once when they do not fit in place.
  void reserve(size_t count) {
    if (count > kInline) spilled_.reserve(count);
  }
  // Inlined: run once per node, where a call costs as much as the work.
  // Copies or moves `value` in, as it comes.
  template <typename V>
  ABSL_ATTRIBUTE_ALWAYS_INLINE void push_back(V&& value) {
    if (size_ < kInline) {
      // The place is empty: see `clear`. Each member is taken once; most values carry no
      // context, and the place's is empty already.
      inline_[size_].data = std::forward<V>(value).data;
      if (value.context != nullptr) inline_[size_].context = std::forward<V>(value).context;
      ++size_;
      return;
    }
    if (size_ == kInline) {
      spilled_.reserve(kInline + 1);
      for (Value& held : inline_) spilled_.push_back(std::move(held));
    }
    spilled_.push_back(std::forward<V>(value));
    ++size_;
  }
  // Only the places in use hold anything: an input moved into `spilled_` leaves its place empty.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void clear() {
    if (size_ > kInline) {
      spilled_.clear();
    } else {
      // An input its node took is empty already, and most carry no context: only what is held is
      // let go of.
      for (size_t i = 0; i < size_; ++i) {
        if (inline_[i].data != nullptr) inline_[i].data.reset();
        if (inline_[i].context != nullptr) inline_[i].context.reset();
      }
    }
    size_ = 0;
  }
  absl::Span<const Value> span() const {
    return size_ <= kInline ? absl::MakeConstSpan(inline_, size_) : absl::MakeConstSpan(spilled_);
  }
  absl::Span<Value> span() {
    return size_ <= kInline ? absl::MakeSpan(inline_, size_) : absl::MakeSpan(spilled_);
  }

 private:
  Value inline_[kInline];
  std::vector<Value> spilled_;
  size_t size_ = 0;
};

// The context of a task's first input, which a fallback carries; null when there is none.
inline const std::shared_ptr<NodeExecutionContext>& FirstInputContext(const TaskInputs& inputs) {
  static const std::shared_ptr<NodeExecutionContext> kNone;
  return inputs.size() == 0 ? kNone : inputs.span().front().context;
}

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_TASK_INPUTS_H_
