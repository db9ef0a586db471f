/*
 * Exporters here render each span, metric and log record as a brace-delimited text block and write
 * the whole batch to the configured stream. Each Export first builds all blocks of a batch in a
 * local string stream, then hands the text to Write. Write holds one process-wide lock while
 * writing and flushing, so batches from different exporters never interleave. Shared helpers print
 * attributes at a given indent, timestamps as nanoseconds since the epoch, and the resource and
 * scope lines common to the record kinds.
 */
#include "library/telemetry/exporters/console.h"

#include <sstream>

namespace opentelemetry::exporter {
namespace {

// One lock for all console exporters: their blocks share standard output.
std::mutex& ConsoleMutex() {
  // The mutex is allocated once and never destroyed, so an export that runs while static objects
  // are torn down at exit still finds a live mutex.
  static auto* const mu = new std::mutex();
  return *mu;
}

void Write(std::ostream& out, const std::string& text) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  // The flush happens inside the lock, so the block is visible before another writer can start.
  out << text << std::flush;
}

int64_t NanosSinceEpoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

void PrintAttributes(std::ostream& out, const common::AttributeList& attributes,
                     const char* indent) {
  // Attributes print in the list's own order, one per line, as indent, key, colon, value.
  for (const auto& [key, value] : attributes) {
    out << indent << key << ": " << value.ToString() << "\n";
  }
}

const char* StatusName(opentelemetry::trace::StatusCode code) {
  switch (code) {
    case opentelemetry::trace::StatusCode::kOk:
      return "Ok";
    case opentelemetry::trace::StatusCode::kError:
      return "Error";
    // Any code other than Ok and Error, Unset included, prints as Unset.
    default:
      return "Unset";
  }
}

void PrintResource(std::ostream& out, const std::shared_ptr<const sdk::Resource>& resource) {
  out << "  resources     :\n";
  // A null resource leaves the header line with no attributes below it.
  if (resource != nullptr) PrintAttributes(out, resource->attributes(), "\t");
}

void PrintScope(std::ostream& out, const std::shared_ptr<const sdk::InstrumentationScope>& scope) {
  if (scope != nullptr) out << "  instr-lib     : " << scope->name << "-" << scope->version << "\n";
}

}  // namespace

sdk::ExportResult ConsoleSpanExporter::Export(
    const std::vector<std::unique_ptr<sdk::trace::SpanData>>& spans) {
  std::ostringstream out;
  for (const auto& span : spans) {
    out << "{\n"
        << "  name          : " << span->name << "\n"
        << "  trace_id      : " << span->context.trace_id().ToHex() << "\n"
        << "  span_id       : " << span->context.span_id().ToHex() << "\n"
        << "  parent_span_id: " << span->parent_span_id.ToHex() << "\n"
        << "  start         : " << NanosSinceEpoch(span->start_time) << "\n"
        << "  duration      : " << span->duration.count() << "\n"
        << "  description   : " << span->status_description << "\n"
        << "  status        : " << StatusName(span->status) << "\n"
        << "  attributes    :\n";
    PrintAttributes(out, span->attributes, "\t");
    out << "  events        :\n";
    for (const auto& event : span->events) {
      out << "\t{\n\t  name          : " << event.name
          << "\n\t  timestamp     : " << NanosSinceEpoch(event.time) << "\n\t  attributes    :\n";
      PrintAttributes(out, event.attributes, "\t\t");
      out << "\t}\n";
    }
    out << "  links         :\n";
    for (const auto& link : span->links) {
      out << "\t{\n\t  trace_id      : " << link.context.trace_id().ToHex()
          << "\n\t  span_id       : " << link.context.span_id().ToHex()
          << "\n\t  attributes    :\n";
      PrintAttributes(out, link.attributes, "\t\t");
      out << "\t}\n";
    }
    PrintResource(out, span->resource);
    PrintScope(out, span->scope);
    out << "}\n";
  }
  // There is one write per batch. An empty batch writes an empty string, and the result is success
  // whatever state the stream is in.
  Write(out_, out.str());
  return sdk::ExportResult::kSuccess;
}

sdk::ExportResult ConsoleMetricExporter::Export(const sdk::metrics::ResourceMetrics& metrics) {
  std::ostringstream out;
  for (const auto& scope_metrics : metrics.scope_metrics) {
    for (const auto& metric : scope_metrics.metrics) {
      out << "{\n"
          << "  scope name    : " << scope_metrics.scope.name << "\n"
          << "  version       : " << scope_metrics.scope.version << "\n"
          << "  start time    : " << NanosSinceEpoch(metric.start_time) << "\n"
          << "  end time      : " << NanosSinceEpoch(metric.end_time) << "\n"
          << "  instr name    : " << metric.name << "\n"
          << "  description   : " << metric.description << "\n"
          << "  unit          : " << metric.unit << "\n";
      for (const auto& point : metric.points) {
        // Any point that is not a sum is read as a histogram.
        if (const auto* sum = std::get_if<sdk::metrics::SumPoint>(&point.value)) {
          out << "  type          : SumPointData\n  value         : " << sum->value << "\n";
        } else {
          const auto& histogram = std::get<sdk::metrics::HistogramPoint>(point.value);
          out << "  type          : HistogramPointData\n  count         : " << histogram.count
              << "\n  sum           : " << histogram.sum << "\n  min           : " << histogram.min
              << "\n  max           : " << histogram.max << "\n  buckets       : [";
          // Boundaries {5, 10} print as [5, 10], and the counts list is printed the same way.
          for (size_t i = 0; i < histogram.boundaries.size(); ++i) {
            out << (i > 0 ? ", " : "") << histogram.boundaries[i];
          }
          out << "]\n  counts        : [";
          for (size_t i = 0; i < histogram.counts.size(); ++i) {
            out << (i > 0 ? ", " : "") << histogram.counts[i];
          }
          out << "]\n";
        }
        out << "  attributes    :\n";
        PrintAttributes(out, point.attributes, "\t");
      }
      // The resource is repeated in every metric's block, not printed once per collection.
      PrintResource(out, metrics.resource);
      out << "}\n";
    }
  }
  Write(out_, out.str());
  return sdk::ExportResult::kSuccess;
}

sdk::ExportResult ConsoleLogRecordExporter::Export(
    const std::vector<std::unique_ptr<sdk::logs::LogRecordData>>& records) {
  std::ostringstream out;
  for (const auto& record : records) {
    out << "{\n"
        << "  timestamp          : " << NanosSinceEpoch(record->timestamp) << "\n"
        << "  observed_timestamp : " << NanosSinceEpoch(record->observed_timestamp) << "\n"
        << "  severity_num       : " << static_cast<int>(record->severity) << "\n"
        << "  body               : " << record->body.ToString() << "\n"
        << "  attributes         :\n";
    // Log blocks carry no events or links: only the timestamps, severity, body, attributes,
    // resource and scope.
    PrintAttributes(out, record->attributes, "\t");
    PrintResource(out, record->resource);
    PrintScope(out, record->scope);
    out << "}\n";
  }
  Write(out_, out.str());
  return sdk::ExportResult::kSuccess;
}

}  // namespace opentelemetry::exporter
