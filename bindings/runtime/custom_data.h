#ifndef VELKARA_BINDINGS_RUNTIME_CUSTOM_DATA_H_
#define VELKARA_BINDINGS_RUNTIME_CUSTOM_DATA_H_

// Data values of the host's own kinds. A `CustomDataWrapper` carries a host type name and a 64-bit
// value, never interpreted, and calls the host back for its text (on the thread that asks, which
// stores it through `SetNextOutput` in a slot of its own for that call) and once when the last
// share goes (on the thread that drops it). Neither callback can fail the library: every fault is
// logged once and gives the empty text or skips the callback.
//
// Example:
//   auto value = std::make_shared<CustomDataWrapper>("Order", 7, to_string, destructor);
//   std::string text = value->ToString();
//
// Thread-safety: immutable; `ToString` may run on any number of threads at once.

#include <cstdint>
#include <string>

#include "graphs/schema/data_schema.h"

namespace velkara::graphs::swig_helpers {

struct CustomDataToStringExecutor {
  // Called as callback(custom_data).
  void* custom_data = nullptr;
  void* callback = nullptr;

  // Stores the text of the to-string call running on this thread.
  static void SetNextOutput(const std::string& text);
};

struct CustomDataDestructorExecutor {
  // Called as callback(custom_data).
  void* custom_data = nullptr;
  void* callback = nullptr;
};

class CustomDataWrapper : public BaseData {
 public:
  CustomDataWrapper(const char* type_name, std::uint64_t value,
                    const CustomDataToStringExecutor& to_string,
                    const CustomDataDestructorExecutor& destructor);
  CustomDataWrapper(const CustomDataWrapper&) = delete;
  CustomDataWrapper& operator=(const CustomDataWrapper&) = delete;
  // Calls the host's destructor callback.
  ~CustomDataWrapper() override;

  std::string ToString() const override;

  // The host's type name, owned by the value.
  const char* type_id() const { return type_name_.c_str(); }
  std::uint64_t value() const { return value_; }

 private:
  const std::string type_name_;
  const std::uint64_t value_;
  const CustomDataToStringExecutor to_string_;
  const CustomDataDestructorExecutor destructor_;
};

}  // namespace velkara::graphs::swig_helpers

#endif  // VELKARA_BINDINGS_RUNTIME_CUSTOM_DATA_H_
