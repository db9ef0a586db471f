#ifndef VELKARA_LIBRARY_TELEMETRY_SDK_COMMON_H_
#define VELKARA_LIBRARY_TELEMETRY_SDK_COMMON_H_

// What the trace, metrics and logs pipelines share: the resource that describes the process, the
// instrumentation scope that names a tracer, meter or logger, and the result of one export.
//
// Thread-safety: plain immutable values.

#include <chrono>
#include <string>

#include "library/telemetry/api/common.h"

namespace opentelemetry::sdk {

// The attributes that describe the emitting process ("service.name", ...), in insertion order.
class Resource {
 public:
  Resource() = default;
  static Resource Create(common::AttributeList attributes, std::string schema_url = "") {
    Resource resource;
    resource.attributes_ = std::move(attributes);
    resource.schema_url_ = std::move(schema_url);
    return resource;
  }
  const common::AttributeList& attributes() const { return attributes_; }
  const std::string& schema_url() const { return schema_url_; }

 private:
  common::AttributeList attributes_;
  std::string schema_url_;
};

// The name and version of a tracer, meter or logger.
struct InstrumentationScope {
  std::string name;
  std::string version;
  std::string schema_url;
};

enum class ExportResult { kSuccess, kFailure };

// Bounded waits of flushes and shutdowns.
using Timeout = std::chrono::microseconds;

}  // namespace opentelemetry::sdk

#endif  // VELKARA_LIBRARY_TELEMETRY_SDK_COMMON_H_
