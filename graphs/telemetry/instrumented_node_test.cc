/*
 * Tests the decorator around LambdaNode, a node that runs a given function and counts its calls.
 * Pair builds inputs whose context always has the execution id "exec-1", and the fixture records
 * ended spans and starts a root span. The cases cover Create on an existing decorator, the span's
 * attributes, links and parent, node errors and missing values, null inputs, exceptions, stream
 * outputs that keep the span open until read, how GetData hands out plain values and streams, and
 * the plain Process interface.
 */
#include "graphs/telemetry/instrumented_node.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/span_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs {
namespace {

using opentelemetry::trace::StatusCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SpanData;
using testing::SpanRecorder;

using Inputs = std::vector<std::shared_ptr<BaseData>>;
using Fn = std::function<absl::StatusOr<std::shared_ptr<BaseData>>(const Inputs&)>;

class LambdaNode : public Node {
 public:
  // The decorator copies this id and passes the absent config to its own base.
  LambdaNode(const std::string& id, Fn fn) : Node(id, std::nullopt), fn_(std::move(fn)) {}
  absl::StatusOr<std::shared_ptr<BaseData>> Process(const Inputs& inputs) const override {
    // `calls` is mutable because Process is const; the null-input test reads it to show the node
    // was never run.
    ++calls;
    return fn_(inputs);
  }
  mutable int calls = 0;

 private:
  Fn fn_;
};

std::shared_ptr<BaseDataWithExecutionContext> Pair(
    std::shared_ptr<BaseData> data, std::shared_ptr<opentelemetry::trace::Span> span,
    std::shared_ptr<opentelemetry::trace::Span> root) {
  // Every pair gets the execution id "exec-1", which the attribute test expects to see on the
  // span.
  return std::make_shared<BaseDataWithExecutionContext>(
      std::move(data),
      std::make_shared<NodeExecutionContext>(std::move(span), std::move(root), "exec-1"));
}

class InstrumentedNodeTest : public ::testing::Test {
 protected:
  // Declared before root_, so the recorder is constructed before the root span is started.
  SpanRecorder recorder_;
  std::shared_ptr<opentelemetry::trace::Span> root_ = telemetry::GraphTracer()->StartSpan("root");
};

TEST_F(InstrumentedNodeTest, CreateReturnsAnExistingDecoratorItself) {
  auto node = std::make_shared<LambdaNode>("n", [](const Inputs& in) { return in.front(); });
  std::shared_ptr<InstrumentedNodeDecorator> decorator =
      InstrumentedNodeDecorator::Create(node, "g1");
  // The second Create returns the same decorator, so the "g2" graph id is never applied.
  EXPECT_EQ(InstrumentedNodeDecorator::Create(decorator, "g2"), decorator);
  EXPECT_EQ(decorator->id(), "n");
  EXPECT_FALSE(decorator->config().has_value());
}

TEST_F(InstrumentedNodeTest, PlainResultEndsTheSpanWithAttributesAndLinks) {
  // Concatenates the three input texts, so the expected output "abc" also shows that the inputs
  // reach the node in order.
  auto node = std::make_shared<LambdaNode>("upper", [](const Inputs& in) {
    return std::make_shared<Text>(in[0]->ToString() + in[1]->ToString() + in[2]->ToString());
  });
  // Never ended; it only serves as the span that two of the inputs link to.
  auto upstream = telemetry::GraphTracer()->StartSpan("upstream");
  auto decorator = InstrumentedNodeDecorator::Create(node, "graph");
  absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>> result =
      decorator->ProcessWithContext({Pair(std::make_shared<Text>("a"), upstream, root_),
                                     Pair(std::make_shared<Text>("b"), upstream, root_),
                                     Pair(std::make_shared<Text>("c"), nullptr, root_)});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)->GetData()->ToString(), "abc");
  // The execution id and root span come from the first input's context and are carried into the
  // result's context.
  EXPECT_EQ((*result)->GetContext()->execution_id(), "exec-1");
  EXPECT_EQ((*result)->GetContext()->GetRootSpan(), root_);

  // A plain Text output is already read by the time ProcessWithContext returns, so the node span
  // has ended by now.
  std::vector<SpanData> spans = recorder_.Ended("upper");
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& span = spans[0];
  EXPECT_EQ(span.parent_span_id, root_->GetContext().span_id());
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"service", "workflows.Node"},
                                                        {"method", "process"},
                                                        {"graph_id", "graph"},
                                                        {"execution_id", "exec-1"},
                                                        {"node_id", "upper"}}) {
    EXPECT_EQ(SpanRecorder::StringAttribute(span, key), value) << key;
  }
  // The input texts appear in input order, including the input whose context has no span.
  EXPECT_THAT(SpanRecorder::ArrayAttribute(span, "input"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SpanRecorder::ArrayAttribute(span, "output"), ElementsAre("abc"));
  // The Ok status is set by the output callback, which ended the span.
  EXPECT_EQ(span.status, StatusCode::kOk);
  // Two inputs from the same upstream span give two links to it; a context without a span none.
  ASSERT_EQ(span.links.size(), 2u);
  EXPECT_EQ(span.links[0].context, upstream->GetContext());
  EXPECT_EQ(span.links[1].context, upstream->GetContext());
  // Each link carries the five span attributes listed above.
  EXPECT_EQ(span.links[0].attributes.size(), 5u);
}

