#ifndef VELKARA_BINDINGS_RUNTIME_GUARD_H_
#define VELKARA_BINDINGS_RUNTIME_GUARD_H_

// The boundary every export runs in. A refused call (an index out of range, a missing key, a
// container grown past its limit, memory exhausted, an empty optional or a failed result taken)
// leaves the export as the named C++ failure with its exact message, as the interface promises.
// Every other failure, and every misuse that the interface leaves unspecified (a NULL where an
// object is needed, a handle of a foreign kind), is absorbed: the export logs one ERROR line that
// names it and returns its neutral result (false, 0, NULL, "" for a text, or a failed status box).
//
// Example:
//   return Run<std::uint64_t>("velkara_vector_float_size", [&] {
//     return Arg<std::vector<float>>(self, kKindVectorFloat, "vector")->size();
//   });
//
// Thread-safety: everything here is safe from any thread.

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "bindings/runtime/ledger.h"

namespace velkara::bindings {

// A call the interface does not specify; absorbed by `Run` with its reason.
struct Misuse {
  std::string reason;
};

// The object behind a holder argument that must hold one: an empty holder is a misuse (the
// operation would dereference nothing).
template <typename T>
T& Held(const std::shared_ptr<T>* holder) {
  if (*holder == nullptr) throw Misuse{"the holder holds no object"};
  return **holder;
}

// A refusal of the logic-error kind (a NULL where the library builds a text from a C string
// itself): leaves the export as a `std::logic_error` with its message.
struct LogicRefusal : std::logic_error {
  using std::logic_error::logic_error;
};

// True for a failure that is itself a refusal of one family (the JSON parser's parse error of a
// text that is not one JSON document, a `LogicRefusal`), which leaves the export unchanged.
bool IsRefusal(const std::exception& e);

// Logs one ERROR line "<export>: <reason>".
void LogAbsorbed(const char* export_name, const std::string& reason);

// The failure an export that returns a new status box hands out when it cannot do its work: a new
// status box of `status_kind` holding Internal with `message`.
void* FailedStatusBox(const Kind& status_kind, const std::string& message);

template <typename R>
R NeutralResult(const std::string& message) {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, char*>) {
    char* empty = static_cast<char*>(std::malloc(1));
    if (empty != nullptr) *empty = '\0';
    return empty;
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    (void)message;
    return R{};
  }
}

// Runs `body` as export `export_name`. With `kStatusResult` the neutral result is a new status box
// of `status_kind` holding Internal with the failure's text.
template <typename R, bool kStatusResult = false, typename F>
R Run(const char* export_name, F&& body, const Kind* status_kind = nullptr) {
  auto neutral = [&](const std::string& reason) -> R {
    LogAbsorbed(export_name, reason);
    if constexpr (kStatusResult) {
      return FailedStatusBox(*status_kind, reason);
    } else {
      return NeutralResult<R>(reason);
    }
  };
  try {
    return std::forward<F>(body)();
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
    return neutral(misuse.reason);
  } catch (const std::exception& e) {
    if (IsRefusal(e)) throw;
    return neutral(e.what());
  } catch (...) {
    return neutral("unknown failure");
  }
}

// Throws the misuse of a handle argument that is NULL or of a foreign kind. Out of line, so that
// the check of a good handle stays a few instructions.
[[noreturn]] void RefuseHandle(const void* handle, const Kind& kind, const char* what);

// The object behind a handle argument that must not be NULL and must not be of a foreign kind.
template <typename T>
T* Arg(void* handle, const Kind& kind, const char* what) {
  if (handle == nullptr || Ledger::Foreign(handle, kind) != nullptr) [[unlikely]] {
    RefuseHandle(handle, kind, what);
  }
  return static_cast<T*>(handle);
}
template <typename T>
const T* Arg(const void* handle, const Kind& kind, const char* what) {
  return Arg<T>(const_cast<void*>(handle), kind, what);
}

// As `Arg`, for a holder argument where NULL stands for an empty reference.
template <typename T>
const T* OptionalArg(const void* handle, const Kind& kind, const char* what) {
  return handle == nullptr ? nullptr : Arg<T>(handle, kind, what);
}

// A plain address argument (not a handle) that must not be NULL.
template <typename T>
T* NotNull(T* address, const char* what) {
  if (address == nullptr) throw Misuse{std::string("NULL ") + what};
  return address;
}

// Hands a new object to the host as its own handle of `kind`; NULL stays NULL.
template <typename T>
void* Owned(T* object, const Kind& kind) {
  if (object == nullptr) return nullptr;
  Ledger::Own(object, kind);
  return object;
}

// A new C string the host frees with `free`.
char* NewText(const std::string& text);

// The text a C string argument stands for: NULL is the empty text.
inline std::string TextArg(const char* text) { return text == nullptr ? std::string() : text; }

// Destroys the object behind `handle` when it is the host's own handle of `kind`; NULL does
// nothing; any other address is left alone and logged.
template <typename T>
void Delete(const char* export_name, void* handle, const Kind& kind) {
  if (handle == nullptr) return;
  if (!Ledger::Release(handle, kind)) {
    const Kind* recorded = Ledger::Recorded(handle);
    LogAbsorbed(export_name, recorded == nullptr
                                 ? std::string("not a handle the host owns (already deleted or "
                                               "borrowed); left alone")
                                 : std::string("a ") + recorded->name + " handle, not " +
                                       kind.name + "; left alone");
    return;
  }
  delete static_cast<T*>(handle);
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_GUARD_H_
