#include "library/core/text_processing/emoji_remover.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/attributes.h"
#include "library/core/text_processing/internal/chunk_puller.h"
#include "library/core/text_processing/internal/result_slot.h"
#include "library/core/text_processing/internal/short_text_scan.h"
#include "library/core/text_processing/internal/text_filter.h"
#include "unicode/uchar.h"
#include "unicode/uset.h"
#include "unicode/utf8.h"

namespace velkara {
namespace {

// UTF-8 of U+FFFD, put out in place of each maximal ill-formed subsequence (the same substitution
// as ICU's UTF-8 conversion).
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code points that have at least one of the emoji properties, built once: a lookup in the
// frozen set costs far less than five property lookups.
const USet* EmojiPropertySet() {
  static const USet* const set = [] {
    USet* all = uset_openEmpty();
    for (const UProperty property : {UCHAR_EMOJI, UCHAR_EMOJI_COMPONENT, UCHAR_EMOJI_MODIFIER,
                                     UCHAR_EMOJI_MODIFIER_BASE, UCHAR_EMOJI_PRESENTATION}) {
      UErrorCode error = U_ZERO_ERROR;
      const USet* with_property = u_getBinaryPropertySet(property, &error);
      if (U_SUCCESS(error)) {
        uset_addAll(all, with_property);
      } else {
        // Without the set, the code points of the property are added one by one.
        for (UChar32 c = 0; c <= UCHAR_MAX_VALUE; ++c) {
          if (u_hasBinaryProperty(c, property)) uset_add(all, c);
        }
      }
    }
    uset_freeze(all);
    return all;
  }();
  return set;
}

bool ComputeIsEmoji(int code_point) {
  const UChar32 c = code_point;
  return uset_contains(EmojiPropertySet(), c) && !u_isdigit(c);
}

// ASCII is most of the text, so its answers are computed once.
const std::array<bool, 128>& AsciiEmojiTable() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (int c = 0; c < 128; ++c) t[c] = ComputeIsEmoji(c);
    return t;
  }();
  return table;
}

// The code points below this, which hold nearly every emoji and the text around them, have their
// answers in a table.
constexpr int kTabledCodePoints = 0x20000;

const std::bitset<kTabledCodePoints>& EmojiTable() {
  static const std::bitset<kTabledCodePoints> table = [] {
    std::bitset<kTabledCodePoints> t;
    const USet* set = EmojiPropertySet();
    for (int32_t item = 0; item < uset_getItemCount(set); ++item) {
      UChar32 first = 0;
      UChar32 last = 0;
      UErrorCode error = U_ZERO_ERROR;
      // Every item of a set of code points is a range (strings have a length above 0).
      if (uset_getItem(set, item, &first, &last, nullptr, 0, &error) != 0 || U_FAILURE(error)) {
        continue;
      }
      for (UChar32 c = first; c <= last && c < kTabledCodePoints; ++c) t.set(c, ComputeIsEmoji(c));
    }
    return t;
  }();
  return table;
}

// Byte classes for the check that lets a chunk through unchanged: `kMustFilter` for a byte of a
// non-ASCII character or an ASCII emoji, `kSpace` for the space.
constexpr uint8_t kMustFilter = 1;
constexpr uint8_t kSpace = 2;

const std::array<uint8_t, 256>& UnchangedCheckTable() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
      if (c >= 0x80 || AsciiEmojiTable()[c]) t[c] = kMustFilter;
    }
    t[' '] = kSpace;
    return t;
  }();
  return table;
}

// The chunks that cannot pass unchanged: with a byte of a non-ASCII character or an ASCII emoji,
// or with two spaces side by side.
const internal::ChunkInterest& EmojiInterest() {
  static const internal::ChunkInterest interest = [] {
    internal::ChunkInterest i;
    for (int c = 0; c < 256; ++c) i.bytes[c] = (UnchangedCheckTable()[c] & kMustFilter) != 0;
    i.doubled_space = true;
    return i;
  }();
  return interest;
}