TEST_F(InstrumentedNodeTest, FailuresEndTheSpanWithAnError) {
  struct Case {
    const char* name;
    Fn fn;
    absl::Status expected;
    std::string description;
  };
  // Two ways to fail, each with the status returned and the span's expected description, which is
  // only the status message.
  const Case kCases[] = {
      {"node error",
       [](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
         return absl::InvalidArgumentError("bad input");
       },
       absl::InvalidArgumentError("bad input"), "bad input"},
      {"null value",
       [](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
         return std::shared_ptr<BaseData>();
       },
       absl::InternalError("Error processing node n: no value returned."),
       "Error processing node n: no value returned."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A recorder per case keeps each case's "n" span apart from the other case's span.
    SpanRecorder recorder;
    auto decorator =
        InstrumentedNodeDecorator::Create(std::make_shared<LambdaNode>("n", c.fn), "graph");
    absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>> result =
        decorator->ProcessWithContext({Pair(std::make_shared<Text>("a"), root_, root_)});
    EXPECT_EQ(result.status(), c.expected);
    std::vector<SpanData> spans = recorder.Ended("n");
    ASSERT_EQ(spans.size(), 1u);
    // The "error" attribute holds the full status text, e.g. with the code before "bad input",
    // while the description is just the message.
    EXPECT_EQ(SpanRecorder::StringAttribute(spans[0], "error"), c.expected.ToString());
    EXPECT_EQ(spans[0].status, StatusCode::kError);
    EXPECT_EQ(spans[0].status_description, c.description);
  }
}

TEST_F(InstrumentedNodeTest, NullInputIsRefusedWithoutCallingTheNode) {
  auto node = std::make_shared<LambdaNode>("n", [](const Inputs& in) { return in.front(); });
  auto decorator = InstrumentedNodeDecorator::Create(node, "graph");
  absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>> result =
      decorator->ProcessWithContext({Pair(std::make_shared<Text>("a"), root_, root_), nullptr});
  // The node id follows the colon directly, with no space between them.
  EXPECT_EQ(result.status(), absl::InvalidArgumentError("Null input encountered in node_id:n"));
  EXPECT_EQ(node->calls, 0);
  std::vector<SpanData> spans = recorder_.Ended("n");
  // The refused run still leaves exactly one ended span, with an Error status.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, StatusCode::kError);
}

TEST_F(InstrumentedNodeTest, ExceptionEndsTheSpanAndPropagates) {
  auto node = std::make_shared<LambdaNode>(
      "n", [](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        throw std::runtime_error("boom");
      });
  auto decorator = InstrumentedNodeDecorator::Create(node, "graph");
  // The exception comes out unchanged and the span is ended before it propagates.
  EXPECT_THROW(
      (void)decorator->ProcessWithContext({Pair(std::make_shared<Text>("a"), root_, root_)}),
      std::runtime_error);
  std::vector<SpanData> spans = recorder_.Ended("n");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, StatusCode::kError);
}

