/*
 * Exporters here turn SDK spans, metric collections and log records into OTLP protobuf requests
 * and send each one over gRPC through an owned client. Spans and logs are first grouped by
 * resource pointer and then by scope name and version, in first-seen order, so each resource and
 * scope message appears once per request. Metrics arrive already grouped and are copied under one
 * resource message. OtlpGrpcClient owns the channel, the lowercased call metadata and the set of
 * calls in flight. Run registers a call before starting it, and Shutdown cancels those still
 * registered and makes later calls fail at once.
 */
#include "library/telemetry/exporters/otlp_grpc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "glog/logging.h"
#include "grpcpp/grpcpp.h"
#include "library/common/utf8.h"
#include "library/telemetry/sdk/internal/telemetry_thread.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace opentelemetry::exporter {

namespace pb_common = ::opentelemetry::proto::common::v1;
namespace pb_resource = ::opentelemetry::proto::resource::v1;
namespace pb_trace = ::opentelemetry::proto::trace::v1;
namespace pb_metrics = ::opentelemetry::proto::metrics::v1;
namespace pb_logs = ::opentelemetry::proto::logs::v1;
namespace pb_collector_trace = ::opentelemetry::proto::collector::trace::v1;
namespace pb_collector_metrics = ::opentelemetry::proto::collector::metrics::v1;
namespace pb_collector_logs = ::opentelemetry::proto::collector::logs::v1;

