#ifndef VELKARA_LIBRARY_TELEMETRY_EXPORTERS_CONSOLE_H_
#define VELKARA_LIBRARY_TELEMETRY_EXPORTERS_CONSOLE_H_

// Exporters that print spans, metrics and log records as readable blocks to a stream (standard
// output by default), one block per item.
//
// Thread-safety: `Export` may be called from any thread; blocks never interleave.

#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>

#include "library/telemetry/sdk/logs.h"
#include "library/telemetry/sdk/metrics.h"
#include "library/telemetry/sdk/trace.h"

namespace opentelemetry::exporter {

class ConsoleSpanExporter final : public sdk::trace::SpanExporter {
 public:
  explicit ConsoleSpanExporter(std::ostream& out = std::cout) : out_(out) {}
  sdk::ExportResult Export(
      const std::vector<std::unique_ptr<sdk::trace::SpanData>>& spans) override;

 private:
  std::ostream& out_;
};

class ConsoleMetricExporter final : public sdk::metrics::MetricExporter {
 public:
  explicit ConsoleMetricExporter(std::ostream& out = std::cout) : out_(out) {}
  sdk::ExportResult Export(const sdk::metrics::ResourceMetrics& metrics) override;

 private:
  std::ostream& out_;
};

class ConsoleLogRecordExporter final : public sdk::logs::LogRecordExporter {
 public:
  explicit ConsoleLogRecordExporter(std::ostream& out = std::cout) : out_(out) {}
  sdk::ExportResult Export(
      const std::vector<std::unique_ptr<sdk::logs::LogRecordData>>& records) override;

 private:
  std::ostream& out_;
};

}  // namespace opentelemetry::exporter

#endif  // VELKARA_LIBRARY_TELEMETRY_EXPORTERS_CONSOLE_H_
