#include "library/speech/tts/local/tts_phonemizer.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "espeak-ng/speak_lib.h"
#include "glog/logging.h"
#include "library/common/os_utils.h"
#include "library/speech/tts/local/unicode_strings.h"
#include "unicode/uchar.h"
#include "unicode/uscript.h"

namespace velkara::library {
namespace {

constexpr char kEspeakSharedDataDir[] = "espeak_ng_data";
constexpr char kEspeakFallbackDataDir[] = "external/_main~_repo_rules~espeak_ng/espeak_ng_data";
constexpr char kLanguage[] = "en-us";
// eSpeak NG's own synthesiser rate: what a successful initialisation returns.
constexpr int kEspeakSampleRate = 22050;
// IPA output (bit 1) with "_" between phonemes (bits 8 to 23).
constexpr int kPhonemeModeIpaUnderscore = 0x5F02;

// eSpeak NG is not thread-safe and keeps one state per process: every call into it holds this lock.
std::mutex& EspeakMutex() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

struct Piece {
  std::string text;
  bool is_punctuation;
};

// Printable ASCII that is neither letter, digit nor space, except the apostrophe, which stays
// inside its word ("don't").
bool IsPunctuationByte(unsigned char c) {
  if (c == '\'') return false;
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool OnlySpaces(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

std::vector<Piece> SplitIntoPieces(const std::string& text) {
  std::vector<Piece> pieces;
  std::string word;
  std::string punctuation;
  for (const char c : text) {
    if (IsPunctuationByte(static_cast<unsigned char>(c))) {
      if (!word.empty()) pieces.push_back({std::move(word), false}), word.clear();
      punctuation.push_back(c);
    } else {
      if (!punctuation.empty())
        pieces.push_back({std::move(punctuation), true}), punctuation.clear();
      word.push_back(c);
    }
  }
  if (!word.empty()) pieces.push_back({std::move(word), false});
  if (!punctuation.empty()) pieces.push_back({std::move(punctuation), true});
  return pieces;
}

// A language name as eSpeak NG writes it in its switch markers: "ko", "en-us", "cmn".
bool IsLanguageName(std::string_view name) {
  return !name.empty() && name.size() <= 16 && absl::ascii_islower(name.front()) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return absl::ascii_islower(c) || absl::ascii_isdigit(c) || c == '-';
         });
}

// Trims ASCII white space, turns line feeds into spaces, halves pairs of spaces in one pass and
// drops the phoneme separator and eSpeak NG's language switch markers.
std::string CleanPhonemes(const std::string& raw) {
  std::string s(absl::StripAsciiWhitespace(raw));
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  std::string halved;
  halved.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    halved.push_back(s[i]);
    if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') ++i;
  }
  std::string out;
  out.reserve(halved.size());
  for (std::size_t i = 0; i < halved.size(); ++i) {
    if (halved[i] == '(') {
      // eSpeak NG marks a switch of language as "(ko)" ... "(en-us)"; the tokeniser would read the
      // marker's letters as phonemes.
      const std::size_t close = halved.find(')', i);
      if (close != std::string::npos && IsLanguageName(halved.substr(i + 1, close - i - 1))) {
        i = close;
        continue;
      }
    }
    if (halved[i] != '_') out.push_back(halved[i]);
  }
  return out;
}

// For each Unicode block, whether the characters it holds of one particular script are mostly of
// another script than Latin. eSpeak NG takes the language of a character from the block it lies
// in, not from its script: a character every script shares but that sits in such a block may make
// it switch voices as a letter of that script would (the Devanagari stress signs and double danda
// switch it to Hindi; on U+10FB, the Georgian paragraph separator, it reads freed memory).
const std::vector<bool>& BlocksOfOtherScripts() {
  static const std::vector<bool>* const blocks = [] {
    const int block_count = u_getIntPropertyMaxValue(UCHAR_BLOCK) + 1;
    std::vector<int> latin(block_count, 0);
    std::vector<int> other(block_count, 0);
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      UErrorCode error = U_ZERO_ERROR;
      const UScriptCode script = uscript_getScript(c, &error);
      if (U_FAILURE(error) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED ||
          script == USCRIPT_UNKNOWN) {
        continue;
      }
      const int block = ublock_getCode(c);
      ++(script == USCRIPT_LATIN ? latin : other)[block];
    }
    auto* foreign = new std::vector<bool>(block_count, false);
    for (int block = 0; block < block_count; ++block) {
      (*foreign)[block] = other[block] > latin[block];
    }
    return foreign;
  }();
  return *blocks;
}

// Whether eSpeak NG's English voice reads `c` itself: Latin letters, and the characters every
// script shares (digits, punctuation, symbols, combining marks) outside the blocks of other
// scripts. Anything else makes eSpeak NG switch to another language's voice in the middle of the
// text, and the Debian builds we ship against then read freed memory (words mixing scripts, archaic
// Hangul jamo, Armenian, the Gurmukhi and Gujarati signs, the Georgian paragraph separator, among
// others); the voice speaks English, so such characters are not spoken.
bool EnglishVoiceReads(char32_t c) {
  // eSpeak NG takes the letters and modifier symbols it has no alphabet for, from the modifier tone
  // letters (U+A700) up to the Hangul syllables (U+AC00), for Korean: after a symbol it spells out,
  // it reads them with the Korean dictionary, which it has by then freed. Latin Extended-D and -E,
  // the modifier tone letters and the Indic number forms lie there; English text has no use for
  // them.
  if (c >= 0xA700 && c < 0xAC00) return false;
  UErrorCode error = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &error);
  if (U_FAILURE(error)) return false;
  if (script == USCRIPT_LATIN) return true;
  if (script != USCRIPT_COMMON && script != USCRIPT_INHERITED) return false;
  return !BlocksOfOtherScripts()[ublock_getCode(static_cast<UChar32>(c))];
}

