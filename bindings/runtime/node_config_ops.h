#ifndef VELKARA_BINDINGS_RUNTIME_NODE_CONFIG_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_NODE_CONFIG_OPS_H_

// The node configuration records at the boundary: records of a shared type reached through a
// holder, the two-way choice of the LLM creation records, the content of a chat message and the
// memory-update creation record, which keeps the holder of its memory settings in its own
// allocation.
//
// Example:
//   std::shared_ptr<graphs::Message>* message = NewHeld<graphs::Message>();
//   SetTemplateContent(Held(message), template_holder);  // NULL or empty: unchanged
//   std::optional<std::string>* text = StringContent(Held(message));  // empty: a template
//
// Thread-safety: records are plain data; one record must not be changed on one thread while
// another uses it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "bindings/runtime/guard.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/builtin/nodes/memory_update_node.h"

namespace velkara::bindings {

// A new owning holder of a new value-initialised record.
template <typename R>
std::shared_ptr<R>* NewHeld() {
  return new std::shared_ptr<R>(std::make_shared<R>());
}

// The record a setter writes: nullptr for a NULL holder or one that holds no record, so that the
// setter does nothing.
template <typename R>
R* HeldRecord(const std::shared_ptr<R>* holder) {
  return holder == nullptr ? nullptr : holder->get();
}

// Choice records (a variant of exactly two alternatives).

// A new optional holding a copy of alternative `I` when the choice holds it, empty otherwise.
template <std::size_t I, typename C>
std::optional<std::variant_alternative_t<I, C>>* Alternative(const C& choice) {
  if (choice.index() != I) return new std::optional<std::variant_alternative_t<I, C>>();
  return new std::optional<std::variant_alternative_t<I, C>>(std::get<I>(choice));
}

// The choice now holds a copy of `value` as alternative `I`: assigned in place when it already
// held that alternative, constructed anew otherwise. The copy is taken first, so a value that
// lives inside the choice itself is read before it is replaced.
template <std::size_t I, typename C>
void SetAlternative(C& choice, const std::variant_alternative_t<I, C>& value) {
  std::variant_alternative_t<I, C> copy = value;
  if (choice.index() == I) {
    std::get<I>(choice) = std::move(copy);
  } else {
    choice.template emplace<I>(std::move(copy));
  }
}

// Chat message content: a literal text (alternative 0) or a template (alternative 1).

inline bool HasStringContent(const graphs::Message& message) {
  return std::holds_alternative<std::string>(message.content);
}
inline bool HasTemplateContent(const graphs::Message& message) {
  return std::holds_alternative<graphs::PromptTemplate>(message.content);
}
inline std::optional<std::string>* StringContent(const graphs::Message& message) {
  return Alternative<0>(message.content);
}
inline std::optional<graphs::PromptTemplate>* TemplateContent(const graphs::Message& message) {
  return Alternative<1>(message.content);
}
inline void SetStringContent(graphs::Message& message, const char* text) {
  SetAlternative<0>(message.content, TextArg(text));
}
// A NULL holder, or one that holds no template, leaves the message unchanged.
inline void SetTemplateContent(graphs::Message& message,
                               const std::shared_ptr<graphs::PromptTemplate>* prompt) {
  if (prompt == nullptr || *prompt == nullptr) return;
  SetAlternative<1>(message.content, **prompt);
}

// The memory-update creation record. Its memory settings are lent out as a holder that the host
// never frees: that holder lives in the record's own allocation, made once with the record and
// destroyed with it, so asking for it any number of times allocates nothing.
struct MemoryUpdateRecordCell {
  graphs::MemoryUpdateNodeCreationConfig record;
  std::shared_ptr<MemoryUpdateConfig> settings;  // owns nothing: points into `record`
};

// Frees the whole cell when the record's last owning holder goes.
struct MemoryUpdateRecordCellDeleter {
  MemoryUpdateRecordCell* cell;
  void operator()(graphs::MemoryUpdateNodeCreationConfig*) const { delete cell; }
};

inline std::shared_ptr<graphs::MemoryUpdateNodeCreationConfig>* NewMemoryUpdateRecord() {
  auto cell = std::make_unique<MemoryUpdateRecordCell>();
  MemoryUpdateConfig* settings = &cell->record.memory_update_config;
  cell->settings = std::shared_ptr<MemoryUpdateConfig>(settings, [](MemoryUpdateConfig*) {});
  graphs::MemoryUpdateNodeCreationConfig* record = &cell->record;
  // From here on the shared reference frees the cell, also when a later allocation fails.
  std::shared_ptr<graphs::MemoryUpdateNodeCreationConfig> shared(
      record, MemoryUpdateRecordCellDeleter{cell.release()});
  return new std::shared_ptr<graphs::MemoryUpdateNodeCreationConfig>(std::move(shared));
}

// The holder of the record's memory settings, borrowed; valid while the record lives.
inline std::shared_ptr<MemoryUpdateConfig>* MemoryUpdateSettings(
    const std::shared_ptr<graphs::MemoryUpdateNodeCreationConfig>* holder) {
  Held(holder);
  auto* deleter = std::get_deleter<MemoryUpdateRecordCellDeleter>(*holder);
  if (deleter == nullptr) Refuse("a memory-update record this interface did not make");
  return &deleter->cell->settings;
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_NODE_CONFIG_OPS_H_