// Returns the number of bytes at the end of `text` that form a proper prefix of a well-formed UTF-8
// sequence (0 to 3): the part of a character that the next chunk may complete. Bytes that can no
// longer become a well-formed sequence are not counted; they are ill-formed now.
std::size_t IncompleteTailLength(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<uint8_t>(text[n - back]);
    if (U8_IS_TRAIL(lead)) continue;
    std::size_t needed = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 4;
    }
    if (back >= needed) return 0;  // Complete, or not a lead byte at all.
    if (back >= 2) {
      // The second byte of E0, ED, F0 and F4 sequences has a narrower range.
      const auto t1 = static_cast<uint8_t>(text[n - back + 1]);
      const bool valid =
          needed == 3 ? U8_IS_VALID_LEAD3_AND_T1(lead, t1) : U8_IS_VALID_LEAD4_AND_T1(lead, t1);
      if (!valid) return 0;
    }
    return back;
  }
  return 0;
}

// The ASCII emoji ('#' and '*' in current Unicode data), for the check of a short chunk; nothing
// if there were too many for a `ByteSet`.
const std::optional<internal::ByteSet>& AsciiEmojiSet() {
  static const std::optional<internal::ByteSet> set = []() -> std::optional<internal::ByteSet> {
    std::string bytes;
    for (int c = 0; c < 128; ++c) {
      if (AsciiEmojiTable()[c]) bytes.push_back(static_cast<char>(c));
    }
    if (bytes.size() > internal::kShortTextLength) return std::nullopt;
    return internal::ByteSet(bytes);
  }();
  return set;
}

// Returns true iff `text` is ASCII without emoji and without two spaces side by side: most chunks
// of an answer, which then go out as they came.
// `ascii_emoji` is `AsciiEmojiSet()`.
bool PassesUnchanged(const std::string& text, const std::array<uint8_t, 256>& classes,
                     const std::optional<internal::ByteSet>& ascii_emoji) {
  if (ascii_emoji.has_value()) {
    if (const std::optional<internal::ShortText> short_text = internal::ShortText::Of(text)) {
      const uint32_t spaces = short_text->Matches(' ');
      return (short_text->NonAscii() | short_text->Matches(*ascii_emoji) |
              (spaces & (spaces >> 1))) == 0;
    }
  }
  // Without a branch but the loop's own, since a mispredicted exit per byte class would cost more
  // than the few bytes of a token.
  uint8_t found = 0;
  uint8_t after_space = 0;  // `kSpace` right after a space.
  for (const char ch : text) {
    const uint8_t c = classes[static_cast<uint8_t>(ch)];
    found |= c & (kMustFilter | after_space);
    after_space = c & kSpace;
  }
  return found == 0;
}

// Decodes the character at `i` of `bytes` into `c` (U+FFFD for an ill-formed sequence), moves `i`
// past it, and returns true iff it goes out: it is no emoji, nor a space after a space put out for
// the same chunk (`last_was_space` tells, and is kept up to date).
ABSL_ATTRIBUTE_ALWAYS_INLINE inline bool NextStays(const uint8_t* bytes, int32_t& i, int32_t length,
                                                   const std::array<bool, 128>& ascii_emoji,
                                                   bool& last_was_space, UChar32& c) {
  bool drop;
  if (bytes[i] < 0x80) {
    c = bytes[i++];
    drop = ascii_emoji[c];
  } else {
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    // `isEmoji` for a code point from U+0080 up, without a call for most.
    drop = c < kTabledCodePoints ? EmojiTable()[c] : ComputeIsEmoji(c);
  }
  if (drop) return false;
  drop = c == ' ' && last_was_space;
  last_was_space = c == ' ';
  return !drop;
}

// Appends `text` to `out` without emoji, and without a space that would follow a space put out for
// the same chunk (`last_was_space`: the last byte put out for it before `text` is one). Bytes that
// stay are copied in runs.
void AppendFiltered(std::string_view text, const std::array<bool, 128>& ascii_emoji,
                    std::string& out, bool last_was_space = false) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  out.reserve(out.size() + text.size());
  int32_t run_start = 0;  // First byte of the run not yet copied.
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    const bool stays = NextStays(bytes, i, length, ascii_emoji, last_was_space, c);
    // U+FFFD may stand for ill-formed bytes, which must not be copied.
    if (!stays || c == 0xFFFD) {
      out.append(text.data() + run_start, start - run_start);
      if (stays) out.append(kReplacement);
      run_start = i;
    }
  }
  out.append(text.data() + run_start, length - run_start);
}

// Where `FilterInPlace` stopped: before the byte `read`, with the bytes that stay before it moved
// to the first `written` bytes, and `last_was_space` as `AppendFiltered` takes it for the rest.
struct InPlaceStop {
  int32_t read;
  int32_t written;
  bool last_was_space;
};

