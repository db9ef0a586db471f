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
//   extern "C" uint64_t velkara_vector_float_size(velkara_vector_float_handle self) {
//     try {
//       return Arg<std::vector<float>>(self, kind::vector_float, "self")->size();
//     } catch (...) {
//       return Absorb<uint64_t>("velkara_vector_float_size");
//     }
//   }
//
// Thread-safety: everything here is safe from any thread.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "absl/base/attributes.h"
#include "absl/status/status.h"
#include "bindings/runtime/ledger.h"
#include "bindings/runtime/spares.h"

namespace velkara::bindings {

// A call the interface does not specify; absorbed by the guard with its reason.
struct Misuse {
  std::string reason;
};

// Throw the misuse `reason`, and the refusals `std::out_of_range` and `std::length_error` with
// `message`. Out of line, so that a check in a template stays a compare and a call.
[[noreturn]] void Refuse(const char* reason);
[[noreturn]] void RefuseIndex(const char* message);
[[noreturn]] void RefuseLength(const char* message);

// The object behind a holder argument that must hold one: an empty holder is a misuse (the
// operation would dereference nothing).
template <typename T>
T& Held(const std::shared_ptr<T>* holder) {
  if (*holder == nullptr) Refuse("the holder holds no object");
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

// A new empty C string the host frees with `free` (NULL when memory is exhausted).
char* EmptyText();

template <typename R>
R NeutralResult() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, char*>) {
    return EmptyText();
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R{};
  }
}

// The handlers of the guard, compiled once for every export; call it only inside a `catch (...)`
// block. Rethrows the failure being handled when it is a refusal; otherwise logs it and returns,
// with `*failed_box` a new status box of `status_kind` holding Internal with the failure's text
// when `status_kind` is given.
void AbsorbCurrentFailure(const char* export_name, const Kind* status_kind, void** failed_box);

// The end of a failed export, called in its `catch (...)` block: rethrows a refusal; absorbs
// anything else and gives the export's neutral result. Every wrapper is written as
//   try { return <body>; } catch (...) { return Absorb<R>("<export>"); }
// so that two thousand wrappers carry one handler each and the list of refusals exists once.
template <typename R = void>
R Absorb(const char* export_name) {
  AbsorbCurrentFailure(export_name, nullptr, nullptr);
  return NeutralResult<R>();
}

// As `Absorb`, for an export that returns a new status box: the neutral result is a new status box
// of `status_kind` holding Internal with the failure's text.
void* AbsorbAsStatus(const char* export_name, const Kind& status_kind);

// Throws the misuse of a handle argument that is NULL or of a foreign kind. Out of line, so that
// the check of a good handle stays a few instructions.
[[noreturn]] void RefuseHandle(const void* handle, const Kind& kind, const char* what);

// The object behind a handle argument that must not be NULL and must not be of a foreign kind.
// Always inlined, like the ledger's check: the wrappers are small enough that the compiler's growth
// limit for a unit would otherwise make the check of every argument a call.
template <typename T>
ABSL_ATTRIBUTE_ALWAYS_INLINE inline T* Arg(void* handle, const Kind& kind, const char* what) {
  if (handle == nullptr || Ledger::Foreign(handle, kind) != nullptr) [[unlikely]] {
    RefuseHandle(handle, kind, what);
  }
  return static_cast<T*>(handle);
}
template <typename T>
ABSL_ATTRIBUTE_ALWAYS_INLINE inline const T* Arg(const void* handle, const Kind& kind,
                                                 const char* what) {
  return Arg<T>(const_cast<void*>(handle), kind, what);
}

// As `Arg`, for a holder argument where NULL stands for an empty reference.
template <typename T>
ABSL_ATTRIBUTE_ALWAYS_INLINE inline const T* OptionalArg(const void* handle, const Kind& kind,
                                                         const char* what) {
  return handle == nullptr ? nullptr : Arg<T>(handle, kind, what);
}

// Throws the misuse of a NULL plain address argument `what`.
[[noreturn]] void RefuseNull(const char* what);

// A plain address argument (not a handle) that must not be NULL.
template <typename T>
T* NotNull(T* address, const char* what) {
  if (address == nullptr) RefuseNull(what);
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

// Logs the `_delete` of an address that is not the host's own handle of `kind`; false.
bool RefuseRelease(const char* export_name, const void* handle, const Kind& kind);

// Releases `handle` from the ledger when it is the host's own handle of a kind of `kind`'s family:
// true when the caller must now destroy it. NULL gives false; any other address gives false and is
// logged.
inline bool ReleaseOwned(const char* export_name, void* handle, const Kind& kind) {
  if (handle == nullptr) return false;
  return Ledger::Release(handle, kind) || RefuseRelease(export_name, handle, kind);
}

// Destroys the object behind `handle` when it is the host's own handle of a kind of `kind`'s
// family (keeping its memory as a spare where its type has one); NULL does nothing; any other
// address is left alone and logged.
template <typename T>
void Delete(const char* export_name, void* handle, const Kind& kind) {
  if (!ReleaseOwned(export_name, handle, kind)) return;
  if constexpr (kKeptAsSpare<T>) {
    Spares<T>::Give(static_cast<T*>(handle));
  } else {
    delete static_cast<T*>(handle);
  }
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_GUARD_H_
