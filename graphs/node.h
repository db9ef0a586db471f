#ifndef VELKARA_GRAPHS_NODE_H_
#define VELKARA_GRAPHS_NODE_H_

// The unit of work in a graph. A `Node` has an id, an optional execution configuration and one
// operation, `Process`, that turns the results of its parents (in parent order) into one data value
// or an error status. `TypedNode<Out, In...>` adapts that untyped input list to a typed `Process`:
// it checks the inputs against the declared kinds and converts each one.
//
// Each `In` is a plain kind `T` (the argument shares the input object itself), a
// `std::variant<A, B, ...>` of kinds (the argument points at a new variant holding a copy of the
// input as the first alternative that matches), or a `std::optional<T>` (null when the input is
// absent, null or of another kind; otherwise a new engaged optional holding a copy).
//
// Example:
//   class UpperNode : public TypedNode<Text, Text> {
//    public:
//     using TypedNode::TypedNode;
//     using TypedNode::Process;
//     absl::StatusOr<std::shared_ptr<Text>> Process(
//         const std::shared_ptr<Text>& text) const override {
//       return std::make_shared<Text>(absl::AsciiStrToUpper(text->value()));
//     }
//   };
//
// A node whose work waits on the outside world (a remote reply) may also implement `ProcessAsync`:
// it starts the work and returns, and the executor's worker is free until the node hands back how
// to finish. Every other node keeps the default, which runs `Process` and finishes at once.
//
// Thread-safety: nodes are immutable after construction; `Process` and `ProcessAsync` may run on
// any number of threads at once (implementations that keep state of their own guard it themselves).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "graphs/schema/data_schema.h"

namespace velkara::graphs {

// Retry and fallback rules of one node.
struct NodeErrorConfig {
  // How many further attempts may follow the first one; a negative value counts as 0.
  int32_t max_retries = 0;
  // The codes that are retried before `fallback_data` is used. Without a fallback value every
  // failure is retried while attempts remain.
  std::vector<absl::StatusCode> retryable_status_codes;
  // Returned as the node's result in place of an error that is not retried. Copies of the record
  // share the value (data values are immutable).
  std::optional<std::shared_ptr<BaseData>> fallback_data;
};

// How the executor treats one node. Node-specific configurations extend this record.
struct NodeExecutionConfig {
  // Push this node's result into the caller's result stream even when it is not an end node.
  bool report_to_client = false;
  // Empty means one attempt and no fallback.
  std::optional<NodeErrorConfig> error_config;
};

// What a node's run yields: a data value, or why it failed.
using NodeResult = absl::StatusOr<std::shared_ptr<BaseData>>;
// The end of a node's run that `ProcessAsync` left pending, called once by the node's runner on a
// thread of its own. It may wait (read a reply to its end) and may throw, as `Process` may.
using NodeFinish = absl::AnyInvocable<NodeResult() &&>;
// Receives the end of a pending run, exactly once, on any thread (a client's transfer thread). It
// only queues work: it returns quickly and never blocks.
using NodeDone = absl::AnyInvocable<void(NodeFinish) &&>;

class Node {
 public:
  Node(const std::string& id, std::optional<NodeExecutionConfig> config)
      : id_(id), config_(std::move(config)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  // Runs the node. `inputs` holds the results of the node's parents in the order of its parent-id
  // list; parents that were skipped leave no entry, so the vector may be shorter than that list.
  virtual absl::StatusOr<std::shared_ptr<BaseData>> Process(
      const std::vector<std::shared_ptr<BaseData>>& inputs) const = 0;

  // `Process` that may leave the run pending. Returns the result when the run finished during the
  // call; `done` is then never called. Returns nothing when the run goes on: `done` has been moved
  // out and is called exactly once with the run's end, possibly before this call returns. `inputs`
  // are only read during the call. A node may throw only before it hands `done` on. The default
  // runs `Process`.
  virtual std::optional<NodeResult> ProcessAsync(
      const std::vector<std::shared_ptr<BaseData>>& inputs, NodeDone& /*done*/) const {
    return Process(inputs);
  }

  const std::string& id() const { return id_; }

  // The stored configuration, or empty when the node was created without one.
  std::optional<std::reference_wrapper<const NodeExecutionConfig>> config() const {
    if (!config_.has_value()) return std::nullopt;
    return std::cref(*config_);
  }

 private:
  const std::string id_;
  const std::optional<NodeExecutionConfig> config_;
};

namespace node_internal {

// Converts one input into the typed argument of a plain kind `T`.
template <typename T>
struct InputConverter {
  static std::shared_ptr<T> Convert(const std::shared_ptr<BaseData>* input, bool* failed) {
    std::shared_ptr<T> typed = input == nullptr ? nullptr : std::dynamic_pointer_cast<T>(*input);
    if (typed == nullptr) *failed = true;
    return typed;
  }
};

template <typename... Kinds>
struct InputConverter<std::variant<Kinds...>> {
  using Variant = std::variant<Kinds...>;

