#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_CHUNK_PULLER_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_CHUNK_PULLER_H_

// `ChunkPuller` reads a text-chunk stream the way the filters of this directory read their
// sources: `HasNext()` and, when it is true, `Read()`. When the stream lends its results (a
// `LendingTextStream`, as every stage of this directory is), the two steps are one call into it,
// and the result stays where that stream keeps it instead of being moved: a chunk that passes a
// chain of filters unchanged is then neither moved nor copied from one filter to the next, and
// each filter costs one call per chunk.
//
// When, further, the stages below are idle and each is held only by the one above it, the puller
// reads the source at the bottom of them itself and pushes each chunk up through their `Push`
// (see `LendingTextStream`): the stages then take no call of their own paths. A stage that declines
// a chunk, or a failure or the end of that source, sends the read back onto the stages' own paths,
// the chunk or failure handed to the stage that is to read it next (`Inject`). Each chunk's bytes
// are looked at once, against a table of what each stage has to see (`ChunkInterest`): a stage
// that passes plain chunks is not called for one.
//
// Example:
//   ChunkPuller puller(source_);
//   while (absl::StatusOr<std::string>* chunk = puller.Pull()) Use(*chunk);
//
// Thread-safety: as thread-safe as the stream it reads.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/core/text_processing/internal/result_slot.h"
#include "library/core/text_processing/internal/text_filter.h"

namespace velkara::internal {

class ChunkPuller {
 public:
  // `source` is the reader's own reference to its source, which must outlive the puller. With
  // `reader_interest`, the bytes of a chunk that the reader itself has to see, `PulledPlain()` may
  // tell the reader that a chunk holds none of them; it must outlive the puller too.
  explicit ChunkPuller(const std::shared_ptr<InputStream<std::string>>& source,
                       const ChunkInterest* reader_interest = nullptr)
      : source_(source), lender_(dynamic_cast<LendingTextStream*>(source.get())) {
    if (reader_interest != nullptr) AddToTable(kReaderClass, *reader_interest);
  }

  ChunkPuller(const ChunkPuller&) = delete;
  ChunkPuller& operator=(const ChunkPuller&) = delete;

  // The stages of the chain are alive: the reader holds the first, and each the next.
  ~ChunkPuller() { LeaveChain(); }

  // Returns null when the source's `HasNext()` is false; otherwise the result of the source's
  // `Read()`, which the caller may change or move from, and which stays valid until the next
  // `Pull`.
  // (Inline in every reader: it runs once per chunk in each filter of a chain.)
  ABSL_ATTRIBUTE_ALWAYS_INLINE absl::StatusOr<std::string>* Pull() {
    TakeNone take;
    return PullTaking(take);
  }

  // `Pull`, again and again while its result is plain (see `PulledPlain`) and `take(chunk)` takes
  // the chunk (returns true); returns the first result not taken. `take` keeps no reference to the
  // chunk. (A reader that only gathers most chunks takes them here, in the loop that reads them.)
  template <typename Take>
  ABSL_ATTRIBUTE_ALWAYS_INLINE absl::StatusOr<std::string>* PullTaking(Take& take) {
    if (injected_ != nullptr) {
      pulled_plain_ = false;
      return std::exchange(injected_, nullptr);
    }
    if (LendingTextStream* lender = ExclusiveLender()) return PullThrough(*lender, take);
    return Read();
  }

  // True only when the result of the last `Pull` is a chunk, not empty, that holds none of the
  // bytes of the reader's interest (then, and only then, the puller has looked at its bytes).
  bool PulledPlain() const { return pulled_plain_; }

  // The stages of the chain may no longer be idle.
  void ChainChanged() { chain_holds_ = false; }

  // True iff a result handed to the puller waits for the next `Pull`.
  bool HasInjected() const { return injected_ != nullptr; }

  // Makes `chunk`, the next result of the source, read elsewhere, the one the next `Pull` returns.
  // It must stay valid until then.
  void Inject(absl::StatusOr<std::string>* chunk) { injected_ = chunk; }

 private:
  // The source, when it lends its results and the reader's reference is its only one.
  LendingTextStream* ExclusiveLender() const {
    // A result left in the source is only safe while no one else can read the source and so
    // replace it: while the reader's reference is the only one. Checked on every call, since a
    // weak reference locked later would make another.
    return lender_ != nullptr && source_.use_count() == 1 ? lender_ : nullptr;
  }