// Returns where `FilterInPlace` of `text` would first drop a character or stop: with `read` past
// the first character dropped and `written` at its start, or both at the first U+FFFD or
// ill-formed or incomplete character; `written` is the size of `text` iff nothing changes. (A look
// at each character, with nothing moved: most chunks pushed to the stage for their non-ASCII bytes
// hold letters of other scripts, and go out as they came.)
InPlaceStop FirstChange(std::string_view text, const std::array<bool, 128>& ascii_emoji) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool last_was_space = false;
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    if (bytes[i] < 0x80) {
      const uint8_t byte = bytes[i++];
      const bool space = byte == ' ';
      if (ascii_emoji[byte] || (space && last_was_space)) {
        return InPlaceStop{i, start, last_was_space || space};
      }
      last_was_space = space;
      continue;
    }
    UChar32 c;
    // A negative `c` for an ill-formed or incomplete sequence.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || c == 0xFFFD) return InPlaceStop{start, start, last_was_space};
    if (c < kTabledCodePoints ? EmojiTable()[c] : ComputeIsEmoji(c)) {
      return InPlaceStop{i, start, last_was_space};
    }
    last_was_space = false;
  }
  return InPlaceStop{length, length, last_was_space};
}

// Filters the first `end` bytes of `chunk` as `AppendFiltered` would into an empty string, but
// within the chunk: only what is dropped moves the bytes after it. Stops at the first U+FFFD, which
// may stand for ill-formed bytes that take more room once replaced; the bytes from there on are
// left as they were. Goes on from `from`, where an earlier call stopped, or the start.
InPlaceStop FilterInPlace(std::string& chunk, int32_t end, const std::array<bool, 128>& ascii_emoji,
                          InPlaceStop from) {
  auto* bytes = reinterpret_cast<uint8_t*>(chunk.data());
  bool last_was_space = from.last_was_space;
  int32_t written = from.written;
  int32_t i = from.read;
  while (i < end) {
    const uint8_t byte = bytes[i];
    if (byte < 0x80) {
      // Most of the bytes: `NextStays` for one byte, without its decoding.
      ++i;
      if (ascii_emoji[byte]) continue;
      const bool space = byte == ' ';
      if (!(space && last_was_space)) bytes[written++] = byte;
      last_was_space = space;
      continue;
    }
    const int32_t start = i;
    const bool last_before = last_was_space;
    UChar32 c;
    const bool stays = NextStays(bytes, i, end, ascii_emoji, last_was_space, c);
    if (c == 0xFFFD) return InPlaceStop{start, written, last_before};
    if (!stays) continue;
    for (int32_t k = start; k < i; ++k) bytes[written++] = bytes[k];
  }
  return InPlaceStop{end, written, last_was_space};
}

}  // namespace

bool isEmoji(int code_point) {
  if (code_point >= 0 && code_point < 128) return AsciiEmojiTable()[code_point];
  if (code_point >= 0 && code_point < kTabledCodePoints) return EmojiTable()[code_point];
  return ComputeIsEmoji(code_point);
}

template <>
class internal::FilterImpl<EmojiRemover> {
 public:
  explicit FilterImpl(std::shared_ptr<InputStream<std::string>> source)
      : source_(std::move(source)), puller_(source_) {}

  bool NotifyWhenReady(std::function<void()> ready) {
    const bool keeps = !carry_.empty() || puller_.HasInjected();
    return internal::NotifyWhenSourceReady(*source_, keeps, std::move(ready));
  }

  bool HasNext() { return !carry_.empty() || puller_.HasInjected() || source_->HasNext(); }

  absl::StatusOr<std::string>* Lend() { return LendFromRead(*this, lent_); }

  nlohmann::json GetMetadata() const { return nlohmann::json::object(); }

  // Every chunk of the source goes out as one result: the stage is always idle.
  internal::ChunkPuller* IdlePuller() { return &puller_; }

  // A chunk is pushed only when it has to be filtered (the reader pushing it has found one of the
  // bytes of `EmojiInterest()` in it) or when a character is carried: the check of `FilterChunk`
  // would find nothing to skip. (`Filter` leaves any other chunk as it came, too.)
  internal::Pushed Push(absl::StatusOr<std::string>& chunk) {
    return Filter(*chunk) ? internal::Pushed::kOut : internal::Pushed::kSame;
  }

