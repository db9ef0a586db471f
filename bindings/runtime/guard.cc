/*
 * Holds the guard's out-of-line pieces: the throw helpers, the handler that sorts the failure
 * being handled, failed status boxes, release logging and host C strings. `AbsorbCurrentFailure`
 * rethrows the active exception and lets each refusal type escape unchanged. Any other failure
 * becomes one ERROR line and, when a status kind is given, a status box registered through
 * `Owned`. The order of the catch clauses matters: the specific standard types come before
 * `std::exception`, and `Misuse`, which derives from nothing, has its own clause before the
 * catch-all.
 */
#include "bindings/runtime/guard.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/common/logging.h"
#include "nlohmann/json.hpp"

namespace velkara::bindings {

// Both types are `std::exception` subclasses with no clause of their own, so they are only told
// apart inside the generic catch.
bool IsRefusal(const std::exception& e) {
  return dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr ||
         dynamic_cast<const LogicRefusal*>(&e) != nullptr;
}

void LogAbsorbed(const char* export_name, const std::string& reason) {
  LOG(ERROR) << export_name << ": " << reason;
}

void Refuse(const char* reason) { throw Misuse{reason}; }

void RefuseIndex(const char* message) { throw std::out_of_range(message); }

void RefuseLength(const char* message) { throw std::length_error(message); }

void RefuseNull(const char* what) { throw Misuse{std::string("NULL ") + what}; }

void RefuseHandle(const void* handle, const Kind& kind, const char* what) {
  if (handle == nullptr) RefuseNull(what);
  const Kind* other = Ledger::Foreign(handle, kind);
  // Example: `what` "self", a ledger kind named "Status" for `handle`, and an expected kind named
  // "vector_float" give "self is a Status handle, not vector_float". "foreign" is used when the
  // ledger gives no kind.
  throw Misuse{std::string(what) + " is a " + (other == nullptr ? "foreign" : other->name) +
               " handle, not " + kind.name};
}

void* FailedStatusBox(const Kind& status_kind, const std::string& message) {
  return Owned(new absl::Status(absl::StatusCode::kInternal, message), status_kind);
}

namespace {

// Logs an absorbed failure and, for an export that returns a status box, makes its failed box.
void LogAndBox(const char* export_name, const std::string& reason, const Kind* status_kind,
               void** failed_box) {
  LogAbsorbed(export_name, reason);
  if (status_kind != nullptr) *failed_box = FailedStatusBox(*status_kind, reason);
}

}  // namespace

void AbsorbCurrentFailure(const char* export_name, const Kind* status_kind, void** failed_box) {
  try {
    // A bare `throw;` rethrows the exception now being handled; outside a `catch` block it would
    // call `std::terminate`.
    throw;
  } catch (const std::out_of_range&) {
    throw;
  } catch (const std::length_error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::bad_optional_access&) {
    throw;
  } catch (const absl::BadStatusOrAccess&) {
    throw;
  } catch (const Misuse& misuse) {
    LogAndBox(export_name, misuse.reason, status_kind, failed_box);
  } catch (const std::exception& e) {
    // Refusals caught here as `std::exception` leave unchanged. Other failures are logged with
    // their `what()` text.
    if (IsRefusal(e)) throw;
    LogAndBox(export_name, e.what(), status_kind, failed_box);
  } catch (...) {
    LogAndBox(export_name, "unknown failure", status_kind, failed_box);
  }
}

void* AbsorbAsStatus(const char* export_name, const Kind& status_kind) {
  void* failed_box = nullptr;
  // `status_kind` is always given here, so any absorbed failure fills `failed_box`; a refusal
  // leaves by rethrow before the return.
  AbsorbCurrentFailure(export_name, &status_kind, &failed_box);
  return failed_box;
}

bool RefuseRelease(const char* export_name, const void* handle, const Kind& kind) {
  const Kind* recorded = Ledger::Recorded(handle);
  LogAbsorbed(export_name, recorded == nullptr
                               ? std::string("not a handle the host owns (already deleted or "
                                             "borrowed); left alone")
                               : std::string("a ") + recorded->name + " handle, not " + kind.name +
                                     "; left alone");
  // Always false, so `Release(...) || RefuseRelease(...)` in `ReleaseOwned` logs the failure and
  // still reports "do not destroy".
  return false;
}

char* EmptyText() {
  // Uses `malloc` so the host frees it with `free`. It gives NULL on exhaustion instead of
  // throwing, because it runs as a neutral result inside a `catch` block.
  char* empty = static_cast<char*>(std::malloc(1));
  if (empty != nullptr) *empty = '\0';
  return empty;
}

char* NewText(const std::string& text) {
  // Copies through the first NUL, as `strdup` would: the host reads a C string.
  char* copy = strdup(text.c_str());
  // `bad_alloc` is a refusal, so the guard lets it leave the export unchanged.
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

}  // namespace velkara::bindings
