#include "library/primitives/entity_recognition/regex_ner.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "re2/re2.h"

namespace velkara::library {
namespace {

bool IsAscii(absl::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// RE2's "\b" is ASCII: a boundary lies between a byte of this class and one outside it.
bool IsWordByte(char c) { return absl::ascii_isalnum(c) || c == '_'; }

// One surface form as an alternative of its rule: the form's text literally, then an optional
// plural. A "\b" stands only beside a word byte of the form (or of the plural), where it means "not
// inside a longer word"; beside a non-word byte it would instead demand a word byte next to the
// form, so "c++" or "u.s." could never be found before a blank. The plural groups capture nothing,
// so that the groups of the whole expression are exactly its rules.
std::string Alternative(const std::string& form) {
  std::string alternative = IsWordByte(form.front()) ? "\\b" : "";
  absl::StrAppend(&alternative, RE2::QuoteMeta(form));
  absl::StrAppend(&alternative, IsWordByte(form.back()) ? "(?:s|es)?\\b" : "(?:(?:s|es)\\b)?");
  return alternative;
}

// The rules are put in groups a share at a time, closed after this many alternatives: an expression
// this small names a match in a few microseconds, where one over the whole of a large dictionary
// takes RE2 a step per alternative and byte.
constexpr std::size_t kAlternativesPerGroups = 64;

absl::StatusOr<std::unique_ptr<RE2>> Compile(const std::string& pattern) {
  RE2::Options options(RE2::Quiet);
  options.set_max_mem(ExpressionMemoryBudget(pattern.size()));
  auto regex = std::make_unique<RE2>(pattern, options);
  if (!regex->ok()) return absl::InvalidArgumentError(regex->error());
  return regex;
}

}  // namespace

int64_t ExpressionMemoryBudget(std::size_t pattern_bytes) {
  constexpr int64_t kLeast = int64_t{8} << 20;  // RE2's own default
  constexpr int64_t kBytesPerPatternByte = 512;
  return std::max(kLeast, static_cast<int64_t>(pattern_bytes) * kBytesPerPatternByte);
}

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
  // Every alternative of every rule, in order, and the rules' groups for naming, a share at a time.
  std::vector<std::string> all_alternatives;
  std::vector<RuleGroups> rule_groups;
  std::vector<std::string> groups;
  std::vector<std::optional<EntityMatch>> names(1);  // Group 0 is the whole match.
  std::size_t group_alternatives = 0;
  const auto close_groups = [&]() -> absl::Status {
    absl::StatusOr<std::unique_ptr<RE2>> regex =
        Compile(absl::StrCat("(?i)", absl::StrJoin(groups, "|")));
    if (!regex.ok()) return regex.status();
    rule_groups.push_back({*std::move(regex), std::move(names)});
    groups.clear();
    names.assign(1, std::nullopt);
    group_alternatives = 0;
    return absl::OkStatus();
  };
  FormIndex form_index;
  bool all_ascii = true;
  // Two rules of the same entity and rule names could not be told apart in a match.
  absl::flat_hash_set<std::pair<std::string, std::string>> rule_names;
  for (const Entity& entity : entities) {
    for (const DictionaryRule& rule : entity.rules) {
      std::vector<std::string> alternatives;
      for (const std::string& form : GetUniqueNames(rule)) {
        // An empty form would match the empty text at every word start and hide later rules there.
        if (form.empty()) continue;
        alternatives.push_back(Alternative(form));
        all_ascii = all_ascii && IsAscii(form);
        form_index.forms.try_emplace(
            form, FormIndex::Form{all_alternatives.size() + alternatives.size() - 1,
                                  form_index.rules.size()});
      }
      if (alternatives.empty()) continue;
      if (!rule_names.emplace(entity.name, rule.name).second) {
        return absl::InvalidArgumentError(absl::StrCat("Duplicate entity and rule name: entity ",
                                                       entity.name, ", rule ", rule.name));
      }
      groups.push_back(absl::StrCat("(", absl::StrJoin(alternatives, "|"), ")"));
      names.push_back(EntityMatch{entity.name, rule.name, ""});
      form_index.rules.push_back(EntityMatch{entity.name, rule.name, ""});
      group_alternatives += alternatives.size();
      all_alternatives.insert(all_alternatives.end(), std::make_move_iterator(alternatives.begin()),
                              std::make_move_iterator(alternatives.end()));
      if (group_alternatives >= kAlternativesPerGroups) {
        if (absl::Status status = close_groups(); !status.ok()) return status;
      }
    }
  }
  if (all_alternatives.empty()) return absl::InvalidArgumentError("No entities provided");
  if (!groups.empty()) {
    if (absl::Status status = close_groups(); !status.ok()) return status;
  }
  absl::StatusOr<std::unique_ptr<RE2>> regex =
      Compile(absl::StrCat("(?i)", absl::StrJoin(all_alternatives, "|")));
  if (!regex.ok()) return regex.status();
  if (!all_ascii) form_index = FormIndex();
  return std::unique_ptr<RegexNER>(
      new RegexNER(*std::move(regex), std::move(rule_groups), std::move(form_index)));
}

RegexNER::RegexNER(std::unique_ptr<RE2> regex) : regex_(std::move(regex)) {
  RuleGroups own{nullptr,
                 std::vector<std::optional<EntityMatch>>(regex_->NumberOfCapturingGroups() + 1)};
  for (const auto& [name, index] : regex_->NamedCapturingGroups()) {
    absl::StatusOr<EntityMatch> entry = ParseEntityMatch(name);
    if (!entry.ok()) {
      names_status_ = entry.status();
      return;
    }
    own.names[index] = *std::move(entry);
  }
  rule_groups_.push_back(std::move(own));
}

RegexNER::RegexNER(std::unique_ptr<RE2> regex, std::vector<RuleGroups> rule_groups,
                   FormIndex form_index)
    : regex_(std::move(regex)),
      rule_groups_(std::move(rule_groups)),
      form_index_(std::move(form_index)) {}

RegexNER::~RegexNER() = default;

const std::string& RegexNER::pattern() const { return regex_->pattern(); }

absl::StatusOr<std::vector<EntityMatch>> RegexNER::ExtractEntities(const std::string& text) const {
  if (!names_status_.ok()) return names_status_;
  std::vector<EntityMatch> matches;
  std::vector<re2::StringPiece> captured;
  re2::StringPiece span;
  std::size_t position = 0;
  // Each search sees the whole text, so "\b" at `position` still looks at the byte before it.
  while (position <= text.size() &&
         regex_->Match(text, position, text.size(), RE2::UNANCHORED, &span, 1)) {
    const auto begin = static_cast<std::size_t>(span.data() - text.data());
    std::size_t end = begin + span.size();
    if (!span.empty()) {
      absl::StatusOr<std::optional<EntityMatch>> match = NameMatch(text, begin, end, captured);
      if (!match.ok()) return match.status();
      if (match->has_value()) matches.push_back(**std::move(match));
    } else {
      // An empty match would be found again at the same place: move on by one code point.
      if (end >= text.size()) break;
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    position = end;
  }
  return matches;
}

absl::StatusOr<std::optional<EntityMatch>> RegexNER::NameMatch(
    const std::string& text, std::size_t begin, std::size_t end,
    std::vector<re2::StringPiece>& captured) const {
  // The search took, at `begin`, the first alternative that matches there at all, so no earlier
  // alternative matches exactly the span, and the first share of the rules whose expression does
  // holds that alternative; matched anchored at both ends, with the text around the span in view,
  // that expression takes the same alternative. The forms of an ASCII dictionary find that
  // alternative for ASCII text without an expression (see `FormIndex`).
  const absl::string_view span(text.data() + begin, end - begin);
  if (!form_index_.forms.empty() && IsAscii(span)) {
    const bool boundary_at_end =
        IsWordByte(text[end - 1]) != (end < text.size() && IsWordByte(text[end]));
    const std::string lower = absl::AsciiStrToLower(span);
    const absl::string_view key(lower);
    const FormIndex::Form* earliest = nullptr;
    for (const absl::string_view plural : {"", "s", "es"}) {
      if (!absl::EndsWith(key, plural) || key.size() == plural.size()) continue;
      const absl::string_view form = key.substr(0, key.size() - plural.size());
      const auto it = form_index_.forms.find(form);
      if (it == form_index_.forms.end()) continue;
      // "\b" follows a plural, and a form without one that ends in a word byte.
      const bool needs_boundary = !plural.empty() || IsWordByte(form.back());
      if (needs_boundary && !boundary_at_end) continue;
      if (earliest == nullptr || it->second.order < earliest->order) earliest = &it->second;
    }
    if (earliest != nullptr) {
      EntityMatch match = form_index_.rules[earliest->rule];
      match.text = std::string(span);
      return match;
    }
  }
  for (const RuleGroups& groups : rule_groups_) {
    const RE2& regex = groups.regex != nullptr ? *groups.regex : *regex_;
    const int group_count = regex.NumberOfCapturingGroups();
    captured.resize(group_count + 1);
    if (!regex.Match(text, begin, end, RE2::ANCHOR_BOTH, captured.data(), group_count + 1)) {
      continue;
    }
    for (int i = 1; i <= group_count; ++i) {
      if (captured[i].empty()) continue;
      if (!groups.names[i].has_value()) return std::nullopt;
      EntityMatch match = *groups.names[i];
      match.text = std::string(captured[i].data(), captured[i].size());
      return match;
    }
    return std::nullopt;
  }
  return absl::InternalError(
      absl::StrCat("No rule matches the entity found: ", text.substr(begin, end - begin)));
}

}  // namespace velkara::library