  ABSL_ATTRIBUTE_NOINLINE absl::StatusOr<std::string>* Read() { return ReadInline(); }

  ABSL_ATTRIBUTE_ALWAYS_INLINE absl::StatusOr<std::string>* ReadInline() {
    pulled_plain_ = false;
    read_.Clear();
    if (!source_->HasNext()) return nullptr;
    return &read_.Fill([&] { return source_->Read(); });
  }

  // `Pull`, with the source read inline: for the reader that pushes chunks through a chain, which
  // reads the source at its bottom for every chunk this way.
  ABSL_ATTRIBUTE_ALWAYS_INLINE absl::StatusOr<std::string>* PullReadingInline() {
    if (injected_ != nullptr || ExclusiveLender() != nullptr) return Pull();
    return ReadInline();
  }

  // Stages deeper than this are read through their own paths; a chain is rarely half as long.
  static constexpr int kMaxFused = 8;

  // The `take` of `Pull`: takes nothing.
  struct TakeNone {
    bool operator()(const std::string&) const { return false; }
  };

  // `PullTaking` from `top`, the source, which is held only by this reader. (Most chunks are plain
  // for every stage and go out as they came, with no call: that path alone is here, so that it
  // keeps few values across the call that reads the chunk.)
  template <typename Take>
  ABSL_ATTRIBUTE_NOINLINE absl::StatusOr<std::string>* PullThrough(LendingTextStream& top,
                                                                   Take& take) {
    while (true) {
      if (ABSL_PREDICT_FALSE(!chain_holds_)) return PullThroughPushing(top);
      absl::StatusOr<std::string>* chunk = pullers_[chain_length_ - 1]->PullReadingInline();
      if (ABSL_PREDICT_FALSE(chunk == nullptr || !chunk->ok())) return NotPushed(top, chunk);
      const uint32_t classes = Classes(**chunk);
      if (ABSL_PREDICT_FALSE(((classes | ~plain_stages_) & chain_mask_) != 0)) {
        return PullThroughPushing(top, chunk, classes);
      }
      pulled_plain_ = (classes & kReaderClass) == 0;
      if (!pulled_plain_ || !take(static_cast<const std::string&>(**chunk))) return chunk;
      // Taken: the next chunk comes as `Pull` would find it.
      if (ABSL_PREDICT_FALSE(injected_ != nullptr || ExclusiveLender() == nullptr)) return Pull();
    }
  }

  // `PullThrough` for a chain to be found, or from `chunk`, read from the bottom of the chain,
  // whose bytes are in `classes`, when a stage has to see it.
  ABSL_ATTRIBUTE_NOINLINE absl::StatusOr<std::string>* PullThroughPushing(
      LendingTextStream& top, absl::StatusOr<std::string>* chunk = nullptr,
      uint32_t classes = 0) {
    while (true) {
      if (chunk == nullptr) {
        if (!chain_holds_ && !FindChain(top)) return OwnPaths(top);
        chunk = pullers_[chain_length_ - 1]->Pull();
        if (chunk == nullptr || !chunk->ok()) return NotPushed(top, chunk);
        classes = Classes(**chunk);
      }
      if (((classes | ~plain_stages_) & chain_mask_) == 0 || PushThrough(top, chunk, classes)) {
        pulled_plain_ = (classes & kReaderClass) == 0;
        return chunk;
      }
      // A stage took the chunk and put out nothing: the next one.
      chunk = nullptr;
    }
  }

  // `PullThrough` for the end or a failure of the source below the chain (`chunk` null or not
  // ok): the failure goes to the stage that reads the source, and each stage reads on its own path.
  ABSL_ATTRIBUTE_NOINLINE absl::StatusOr<std::string>* NotPushed(
      LendingTextStream& top, absl::StatusOr<std::string>* chunk) {
    if (chunk != nullptr) pullers_[chain_length_ - 1]->Inject(chunk);
    return OwnPaths(top);
  }

