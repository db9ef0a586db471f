#include "library/primitives/memory/local/updaters/flash_memory/fact_line_matcher.h"

#include "absl/strings/ascii.h"

namespace velkara::library {
namespace {

constexpr std::string_view kFactMarker = "fact: ";
constexpr std::string_view kTopicMarker = " topic: ";

// The first position in [from, end) where `lower_needle` starts, ASCII case ignored; npos if none.
size_t FindIgnoringCase(std::string_view text, std::string_view lower_needle, size_t from,
                        size_t end) {
  if (end < lower_needle.size()) return std::string_view::npos;
  for (size_t i = from; i + lower_needle.size() <= end; ++i) {
    size_t k = 0;
    while (k < lower_needle.size() && absl::ascii_tolower(text[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<FactLine> FindNextFactLine(std::string_view text, size_t from) {
  while (from < text.size()) {
    const size_t fact_start = FindIgnoringCase(text, kFactMarker, from, text.size());
    if (fact_start == std::string_view::npos) return std::nullopt;
    const size_t body = fact_start + kFactMarker.size();
    size_t line_end = text.find_first_of("\n\r", body);
    if (line_end == std::string_view::npos) line_end = text.size();
    // Every later start on this line shares the line's end and sees fewer topic markers, so a line
    // that fails here fails for all of them.
    if (line_end < text.size() && text[line_end] == '\r') {
      from = line_end + 1;
      continue;
    }
    const size_t topic = FindIgnoringCase(text, kTopicMarker, body, line_end);
    if (topic == std::string_view::npos) {
      from = line_end + 1;
      continue;
    }
    const size_t topics_start = topic + kTopicMarker.size();
    return FactLine{text.substr(body, topic - body),
                    text.substr(topics_start, line_end - topics_start), line_end};
  }
  return std::nullopt;
}

}  // namespace velkara::library