  static std::shared_ptr<Variant> Convert(const std::shared_ptr<BaseData>* input, bool* failed) {
    std::shared_ptr<Variant> typed;
    if (input != nullptr && *input != nullptr) {
      typed = Match(**input, std::index_sequence_for<Kinds...>{});
    }
    if (typed == nullptr) *failed = true;
    return typed;
  }

 private:
  // Tries the alternatives in declaration order; the first kind that matches wins.
  template <size_t... I>
  static std::shared_ptr<Variant> Match(const BaseData& value, std::index_sequence<I...>) {
    std::shared_ptr<Variant> typed;
    ((typed == nullptr ? (typed = TryAlternative<I>(value), 0) : 0), ...);
    return typed;
  }

  template <size_t I>
  static std::shared_ptr<Variant> TryAlternative(const BaseData& value) {
    using Kind = std::variant_alternative_t<I, Variant>;
    const auto* kind = dynamic_cast<const Kind*>(&value);
    if (kind == nullptr) return nullptr;
    return std::make_shared<Variant>(std::in_place_index<I>, *kind);
  }
};

// An optional position never fails: a missing, null or mismatched input is simply absent.
template <typename T>
struct InputConverter<std::optional<T>> {
  static std::shared_ptr<std::optional<T>> Convert(const std::shared_ptr<BaseData>* input,
                                                   bool* /*failed*/) {
    if (input == nullptr || *input == nullptr) return nullptr;
    const auto* kind = dynamic_cast<const T*>(input->get());
    if (kind == nullptr) return nullptr;
    return std::make_shared<std::optional<T>>(std::in_place, *kind);
  }
};

}  // namespace node_internal

// A node with declared input kinds `In...` and output kind `Out`.
template <typename Out, typename... In>
class TypedNode : public Node {
 public:
  TypedNode(const std::string& id, std::optional<NodeExecutionConfig> config)
      : Node(id, std::move(config)) {}
  ~TypedNode() override = default;

  // Checks and converts `inputs`, then calls the typed `Process`. Returns InvalidArgument when
  // there are more inputs than declared positions, or when a required position is missing, null or
  // of another kind. Errors of the typed `Process` are returned unchanged.
  absl::StatusOr<std::shared_ptr<BaseData>> Process(
      const std::vector<std::shared_ptr<BaseData>>& inputs) const final {
    absl::StatusOr<Arguments> args = ConvertInputs(inputs, std::index_sequence_for<In...>{});
    if (!args.ok()) return args.status();
    return std::apply(
        [this](const std::shared_ptr<In>&... typed) { return ToNodeResult(Process(typed...)); },
        *args);
  }

  // Checks and converts `inputs` as `Process` does (a failed check is the result at once), then
  // calls the typed `ProcessAsync`.
  std::optional<NodeResult> ProcessAsync(const std::vector<std::shared_ptr<BaseData>>& inputs,
                                         NodeDone& done) const final {
    absl::StatusOr<Arguments> args = ConvertInputs(inputs, std::index_sequence_for<In...>{});
    if (!args.ok()) return args.status();
    return std::apply(
        [this, &done](const std::shared_ptr<In>&... typed) { return ProcessAsync(done, typed...); },
        *args);
  }

  // The node's work, called with one argument per declared input, in declaration order.
  virtual absl::StatusOr<std::shared_ptr<Out>> Process(
      const std::shared_ptr<In>&... inputs) const = 0;

  // The typed form of `ProcessAsync`, with the same contract. The default runs the typed `Process`
  // and finishes at once.
  virtual std::optional<NodeResult> ProcessAsync(NodeDone& /*done*/,
                                                 const std::shared_ptr<In>&... inputs) const {
    return ToNodeResult(Process(inputs...));
  }

 protected:
  static NodeResult ToNodeResult(absl::StatusOr<std::shared_ptr<Out>> result) {
    if (!result.ok()) return result.status();
    return std::shared_ptr<BaseData>(*std::move(result));
  }

 private:
  using Arguments = std::tuple<std::shared_ptr<In>...>;

  template <size_t... I>
  absl::StatusOr<Arguments> ConvertInputs(const std::vector<std::shared_ptr<BaseData>>& inputs,
                                          std::index_sequence<I...>) const {
    if (inputs.size() > sizeof...(In)) {
      return absl::InvalidArgumentError(
          absl::StrCat("Too many inputs for node: ", id(), ". Expected at most ", sizeof...(In)));
    }
    bool failed = false;
    // Braced initialisation converts the positions in order, all of them before the outcome is
    // decided.
    Arguments args{node_internal::InputConverter<In>::Convert(
        I < inputs.size() ? &inputs[I] : nullptr, &failed)...};
    if (failed) {
      return absl::InvalidArgumentError(
          absl::StrCat("Input type mismatch or missing required input for node: ", id()));
    }
    return args;
  }
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_NODE_H_
