#ifndef VELKARA_LIBRARY_TELEMETRY_EXPORTERS_OTLP_GRPC_H_
#define VELKARA_LIBRARY_TELEMETRY_EXPORTERS_OTLP_GRPC_H_

// OTLP exporters over gRPC for spans, metrics and log records. Each export is one unary call with
// a deadline of `timeout`, carrying `metadata` (for example the "authorization" header). The
// channel uses TLS unless the endpoint starts with "http://", names a loopback host, or
// `use_ssl_credentials` is false. Metadata values are secrets and are never logged.
//
// Example:
//   OtlpGrpcExporterOptions options;
//   options.endpoint = "collector.example.com:443";
//   options.metadata = {{"authorization", "Basic " + key}};
//   auto exporter = std::make_unique<OtlpGrpcSpanExporter>(options);
//
// Thread-safety: `Export`, `ForceFlush` and `Shutdown` may be called from any thread; `Shutdown`
// cancels an export in progress.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/telemetry/sdk/logs.h"
#include "library/telemetry/sdk/metrics.h"
#include "library/telemetry/sdk/trace.h"

namespace opentelemetry::exporter {

struct OtlpGrpcExporterOptions {
  // "host:port", optionally with an "http://" (plaintext) or "https://" (TLS) prefix.
  std::string endpoint;
  bool use_ssl_credentials = true;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::chrono::milliseconds timeout{10000};
};

// Where and how a channel connects: the gRPC target and whether TLS is used.
struct OtlpTarget {
  std::string target;
  bool use_tls = true;
};
OtlpTarget ResolveOtlpTarget(const std::string& endpoint, bool use_ssl_credentials);

namespace internal {
class OtlpGrpcClient;
}  // namespace internal

class OtlpGrpcSpanExporter final : public sdk::trace::SpanExporter {
 public:
  explicit OtlpGrpcSpanExporter(const OtlpGrpcExporterOptions& options);
  ~OtlpGrpcSpanExporter() override;
  sdk::ExportResult Export(
      const std::vector<std::unique_ptr<sdk::trace::SpanData>>& spans) override;
  bool Shutdown(sdk::Timeout timeout) override;

 private:
  const std::unique_ptr<internal::OtlpGrpcClient> client_;
};

class OtlpGrpcMetricExporter final : public sdk::metrics::MetricExporter {
 public:
  explicit OtlpGrpcMetricExporter(const OtlpGrpcExporterOptions& options);
  ~OtlpGrpcMetricExporter() override;
  sdk::ExportResult Export(const sdk::metrics::ResourceMetrics& metrics) override;
  void SetExportTimeout(std::chrono::milliseconds timeout) override;
  bool Shutdown(sdk::Timeout timeout) override;

 private:
  const std::unique_ptr<internal::OtlpGrpcClient> client_;
};

class OtlpGrpcLogRecordExporter final : public sdk::logs::LogRecordExporter {
 public:
  explicit OtlpGrpcLogRecordExporter(const OtlpGrpcExporterOptions& options);
  ~OtlpGrpcLogRecordExporter() override;
  sdk::ExportResult Export(
      const std::vector<std::unique_ptr<sdk::logs::LogRecordData>>& records) override;
  bool Shutdown(sdk::Timeout timeout) override;

 private:
  const std::unique_ptr<internal::OtlpGrpcClient> client_;
};

}  // namespace opentelemetry::exporter

#endif  // VELKARA_LIBRARY_TELEMETRY_EXPORTERS_OTLP_GRPC_H_