// The text eSpeak NG is given: control characters (0x01 starts one of its embedded commands, whose
// reader runs past the end of the text) and what the English voice does not read itself become
// spaces. Ill-formed UTF-8 becomes U+FFFD.
std::string TextForEspeak(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : DecodeUtf8WithReplacement(text)) {
    if (IsControlCharacter(c) || !EnglishVoiceReads(c)) {
      out.push_back(' ');
    } else {
      AppendUtf8(c, out);
    }
  }
  return out;
}

absl::StatusOr<std::string> ConvertWithEspeak(const std::string& raw_text) {
  const std::string text = TextForEspeak(raw_text);
  if (text.find_first_not_of(' ') == std::string::npos) return std::string();
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  const void* position = buffer.data();
  std::string result;
  std::lock_guard<std::mutex> lock(EspeakMutex());
  while (position != nullptr) {
    const char* phonemes =
        espeak_TextToPhonemes(&position, espeakCHARS_UTF8, kPhonemeModeIpaUnderscore);
    if (phonemes == nullptr) return absl::InternalError("Failed to phonemize text.");
    result += phonemes;
  }
  return result;
}

// Initialises eSpeak NG once per process. A failed attempt is not remembered: a later `Create`
// tries again (for example once the data folder has been installed).
absl::Status InitializeEspeakOnce() {
  static bool initialized = false;  // Guarded by EspeakMutex().
  {
    std::lock_guard<std::mutex> lock(EspeakMutex());
    if (initialized) return absl::OkStatus();
  }
  absl::StatusOr<std::filesystem::path> data_dir =
      FindDataDirectory(kEspeakSharedDataDir, kEspeakFallbackDataDir);
  if (!data_dir.ok()) return data_dir.status();
  LOG(INFO) << "eSpeak data directory was successfully found at " << *data_dir << ".";
  std::lock_guard<std::mutex> lock(EspeakMutex());
  if (initialized) return absl::OkStatus();
  // Without the do-not-exit flag eSpeak NG ends the host process when its data does not load.
  const int rate =
      espeak_Initialize(AUDIO_OUTPUT_RETRIEVAL, 0, data_dir->c_str(), espeakINITIALIZE_DONT_EXIT);
  if (rate != kEspeakSampleRate) {
    return absl::InternalError(absl::StrCat("Failed to initialize eSpeak-NG with code ", rate));
  }
  const espeak_ERROR voice = espeak_SetVoiceByName(kLanguage);
  if (voice != EE_OK) {
    return absl::InternalError(
        absl::StrCat("Failed to set voice with code: ", static_cast<int>(voice)));
  }
  initialized = true;
  LOG(INFO) << "Successfully initialized eSpeak-NG phonemizer for " << kLanguage << ".";
  return absl::OkStatus();
}

}  // namespace

namespace tts_phonemizer_internal {

absl::StatusOr<std::string> PhonemizeWith(const std::string& text, ConvertFn convert) {
  if (text.empty()) return absl::InvalidArgumentError("Cannot phonemize empty text.");
  if (OnlySpaces(text)) {
    return absl::InvalidArgumentError("Cannot phonemize text made of only spaces.");
  }
  const std::vector<Piece> pieces = SplitIntoPieces(text);
  bool has_word = false;
  for (const Piece& piece : pieces) {
    if (!piece.is_punctuation && !OnlySpaces(piece.text)) has_word = true;
  }
  if (!has_word) {
    return absl::InvalidArgumentError("Cannot phonemize text made of only punctuation or spaces.");
  }

  std::string result;
  for (const Piece& piece : pieces) {
    if (piece.is_punctuation) {
      if (!result.empty() && result.back() != ' ') result.push_back(' ');
      result += piece.text;
      continue;
    }
    if (OnlySpaces(piece.text)) {
      result += piece.text;
      continue;
    }
    const std::size_t core_begin = piece.text.find_first_not_of(' ');
    const std::size_t core_end = piece.text.find_last_not_of(' ') + 1;
    absl::StatusOr<std::string> phonemes =
        convert(piece.text.substr(core_begin, core_end - core_begin));
    if (!phonemes.ok()) return phonemes.status();
    result.append(piece.text, 0, core_begin);
    result += CleanPhonemes(*phonemes);
    result.append(piece.text, core_end, std::string::npos);
  }
  return result;
}

}  // namespace tts_phonemizer_internal

absl::StatusOr<std::unique_ptr<TtsPhonemizer>> TtsPhonemizer::Create() {
  if (absl::Status status = InitializeEspeakOnce(); !status.ok()) return status;
  return std::make_unique<TtsPhonemizer>();
}

absl::StatusOr<std::string> TtsPhonemizer::Phonemize(const std::string& text) const {
  return tts_phonemizer_internal::PhonemizeWith(text, &ConvertWithEspeak);
}

absl::StatusOr<std::string> TtsPhonemizer::PhonemizeImpl(const std::string& text) const {
  return ConvertWithEspeak(text);
}

}  // namespace velkara::library
