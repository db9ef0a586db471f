#ifndef VELKARA_LIBRARY_TELEMETRY_API_INTERNAL_PROVIDER_SLOT_H_
#define VELKARA_LIBRARY_TELEMETRY_API_INTERNAL_PROVIDER_SLOT_H_

// The process-wide slot of one kind of provider (trace, metrics or logs).
//
// Thread-safety: `Get` and `Set` may be called from any thread.

#include <memory>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace opentelemetry::internal {

template <typename ProviderT, typename NoopProviderT>
class ProviderSlot {
 public:
  // The slot is leaked on purpose: code that runs during static destruction may still read it.
  static ProviderSlot& Instance() {
    static ProviderSlot* slot = new ProviderSlot();
    return *slot;
  }

  std::shared_ptr<ProviderT> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    if (provider_ == nullptr) provider_ = std::make_shared<NoopProviderT>();
    return provider_;
  }

  void Set(std::shared_ptr<ProviderT> provider) {
    std::shared_ptr<ProviderT> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::move(provider_);
      provider_ = provider != nullptr ? std::move(provider) : std::make_shared<NoopProviderT>();
    }
    // `old` is released outside the lock: releasing the last reference may flush.
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ProviderT> provider_ ABSL_GUARDED_BY(mu_);
};

}  // namespace opentelemetry::internal

#endif  // VELKARA_LIBRARY_TELEMETRY_API_INTERNAL_PROVIDER_SLOT_H_
