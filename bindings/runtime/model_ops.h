#ifndef VELKARA_BINDINGS_RUNTIME_MODEL_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_MODEL_OPS_H_

// Model clients and the other primitive clients at the boundary. A host holds every client through
// a holder of its own kind (`std::shared_ptr<LLMInterface>`, `std::shared_ptr<TTSInterface>`...).
// The `ModelInterface` exports take a holder of any model kind: the kind the ledger recorded it
// under says which shared reference the address holds, and the client is reached through that
// reference's own conversion to its base, never by reading one kind's holder as another's. A
// holder never recorded (a view into a box or an optional) has no known model kind and is refused.
//
// Example:
//   std::shared_ptr<const ModelInterface> model = ModelArg(handle, "self");
//   ModelProperties properties = model->model_properties();
//   DeleteModel("velkara_ModelInterface_delete", handle);  // As the kind it was recorded under.
//
// Thread-safety: everything here is safe from any thread; the clients are thread-safe.

#include <memory>
#include <tuple>
#include <utility>

#include "absl/status/statusor.h"
#include "bindings/kinds.h"
#include "bindings/runtime/guard.h"
#include "library/core/model_interface.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/llm/llm_interface.h"
#include "library/speech/speech_interfaces.h"

namespace velkara::bindings {

// A model kind: holders recorded as `kKind` are `std::shared_ptr<T>` with T a model client.
template <typename T, const Kind& kKind>
struct ModelKind {
  using Client = T;
  static constexpr const Kind& kind = kKind;
};

// Every kind whose holders the `ModelInterface` exports accept.
using ModelKinds = std::tuple<ModelKind<LLMInterface, kind::LLMInterface>,
                              ModelKind<TextEmbedderInterface, kind::TextEmbedderInterface>,
                              ModelKind<STTInterface, kind::STTInterface>,
                              ModelKind<TTSInterface, kind::TTSInterface>,
                              ModelKind<VADInterface, kind::VADInterface>>;

// Calls `visit(ModelKind<...>{})` for the model kind `holder` is recorded under; false when it is
// recorded under none (or not at all).
template <typename F>
bool VisitModelKind(const void* holder, F&& visit) {
  const Kind* recorded = holder == nullptr ? nullptr : Ledger::Recorded(holder);
  if (recorded == nullptr) return false;
  return std::apply(
      [&](auto... model_kinds) {
        return ((recorded->id == decltype(model_kinds)::kind.id && (visit(model_kinds), true)) ||
                ...);
      },
      ModelKinds{});
}

// The model client behind a holder of any model kind, as one more share of it. NULL, a holder never
// recorded, a handle of another kind and a holder that holds no client are misuses.
inline std::shared_ptr<const ModelInterface> ModelArg(const void* holder, const char* what) {
  std::shared_ptr<const ModelInterface> model;
  const bool found = VisitModelKind(holder, [&](auto model_kind) {
    model = *static_cast<const std::shared_ptr<typename decltype(model_kind)::Client>*>(holder);
  });
  if (!found) RefuseHandle(holder, kind::ModelInterface, what);
  if (model == nullptr) Refuse("the holder holds no client");
  return model;
}

// Frees a holder of any model kind as the kind it is recorded under; NULL does nothing; any other
// address is left alone and logged.
inline void DeleteModel(const char* export_name, void* holder) {
  if (holder == nullptr) return;
  const bool found = VisitModelKind(holder, [&](auto model_kind) {
    using Client = typename decltype(model_kind)::Client;
    Delete<std::shared_ptr<Client>>(export_name, holder, decltype(model_kind)::kind);
  });
  // Not a model holder: `Delete` finds it is not one of ours and logs why.
  if (!found) Delete<std::shared_ptr<ModelInterface>>(export_name, holder, kind::ModelInterface);
}

// A factory's uniquely owned result as a new box holding a shared one (a null result gives an
// empty holder); a failure is passed on unchanged.
template <typename T>
absl::StatusOr<std::shared_ptr<T>>* ShareResult(absl::StatusOr<std::unique_ptr<T>> made) {
  if (!made.ok()) return new absl::StatusOr<std::shared_ptr<T>>(std::move(made).status());
  return new absl::StatusOr<std::shared_ptr<T>>(std::shared_ptr<T>(*std::move(made)));
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_MODEL_OPS_H_
