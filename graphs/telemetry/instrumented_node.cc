/*
 * Runs a wrapped node inside a tracing span of its own and hands its result on with a context that
 * carries that span. ProcessWithContext reads the execution id and root span from the first input,
 * ProcessWithSpan picks the graph tracer, and ProcessWithTracer turns the inputs into node values
 * before BeginWithTracer, the node's call and End. BeginWithTracer starts the span, links it to
 * the inputs' spans and, when the tracer records, observes the inputs so their texts become
 * "input". End either fails the span or observes the output so the span ends once the output's
 * texts are known. The Run struct holds a run's state between Begin and End, so a runner can call
 * the node itself in between.
 */
#include "graphs/telemetry/instrumented_node.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "graphs/telemetry/graph_tracer.h"
#include "graphs/telemetry/instrumented_data_stream.h"

namespace velkara::graphs {
namespace {

using opentelemetry::trace::Span;
using opentelemetry::trace::StatusCode;

using Inputs = absl::Span<const NodeValue>;

// Marks `span` failed with `description` and ends it.
void FailSpan(Span& span, std::string_view description) {
  span.SetStatus(StatusCode::kError, description);
  span.End();
}

// Logs and returns InvalidArgument; the tests match the exact text, with no space after the colon,
// e.g. "Null input encountered in node_id:n".
absl::Status NullInputError(const std::string& node_id) {
  std::string message = absl::StrCat("Null input encountered in node_id:", node_id);
  LOG(ERROR) << message;
  return absl::InvalidArgumentError(message);
}

// Unlike the null-input error, this one is returned without being logged.
absl::Status NoValueError(const std::string& node_id) {
  return absl::InternalError(
      absl::StrCat("Error processing node ", node_id, ": no value returned."));
}

}  // namespace

// Wrapping a decorator again would nest two node spans, so an existing decorator comes back as it
// is and keeps its own graph id.
std::shared_ptr<InstrumentedNodeDecorator> InstrumentedNodeDecorator::Create(
    std::shared_ptr<Node> node, std::string_view graph_id) {
  CHECK(node != nullptr) << "Node cannot be null";
  if (auto decorator = std::dynamic_pointer_cast<InstrumentedNodeDecorator>(node)) {
    return decorator;
  }
  return std::make_shared<InstrumentedNodeDecorator>(std::move(node), graph_id);
}

// Base classes are built before members, so the base reads the wrapped node's id before `node` is
// moved into node_; the decorator gets no config of its own.
InstrumentedNodeDecorator::InstrumentedNodeDecorator(std::shared_ptr<Node> node,
                                                     std::string_view graph_id)
    : Node(CHECK_NOTNULL(node)->id(), std::nullopt), node_(std::move(node)), graph_id_(graph_id) {}

absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>>
InstrumentedNodeDecorator::ProcessWithContext(
    const std::vector<std::shared_ptr<BaseDataWithExecutionContext>>& inputs) const {
  std::string execution_id;
  std::shared_ptr<Span> root_span;
  // With no inputs or a null first input, the execution id stays empty and the root span null, and
  // the span falls under the thread's current span. A null first input still reaches
  // BeginWithTracer, which rejects it. Only the first input's context is read here; the other
  // contexts matter only as links.
  if (!inputs.empty() && inputs.front() != nullptr) {
    std::shared_ptr<NodeExecutionContext> context = inputs.front()->GetContext();
    execution_id = context->execution_id();
    root_span = context->GetRootSpan();
  }
  return ProcessWithSpan(inputs, execution_id, root_span);
}

absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>>
InstrumentedNodeDecorator::ProcessWithSpan(
    const std::vector<std::shared_ptr<BaseDataWithExecutionContext>>& inputs,
    const std::string& execution_id, const std::shared_ptr<Span>& root_span) const {
  return ProcessWithTracer(inputs, execution_id, root_span, *telemetry::GraphTracer());
}

// BeginWithoutSpan may already have pushed earlier inputs when it meets a null one; e.g. inputs
// [a, null] leave `a` in data, so the clear keeps the node from seeing a partial list.
absl::Status InstrumentedNodeDecorator::RejectNullInput(
    std::vector<std::shared_ptr<BaseData>>& data) const {
  data.clear();
  return NullInputError(id());
}

absl::Status InstrumentedNodeDecorator::BeginWithTracer(
    Inputs inputs, const std::string& execution_id, const std::shared_ptr<Span>& root_span,
    opentelemetry::trace::Tracer& tracer, Run& run,
    std::vector<std::shared_ptr<BaseData>>& data) const {
  // Without a recording tracer nobody can see attributes, links or the texts of the values, so the
  // node runs on its inputs directly: no observed streams are put between its output and readers.
  const bool recording = telemetry::IsRecording(tracer);
  opentelemetry::trace::StartSpanOptions options;
  // Without a root span no parent is set, so the tracer's default parent applies.
  if (root_span != nullptr) options.parent = root_span->GetContext();
  opentelemetry::common::AttributeList attributes;
  // A non-recording tracer gets an empty attribute list, and its links get none either.
  if (recording) {
    attributes = {
        {"service", "workflows.Node"},  {"method", "process"}, {"graph_id", graph_id_},
        {"execution_id", execution_id}, {"node_id", id()},
    };
  }

  std::vector<opentelemetry::trace::Link> links;
  std::vector<std::shared_ptr<BaseData>> input_data;
  bool has_null_input = false;
  // The loop keeps going past a null input so that the span is still started and can carry the
  // failure.
  for (const NodeValue& input : inputs) {
    if (input.data == nullptr) {
      has_null_input = true;
      continue;
    }
    const NodeExecutionContext* context = input.context.get();
    // Each input with a span gives one link, duplicates included, and each link carries the span's
    // five attributes. For example, two inputs from one upstream span give two links to it.
    if (recording && context != nullptr && context->GetSpan() != nullptr) {
      links.push_back({context->GetSpan()->GetContext(), attributes});
    }
    input_data.push_back(ValueForConsumer(input.data));
  }

  // Started even when an input is null, so the refusal is recorded as a span that ended with an
  // Error status.
  std::shared_ptr<Span> span = tracer.StartSpan(id(), attributes, links, options);
  if (has_null_input) {
    absl::Status status = NullInputError(id());
    // Ended here rather than left to the last reference, so that no span outlives its node run.
    FailSpan(*span, std::string(status.message()));
    return status;
  }

  // The callback holds its own reference to the span, so the span stays alive until the input
  // texts arrive and set "input".
  if (recording) {
    data = telemetry::RegisterCompletionCallbackForData<std::string>(
        input_data,
        [span](const std::vector<std::string_view>& texts) { span->SetAttribute("input", texts); },
        nullptr);
  } else {
    data = std::move(input_data);
  }
  // The run is filled in only on success; after a refusal it stays as it was and the node must not
  // be called.
  run.span = std::move(span);
  run.root_span = root_span;
  run.execution_id = execution_id;
  run.recording = recording;
  return absl::OkStatus();
}

absl::StatusOr<NodeValue> InstrumentedNodeDecorator::End(
    Run& run, absl::StatusOr<std::shared_ptr<BaseData>> result) const {
  // A run without a span keeps the same failure rules but records nothing, and its result carries
  // no context.
  if (run.span == nullptr) {
    if (!result.ok()) return result.status();
    if (*result == nullptr) return NoValueError(id());
    return NodeValue{*std::move(result), nullptr};
  }
  // Moving the span out leaves run.span null, so a later EndThrown or EndCancelled on the same run
  // does nothing.
  std::shared_ptr<Span> span = std::move(run.span);
  if (!result.ok()) {
    // "error" holds the whole status text, code included, while the span's status description is
    // only the message.
    span->SetAttribute("error", result.status().ToString());
    FailSpan(*span, std::string(result.status().message()));
    return result.status();
  }
  if (*result == nullptr) {
    absl::Status status = NoValueError(id());
    span->SetAttribute("error", status.ToString());
    FailSpan(*span, std::string(status.message()));
    return status;
  }

  // The result's context holds the node span as its span and passes the root span and execution id
  // on, so downstream nodes link to this node's span.
  auto context = MakeNodeExecutionContext(span, std::move(run.root_span), run.execution_id);
  if (!run.recording) return NodeValue{*std::move(result), std::move(context)};
  // On success the span is ended by this callback, not here: for a plain value once its text is
  // known, for a stream once it has been read to its end. In the stream test, the stream's own
  // span has the node span passed here as its parent.
  std::shared_ptr<BaseData> observed_output = telemetry::RegisterCompletionCallbackForData(
      *result,
      [span](const std::vector<std::string_view>& texts) {
        span->SetAttribute("output", texts);
        span->SetStatus(StatusCode::kOk);
        span->End();
      },
      context->GetSpan());
  return NodeValue{std::move(observed_output), std::move(context)};
}

void InstrumentedNodeDecorator::EndThrown(Run& run) {
  // std::exchange clears run.span before the span ends, so a second call finds nothing left to
  // end.
  if (run.span != nullptr) FailSpan(*std::exchange(run.span, nullptr), "Node threw an exception.");
}

void InstrumentedNodeDecorator::EndCancelled(Run& run) {
  if (run.span != nullptr) FailSpan(*std::exchange(run.span, nullptr), "Operation cancelled");
}

absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>>
InstrumentedNodeDecorator::ProcessWithTracer(
    absl::Span<const std::shared_ptr<BaseDataWithExecutionContext>> inputs,
    const std::string& execution_id, const std::shared_ptr<Span>& root_span,
    opentelemetry::trace::Tracer& tracer) const {
  std::vector<NodeValue> values;
  values.reserve(inputs.size());
  for (const auto& input : inputs) {
    // A null input becomes a default NodeValue with null data, which BeginWithTracer then refuses.
    values.push_back(input == nullptr ? NodeValue{}
                                      : NodeValue{input->value(), input->GetContext()});
  }
  Run run;
  std::vector<std::shared_ptr<BaseData>> data;
  absl::Status begun = BeginWithTracer(values, execution_id, root_span, tracer, run, data);
  if (!begun.ok()) return begun;
  absl::StatusOr<std::shared_ptr<BaseData>> result;
  try {
    // The Scope makes the node span current while the node runs, so spans that the node starts
    // nest under it.
    opentelemetry::trace::Scope scope(run.span);
    result = node_->Process(data);
  } catch (...) {
    EndThrown(run);
    throw;
  }
  absl::StatusOr<NodeValue> value = End(run, std::move(result));
  if (!value.ok()) return value.status();
  // A run with a span always gives its result the span's context.
  return MakeBaseDataWithExecutionContext(std::move(value->data), std::move(value->context));
}

absl::StatusOr<std::shared_ptr<BaseData>> InstrumentedNodeDecorator::Process(
    const std::vector<std::shared_ptr<BaseData>>& inputs) const {
  // One shared context with no span, no root span and an empty execution id serves every input, so
  // no links are made.
  auto no_context = std::make_shared<NodeExecutionContext>(nullptr, nullptr, "");
  std::vector<std::shared_ptr<BaseDataWithExecutionContext>> wrapped;
  wrapped.reserve(inputs.size());
  for (const auto& input : inputs) {
    // Null inputs stay null, so the null-input rule still applies; the test expects
    // InvalidArgument for {nullptr}.
    wrapped.push_back(input == nullptr
                          ? nullptr
                          : std::make_shared<BaseDataWithExecutionContext>(input, no_context));
  }
  absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>> result =
      ProcessWithSpan(wrapped, "", nullptr);
  if (!result.ok()) return result.status();
  // For a stream result, GetData hands out a fresh replay on each call (see the stream test); a
  // plain value comes back as itself.
  return (*result)->GetData();
}

}  // namespace velkara::graphs
