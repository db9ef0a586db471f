/*
 * Splits a document's text into chunks of sentences with ICU. A process-wide one-time set-up
 * points ICU at its data folder and keeps the outcome, which every Create returns. Parse checks
 * that the text fits ICU's 32-bit lengths and converts the UTF-8 text to UTF-16. It then walks the
 * sentence breaks and packs whole sentences greedily into chunks under a byte limit, enforcing a
 * chunk count. Finally it collapses ASCII whitespace in each chunk and stores the chunks in the
 * document.
 */
#include "library/primitives/knowledge/chunker.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/putil.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "library/common/logging.h"
#include "library/common/os_utils.h"

namespace velkara::library {
namespace {

constexpr char kSharedDataDir[] = "icu_data";
constexpr char kTestDataDir[] = "velkara/third_party/icu/data";

// The outcome of the one-time ICU data set-up, fixed for the life of the process.
absl::Status& InitStatus() {
  // Allocated once and never deleted, so it is never destroyed, not even at exit; it stays OK
  // unless the set-up below fails.
  static absl::Status* const status = new absl::Status();
  return *status;
}

absl::Status InitializeIcuDataOnce() {
  static std::once_flag init_flag;
  // call_once runs the lambda for the first caller only, and concurrent callers wait for it; later
  // calls only read the stored status, so a failure is never retried.
  std::call_once(init_flag, [] {
    absl::StatusOr<std::filesystem::path> dir = FindDataDirectory(kSharedDataDir, kTestDataDir);
    if (!dir.ok()) {
      LOG(ERROR) << "DocumentChunker::Create: ICU data folder unavailable: " << dir.status();
      InitStatus() = dir.status();
      return;
    }
    VLOG(1) << "DocumentChunker::Create: ICU data folder " << dir->string();
    u_setDataDirectory(dir->c_str());
  });
  return InitStatus();
}

// Counts are compared with limits widened with the sign, then as unsigned numbers: a negative
// limit places no bound.
uint64_t AsLimit(int32_t limit) { return static_cast<uint64_t>(static_cast<int64_t>(limit)); }

}  // namespace

namespace chunker_internal {

absl::Status CheckTextSize(std::size_t bytes) {
  // 2147483647 bytes pass and 2147483648 fail, because the size is later cast to int32_t for the
  // StringPiece.
  if (bytes > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return absl::InvalidArgumentError(
        absl::StrCat("Document text of ", bytes, " bytes is too long; the limit is 2147483647."));
  }
  return absl::OkStatus();
}

}  // namespace chunker_internal

absl::StatusOr<std::unique_ptr<DocumentChunker>> DocumentChunker::Create() {
  if (absl::Status status = InitializeIcuDataOnce(); !status.ok()) return status;
  return std::unique_ptr<DocumentChunker>(new DocumentChunker());
}

absl::StatusOr<Document> DocumentChunker::Parse(const ParsingConfig& config,
                                                Document&& document) const {
  if (absl::Status status = chunker_internal::CheckTextSize(document.text.size()); !status.ok()) {
    return status;
  }
  UErrorCode error = U_ZERO_ERROR;
  // The iterator is created per call and owned locally, so Parse shares no mutable iterator state
  // between threads.
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createSentenceInstance(icu::Locale("en_US"), error));
  if (U_FAILURE(error) || iterator == nullptr) {
    return absl::InternalError(
        absl::StrCat("Failed to initialize BreakIterator: ", u_errorName(error)));
  }
  // The iterator works on this UTF-16 copy, so start and end are UTF-16 offsets into it and not
  // byte offsets into document.text.
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(document.text.data(), static_cast<int32_t>(document.text.size())));
  iterator->setText(text);

  // Example: a limit of -1 widens to 0xFFFFFFFFFFFFFFFF, which no count reaches. A max_chars of 0
  // closes the chunk before every sentence after the first.
  const uint64_t max_chars = AsLimit(config.max_chars_per_chunk);
  const uint64_t max_chunks = AsLimit(config.max_chunks_per_document);
  std::vector<std::string> chunks;
  std::string chunk;
  std::string sentence;
  int32_t start = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next()) {
    // Checked before each sentence: once max_chunks chunks are complete, this sentence would need
    // one more.
    if (chunks.size() >= max_chunks) {
      return absl::ResourceExhaustedError("Max chunks per document exceeded");
    }
    sentence.clear();
    text.tempSubStringBetween(start, end).toUTF8String(sentence);
    // A non-empty chunk is closed when the sentence would take it past max_chars bytes. An empty
    // chunk always takes the sentence, so an oversized sentence becomes a chunk of its own. Sizes
    // are UTF-8 bytes and include trailing whitespace.
    if (!chunk.empty() && chunk.size() + sentence.size() > max_chars) {
      chunks.push_back(std::move(chunk));
      chunk.clear();
    }
    chunk += sentence;
  }
  if (!chunk.empty()) chunks.push_back(std::move(chunk));
  // The last chunk is pushed only after the loop, so the count is checked again here. Example:
  // "One. Two." with max_chars 0 and max_chunks 1 reaches 2 here.
  if (chunks.size() > max_chunks) {
    return absl::ResourceExhaustedError("Remaining chunk made max chunks per document exceeded");
  }
  // Trimming happens after packing, so the byte limit was applied to the untrimmed sentences.
  for (std::string& c : chunks) absl::RemoveExtraAsciiWhitespace(&c);
  VLOG(1) << "DocumentChunker::Parse: " << chunks.size() << " chunks from " << document.text.size()
          << " bytes.";
  document.chunks = std::move(chunks);
  return std::move(document);
}

}  // namespace velkara::library