  // Pushes `chunk`, whose bytes are in `classes` (see `Classes`), up through the stages that have
  // to see it, from the bottom one. Returns false when a stage took the chunk and put out nothing,
  // and the next chunk is wanted; otherwise sets `chunk` to the result of `top`, and `classes` to
  // its classes (all, when it was not pushed). (Inline in its one caller: a chunk that a stage has
  // to see takes one call fewer.)
  ABSL_ATTRIBUTE_ALWAYS_INLINE bool PushThrough(LendingTextStream& top,
                                                absl::StatusOr<std::string>*& chunk,
                                                uint32_t& classes) {
    uint32_t to_call = (classes | ~plain_stages_) & chain_mask_;
    while (to_call != 0) {
      const int i = 31 - __builtin_clz(to_call);
      const Pushed pushed = chain_[i]->Push(*chunk);
      if (pushed == Pushed::kSame) {
        // The chunk's classes still hold.
        to_call &= (uint32_t{1} << i) - 1;
        continue;
      }
      if (pushed == Pushed::kOut) {
        NotePlain(i);
      } else if (pushed == Pushed::kOutBusy) {
        chain_holds_ = false;
      } else if (pushed == Pushed::kNothing) {
        NotePlain(i);
        return false;
      } else {
        // The stage reads the chunk on its own path, and the stages above it read from it.
        pullers_[i]->Inject(chunk);
        chunk = OwnPaths(top);
        classes = ~uint32_t{0};
        return true;
      }
      // The stage may have changed the chunk.
      classes = Classes(**chunk);
      to_call = (classes | ~plain_stages_) & chain_mask_ & ((uint32_t{1} << i) - 1);
    }
    return true;
  }

  // The classes of the bytes of `chunk`: bit i set iff the i-th stage of the chain has to see one
  // of them (or, for `kReaderClass`, the reader), all bits for the empty chunk. One pass over the
  // bytes, whatever the number of stages.
  ABSL_ATTRIBUTE_ALWAYS_INLINE uint32_t Classes(const std::string& chunk) const {
    if (chunk.empty()) return ~uint32_t{0};
#if defined(__GLIBCXX__)
    // A libstdc++ string's buffer holds capacity() + 1 bytes, at least 16, so the 8 bytes from
    // data() can be read whatever the size: a chunk of at most 8 bytes (most tokens) is classified
    // without a branch, where a loop over its few bytes would mispredict its exit on most tokens.
    if (chunk.size() <= 8) {
      const std::size_t n = chunk.size();
      uint64_t word;
      std::memcpy(&word, chunk.data(), sizeof(word));
      word &= ~uint64_t{0} >> (64 - 8 * n);
      uint32_t found = 0;
      if (ABSL_PREDICT_TRUE(interest_table_[0] == 0)) {
        // The bytes past the end, now zero, add nothing: no one has to see a zero byte.
        for (std::size_t k = 0; k < 8; ++k) found |= interest_table_[(word >> (8 * k)) & 0xFF];
      } else {
        for (std::size_t k = 0; k < 8; ++k) {
          found |= interest_table_[(word >> (8 * k)) & 0xFF] & (0u - static_cast<uint32_t>(k < n));
        }
      }
      // A zero byte in `pairs` for each space followed by a space (the bytes past the end are zero,
      // no space, and the top byte of the shifted word is set, so the last byte pairs with none);
      // a borrow of the subtraction below reaches only bytes above a zero one.
      const uint64_t other = word ^ 0x2020202020202020u;
      const uint64_t pairs = other | (other >> 8) | (uint64_t{0xFF} << 56);
      if (((pairs - 0x0101010101010101u) & ~pairs & 0x8080808080808080u) != 0) {
        found |= doubled_space_classes_;
      }
      return found;
    }
#endif
    uint32_t found = 0;
    uint32_t pairs = 0;
    uint32_t previous = 0;
    for (const char c : chunk) {
      const uint32_t classes = interest_table_[static_cast<uint8_t>(c)];
      found |= classes;
      pairs |= classes & previous;
      previous = classes;
    }
    if ((pairs & kSpaceClass) != 0) found |= doubled_space_classes_;
    return found;
  }

  // Asks the i-th stage of the chain whether it passes plain chunks now.
  void NotePlain(int i) {
    const uint32_t bit = uint32_t{1} << i;
    const ChunkInterest* interest = chain_[i]->PlainInterest();
    if (interest == nullptr) {
      plain_stages_ &= ~bit;
      return;
    }
    // The stages of a chain stay where they are for the life of the reader (each holds its
    // source), and each has the same interest all its life: the table is filled once per stage.
    if (in_table_[i] != chain_[i]) {
      AddToTable(bit, *interest);
      in_table_[i] = chain_[i];
    }
    plain_stages_ |= bit;
  }