namespace {

using ::velkara::library::ReplaceIllFormedUtf8;

// True for "localhost", "[::1]" and IPv4 literals in 127.0.0.0/8; a host name that merely starts
// with "127." is not loopback.
bool IsLoopbackHost(const std::string& host) {
  // Both the bracketed and the bare form of the IPv6 loopback are accepted; anything else must
  // parse as a dotted IPv4 address.
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Strips a trailing port: "[::1]:4317" gives "[::1]", "collector:4317" gives "collector", and a
// target with no colon is returned whole.
std::string HostOf(const std::string& target) {
  if (absl::StartsWith(target, "[")) {
    const size_t end = target.find(']');
    return end == std::string::npos ? target : target.substr(0, end + 1);
  }
  const size_t colon = target.rfind(':');
  return colon == std::string::npos ? target : target.substr(0, colon);
}

// Nanoseconds since the Unix epoch, the unit OTLP timestamp fields use.
uint64_t UnixNanos(std::chrono::system_clock::time_point time) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// Protobuf string fields must hold UTF-8, and a collector refuses a whole request over one bad
// byte; texts reach spans and logs from hosts unchecked. Every text goes out through
// ReplaceIllFormedUtf8.
void ToAnyValue(const common::AttributeValue& value, pb_common::AnyValue* out) {
  // std::visit needs an overload for each alternative, so these five mirror the attribute variant:
  // bool, int64, double, string and string list.
  struct Visitor {
    pb_common::AnyValue* out;
    void operator()(bool v) const { out->set_bool_value(v); }
    void operator()(int64_t v) const { out->set_int_value(v); }
    void operator()(double v) const { out->set_double_value(v); }
    void operator()(const std::string& v) const { out->set_string_value(ReplaceIllFormedUtf8(v)); }
    void operator()(const std::vector<std::string>& v) const {
      auto* array = out->mutable_array_value();
      for (const auto& s : v) array->add_values()->set_string_value(ReplaceIllFormedUtf8(s));
    }
  };
  std::visit(Visitor{out}, value.value());
}

// Works for any repeated KeyValue field, so resources, spans, events, links, data points and log
// records share it.
template <typename RepeatedKeyValues>
void ToKeyValues(const common::AttributeList& attributes, RepeatedKeyValues* out) {
  for (const auto& [key, value] : attributes) {
    auto* kv = out->Add();
    kv->set_key(ReplaceIllFormedUtf8(key));
    ToAnyValue(value, kv->mutable_value());
  }
}

// A null resource leaves the resource message empty; the message is still sent.
void ToResource(const std::shared_ptr<const sdk::Resource>& resource, pb_resource::Resource* out) {
  if (resource != nullptr) ToKeyValues(resource->attributes(), out->mutable_attributes());
}

void ToScope(const sdk::InstrumentationScope* scope, pb_common::InstrumentationScope* out) {
  if (scope == nullptr) return;
  out->set_name(ReplaceIllFormedUtf8(scope->name));
  out->set_version(ReplaceIllFormedUtf8(scope->version));
}

// Copies raw id bytes unchanged. Ids are binary fields, not text, so they skip the UTF-8
// replacement.
std::string Bytes(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Groups records by resource, then by scope, keeping first-seen order, and returns the order of
// the groups. `Key` is any value that tells resources or scopes apart.
template <typename Item, typename KeyFn>
std::vector<std::vector<const Item*>> GroupBy(const std::vector<const Item*>& items, KeyFn key) {
  std::vector<std::vector<const Item*>> groups;
  // decltype only names the key's type, so front() is never evaluated here. The map sends each
  // distinct key to its group's slot.
  std::map<decltype(key(*items.front())), size_t> index;
  for (const Item* item : items) {
    // try_emplace adds a key only on first sight. Resources R1, R2, R1 give the groups [[first,
    // third], [second]].
    auto [it, inserted] = index.try_emplace(key(*item), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(item);
  }
  return groups;
}

template <typename Record>
std::vector<std::vector<std::vector<const Record*>>> GroupByResourceAndScope(
    const std::vector<std::unique_ptr<Record>>& records) {
  std::vector<std::vector<std::vector<const Record*>>> out;
  // An empty batch returns no groups.
  if (records.empty()) return out;
  std::vector<const Record*> all;
  for (const auto& record : records) all.push_back(record.get());
  for (const auto& by_resource :
       GroupBy<Record>(all, [](const Record& r) { return r.resource.get(); })) {
    out.push_back(GroupBy<Record>(by_resource, [](const Record& r) {
      // A record with no scope is keyed by two empty strings, so it shares a group with a scope
      // whose name and version are both empty.
      return r.scope == nullptr ? std::make_pair(std::string(), std::string())
                                : std::make_pair(r.scope->name, r.scope->version);
    }));
  }
  return out;
}

// Adds one resource message per resource of `records` (through `add_resource`), one scope message
// per scope below it (`add_scope`), and fills one record message per record (`add_record`).
template <typename Record, typename AddResource, typename AddScope, typename AddRecord>
void AddGrouped(const std::vector<std::unique_ptr<Record>>& records, AddResource add_resource,
                AddScope add_scope, AddRecord add_record) {
  for (const auto& by_resource : GroupByResourceAndScope(records)) {
    auto* resource_message = add_resource();
    // A group is created only when a record is added to it, so front() is always present. The
    // resource and scope messages are filled from each group's first record.
    ToResource(by_resource.front().front()->resource, resource_message->mutable_resource());
    for (const auto& by_scope : by_resource) {
      auto* scope_message = add_scope(resource_message);
      ToScope(by_scope.front()->scope.get(), scope_message->mutable_scope());
      for (const Record* record : by_scope) add_record(scope_message, *record);
    }
  }
}

}  // namespace

OtlpTarget ResolveOtlpTarget(const std::string& endpoint, bool use_ssl_credentials) {
  OtlpTarget result;
  if (absl::StartsWith(endpoint, "http://")) {
    result.target = endpoint.substr(7);
    result.use_tls = false;
  } else if (absl::StartsWith(endpoint, "https://")) {
    result.target = endpoint.substr(8);
    result.use_tls = true;
  } else {
    result.target = endpoint;
    result.use_tls = use_ssl_credentials && !IsLoopbackHost(HostOf(endpoint));
  }
  // Only one trailing slash is removed.
  if (!result.target.empty() && result.target.back() == '/') result.target.pop_back();
  return result;
}

namespace internal {

// One channel, the call metadata, and the contexts of the calls in flight (so that `Shutdown` can
// cancel them).
class OtlpGrpcClient {
 public:
  OtlpGrpcClient(const OtlpGrpcExporterOptions& options, const char* signal)
      : signal_(signal), timeout_ms_(options.timeout.count()) {
    const OtlpTarget target = ResolveOtlpTarget(options.endpoint, options.use_ssl_credentials);
    target_ = target.target;
    channel_ = grpc::CreateChannel(
        target.target, target.use_tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                      : grpc::InsecureChannelCredentials());
    for (const auto& [key, value] : options.metadata) {
      // gRPC accepts only lowercase metadata keys, so the keys are folded once here instead of on
      // every call.
      metadata_.emplace_back(absl::AsciiStrToLower(key), value);
    }
  }

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ms_.store(timeout.count()); }

  sdk::ExportResult Run(const std::function<grpc::Status(grpc::ClientContext*)>& call) {
    grpc::ClientContext context;
    // The timeout is read at each call, so set_timeout affects later exports without rebuilding
    // the client.
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::milliseconds(timeout_ms_.load()));
    for (const auto& [key, value] : metadata_) context.AddMetadata(key, value);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // This check runs under the same lock Shutdown takes, so a call either fails here or is
      // registered in time to be cancelled.
      if (shut_down_) return sdk::ExportResult::kFailure;
      // The context lives on this stack frame. It must be erased below before Run returns, or
      // Shutdown would reach a destroyed object.
      active_.insert(&context);
    }
    // Blocks until the RPC completes, times out or is cancelled. The lock is not held here, so
    // Shutdown can cancel the call meanwhile.
    const grpc::Status status = call(&context);
    {
      std::lock_guard<std::mutex> lock(mu_);
      active_.erase(&context);
    }
    if (status.ok()) return sdk::ExportResult::kSuccess;
    // Code reached from the log sink must not log; elsewhere the line reaches standard error only
    // (exporter threads are not forwarded). The metadata never appears here.
    if (!sdk::internal::InLogSink()) {
      LOG(WARNING) << "OTLP " << signal_ << " export to " << target_
                   << " failed: " << status.error_code() << " " << status.error_message();
    }
    return sdk::ExportResult::kFailure;
  }

  void Shutdown() {
    std::lock_guard<std::mutex> lock(mu_);
    shut_down_ = true;
    // A cancelled call returns a non-ok status in Run and so reports failure. Holding the lock
    // keeps each registered context alive while TryCancel runs.
    for (grpc::ClientContext* context : active_) context->TryCancel();
  }

 private:
  const char* const signal_;
  // Atomic because set_timeout may run on another thread while Run reads the value without the
  // lock.
  std::atomic<int64_t> timeout_ms_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
  std::vector<std::pair<std::string, std::string>> metadata_;
  std::mutex mu_;
  std::set<grpc::ClientContext*> active_ ABSL_GUARDED_BY(mu_);
  bool shut_down_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace internal

OtlpGrpcSpanExporter::OtlpGrpcSpanExporter(const OtlpGrpcExporterOptions& options)
    : client_(std::make_unique<internal::OtlpGrpcClient>(options, "trace")) {}
OtlpGrpcSpanExporter::~OtlpGrpcSpanExporter() = default;

sdk::ExportResult OtlpGrpcSpanExporter::Export(
    const std::vector<std::unique_ptr<sdk::trace::SpanData>>& spans) {
  // An empty batch succeeds without sending a request.
  if (spans.empty()) return sdk::ExportResult::kSuccess;
  pb_collector_trace::ExportTraceServiceRequest request;
  AddGrouped(
      spans, [&] { return request.add_resource_spans(); },
      [](pb_trace::ResourceSpans* resource) { return resource->add_scope_spans(); },
      [](pb_trace::ScopeSpans* scope, const sdk::trace::SpanData& span) {
        auto* out = scope->add_spans();
        // Ids go out as their fixed-size raw bytes, and the parent id is left unset when it is
        // invalid.
        out->set_trace_id(Bytes(span.context.trace_id().Id().data(), trace::TraceId::kSize));
        out->set_span_id(Bytes(span.context.span_id().Id().data(), trace::SpanId::kSize));
        if (span.parent_span_id.IsValid()) {
          out->set_parent_span_id(Bytes(span.parent_span_id.Id().data(), trace::SpanId::kSize));
        }
        out->set_name(ReplaceIllFormedUtf8(span.name));
        // The OTLP kind is the SDK kind's integer plus one, so SDK kind 0 is sent as 1.
        out->set_kind(static_cast<pb_trace::Span::SpanKind>(static_cast<int>(span.kind) + 1));
        out->set_start_time_unix_nano(UnixNanos(span.start_time));
        // The end time is derived: a span starting at 1000 ns with a duration count of 250 ends at
        // 1250.
        out->set_end_time_unix_nano(UnixNanos(span.start_time) +
                                    static_cast<uint64_t>(span.duration.count()));
        ToKeyValues(span.attributes, out->mutable_attributes());
        for (const auto& event : span.events) {
          auto* e = out->add_events();
          e->set_name(ReplaceIllFormedUtf8(event.name));
          e->set_time_unix_nano(UnixNanos(event.time));
          ToKeyValues(event.attributes, e->mutable_attributes());
        }
        for (const auto& link : span.links) {
          auto* l = out->add_links();
          l->set_trace_id(Bytes(link.context.trace_id().Id().data(), trace::TraceId::kSize));
          l->set_span_id(Bytes(link.context.span_id().Id().data(), trace::SpanId::kSize));
          ToKeyValues(link.attributes, l->mutable_attributes());
        }
        // The status code is cast by its number, with no mapping table.
        out->mutable_status()->set_code(static_cast<pb_trace::Status::StatusCode>(span.status));
        out->mutable_status()->set_message(ReplaceIllFormedUtf8(span.status_description));
      });
  // A new stub per export shares the client's channel. The lambda captures request and stub by
  // reference, and both are still live when it runs because Run calls it before returning.
  auto stub = pb_collector_trace::TraceService::NewStub(client_->channel());
  return client_->Run([&](grpc::ClientContext* context) {
    pb_collector_trace::ExportTraceServiceResponse response;
    return stub->Export(context, request, &response);
  });
}

bool OtlpGrpcSpanExporter::Shutdown(sdk::Timeout) {
  client_->Shutdown();
  return true;
}

OtlpGrpcMetricExporter::OtlpGrpcMetricExporter(const OtlpGrpcExporterOptions& options)
    : client_(std::make_unique<internal::OtlpGrpcClient>(options, "metrics")) {}
OtlpGrpcMetricExporter::~OtlpGrpcMetricExporter() = default;

sdk::ExportResult OtlpGrpcMetricExporter::Export(const sdk::metrics::ResourceMetrics& metrics) {
  // Unlike spans and logs, an empty collection still sends a request with one resource entry.
  pb_collector_metrics::ExportMetricsServiceRequest request;
  auto* resource_metrics = request.add_resource_metrics();
  ToResource(metrics.resource, resource_metrics->mutable_resource());
  for (const auto& scope_metrics : metrics.scope_metrics) {
    auto* scope_out = resource_metrics->add_scope_metrics();
    ToScope(&scope_metrics.scope, scope_out->mutable_scope());
    for (const auto& metric : scope_metrics.metrics) {
      auto* out = scope_out->add_metrics();
      out->set_name(ReplaceIllFormedUtf8(metric.name));
      out->set_description(metric.description);
      out->set_unit(metric.unit);
      const uint64_t start = UnixNanos(metric.start_time);
      const uint64_t end = UnixNanos(metric.end_time);
      // Counters go out as cumulative monotonic sums with integer values. Every other instrument
      // type is written as a cumulative histogram.
      if (metric.type == sdk::metrics::InstrumentType::kCounter) {
        auto* sum = out->mutable_sum();
        sum->set_aggregation_temporality(pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        sum->set_is_monotonic(true);
        for (const auto& point : metric.points) {
          auto* p = sum->add_data_points();
          p->set_start_time_unix_nano(start);
          p->set_time_unix_nano(end);
          p->set_as_int(static_cast<int64_t>(std::get<sdk::metrics::SumPoint>(point.value).value));
          ToKeyValues(point.attributes, p->mutable_attributes());
        }
      } else {
        auto* histogram = out->mutable_histogram();
        histogram->set_aggregation_temporality(pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        for (const auto& point : metric.points) {
          const auto& h = std::get<sdk::metrics::HistogramPoint>(point.value);
          auto* p = histogram->add_data_points();
          p->set_start_time_unix_nano(start);
          p->set_time_unix_nano(end);
          p->set_count(h.count);
          p->set_sum(static_cast<double>(h.sum));
          p->set_min(static_cast<double>(h.min));
          p->set_max(static_cast<double>(h.max));
          // Counts and bounds are copied in the order the SDK gives them.
          for (uint64_t count : h.counts) p->add_bucket_counts(count);
          for (double bound : h.boundaries) p->add_explicit_bounds(bound);
          ToKeyValues(point.attributes, p->mutable_attributes());
        }
      }
    }
  }
  auto stub = pb_collector_metrics::MetricsService::NewStub(client_->channel());
  return client_->Run([&](grpc::ClientContext* context) {
    pb_collector_metrics::ExportMetricsServiceResponse response;
    return stub->Export(context, request, &response);
  });
}

// Takes effect from the next Run, since the deadline is computed at each call.
void OtlpGrpcMetricExporter::SetExportTimeout(std::chrono::milliseconds timeout) {
  client_->set_timeout(timeout);
}

// The timeout argument is ignored. The method returns once the calls in flight have been asked to
// cancel.
bool OtlpGrpcMetricExporter::Shutdown(sdk::Timeout) {
  client_->Shutdown();
  return true;
}

OtlpGrpcLogRecordExporter::OtlpGrpcLogRecordExporter(const OtlpGrpcExporterOptions& options)
    : client_(std::make_unique<internal::OtlpGrpcClient>(options, "logs")) {}
OtlpGrpcLogRecordExporter::~OtlpGrpcLogRecordExporter() = default;

sdk::ExportResult OtlpGrpcLogRecordExporter::Export(
    const std::vector<std::unique_ptr<sdk::logs::LogRecordData>>& records) {
  if (records.empty()) return sdk::ExportResult::kSuccess;
  pb_collector_logs::ExportLogsServiceRequest request;
  AddGrouped(
      records, [&] { return request.add_resource_logs(); },
      [](pb_logs::ResourceLogs* resource) { return resource->add_scope_logs(); },
      [](pb_logs::ScopeLogs* scope, const sdk::logs::LogRecordData& record) {
        auto* out = scope->add_log_records();
        out->set_time_unix_nano(UnixNanos(record.timestamp));
        out->set_observed_time_unix_nano(UnixNanos(record.observed_timestamp));
        // The severity value is cast directly, with no mapping table.
        out->set_severity_number(static_cast<pb_logs::SeverityNumber>(record.severity));
        // The body goes through the same conversion as an attribute value, UTF-8 replacement
        // included.
        ToAnyValue(record.body, out->mutable_body());
        ToKeyValues(record.attributes, out->mutable_attributes());
      });
  auto stub = pb_collector_logs::LogsService::NewStub(client_->channel());
  return client_->Run([&](grpc::ClientContext* context) {
    pb_collector_logs::ExportLogsServiceResponse response;
    return stub->Export(context, request, &response);
  });
}

bool OtlpGrpcLogRecordExporter::Shutdown(sdk::Timeout) {
  client_->Shutdown();
  return true;
}

}  // namespace opentelemetry::exporter
