#ifndef VELKARA_BINDINGS_RUNTIME_DATA_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_DATA_OPS_H_

// Data values at the boundary. Every data value holder is read as a `BaseData` holder (each kind
// derives from `BaseData` alone, so its shared reference is also one to its `BaseData`); the
// typed accessors check the value's class first, so that a value of another kind is never read as
// the wrong type.
//
// Example:
//   const graphs::Text& text = DataAs<graphs::Text>(holder);  // Misuse for another kind.
//   std::shared_ptr<graphs::Json>* view = DownCast<graphs::Json>(holder);  // nullptr if not Json
//
// Thread-safety: values are immutable; everything here may run on any thread.

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bindings/runtime/guard.h"
#include "graphs/schema/data_schema.h"
#include "graphs/schema/memory_state.h"

namespace velkara::bindings {

using DataHolder = std::shared_ptr<graphs::BaseData>;

// A new owning holder of a new value of kind T.
template <typename T, typename... A>
std::shared_ptr<T>* MakeData(A&&... args) {
  return new std::shared_ptr<T>(std::make_shared<T>(std::forward<A>(args)...));
}

// The type text of the value's class, "nullptr" for a NULL or empty holder.
std::string TypeId(const DataHolder* holder);

// Throws the misuse of a holder whose value is not of the class named `wanted`.
[[noreturn]] void RefuseDataKind(const DataHolder* holder, const char* wanted);

// The value of kind T (or of a class derived from it) behind a holder; a holder that holds no
// value, or one of another kind, is a misuse.
template <typename T>
const T& DataAs(const DataHolder* holder) {
  if (*holder == nullptr) Refuse("the holder holds no value");
  const T* typed = dynamic_cast<const T*>(holder->get());
  if (typed == nullptr) RefuseDataKind(holder, typeid(T).name());
  return *typed;
}

// A new holder of the same value as kind T that owns nothing; nullptr for a NULL or empty holder
// or a value of another kind.
template <typename T>
std::shared_ptr<T>* DownCast(const DataHolder* holder) {
  if (holder == nullptr || *holder == nullptr) return nullptr;
  auto* typed = dynamic_cast<T*>(holder->get());
  if (typed == nullptr) return nullptr;
  return new std::shared_ptr<T>(typed, [](T*) {});
}

// A new holder that owns nothing of a live value; nullptr for nullptr.
DataHolder* ToData(void* value);

// Views into a value: the library never changes a value, the host is told not to either.
template <typename T>
T* View(const T& field) {
  return const_cast<T*>(&field);
}

// Record fields: a setter given a NULL record does nothing.
template <typename R, typename M, typename V>
void SetField(const R* record, M R::*field, const V& value) {
  if (record != nullptr) const_cast<R*>(record)->*field = value;
}

// A new holder of `shared`'s object that owns nothing; nullptr when it is empty.
template <typename T>
std::shared_ptr<T>* Unowned(const std::shared_ptr<T>& shared) {
  if (shared == nullptr) return nullptr;
  return new std::shared_ptr<T>(shared.get(), [](T*) {});
}

graphs::TTSOutput* NewTTSOutput(const char* text, const std::shared_ptr<graphs::Audio>* audio,
                                const std::vector<std::string>& phonemes,
                                const std::vector<float>& timestamps);

// Parses one complete JSON document; throws the parser's parse_error otherwise (a refusal).
std::shared_ptr<graphs::Json>* NewJson(const char* text);
std::shared_ptr<graphs::GoalAdvancement>* NewGoalAdvancement(
    const std::vector<std::string>& activated, const std::vector<std::string>& completed,
    const std::vector<std::string>& current, const char* belief_state);
// Compact JSON texts, invalid UTF-8 written as U+FFFD.
char* BeliefStateText(const graphs::GoalAdvancement& value);
// "Serialization error: " and the message when the snapshot has no JSON form.
char* MemoryStateJson(const graphs::MemoryState& value);

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_DATA_OPS_H_