TEST_F(InstrumentedNodeTest, TextStreamOutputKeepsTheSpanOpenUntilRead) {
  auto tokens = std::make_shared<library::BlockingStream<std::string>>();
  auto node = std::make_shared<LambdaNode>(
      "llm", [tokens](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        // The node returns at once with a stream that has no tokens yet, so the output's texts are
        // not known.
        return std::make_shared<DataStream<std::string>>(tokens);
      });
  auto decorator = InstrumentedNodeDecorator::Create(node, "graph");
  absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>> result =
      decorator->ProcessWithContext({Pair(std::make_shared<Text>("q"), root_, root_)});
  ASSERT_TRUE(result.ok());
  // With the output still unread, the node span has not ended.
  EXPECT_THAT(recorder_.Ended("llm"), IsEmpty());

  // Each call hands out its own replay.
  std::shared_ptr<BaseData> first = (*result)->GetData();
  std::shared_ptr<BaseData> second = (*result)->GetData();
  // Each GetData call returns a different replay object.
  EXPECT_NE(first, second);
  tokens->Write("Hel");
  tokens->Write("lo");
  tokens->Close();
  // Only the first replay is drained, yet the span ends below, so reading one replay to its end is
  // enough.
  auto reader = std::dynamic_pointer_cast<DataStream<std::string>>(first)->stream();
  EXPECT_THAT(::velkara::testing::Drain(*reader), ElementsAre("Hel", "lo"));

  std::vector<SpanData> spans = recorder_.Ended("llm");
  ASSERT_EQ(spans.size(), 1u);
  // Each stream chunk becomes one element of the "output" attribute.
  EXPECT_THAT(SpanRecorder::ArrayAttribute(spans[0], "output"), ElementsAre("Hel", "lo"));
  EXPECT_EQ(spans[0].status, StatusCode::kOk);
  std::vector<SpanData> stream_spans = recorder_.Ended("OutputDataStream");
  ASSERT_EQ(stream_spans.size(), 1u);
  // The stream's own span is a child of the node span.
  EXPECT_EQ(stream_spans[0].parent_span_id, spans[0].context.span_id());
}

TEST_F(InstrumentedNodeTest, PlainValuesAreHandedOutAsThemselves) {
  auto text = std::make_shared<Text>("a");
  auto pair = Pair(text, nullptr, nullptr);
  // A plain value is returned as the very same object, on the first call and on the second.
  EXPECT_EQ(pair->GetData(), text);
  EXPECT_EQ(pair->GetData(), text);
}

// Plain values and streams made one after another on one thread: each keeps its own kind.
TEST_F(InstrumentedNodeTest, PlainValuesAndStreamsInTurnKeepTheirKind) {
  // Three rounds of the mixed sequence, so each kind is seen right after both itself and the other
  // kind.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto text = std::make_shared<Text>("a");
    auto stream = std::make_shared<DataStream<std::string>>(
        std::make_shared<library::BlockingStream<std::string>>());
    for (const std::shared_ptr<BaseData>& value :
         std::vector<std::shared_ptr<BaseData>>{text, stream, text, text, stream, stream}) {
      auto pair = Pair(value, nullptr, nullptr);
      // Values are told apart by identity: the text must come back as itself, while the stream
      // must come back as a new DataStream.
      if (value == text) {
        EXPECT_EQ(pair->GetData(), text);
      } else {
        std::shared_ptr<BaseData> replay = pair->GetData();
        EXPECT_NE(replay, stream);
        EXPECT_NE(std::dynamic_pointer_cast<DataStream<std::string>>(replay), nullptr);
      }
    }
  }
}

TEST_F(InstrumentedNodeTest, PlainNodeInterfaceRunsWithoutContext) {
  auto node = std::make_shared<LambdaNode>("n", [](const Inputs& in) { return in.front(); });
  auto decorator = InstrumentedNodeDecorator::Create(node, "graph");
  auto text = std::make_shared<Text>("a");
  absl::StatusOr<std::shared_ptr<BaseData>> result = decorator->Process({text});
  ASSERT_TRUE(result.ok());
  // The node returns its first input, and the result is the same Text object, not a wrapped copy.
  EXPECT_EQ(*result, text);
  // A null input on the plain interface still gets InvalidArgument.
  EXPECT_EQ(decorator->Process({nullptr}).status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace velkara::graphs