  // With a character carried, every chunk completes it.
  const internal::ChunkInterest* PlainInterest() const {
    return carry_.empty() ? &interest_ : nullptr;
  }

  absl::StatusOr<std::string> Read() {
    // Every path returns `result`, so that a chunk that passes unchanged is never moved. When the
    // source has ended inside a character, what is left of it is ill-formed and goes out alone.
    const bool injected = puller_.HasInjected();
    const bool only_carry = !injected && !carry_.empty() && !source_->HasNext();
    absl::StatusOr<std::string> result = injected     ? std::move(*puller_.Pull())
                                         : only_carry ? absl::StatusOr<std::string>(std::string())
                                                      : source_->Read();
    if (only_carry) {
      FlushCarry(*result);
    } else if (result.ok()) {
      FilterChunk(*result);
    }
    return result;
  }

 private:
  // The slow paths are kept out of line, so that a chunk that passes unchanged costs little.

  // Replaces `chunk`, read from the source, with what of it goes out.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void FilterChunk(std::string& chunk) {
    if (!(carry_.empty() && PassesUnchanged(chunk, unchanged_check_, ascii_emoji_set_)))
      Filter(chunk);
  }

  // Puts out what is left of a character at the end of the source, into `out`, which is empty.
  ABSL_ATTRIBUTE_NOINLINE void FlushCarry(std::string& out) {
    AppendFiltered(carry_, ascii_emoji_, out);
    carry_.clear();
  }

  // Replaces `chunk` with its text, after the carried bytes, without emoji and without an
  // incomplete character at its end, which is carried. Returns false iff the chunk goes out as it
  // came, with nothing carried before or after it.
  ABSL_ATTRIBUTE_NOINLINE bool Filter(std::string& chunk) {
    if (carry_.empty()) {
      const InPlaceStop first = FirstChange(chunk, ascii_emoji_);
      if (static_cast<std::size_t>(first.written) == chunk.size()) return false;
      // Within the chunk, as far as it goes. (A character that is dropped is complete: it ends
      // before an incomplete one at the end.)
      const auto end = static_cast<int32_t>(chunk.size() - IncompleteTailLength(chunk));
      const InPlaceStop stop = FilterInPlace(chunk, end, ascii_emoji_, first);
      if (static_cast<std::size_t>(end) < chunk.size()) carry_.assign(chunk, end);
      if (stop.read == end) {
        chunk.resize(stop.written);
        return true;
      }
      std::string out(chunk, 0, stop.written);
      AppendFiltered(std::string_view(chunk).substr(stop.read, end - stop.read), ascii_emoji_, out,
                     stop.last_was_space);
      chunk = std::move(out);
      return true;
    }
    carry_.append(chunk);
    const std::size_t complete = carry_.size() - IncompleteTailLength(carry_);
    std::string out;
    AppendFiltered(std::string_view(carry_).substr(0, complete), ascii_emoji_, out);
    carry_.erase(0, complete);
    chunk = std::move(out);
    return true;
  }

  const std::shared_ptr<InputStream<std::string>> source_;
  // Reads the source when the stage is driven from above (see `internal::ChunkPuller`); the stage's
  // own path reads the source directly, but for a result handed to the puller.
  internal::ChunkPuller puller_;
  const std::array<bool, 128>& ascii_emoji_ = AsciiEmojiTable();
  const internal::ChunkInterest& interest_ = EmojiInterest();
  const std::array<uint8_t, 256>& unchanged_check_ = UnchangedCheckTable();
  const std::optional<internal::ByteSet>& ascii_emoji_set_ = AsciiEmojiSet();
  // The incomplete UTF-8 sequence that ended the last chunk, waiting for its remaining bytes.
  std::string carry_;
  // The result of the last `Lend`, which the reader may still use.
  internal::ResultSlot<absl::StatusOr<std::string>> lent_;
};

template class internal::TextFilter<EmojiRemover>;

absl::StatusOr<std::shared_ptr<EmojiRemover>> EmojiRemover::Create(
    std::shared_ptr<InputStream<std::string>> source) {
  return std::shared_ptr<EmojiRemover>(new EmojiRemover(std::make_unique<Impl>(std::move(source))));
}

}  // namespace velkara
