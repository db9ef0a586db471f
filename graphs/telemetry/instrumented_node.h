#ifndef VELKARA_GRAPHS_TELEMETRY_INSTRUMENTED_NODE_H_
#define VELKARA_GRAPHS_TELEMETRY_INSTRUMENTED_NODE_H_

// `InstrumentedNodeDecorator` runs a node inside a span of its own: the span (named by the node id,
// attributes "service" = "workflows.Node", "method" = "process", "graph_id", "execution_id",
// "node_id") is a child of the execution span and links to the spans that produced the inputs. The
// texts of the inputs and of the output are set as "input" and "output" once they are known (for a
// text stream, when it has been read to its end); a failure sets "error" and an Error status. The
// result comes back paired with a context whose span is the node span.
//
// Example:
//   auto decorator = InstrumentedNodeDecorator::Create(node, graph_id);
//   absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>> result =
//       decorator->ProcessWithContext(inputs);
//
// Thread-safety: a decorator is immutable; any number of threads may call it at once, as far as the
// wrapped node allows.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "graphs/node.h"
#include "graphs/telemetry/base_data_with_execution_context.h"
#include "library/telemetry/api/trace.h"

namespace velkara::graphs {

class InstrumentedNodeDecorator : public Node {
 public:
  // Returns `node` itself when it already is a decorator (`graph_id` is then not applied), else a
  // new decorator of it. A null node stops the process.
  static std::shared_ptr<InstrumentedNodeDecorator> Create(std::shared_ptr<Node> node,
                                                           std::string_view graph_id);

  InstrumentedNodeDecorator(std::shared_ptr<Node> node, std::string_view graph_id);
  ~InstrumentedNodeDecorator() override = default;

  // Runs the node with the execution id and the root span taken from the first input's context.
  absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>> ProcessWithContext(
      const std::vector<std::shared_ptr<BaseDataWithExecutionContext>>& inputs) const;

  // Runs the node inside a node span below `root_span` (or below the thread's current span when
  // `root_span` is null). A null input gives InvalidArgument "Null input encountered in node_id:"
  // followed by the node id, and the node is not called. A node that reports success without a
  // value gives Internal naming the node. The node's own errors come back unchanged. An exception
  // thrown by the node ends the span with an Error status and propagates.
  absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>> ProcessWithSpan(
      const std::vector<std::shared_ptr<BaseDataWithExecutionContext>>& inputs,
      const std::string& execution_id,
      const std::shared_ptr<opentelemetry::trace::Span>& root_span) const;

  // As `ProcessWithSpan`, with the node span taken from `tracer`.
  absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>> ProcessWithTracer(
      absl::Span<const std::shared_ptr<BaseDataWithExecutionContext>> inputs,
      const std::string& execution_id, const std::shared_ptr<opentelemetry::trace::Span>& root_span,
      opentelemetry::trace::Tracer& tracer) const;

  // One run of the node split at the node's call, for a runner that lets the node finish later:
  // `BeginWithTracer` or `BeginWithoutSpan` prepares it, the runner calls the wrapped node (inside
  // `span` when there is one) and `End` turns the node's result into the run's. The inputs and
  // the result are node values: a run without a span reads no context and gives its result none.
  struct Run {
    // The node span; null for a run without a span.
    std::shared_ptr<opentelemetry::trace::Span> span;
    std::shared_ptr<opentelemetry::trace::Span> root_span;
    std::string execution_id;
    bool recording = false;
  };

  // Starts a run as `ProcessWithTracer` does and puts the node's inputs into `data`. A failure
  // (a null input) is the run's result: the span is ended and the node must not be called.
  absl::Status BeginWithTracer(absl::Span<const NodeValue> inputs, const std::string& execution_id,
                               const std::shared_ptr<opentelemetry::trace::Span>& root_span,
                               opentelemetry::trace::Tracer& tracer, Run& run,
                               std::vector<std::shared_ptr<BaseData>>& data) const;

  // Starts a run without a span, for an execution whose tracer records nothing: the inputs reach
  // the node unobserved and the result carries no context. Fails as `BeginWithTracer`. With
  // `take`, for a runner that needs the inputs no more, each value is moved out of `inputs` (a
  // cloneable one gives its clone and is let go of) instead of being shared again; the contexts
  // stay. Inlined: it runs once per node attempt, where a call costs about as much as the work.
  ABSL_ATTRIBUTE_ALWAYS_INLINE absl::Status BeginWithoutSpan(
      absl::Span<NodeValue> inputs, bool take, Run& run,
      std::vector<std::shared_ptr<BaseData>>& data) const {
    for (NodeValue& input : inputs) {
      if (ABSL_PREDICT_FALSE(input.data == nullptr)) return RejectNullInput(data);
      data.push_back(take ? ValueForConsumer(std::move(input.data)) : ValueForConsumer(input.data));
    }
    if (run.span != nullptr) run.span = nullptr;
    return absl::OkStatus();
  }

  // Ends a run with what the node returned: as `ProcessWithSpan` describes.
  absl::StatusOr<NodeValue> End(Run& run, absl::StatusOr<std::shared_ptr<BaseData>> result) const;

  // Ends a run whose node threw: the span ends with an Error status.
  static void EndThrown(Run& run);

  // Ends a run whose result nobody will read, its execution cancelled: the span ends with an Error
  // status "Operation cancelled".
  static void EndCancelled(Run& run);

  // The plain node interface: runs `ProcessWithSpan` with no execution id and no root span, the
  // inputs carrying contexts without spans.
  absl::StatusOr<std::shared_ptr<BaseData>> Process(
      const std::vector<std::shared_ptr<BaseData>>& inputs) const override;

  const std::shared_ptr<Node>& node() const { return node_; }

 private:
  // The failure of a run begun with a null input: `data` is emptied.
  absl::Status RejectNullInput(std::vector<std::shared_ptr<BaseData>>& data) const;

  const std::shared_ptr<Node> node_;
  const std::string graph_id_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_TELEMETRY_INSTRUMENTED_NODE_H_
