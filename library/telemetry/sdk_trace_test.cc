/*
 * Tests the tracing SDK: spans started from a TracerProvider's tracer pass through span processors
 * to in-memory or test exporters, and each test inspects the recorded SpanData. The fixture wires
 * a SimpleSpanProcessor, so a span's record is in the store as soon as End returns. Other tests
 * cover parent choice from options or the thread's current scope, ending on the last reference,
 * shutdown, the batch processor's bounded queue and drop count, and fan-out through
 * MultiSpanProcessor.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/telemetry/exporters/in_memory.h"
#include "library/telemetry/sdk/trace.h"

namespace {

namespace sdk = opentelemetry::sdk;
namespace api = opentelemetry::trace;
using opentelemetry::exporter::InMemorySpanExporter;
using opentelemetry::exporter::InMemoryStore;
using sdk::trace::SpanData;

class TracerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exporter = std::make_unique<InMemorySpanExporter>();
    // The store is a shared_ptr taken before the exporter is moved, so the test can still read
    // exported spans.
    spans_ = exporter->store();
    provider_ = sdk::trace::TracerProvider::Create(
        std::make_unique<sdk::trace::SimpleSpanProcessor>(std::move(exporter)),
        sdk::Resource::Create({{"service.name", "svc"}}));
    tracer_ = provider_->GetTracer("svc", "1.2");
  }

  std::shared_ptr<InMemoryStore<SpanData>> spans_;
  std::shared_ptr<sdk::trace::TracerProvider> provider_;
  std::shared_ptr<api::Tracer> tracer_;
};

TEST_F(TracerFixture, RecordsAttributesEventsLinksAndStatus) {
  auto other = tracer_->StartSpan("other");
  // Both links to the same context are kept; node_id given at start is overwritten below.
  auto span =
      tracer_->StartSpan("node", {{"node_id", "n1"}},
                         {{other->GetContext(), {{"node_id", "n1"}}}, {other->GetContext(), {}}});
  // The record ends with two attributes, input and node_id, with node_id = n2 replacing the start
  // value.
  span->SetAttribute("input", std::vector<std::string>{"a", "b"});
  span->SetAttribute("node_id", "n2");
  span->AddEvent("1. Start");
  // Only the message text of the status is passed, so the description is "failed".
  span->SetStatus(api::StatusCode::kError, absl::InvalidArgumentError("failed").message());
  EXPECT_TRUE(span->IsRecording());
  span->End();
  // The second End does nothing: only one record reaches the store.
  span->End();
  EXPECT_FALSE(span->IsRecording());
  // Set after End, so it must not appear in the record.
  span->SetAttribute("late", 1);

  const std::vector<SpanData> ended = spans_->Get();
  ASSERT_EQ(ended.size(), 1u);
  const SpanData& data = ended[0];
  EXPECT_EQ(data.name, "node");
  EXPECT_EQ(data.attributes.size(), 2u);
  EXPECT_EQ(data.attributes.Find("node_id")->string_value(), "n2");
  EXPECT_EQ(data.attributes.Find("late"), nullptr);
  ASSERT_EQ(data.links.size(), 2u);
  EXPECT_EQ(data.links[0].context, other->GetContext());
  EXPECT_EQ(data.links[1].context, other->GetContext());
  ASSERT_EQ(data.events.size(), 1u);
  EXPECT_EQ(data.events[0].name, "1. Start");
  EXPECT_EQ(data.status, api::StatusCode::kError);
  EXPECT_EQ(data.status_description, "failed");
  EXPECT_EQ(data.scope->name, "svc");
  EXPECT_EQ(data.scope->version, "1.2");
  EXPECT_EQ(data.resource->attributes().Find("service.name")->string_value(), "svc");
}

TEST_F(TracerFixture, OkStatusDropsTheDescription) {
  auto span = tracer_->StartSpan("s");
  // Setting kOk after kError replaces the status and clears the description, even though one is
  // passed.
  span->SetStatus(api::StatusCode::kError, "first");
  span->SetStatus(api::StatusCode::kOk, "ignored");
  span->End();
  EXPECT_EQ(spans_->Get()[0].status, api::StatusCode::kOk);
  EXPECT_EQ(spans_->Get()[0].status_description, "");
}

TEST_F(TracerFixture, ParentComesFromOptionsElseFromTheCurrentScope) {
  auto root = tracer_->StartSpan("root");
  api::StartSpanOptions options;
  // An explicit parent in the options takes precedence over any current scope.
  options.parent = root->GetContext();
  auto explicit_child = tracer_->StartSpan("explicit", options);
  // Started with no scope active, so it begins a new trace.
  auto unrelated = tracer_->StartSpan("unrelated");
  api::SpanContext scoped_parent;
  {
    // The scope makes explicit_child the current span of this thread until the block ends.
    api::Scope scope(explicit_child);
    EXPECT_EQ(api::Tracer::GetCurrentSpan(), explicit_child);
    auto implicit_child = tracer_->StartSpan("implicit");
    std::thread other([&] {
      // Scopes are per thread: another thread's span has no parent.
      EXPECT_FALSE(tracer_->StartSpan("other")->GetContext().trace_id() ==
                   root->GetContext().trace_id());
    });
    other.join();
    scoped_parent = implicit_child->GetContext();
    EXPECT_EQ(implicit_child->GetContext().trace_id(), root->GetContext().trace_id());
  }
  // Once the scope ends, the current span is a non-null span with an invalid context.
  EXPECT_FALSE(api::Tracer::GetCurrentSpan()->GetContext().IsValid());
  EXPECT_NE(unrelated->GetContext().trace_id(), root->GetContext().trace_id());
  // Only explicit and root are ended here; implicit was ended when its last reference went at the
  // block's end, so it is in the store too.
  explicit_child->End();
  root->End();
  for (const SpanData& data : spans_->Get()) {
    if (data.name == "explicit") {
      EXPECT_EQ(data.parent_span_id, root->GetContext().span_id());
    } else if (data.name == "implicit") {
      EXPECT_EQ(data.parent_span_id, explicit_child->GetContext().span_id());
    } else if (data.name == "root") {
      EXPECT_FALSE(data.parent_span_id.IsValid());
    }
  }
}

TEST_F(TracerFixture, LastReferenceEndsTheSpanAndShutdownDropsLaterSpans) {
  { auto span = tracer_->StartSpan("dropped reference"); }
  ASSERT_EQ(spans_->Get().size(), 1u);
  auto open = tracer_->StartSpan("open");
  // Shuts down while the span "open" is still running.
  EXPECT_TRUE(provider_->Shutdown(std::chrono::seconds(1)));
  EXPECT_FALSE(provider_->Shutdown(std::chrono::seconds(1)));
  // Both spans end after shutdown and are dropped, so the count stays at 1.
  open->End();
  tracer_->StartSpan("after")->End();
  EXPECT_EQ(spans_->Get().size(), 1u);
}

// An exporter that blocks until released, to fill a batch queue.
class GatedExporter final : public sdk::trace::SpanExporter {
 public:
  // open_ is shared with the test, which releases the gate by storing true.
  explicit GatedExporter(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {}
  sdk::ExportResult Export(const std::vector<std::unique_ptr<SpanData>>& spans) override {
    while (!open_->load()) std::this_thread::yield();
    exported_->fetch_add(spans.size());
    return sdk::ExportResult::kSuccess;
  }
  // The shared counter lets the test read the export count after the exporter is moved into the
  // processor.
  std::shared_ptr<std::atomic<size_t>> exported() const { return exported_; }

 private:
  const std::shared_ptr<std::atomic<bool>> open_;
  const std::shared_ptr<std::atomic<size_t>> exported_ = std::make_shared<std::atomic<size_t>>(0);
};

TEST(BatchSpanProcessorTest, DropsAndCountsWhenFullAndExportsTheRestOnFlush) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto exporter = std::make_unique<GatedExporter>(open);
  auto exported = exporter->exported();
  sdk::trace::BatchSpanProcessorOptions options;
  options.max_queue_size = 4;
  options.max_export_batch_size = 2;
  options.schedule_delay = std::chrono::milliseconds(10);
  sdk::trace::BatchSpanProcessor processor(std::move(exporter), options);
  // The worker takes at most one batch (2) into the blocked export; the queue holds 4 more.
  for (int i = 0; i < 20; ++i) processor.OnEnd(std::make_unique<SpanData>());
  // If the worker took 0, 1 or 2 spans into the blocked export, 20 - 4 queued - taken gives
  // between 14 and 16 dropped.
  EXPECT_GE(processor.dropped(), 14u);
  EXPECT_LE(processor.dropped(), 16u);
  // Fails within 20 ms because the export is still blocked.
  EXPECT_FALSE(processor.ForceFlush(std::chrono::milliseconds(20)));
  open->store(true);
  // After release, the flush drains the blocked batch and the queue.
  EXPECT_TRUE(processor.ForceFlush(std::chrono::seconds(5)));
  // Every span is either exported or counted as dropped.
  EXPECT_EQ(exported->load() + processor.dropped(), 20u);
  EXPECT_TRUE(processor.Shutdown(std::chrono::seconds(5)));
  // After Shutdown, OnEnd neither exports nor counts a drop, so the sum is still 20.
  processor.OnEnd(std::make_unique<SpanData>());
  EXPECT_EQ(exported->load() + processor.dropped(), 20u);
}

TEST(BatchSpanProcessorTest, ShutdownExportsWhatIsQueued) {
  auto exporter = std::make_unique<InMemorySpanExporter>();
  auto spans = exporter->store();
  auto provider = sdk::trace::TracerProvider::Create(
      std::make_unique<sdk::trace::BatchSpanProcessor>(std::move(exporter),
                                                       sdk::trace::BatchSpanProcessorOptions()),
      sdk::Resource());
  auto tracer = provider->GetTracer("t");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads end 100 spans each at once; the check below expects all 4 * 100 = 400
      // exported by Shutdown under default options.
      for (int i = 0; i < 100; ++i) tracer->StartSpan("s", {{"i", i}})->End();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(provider->Shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(spans->Get().size(), 400u);
}

TEST(MultiSpanProcessorTest, EveryProcessorGetsItsOwnCopy) {
  auto first = std::make_unique<InMemorySpanExporter>();
  auto second = std::make_unique<InMemorySpanExporter>();
  auto first_store = first->store();
  auto second_store = second->store();
  std::vector<std::unique_ptr<sdk::trace::SpanProcessor>> processors;
  processors.push_back(std::make_unique<sdk::trace::SimpleSpanProcessor>(std::move(first)));
  processors.push_back(std::make_unique<sdk::trace::SimpleSpanProcessor>(std::move(second)));
  auto provider = sdk::trace::TracerProvider::Create(
      std::make_unique<sdk::trace::MultiSpanProcessor>(std::move(processors)), sdk::Resource());
  provider->GetTracer("t")->StartSpan("s", {{"k", "v"}})->End();
  ASSERT_EQ(first_store->Get().size(), 1u);
  ASSERT_EQ(second_store->Get().size(), 1u);
  // Equal attributes in both stores show that each processor received the full record.
  EXPECT_EQ(first_store->Get()[0].attributes, second_store->Get()[0].attributes);
}

}  // namespace
