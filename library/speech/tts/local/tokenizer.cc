/*
 * Loads a JSON object that maps single characters to 32-bit ids and turns UTF-8 text into id lists
 * that begin with 0. `Create` checks the file and builds the code-point map. The constructor then
 * copies every id below `kTableCodePoints` into a fixed array, once. `TokenizeInto` serves both
 * `Tokenize` and the 64-bit `TokenizeWide`: it looks code points below the table bound up in the
 * array and all others in the map. The interface's own `TokenizeWide` widens the result of
 * `Tokenize` for implementations that do not override it.
 */
#include "library/speech/tts/local/tokenizer.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "library/speech/tts/local/unicode_strings.h"
#include "nlohmann/json.hpp"

namespace velkara::library {
namespace {

// How many unknown characters of one call the warning names.
constexpr std::size_t kQuotedUnknownCharacters = 5;

}  // namespace

absl::StatusOr<std::unique_ptr<TtsTokenizer>> TtsTokenizer::Create(const std::string& path) {
  std::error_code error;
  // The error_code overload does not throw. When the existence check itself fails it returns
  // false, so that case also ends as NotFound.
  if (!std::filesystem::exists(path, error)) {
    return absl::NotFoundError(absl::StrCat("Tokenizer file not found at path: ", path));
  }
  LOG(INFO) << "Loading TTS tokens from: " << path;
  std::ifstream file(path);
  if (!file.is_open())
    return absl::InvalidArgumentError(absl::StrCat("Failed to open file: ", path));

  // Reading with >> stops at the end of the top-level value: what follows it is ignored.
  nlohmann::json document;
  try {
    // The parser itself rejects ill-formed UTF-8 inside strings, so a key such as "\xFF" already
    // fails here as a parse error.
    file >> document;
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("Failed to parse JSON: ", e.what()));
  }
  // An array would silently map "0", "1", ... to its elements.
  if (document.is_array()) {
    // A bare number yields only a key that is not one character, and null yields no members. Both
    // therefore end below as "Tokenizer file is empty." rather than here.
    return absl::InvalidArgumentError("Tokenizer file must hold a JSON object.");
  }

  absl::flat_hash_map<char32_t, int32_t> vocabulary;
  for (const auto& member : document.items()) {
    const std::string& key = member.key();
    const std::optional<std::u32string> code_points = DecodeUtf8(key);
    if (!code_points.has_value()) {
      return absl::InvalidArgumentError("Tokenizer file has a key that is not valid UTF-8.");
    }
    // The empty key has size 0 and is skipped like "ab". Neither counts toward the vocabulary.
    if (code_points->size() != 1) {
      LOG(WARNING) << "Skipping multi-character token: " << key;
      continue;
    }
    const nlohmann::json& value = member.value();
    // Unsigned values are compared as uint64 so that large ones are not read through a negative
    // int64. For example, 4294967296 is refused, while -2147483648 and 2147483647 pass. Strings
    // and floats such as 1.5 fail the integer test.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() &&
         value.get<std::uint64_t>() > std::numeric_limits<int32_t>::max()) ||
        (!value.is_number_unsigned() &&
         (value.get<std::int64_t>() < std::numeric_limits<int32_t>::min() ||
          value.get<std::int64_t>() > std::numeric_limits<int32_t>::max()))) {
      return absl::InvalidArgumentError(
          absl::StrCat("Token id of '", key, "' is not a 32-bit integer."));
    }
    // A code point that appears twice keeps the last id assigned here.
    vocabulary[(*code_points)[0]] = value.get<int32_t>();
  }
  // Reached when every key was skipped, as well as for "{}".
  if (vocabulary.empty()) return absl::InvalidArgumentError("Tokenizer file is empty.");
  LOG(INFO) << "TTS tokenizer created with [" << vocabulary.size() << "] tokens.";
  return std::make_unique<TtsTokenizer>(std::move(vocabulary));
}

TtsTokenizer::TtsTokenizer(absl::flat_hash_map<char32_t, int32_t> vocabulary)
    : vocabulary_(std::move(vocabulary)) {
  // Code points at or above `kTableCodePoints` stay only in the map. Table slots that no key fills
  // stay nullopt and mean unknown.
  for (const auto& [code_point, id] : vocabulary_) {
    if (code_point < kTableCodePoints) table_[code_point] = id;
  }
}

absl::Status TokenizerInterface::TokenizeWide(const std::string& text,
                                              std::vector<int64_t>& ids) const {
  // Cleared first, so `ids` is empty whenever a failure is returned.
  ids.clear();
  absl::StatusOr<std::vector<int32_t>> narrow = Tokenize(text);
  if (!narrow.ok()) return narrow.status();
  ids.assign(narrow->begin(), narrow->end());
  return absl::OkStatus();
}

template <typename Id>
absl::Status TtsTokenizer::TokenizeInto(const std::string& text, std::vector<Id>& ids) const {
  ids.clear();
  if (text.empty()) return absl::InvalidArgumentError("Input text is empty.");
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // At most one id per byte, and the start id: written in place, then cut to what was written.
  ids.resize(n + 1);
  ids[0] = 0;
  std::size_t written = 1;
  // Text may be untrusted and long: its unknown characters make one log line per call, not one
  // each.
  std::size_t unknown = 0;
  std::string first_unknown;
  for (std::size_t i = 0; i < n;) {
    char32_t c;
    // This call is the loop's only way of advancing `i`.
    if (!NextUtf8CodePoint(s, n, i, c)) {
      // No partial result is left on failure.
      ids.clear();
      return absl::InvalidArgumentError("Input text is not valid UTF-8.");
    }
    std::optional<int32_t> id;
    if (c < kTableCodePoints) {
      // Below the bound the table is the only source: an empty slot means unknown even though the
      // map holds the same entries.
      id = table_[c];
    } else if (const auto it = vocabulary_.find(c); it != vocabulary_.end()) {
      id = it->second;
    }
    if (!id.has_value()) {
      if (unknown < kQuotedUnknownCharacters) {
        // Only the first five unknown code points are quoted, as decimal numbers: 'c' is written
        // as 99.
        absl::StrAppend(&first_unknown, unknown == 0 ? "" : ", ", static_cast<std::uint32_t>(c));
      }
      ++unknown;
      continue;
    }
    ids[written++] = *id;
  }
  // Drops the slots that skipped characters left unused.
  ids.resize(written);
  if (unknown > 0) {
    LOG(WARNING) << "Unknown characters skipped: " << unknown << " (the first: " << first_unknown
                 << ").";
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<int32_t>> TtsTokenizer::Tokenize(const std::string& text) const {
  std::vector<int32_t> ids;
  if (absl::Status status = TokenizeInto(text, ids); !status.ok()) return status;
  return ids;
}

absl::Status TtsTokenizer::TokenizeWide(const std::string& text, std::vector<int64_t>& ids) const {
  return TokenizeInto(text, ids);
}

}  // namespace velkara::library
