#include "bindings/runtime/guard.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "absl/status/status.h"
#include "library/common/logging.h"
#include "nlohmann/json.hpp"

namespace velkara::bindings {

bool IsRefusal(const std::exception& e) {
  return dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr ||
         dynamic_cast<const LogicRefusal*>(&e) != nullptr;
}

void LogAbsorbed(const char* export_name, const std::string& reason) {
  LOG(ERROR) << export_name << ": " << reason;
}

void RefuseHandle(const void* handle, const Kind& kind, const char* what) {
  if (handle == nullptr) throw Misuse{std::string("NULL ") + what};
  const Kind* other = Ledger::Foreign(handle, kind);
  throw Misuse{std::string(what) + " is a " + (other == nullptr ? "foreign" : other->name) +
               " handle, not " + kind.name};
}

void* FailedStatusBox(const Kind& status_kind, const std::string& message) {
  return Owned(new absl::Status(absl::StatusCode::kInternal, message), status_kind);
}

char* NewText(const std::string& text) {
  // Copies through the first NUL, as `strdup` would: the host reads a C string.
  char* copy = strdup(text.c_str());
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

}  // namespace velkara::bindings
