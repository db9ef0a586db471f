#ifndef VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_TELEMETRY_THREAD_H_
#define VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_TELEMETRY_THREAD_H_

// Marks threads (or stretches of a thread) that work for the telemetry pipelines themselves. Log
// lines written there are not forwarded to OpenTelemetry: forwarding them would feed the exporters'
// own complaints back into the exporters, and forwarding from inside the forwarding would recurse.
//
// Thread-safety: the mark is per thread.

namespace opentelemetry::sdk::internal {

inline thread_local int telemetry_thread_depth = 0;

// True iff the calling thread is marked.
inline bool InTelemetryThread() { return telemetry_thread_depth > 0; }

// Marks the calling thread while it lives.
class ScopedTelemetryThread {
 public:
  ScopedTelemetryThread() { ++telemetry_thread_depth; }
  ~ScopedTelemetryThread() { --telemetry_thread_depth; }
  ScopedTelemetryThread(const ScopedTelemetryThread&) = delete;
  ScopedTelemetryThread& operator=(const ScopedTelemetryThread&) = delete;
};

inline thread_local bool in_log_sink = false;

// True iff the calling thread is inside the log sink's forwarding. Code reached from there must not
// log: the logging library holds its own lock while it calls the sink.
inline bool InLogSink() { return in_log_sink; }

// Marks the calling thread as inside the log sink while it lives; also marks it as a telemetry
// thread, so a nested forward is dropped.
class ScopedLogSinkCall {
 public:
  ScopedLogSinkCall() { in_log_sink = true; }
  ~ScopedLogSinkCall() { in_log_sink = false; }
  ScopedLogSinkCall(const ScopedLogSinkCall&) = delete;
  ScopedLogSinkCall& operator=(const ScopedLogSinkCall&) = delete;

 private:
  ScopedTelemetryThread telemetry_thread_;
};

}  // namespace opentelemetry::sdk::internal

#endif  // VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_TELEMETRY_THREAD_H_
