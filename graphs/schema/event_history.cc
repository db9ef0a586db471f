#include "graphs/schema/event_history.h"

#include <optional>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "library/primitives/events/event_json.h"

namespace velkara::graphs {

std::string EventHistory::ToString() const {
  absl::StatusOr<nlohmann::ordered_json> form = library::ToJson(events_, std::nullopt);
  if (!form.ok()) return absl::StrCat("Serialization error: ", form.status().message());
  // Transcripts and model text reach the history unchecked, so the writer must not throw on them.
  return DumpJsonText(*form);
}

}  // namespace velkara::graphs