  // Makes `interest` the one of the class `bit` in the table.
  void AddToTable(uint32_t bit, const ChunkInterest& interest) {
    for (int c = 0; c < 256; ++c) {
      interest_table_[c] =
          static_cast<uint16_t>((interest_table_[c] & ~bit) | (interest.bytes[c] ? bit : 0));
    }
    doubled_space_classes_ = (doubled_space_classes_ & ~bit) | (interest.doubled_space ? bit : 0);
  }

  // Reads `top` on its own path; the stages of the chain may no longer be idle afterwards.
  absl::StatusOr<std::string>* OwnPaths(LendingTextStream& top) {
    chain_holds_ = false;
    pulled_plain_ = false;
    return top.Lend();
  }

  // Drops the chain, if any.
  void LeaveChain() {
    for (int i = 0; i < chain_length_; ++i) {
      if (chain_[i]->driver_ == this) chain_[i]->driver_ = nullptr;
    }
    chain_length_ = 0;
    chain_holds_ = false;
  }

  // Finds the idle stages from `top` down, each held only by the one above, and the readers of
  // their sources. Returns false when `top` is not idle.
  bool FindChain(LendingTextStream& top) {
    LeaveChain();
    int n = 0;
    bool complete = true;
    for (LendingTextStream* stage = &top; stage != nullptr;) {
      if (n == kMaxFused) break;
      ChunkPuller* puller = stage->IdlePuller();
      if (puller == nullptr) {
        // A busy stage may become idle: the chain is found again on the next call.
        complete = false;
        break;
      }
      chain_[n] = stage;
      pullers_[n++] = puller;
      // A stage is driven by one reader at a time: the one before it no longer holds its chain.
      if (stage->driver_ != nullptr && stage->driver_ != this) stage->driver_->LeaveChain();
      stage->driver_ = this;
      stage = puller->ExclusiveLender();
    }
    chain_length_ = n;
    chain_mask_ = (uint32_t{1} << n) - 1;
    plain_stages_ = 0;
    for (int i = 0; i < n; ++i) NotePlain(i);
    chain_holds_ = n > 0 && complete;
    return n > 0;
  }

  const std::shared_ptr<InputStream<std::string>>& source_;
  // The source, when it lends its results.
  LendingTextStream* const lender_;
  // The last result read otherwise.
  ResultSlot<absl::StatusOr<std::string>> read_;
  // A result read elsewhere, for the next `Pull`.
  absl::StatusOr<std::string>* injected_ = nullptr;
  // The idle stages from the source down, found last, and the readers of their sources;
  // `chain_holds_` is false once they may no longer be idle. While it is true, every stage is idle
  // and held only by the one above: a stage stays idle while only `Push` is called on it (any other
  // call clears `chain_holds_`, see `LendingTextStream::NoteCall`, and one made through a reference
  // taken later clears it before it can change the stage) and says when `Push` leaves it busy. (The
  // stages below the source never change: each holds its own source for its whole life.)
  LendingTextStream* chain_[kMaxFused];
  ChunkPuller* pullers_[kMaxFused];
  int chain_length_ = 0;
  // Bit i for each stage of the chain.
  uint32_t chain_mask_ = 0;
  bool chain_holds_ = false;
  // Bit i set iff the i-th stage of the chain passes plain chunks now.
  uint32_t plain_stages_ = 0;
  // For each byte: bit i set iff the i-th stage of the chain has to see a chunk holding it (once
  // the stage is in `in_table_`), `kReaderClass` iff the reader has to, and `kSpaceClass` for the
  // space.
  static constexpr uint16_t kSpaceClass = uint16_t{1} << kMaxFused;
  static constexpr uint16_t kReaderClass = uint16_t{1} << (kMaxFused + 1);
  std::array<uint16_t, 256> interest_table_ = [] {
    std::array<uint16_t, 256> table{};
    table[' '] = kSpaceClass;
    return table;
  }();
  // The classes that have to see a chunk with two spaces side by side.
  uint32_t doubled_space_classes_ = 0;
  // See `PulledPlain`.
  bool pulled_plain_ = false;
  // The stage whose interest fills bit i of the table, if any.
  LendingTextStream* in_table_[kMaxFused] = {};
};

inline void LendingTextStream::NoteCall() {
  if (driver_ != nullptr) driver_->ChainChanged();
}

}  // namespace velkara::internal

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_CHUNK_PULLER_H_
