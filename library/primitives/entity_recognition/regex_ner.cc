#include "library/primitives/entity_recognition/regex_ner.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "re2/re2.h"

namespace velkara::library {
namespace {

// RE2's "\b" is ASCII: a boundary lies between a byte of this class and one outside it.
bool IsWordByte(char c) { return absl::ascii_isalnum(c) || c == '_'; }

// One surface form as an alternative of its rule's group: the form's text literally, then an
// optional plural. A "\b" stands only beside a word byte of the form (or of the plural), where it
// means "not inside a longer word"; beside a non-word byte it would instead demand a word byte next
// to the form, so "c++" or "u.s." could never be found before a blank.
std::string Alternative(const std::string& form) {
  std::string alternative = IsWordByte(form.front()) ? "\\b" : "";
  absl::StrAppend(&alternative, RE2::QuoteMeta(form));
  absl::StrAppend(&alternative, IsWordByte(form.back()) ? "(s|es)?\\b" : "(?:(s|es)\\b)?");
  return alternative;
}

}  // namespace

absl::Status ValidateNames(const std::vector<Entity>& entities) {
  static const RE2* const kIdentifier = new RE2("^[a-zA-Z0-9_]+$");
  for (const Entity& entity : entities) {
    if (!RE2::FullMatch(entity.name, *kIdentifier)) {
      return absl::InvalidArgumentError(absl::StrCat("Invalid entity name: ", entity.name));
    }
    for (const DictionaryRule& rule : entity.rules) {
      if (!RE2::FullMatch(rule.name, *kIdentifier)) {
        return absl::InvalidArgumentError(absl::StrCat("Invalid rule name: ", rule.name));
      }
    }
  }
  return absl::OkStatus();
}

std::vector<std::string> GetUniqueNames(const DictionaryRule& rule) {
  std::vector<std::string> names;
  names.reserve(rule.synonyms.size() + 1);
  names.push_back(absl::AsciiStrToLower(rule.display_name));
  for (const std::string& synonym : rule.synonyms) names.push_back(absl::AsciiStrToLower(synonym));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

absl::StatusOr<EntityMatch> ParseEntityMatch(const std::string& group_name) {
  const std::size_t split = group_name.find("__");
  if (split == std::string::npos) {
    return absl::InvalidArgumentError(absl::StrCat("Invalid entity match: ", group_name));
  }
  EntityMatch match;
  match.entity_name = group_name.substr(0, split);
  match.rule_name = group_name.substr(split + 2);
  return match;
}

absl::StatusOr<std::unique_ptr<RegexNER>> RegexNER::Create(const std::vector<Entity>& entities) {
  if (absl::Status status = ValidateNames(entities); !status.ok()) return status;
  std::vector<std::string> groups;
  // This RE2 accepts a repeated group name and then reports only one of the groups by name, so
  // the matches of the other would be lost: refuse it here.
  absl::flat_hash_set<std::string> group_names;
  for (const Entity& entity : entities) {
    for (const DictionaryRule& rule : entity.rules) {
      std::vector<std::string> alternatives;
      for (const std::string& form : GetUniqueNames(rule)) {
        // An empty form would match the empty text at every word start and hide later rules there.
        if (!form.empty()) alternatives.push_back(Alternative(form));
      }
      if (alternatives.empty()) continue;
      const std::string group_name = absl::StrCat(entity.name, "__", rule.name);
      if (!group_names.insert(group_name).second) {
        return absl::InvalidArgumentError(
            absl::StrCat("Duplicate entity and rule name: ", group_name));
      }
      groups.push_back(
          absl::StrCat("(?P<", group_name, ">", absl::StrJoin(alternatives, "|"), ")"));
    }
  }
  if (groups.empty()) return absl::InvalidArgumentError("No entities provided");
  auto regex = std::make_unique<RE2>(absl::StrCat("(?i)", absl::StrJoin(groups, "|")), RE2::Quiet);
  if (!regex->ok()) return absl::InvalidArgumentError(regex->error());
  return std::make_unique<RegexNER>(std::move(regex));
}

RegexNER::RegexNER(std::unique_ptr<RE2> regex) : regex_(std::move(regex)) {}

RegexNER::~RegexNER() = default;

const std::string& RegexNER::pattern() const { return regex_->pattern(); }

absl::StatusOr<std::vector<EntityMatch>> RegexNER::ExtractEntities(const std::string& text) const {
  const int group_count = regex_->NumberOfCapturingGroups();
  std::vector<std::optional<EntityMatch>> table(group_count + 1);
  for (const auto& [name, index] : regex_->NamedCapturingGroups()) {
    absl::StatusOr<EntityMatch> entry = ParseEntityMatch(name);
    if (!entry.ok()) return entry.status();
    table[index] = *std::move(entry);
  }

  std::vector<EntityMatch> matches;
  std::vector<re2::StringPiece> captured(group_count + 1);
  std::size_t position = 0;
  // Each search sees the whole text, so "\b" at `position` still looks at the byte before it.
  while (position <= text.size() && regex_->Match(text, position, text.size(), RE2::UNANCHORED,
                                                  captured.data(), group_count + 1)) {
    for (int i = 1; i <= group_count; ++i) {
      if (captured[i].empty()) continue;
      if (table[i].has_value()) {
        EntityMatch match = *table[i];
        match.text = std::string(captured[i].data(), captured[i].size());
        matches.push_back(std::move(match));
      }
      break;
    }
    std::size_t end =
        static_cast<std::size_t>(captured[0].data() - text.data()) + captured[0].size();
    if (captured[0].empty()) {
      // An empty match would be found again at the same place: move on by one code point.
      if (end >= text.size()) break;
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    position = end;
  }
  return matches;
}

}  // namespace velkara::library
