#ifndef VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_REGEX_NER_H_
#define VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_REGEX_NER_H_

// The recogniser of a dictionary, built on one case-insensitive RE2 expression that holds every
// rule as a named group "<entity>__<rule>", so a text is scanned once, left to right, whatever the
// size of the dictionary.
//
// Example:
//   auto ner = RegexNER::Create(entities);
//   auto matches = (*ner)->ExtractEntities(text);
//
// Thread-safety: immutable after creation; `ExtractEntities` may run on any number of threads.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/primitives/entity_recognition/ner_interface.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace velkara::library {

class RegexNER : public NERInterface {
 public:
  // Surface forms are literal text (no expression syntax). At one position the earlier rule wins,
  // and within a rule the form that sorts first. Fails on a name that is not an identifier, on two
  // rules of one name in one entity, when no rule has a non-empty form ("No entities provided"),
  // and when RE2 refuses the expression (its memory budget).
  static absl::StatusOr<std::unique_ptr<RegexNER>> Create(const std::vector<Entity>& entities);

  explicit RegexNER(std::unique_ptr<re2::RE2> regex);
  ~RegexNER() override;

  absl::StatusOr<std::vector<EntityMatch>> ExtractEntities(const std::string& text) const override;

  // The compiled expression's text.
  const std::string& pattern() const;

 private:
  const std::unique_ptr<re2::RE2> regex_;
};

// InvalidArgument naming the first entity or rule name that is not an identifier.
absl::Status ValidateNames(const std::vector<Entity>& entities);

// The rule's display name and synonyms, ASCII lower-cased, sorted byte-wise, without duplicates.
std::vector<std::string> GetUniqueNames(const DictionaryRule& rule);

// Splits a group name at its first "__" into entity and rule name; `text` is left empty.
absl::StatusOr<EntityMatch> ParseEntityMatch(const std::string& group_name);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_ENTITY_RECOGNITION_REGEX_NER_H_
