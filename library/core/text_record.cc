/*
 * Implements the block arithmetic of `ChunkedBytes` and the length encoding of `TextRecord`.
 * Blocks are 32 bytes, doubling over ten blocks (32736 bytes in all), then fixed at 16384 bytes
 * each. Offsets map to a block and a position by closed formulas, not by a search.
 * `TextRecord::Append` writes text bytes, length nibbles and errors into three separate stores,
 * and `Next` reads them back through the four counters of a `Cursor`.
 */
#include "library/core/text_record.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "glog/logging.h"

namespace velkara::library {
namespace {

// Blocks 0 to kGrowingBlocks - 1 double from kFirstBlockBytes; the later ones all have the size of
// the last growing block.
constexpr size_t kFirstBlockShift = 5;
constexpr size_t kFirstBlockBytes = size_t{1} << kFirstBlockShift;
constexpr size_t kGrowingBlocks = 10;
constexpr size_t kLastBlockBytes = kFirstBlockBytes << (kGrowingBlocks - 1);
constexpr size_t kGrowingBytes = kFirstBlockBytes * ((size_t{1} << kGrowingBlocks) - 1);

size_t BlockBytes(size_t block) {
  return block < kGrowingBlocks ? kFirstBlockBytes << block : kLastBlockBytes;
}

size_t BlockStart(size_t block) {
  if (block < kGrowingBlocks) return kFirstBlockBytes * ((size_t{1} << block) - 1);
  return kGrowingBytes + (block - kGrowingBlocks) * kLastBlockBytes;
}

size_t BlockOf(size_t offset) {
  if (offset < kGrowingBytes) {
    // Block b of the growing range starts at 32·(2^b−1). For offset 300: 300>>5 = 9, bit_width(10)
    // = 4, giving block 3, which spans 224 to 479.
    return static_cast<size_t>(std::bit_width((offset >> kFirstBlockShift) + 1)) - 1;
  }
  // Past the growing range, blocks are uniform. Offset 40000 is in block 10 + (40000−32736)/16384
  // = 10.
  return kGrowingBlocks + (offset - kGrowingBytes) / kLastBlockBytes;
}

}  // namespace

void ChunkedBytes::Append(const char* data, size_t count) {
  while (count > 0) {
    // A block is added only when all capacity is used. Blocks are filled in order, so the write
    // always goes into the last block.
    if (size_ == capacity_) {
      const size_t bytes = BlockBytes(blocks_.size());
      // The new block is left uninitialised; only bytes below `size_` are ever read.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      capacity_ += bytes;
    }
    const size_t block = blocks_.size() - 1;
    const size_t at = size_ - BlockStart(block);
    const size_t n = std::min(count, capacity_ - size_);
    std::memcpy(blocks_[block].get() + at, data, n);
    data += n;
    count -= n;
    size_ += n;
  }
}

uint8_t ChunkedBytes::At(size_t offset) const {
  const size_t block = BlockOf(offset);
  // There is no bounds check; `offset` must be below `size()`.
  return static_cast<uint8_t>(blocks_[block][offset - BlockStart(block)]);
}

uint8_t& ChunkedBytes::Back() {
  CHECK_GT(size_, 0u);
  const size_t block = BlockOf(size_ - 1);
  return reinterpret_cast<uint8_t&>(blocks_[block][size_ - 1 - BlockStart(block)]);
}

void ChunkedBytes::CopyOut(size_t offset, size_t count, char* out) const {
  DCHECK_LE(offset + count, size_);
  size_t block = BlockOf(offset);
  size_t at = offset - BlockStart(block);
  while (count > 0) {
    // Copies to the end of the current block at most, then continues from the start of the next
    // one.
    const size_t n = std::min(count, BlockBytes(block) - at);
    std::memcpy(out, blocks_[block].get() + at, n);
    out += n;
    count -= n;
    ++block;
    at = 0;
  }
}

void TextRecord::Append(const absl::StatusOr<std::string>& result) {
  size_t value = 0;
  if (result.ok()) {
    text_.Append(result->data(), result->size());
    // Length plus one keeps an empty text (1) apart from an error (0).
    value = result->size() + 1;
  } else {
    errors_.push_back(result.status());
  }
  // Emits at least one group, so an error writes the single nibble 0. A length of 6 (value 7)
  // needs one nibble; a length of 7 (value 8) needs two: 8 (0 with the continuation bit set), then
  // 1.
  do {
    uint8_t group = value & 7;
    value >>= 3;
    if (value != 0) group |= 8;
    PushNibble(group);
  } while (value != 0);
  ++size_;
}

absl::StatusOr<std::string> TextRecord::Next(Cursor& cursor) const {
  DCHECK_LT(cursor.index, size_);
  size_t value = 0;
  int shift = 0;
  uint8_t group;
  do {
    group = NibbleAt(cursor.nibble++);
    value |= static_cast<size_t>(group & 7) << shift;
    shift += 3;
  } while ((group & 8) != 0);
  ++cursor.index;
  // Errors are stored in order, so the cursor's error count indexes the next one.
  if (value == 0) return errors_[cursor.error++];
  std::string text(value - 1, '\0');
  text_.CopyOut(cursor.text, text.size(), text.data());
  cursor.text += text.size();
  return text;
}

void TextRecord::PushNibble(uint8_t nibble) {
  // An even nibble starts a new byte in the low half. Its high half is zero, because nibbles are
  // below 16, so the odd nibble can be OR-ed in.
  if (nibbles_ % 2 == 0) {
    lengths_.PushBack(nibble);
  } else {
    lengths_.Back() |= static_cast<uint8_t>(nibble << 4);
  }
  ++nibbles_;
}

uint8_t TextRecord::NibbleAt(size_t index) const {
  const uint8_t byte = lengths_.At(index / 2);
  return index % 2 == 0 ? byte & 0xf : byte >> 4;
}

}  // namespace velkara::library
