#ifndef VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_REGEX_NER_H_
#define VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_REGEX_NER_H_

// The recogniser of a dictionary, built on one case-insensitive RE2 expression that holds the
// surface forms of every rule as alternatives, so a text is scanned once, left to right, whatever
// the size of the dictionary. The expression has no capturing groups, so RE2 searches it with its
// DFA (a group per rule would keep it from doing so), given a memory budget that grows with the
// expression: within RE2's default one the DFA of a thousand forms gives up, and every search falls
// back to RE2's far slower NFA. Each match found is then named: in a dictionary of ASCII forms,
// when its text is ASCII, by looking its form up; otherwise by small expressions with a capturing
// group per rule, each over a share of the rules, matched against the matched text alone.
//
// Example:
//   auto ner = RegexNER::Create(entities);
//   auto matches = (*ner)->ExtractEntities(text);
//
// Thread-safety: immutable after creation; `ExtractEntities` may run on any number of threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/primitives/entity_recognition/ner_interface.h"

namespace re2 {
class RE2;
class StringPiece;
}  // namespace re2

namespace velkara::library {

class RegexNER : public NERInterface {
 public:
  // Surface forms are literal text (no expression syntax). At one position the earlier rule wins,
  // and within a rule the form that sorts first. Entity and rule names are reported as given,
  // whatever they hold. Fails on a name that is not an identifier, on two rules with forms that
  // have the same entity and rule names, when no rule has a non-empty form ("No entities
  // provided"), and when RE2 refuses an expression (its memory budget).
  static absl::StatusOr<std::unique_ptr<RegexNER>> Create(const std::vector<Entity>& entities);

  // A recogniser over an expression made elsewhere, whose named groups "<entity>__<rule>" name the
  // matches (see `ParseEntityMatch`); `ExtractEntities` fails when a group name does not parse.
  explicit RegexNER(std::unique_ptr<re2::RE2> regex);
  ~RegexNER() override;

  absl::StatusOr<std::vector<EntityMatch>> ExtractEntities(const std::string& text) const override;

  // The text of the expression that is searched.
  const std::string& pattern() const;

 private:
  // Expressions that name a match: a capturing group per rule.
  struct RuleGroups {
    // Null: `regex_` itself.
    std::unique_ptr<re2::RE2> regex;
    // The names of a match of each group, by group number; empty for a group that names nothing.
    // `text` is left empty.
    std::vector<std::optional<EntityMatch>> names;
  };

  // The forms of a dictionary whose forms are all ASCII, which name a match of ASCII text without
  // an expression: the match is the earliest of its forms, without or with a plural, whose end
  // meets the text as its alternative demands (RE2 folds only ASCII onto ASCII text, so no other
  // form can match it; the alternative the search took proves the word boundary at the start).
  struct FormIndex {
    struct Form {
      // The place of the form's first alternative among all of them.
      std::size_t order;
      // Index into `rules`.
      std::size_t rule;
    };
    // Empty when a form is not ASCII or the expression was made elsewhere.
    absl::flat_hash_map<std::string, Form> forms;
    // The entity and rule names of each rule with a form, in order.
    std::vector<EntityMatch> rules;
  };

  RegexNER(std::unique_ptr<re2::RE2> regex, std::vector<RuleGroups> rule_groups,
           FormIndex form_index);

  // The names of the match `text[begin, end)` that the search of `regex_` found, with its text;
  // nothing when the group that matched names nothing. `captured` is room for the groups.
  absl::StatusOr<std::optional<EntityMatch>> NameMatch(
      const std::string& text, std::size_t begin, std::size_t end,
      std::vector<re2::StringPiece>& captured) const;

  const std::unique_ptr<re2::RE2> regex_;
  // In the order of the rules in `regex_`.
  std::vector<RuleGroups> rule_groups_;
  // Empty for an expression made elsewhere.
  FormIndex form_index_;
  // Why the names of `regex_`'s groups could not be read, returned by every extraction.
  absl::Status names_status_;
};

// The RE2 memory budget (`RE2::Options::max_mem`) of an expression of `pattern_bytes`: RE2's
// default at least, and enough for the DFA of a dictionary's expression to keep working states. It
// bounds what the DFA's cache may grow to on any text.
int64_t ExpressionMemoryBudget(std::size_t pattern_bytes);

// InvalidArgument naming the first entity or rule name that is not an identifier.
absl::Status ValidateNames(const std::vector<Entity>& entities);

// The rule's display name and synonyms, ASCII lower-cased, sorted byte-wise, without duplicates.
std::vector<std::string> GetUniqueNames(const DictionaryRule& rule);

// Splits a group name at its first "__" into entity and rule name; `text` is left empty.
absl::StatusOr<EntityMatch> ParseEntityMatch(const std::string& group_name);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_REGEX_NER_H_
