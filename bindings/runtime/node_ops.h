#ifndef VELKARA_BINDINGS_RUNTIME_NODE_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_NODE_OPS_H_

// The built-in nodes at the boundary: one template behind every creation helper, one behind every
// direct processing export.
//
// Creation (`CreateNode`) copies the id, shares the primitive with the node, takes the settings
// (a copy of the host's record, or a record built from plain arguments), calls the node kind's
// `Create` and hands the node back. The kinds report a failed creation in different forms (a
// status, a thrown set-up error) and treat an empty primitive as a broken precondition that stops
// the process; the host sees one form only:
//   - a record holder that is NULL or holds no record: NULL, nothing created, nothing logged;
//   - a primitive holder that holds no client: refused before the kind sees it (NULL, one ERROR);
//   - a failed creation: a box helper hands the status back unchanged in its box; a holder helper
//     returns NULL with one ERROR line carrying the status text.
//
// Direct processing (`ProcessAs`) hands the inputs to the node the way an executor worker does:
// the typed base checks their count and kinds first, so a missing or wrongly kinded value is
// reported in the box instead of being read as the wrong type. Whatever escapes the node, of any
// kind, leaves the box `Unknown` with an empty message and goes to one ERROR line.
//
// Example:
//   auto* node = CreateNode<graphs::STTNode, kHolder>(
//       id, NodePrimitive(stt_holder), RecordOf(config_holder),
//       [](const std::string& id, auto stt, const auto& config) {
//         return graphs::STTNode::Create(id, std::move(stt), config);
//       });
//   auto* box = ProcessAs<graphs::PromptBuilderNode, graphs::Text>(
//       "velkara_PromptBuilderNode_Process", node_holder, {Input(json_holder)});
//
// Thread-safety: nothing here keeps state; a node may be processed here while executions run it.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "bindings/runtime/guard.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"

namespace velkara::bindings {

// The helper records of the node kinds: they carry nothing; the creation exports never take one.
struct NodeHelperRecord {};

// ---- Creation.

// What a creation helper hands back: a new node holder, or a new box of the node or its failure.
enum NodeForm { kHolder, kBox };

// One more share of the primitive a node is created with; a holder that holds no client is a
// misuse (the node kinds would stop the process on it).
template <typename T>
std::shared_ptr<const T> NodePrimitive(const std::shared_ptr<T>* holder) {
  if (*holder == nullptr) Refuse("the primitive holder holds no client");
  return *holder;
}

// A copy of the record behind a record holder; empty when the holder is NULL or holds no record.
template <typename R>
std::optional<R> RecordOf(const std::shared_ptr<R>* holder) {
  if (holder == nullptr || *holder == nullptr) return std::nullopt;
  return **holder;
}

// Settings built from plain arguments are always there.
template <typename R>
std::optional<R> Built(R record) {
  return std::optional<R>(std::move(record));
}

// For the kinds without a primitive.
struct NoPrimitive {};

namespace node_ops_internal {

template <typename N>
absl::StatusOr<std::shared_ptr<N>> Made(std::shared_ptr<N> node) {
  return node;
}
template <typename N>
absl::StatusOr<std::shared_ptr<N>> Made(absl::StatusOr<std::shared_ptr<N>> node) {
  return node;
}

}  // namespace node_ops_internal

// The steps of every creation helper. `create(id, primitive, settings)` calls the kind's `Create`
// and returns what it returns (a node or a status-or-node). A set-up error the kind throws is
// absorbed by the export's guard with its status text, as a failure status is here.
template <typename N, NodeForm kForm, typename Primitive, typename Settings, typename Create>
auto CreateNode(const char* id, Primitive primitive, std::optional<Settings> settings,
                Create&& create)
    -> std::conditional_t<kForm == kBox, absl::StatusOr<std::shared_ptr<N>>, std::shared_ptr<N>>* {
  std::string node_id = TextArg(id);
  if (!settings.has_value()) return nullptr;
  absl::StatusOr<std::shared_ptr<N>> made =
      node_ops_internal::Made<N>(create(node_id, std::move(primitive), *settings));
  if constexpr (kForm == kBox) {
    return new absl::StatusOr<std::shared_ptr<N>>(std::move(made));
  } else {
    if (!made.ok()) throw Misuse{made.status().ToString()};
    return new std::shared_ptr<N>(*std::move(made));
  }
}

// ---- Direct processing.

using DataHolder = std::shared_ptr<graphs::BaseData>;
using NodeHolder = std::shared_ptr<graphs::Node>;
using NodeResult = absl::StatusOr<std::shared_ptr<graphs::BaseData>>;

// The value behind a data value holder argument; NULL is no value.
inline DataHolder Input(const DataHolder* holder) { return holder == nullptr ? nullptr : *holder; }

// Runs `process` for export `export_name`: whatever escapes it gives `Unknown` with an empty
// message and one ERROR line "<export>: <description>".
NodeResult RunProcessing(const char* export_name, absl::FunctionRef<NodeResult()> process);

// The node behind a holder as class N; a holder of another class is a misuse.
template <typename N>
const N& NodeAs(const NodeHolder* holder) {
  if (*holder == nullptr) Refuse("the node holder holds no node");
  const auto* node = dynamic_cast<const N*>(holder->get());
  if (node == nullptr) throw Misuse{"the node '" + (*holder)->id() + "' is not of this class"};
  return *node;
}

// A new box of what the node of class N gives for `inputs` (through its base's checks), as Out.
template <typename N, typename Out = graphs::BaseData>
absl::StatusOr<std::shared_ptr<Out>>* ProcessAs(const char* export_name, const NodeHolder* holder,
                                                const std::vector<DataHolder>& inputs) {
  // A host node's callback may change or free the host's list while the call runs: the call reads
  // shares of its own.
  const std::vector<DataHolder> own = inputs;
  NodeResult result = RunProcessing(export_name, [&]() -> NodeResult {
    const graphs::Node& node = NodeAs<N>(holder);
    return node.Process(own);
  });
  if (!result.ok()) return new absl::StatusOr<std::shared_ptr<Out>>(result.status());
  // The typed base made the result from the node's typed output: it is an Out.
  return new absl::StatusOr<std::shared_ptr<Out>>(std::static_pointer_cast<Out>(*result));
}

// As `ProcessAs` for a node whose typed processing answers a missing single input itself (the
// completion node's "Null input for LLMCompletionNode"): NULL or an empty holder reaches it.
template <typename N, typename In>
absl::StatusOr<std::shared_ptr<graphs::BaseData>>* ProcessOrAnswerMissing(const char* export_name,
                                                                          const NodeHolder* holder,
                                                                          const DataHolder* input) {
  if (Input(input) != nullptr) return ProcessAs<N>(export_name, holder, {*input});
  return new NodeResult(RunProcessing(export_name, [&]() -> NodeResult {
    absl::StatusOr<std::shared_ptr<graphs::BaseData>> result =
        NodeAs<N>(holder).Process(std::shared_ptr<In>());
    return result;
  }));
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_NODE_OPS_H_
