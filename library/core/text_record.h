#ifndef VELKARA_LIBRARY_CORE_TEXT_RECORD_H_
#define VELKARA_LIBRARY_CORE_TEXT_RECORD_H_

// `TextRecord` keeps the results of a text stream, in order, for readers that each replay them from
// the start: the texts of all items end to end in one chunked buffer, their lengths as groups of
// four bits, and the few error statuses apart. An LLM token of a few bytes then costs its bytes and
// half a byte more, where a recorded `absl::StatusOr<std::string>` costs forty.
//
// Example:
//   TextRecord record;
//   record.Append("Hello");
//   record.Append(absl::InternalError("boom"));
//   TextRecord::Cursor cursor;
//   while (cursor.index < record.size()) Use(record.Next(cursor));  // "Hello", then the error.
//
// Thread-safety: none; the owner guards the record and the cursors with one lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace velkara::library {

// Bytes appended end to end in blocks that grow from a few dozen bytes to a fixed size: a short
// text wastes little, a long one never moves what it holds and leaves at most one block unused.
class ChunkedBytes {
 public:
  size_t size() const { return size_; }
  void Append(const char* data, size_t count);
  void PushBack(uint8_t byte) { Append(reinterpret_cast<const char*>(&byte), 1); }
  uint8_t At(size_t offset) const;
  uint8_t& Back();
  // Copies `count` bytes from `offset` on, which must lie within `size()`.
  void CopyOut(size_t offset, size_t count, char* out) const;

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class TextRecord {
 public:
  // Where one reader stands; a new cursor is at the first result.
  struct Cursor {
    size_t index = 0;   // Results read.
    size_t text = 0;    // Bytes of text read.
    size_t nibble = 0;  // Length groups read.
    size_t error = 0;   // Errors read.
  };

  // The number of results recorded.
  size_t size() const { return size_; }
  void Append(const absl::StatusOr<std::string>& result);
  // The result at `cursor`, which must be below `size()`, and moves the cursor past it.
  absl::StatusOr<std::string> Next(Cursor& cursor) const;

 private:
  void PushNibble(uint8_t nibble);
  uint8_t NibbleAt(size_t index) const;

  ChunkedBytes text_;
  // Per result, 0 for an error or the text's length plus one, in groups of three bits, lowest
  // first, each with a fourth bit set when another group follows; two groups to a byte.
  ChunkedBytes lengths_;
  size_t nibbles_ = 0;
  std::vector<absl::Status> errors_;
  size_t size_ = 0;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_CORE_TEXT_RECORD_H_
