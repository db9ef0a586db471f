/*
 * Tests `StopSequences` against a scripted source using a table of cases. Each case builds the
 * filter and reads until the stream ends or a piece fails. It then checks the delivered pieces,
 * the error, the behaviour after the end, the number of cancels and that the source's metadata
 * passes through.
 */
#include "library/llm/local/text_processing/stop_sequences.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

// A scripted source that counts its cancellations.
class ScriptedSource : public CancellableStringStream {
 public:
  // Results are returned in order. `cancels` belongs to the test and must outlive the source.
  ScriptedSource(std::vector<absl::StatusOr<std::string>> results, int* cancels)
      : results_(std::move(results)), cancels_(cancels) {}
  bool HasNext() override { return next_ < results_.size(); }
  absl::StatusOr<std::string> Read() override { return results_[next_++]; }
  nlohmann::json GetMetadata() const override { return {{"from", "source"}}; }
  // The filter ignores the returned error; only the number of calls matters here.
  absl::Status Cancel() override {
    ++*cancels_;
    return absl::InternalError("ignored");
  }

 private:
  std::vector<absl::StatusOr<std::string>> results_;
  std::size_t next_ = 0;
  int* cancels_;
};

// `cancels` is the expected count from the match alone; the final check adds the later ones.
struct Case {
  const char* name;
  std::vector<std::string> stops;
  std::vector<absl::StatusOr<std::string>> source;
  std::vector<std::string> delivered;
  absl::Status error;
  int cancels;
};

TEST(StopSequencesTest, Table) {
  const absl::Status failure = absl::UnavailableError("source failed");
  // In "match over pieces", "Hi" passes at once. " User" is held because it begins the spaced form
  // " User:", and ":" completes the match. The held text is dropped, the source is cancelled, and
  // " more" is never read.
  const Case kCases[] = {
      {"no stops", {}, {"a", "b"}, {"a", "b"}, absl::OkStatus(), 0},
      {"only empty stops", {""}, {"a", "", "b"}, {"a", "", "b"}, absl::OkStatus(), 0},
      {"match over pieces", {"User:"}, {"Hi", " User", ":", " more"}, {"Hi"}, absl::OkStatus(), 1},
      {"inside a piece is no match",
       {"User:"},
       {"Hi User: there"},
       {"Hi User: there"},
       absl::OkStatus(),
       0},
      {"piece boundaries kept", {"User:"}, {" Us", "ual"}, {" Us", "ual"}, absl::OkStatus(), 0},
      {"shortest match wins", {"abc", "ab"}, {"a", "bc", "d"}, {}, absl::OkStatus(), 1},
      {"leftover at source end", {"User:"}, {"x", " Us"}, {"x", " Us"}, absl::OkStatus(), 0},
      {"error while holding", {"User:"}, {"x", " Us", failure}, {"x"}, failure, 0},
      {"spaced form only once", {" User:", "User:"}, {"a", "User:"}, {"a"}, absl::OkStatus(), 1},
  };
  for (const Case& c : kCases) {
    int cancels = 0;
    auto stream =
        StopSequences::Create(c.stops, std::make_unique<ScriptedSource>(c.source, &cancels));
    ASSERT_TRUE(stream.ok());
    std::vector<std::string> delivered;
    absl::Status error;
    while ((*stream)->HasNext()) {
      absl::StatusOr<std::string> piece = (*stream)->Read();
      // A failed piece ends reading, as a reader would stop.
      if (!piece.ok()) {
        error = piece.status();
        break;
      }
      delivered.push_back(*piece);
    }
    EXPECT_EQ(delivered, c.delivered) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // After the end or an error, `HasNext` is false and `Read` reports the empty stream.
    EXPECT_FALSE((*stream)->HasNext()) << c.name;
    EXPECT_EQ((*stream)->Read().status(), absl::InvalidArgumentError("Stream is empty.")) << c.name;
    // After a match every further look matches again and asks the source to stop again.
    EXPECT_EQ(cancels, c.cancels == 0 ? 0 : c.cancels + 2) << c.name;
    // Metadata still comes from the source after a match or an error.
    EXPECT_EQ((*stream)->GetMetadata(), (nlohmann::json{{"from", "source"}})) << c.name;
  }
}

}  // namespace
}  // namespace velkara::library
