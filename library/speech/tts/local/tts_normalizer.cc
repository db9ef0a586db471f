/*
 * Cleans text in a fixed order. NFKC folding comes first. `RemoveEmojis` then drops emoji and the
 * joiner and selectors and turns control characters into spaces. After that, regular-expression
 * passes remove spaces before the six marks, add one after a mark followed by a letter, collapse
 * white space, space out a single slash between words and delete "///". The result is trimmed
 * last. Each pattern is compiled on first use and never freed, so every call shares the same
 * objects.
 */
#include "library/speech/tts/local/tts_normalizer.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_replace.h"
#include "library/speech/tts/local/unicode_strings.h"
#include "re2/re2.h"
#include "unicode/normalizer2.h"
#include "unicode/uchar.h"
#include "unicode/unistr.h"

namespace velkara::library {
namespace {

constexpr char16_t kZeroWidthJoiner = 0x200D;
constexpr char16_t kVariationSelector16 = 0xFE0F;
constexpr char16_t kVariationSelector15 = 0xFE0E;

// The six marks whose surrounding spaces are regularised, quoted for a character class.
const std::string& QuotedPunctuation() {
  // Escaped so that each mark is literal inside the bracket class built from it.
  static const std::string* const quoted = new std::string(RE2::QuoteMeta(".,;:?!"));
  return *quoted;
}

const RE2& PunctuationSpaceRemovePattern() {
  // "world !" becomes "world!". White space before a mark goes, line breaks included.
  static const RE2* const pattern = new RE2("\\s+([" + QuotedPunctuation() + "])");
  return *pattern;
}

const RE2& PunctuationSpaceAddPattern() {
  // Only a letter after the mark gets a space: "Hi.How" becomes "Hi. How", while "3.14" stays
  // because digits are not letters.
  static const RE2* const pattern = new RE2("([" + QuotedPunctuation() + "])(\\p{L})");
  return *pattern;
}

const RE2& MultiSpaceRemovePattern() {
  static const RE2* const pattern = new RE2("\\s+");
  return *pattern;
}

const RE2& SlashSpaceAddPattern() {
  // Matches do not overlap: in "a/b/c" the first match takes "b", so the result is "a / b/c".
  static const RE2* const pattern = new RE2("(\\w+)/(\\w+)");
  return *pattern;
}

bool IsEmojiCodePoint(UChar32 c) {
  // Digits are kept explicitly even though they carry the Emoji property.
  if (u_isdigit(c)) return false;
  return u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) ||
         u_hasBinaryProperty(c, UCHAR_EMOJI_MODIFIER) ||
         u_hasBinaryProperty(c, UCHAR_EMOJI_MODIFIER_BASE) ||
         u_hasBinaryProperty(c, UCHAR_EMOJI_COMPONENT);
}

// Drops emoji code points (decimal digits always stay), then the joiner and the two variation
// selectors. Control characters become spaces: they are never spoken, and the white space among
// them is collapsed with the rest later.
std::string RemoveEmojis(const std::string& utf8) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  icu::UnicodeString kept;
  // Steps by code point: `U16_LENGTH` is 2 for a surrogate pair and 1 otherwise.
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    // A control character becomes a space rather than vanishing, so the words on either side do
    // not run together.
    if (IsControlCharacter(static_cast<char32_t>(c))) {
      kept.append(static_cast<UChar32>(' '));
    } else if (!IsEmojiCodePoint(c)) {
      kept.append(c);
    }
    i += U16_LENGTH(c);
  }
  kept.findAndReplace(icu::UnicodeString(kZeroWidthJoiner), icu::UnicodeString());
  kept.findAndReplace(icu::UnicodeString(kVariationSelector16), icu::UnicodeString());
  kept.findAndReplace(icu::UnicodeString(kVariationSelector15), icu::UnicodeString());
  std::string out;
  kept.toUTF8String(out);
  return out;
}

}  // namespace

absl::StatusOr<std::unique_ptr<TtsNormalizer>> TtsNormalizer::Create() {
  return std::make_unique<TtsNormalizer>();
}

absl::StatusOr<std::string> TtsNormalizer::Normalize(const std::string& text) const {
  if (text.empty()) return absl::InvalidArgumentError("Input text is empty.");

  UErrorCode status = U_ZERO_ERROR;
  // ICU owns the returned instance, so it is not freed here.
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || nfkc == nullptr) {
    return absl::InternalError("Cannot normalize unicode strings. Cannot get NFKC Instance.");
  }
  std::string folded;
  icu::StringByteSink<std::string> sink(&folded);
  nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                      nullptr, status);
  if (U_FAILURE(status)) {
    return absl::InternalError("Cannot normalize unicode strings. Cannot normalize input string.");
  }

  // Runs after folding, so compatibility forms such as full-width or circled characters reach the
  // emoji test as the plain characters they fold to.
  std::string out = RemoveEmojis(folded);
  // The order matters. Spaces before marks go first, so "Hello \n." ends as "Hello.". Collapsing
  // follows the insertions. Slash spacing comes last.
  RE2::GlobalReplace(&out, PunctuationSpaceRemovePattern(), "\\1");
  RE2::GlobalReplace(&out, PunctuationSpaceAddPattern(), "\\1 \\2");
  RE2::GlobalReplace(&out, MultiSpaceRemovePattern(), " ");
  RE2::GlobalReplace(&out, SlashSpaceAddPattern(), "\\1 / \\2");
  // "a///b" is not matched by the slash pattern, because a word character must follow the first
  // slash. It becomes "ab" here.
  out = absl::StrReplaceAll(out, {{"///", ""}});

  // May be empty, for example when the input was only white space or emoji.
  return std::string(absl::StripAsciiWhitespace(out));
}

}  // namespace velkara::library
