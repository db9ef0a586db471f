/*
 * Tests LongTermMemoryUpdater against a scripted LLM and a deterministic embedder. They check
 * which facts leave flash and how topics get filed, whether by fold, lone fact or LLM summary.
 * They also cover the order and cap of topic records, failed and throwing summaries, the bound on
 * concurrent summaries, and that topic order is reproduced in another process. The fixture builds
 * the updater from an echo template, so each summary's text spells out the prompt it came from.
 */
#include "library/primitives/memory/local/updaters/long_term_memory/long_term_memory_updater.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/memory/snapshot_equality_for_testing.h"
#include "library/primitives/memory/template_provider_for_testing.h"
#include "tests/fakes/deterministic_embedder.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::velkara::testing::DeterministicEmbedder;
using ::velkara::testing::OneTemplateProvider;
using ::velkara::testing::SameSnapshot;

// Renders "topic|existing|facts". For example, new topic a with facts F1 and F3 renders
// "a||F1\nF3", which TopicLLM answers as "sum(a||F1\nF3)". The first '|' also lets TopicLLM find
// the topic.
constexpr char kEchoTemplate[] =
    "{{topic}}|{% if long_term_memory_item %}{{long_term_memory_item}}{% endif %}|"
    "{{flash_memory_list}}";

// Answers "sum(<prompt>)" after an optional delay; per topic (the prompt's text before the first
// '|') it may instead fail to start, answer with given text, or throw. Counts the most calls in
// flight at once.
class TopicLLM : public LLMInterface {
 public:
  // The default behaviour answers "sum(<prompt>)". A non-ok failure takes precedence over answer,
  // and throws over both.
  struct Behaviour {
    absl::Status failure = absl::OkStatus();
    std::optional<std::string> answer = std::nullopt;
    bool throws = false;
  };

  void Set(const std::string& topic, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mu_);
    behaviours_[topic] = std::move(behaviour);
  }
  // Set before Run. The delay keeps calls in flight long enough for concurrent ones to overlap and
  // be counted.
  void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }
  int calls() const { return calls_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }
  std::vector<std::string> prompts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return prompts_;
  }

  ModelProperties model_properties() const override { return {}; }

  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string&, OptionalConfig) const override {
    // The plain-prompt overload refuses, so the updater's calls must go through the message
    // overload.
    return absl::UnimplementedError("chat only");
  }

  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig) const override {
    // The prompt is the content of the first message.
    const std::string prompt = messages.at(0).at("content");
    // Raises max_in_flight_ to this call's count if it is larger. compare_exchange_weak reloads
    // `seen` on failure, so the loop ends once the stored maximum is at least in_flight.
    const int in_flight = ++in_flight_;
    int seen = max_in_flight_.load();
    while (in_flight > seen && !max_in_flight_.compare_exchange_weak(seen, in_flight)) {
    }
    ++calls_;
    std::this_thread::sleep_for(delay_);
    --in_flight_;
    Behaviour behaviour;
    {
      std::lock_guard<std::mutex> lock(mu_);
      prompts_.push_back(prompt);
      // The topic is the prompt up to the first '|'. With no '|', find gives npos and the whole
      // prompt is used.
      auto it = behaviours_.find(prompt.substr(0, prompt.find('|')));
      if (it != behaviours_.end()) behaviour = it->second;
    }
    // Throws after the call has been counted and recorded, so calls() includes calls that threw.
    if (behaviour.throws) throw std::runtime_error("out of memory");
    if (!behaviour.failure.ok()) return behaviour.failure;
    return std::make_unique<OneShot>(behaviour.answer.value_or("sum(" + prompt + ")"));
  }

 private:
  // A stream that yields its text once and then reports no more.
  class OneShot : public InputStream<std::string> {
   public:
    explicit OneShot(std::string text) : text_(std::move(text)) {}
    bool HasNext() override { return !done_; }
    absl::StatusOr<std::string> Read() override {
      done_ = true;
      return text_;
    }

   private:
    const std::string text_;
    bool done_ = false;
  };

  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, Behaviour> behaviours_ ABSL_GUARDED_BY(mu_);
  // Mutable because GenerateText is const; it is guarded by mu_ since summaries run on several
  // threads.
  mutable std::vector<std::string> prompts_ ABSL_GUARDED_BY(mu_);
  std::chrono::milliseconds delay_{0};
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<int> max_in_flight_{0};
};

// Every fact gets the same embedding {1,0,0}, which differs from the embedder's Derived values.
// This shows whether a record kept a fact's own embedding or was re-embedded.
KnowledgeRecord Fact(std::string text, std::vector<std::string> topics) {
  return {std::move(text), {1, 0, 0}, std::move(topics)};
}

std::vector<std::string> Texts(const std::vector<KnowledgeRecord>& records) {
  std::vector<std::string> texts;
  for (const KnowledgeRecord& record : records) texts.push_back(record.text);
  return texts;
}

class LongTermMemoryUpdaterTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because fatal assertions cannot be used in a constructor.
  LongTermMemoryUpdaterTest() {
    OneTemplateProvider provider(kLongTermMemoryUpdaterPromptId, kEchoTemplate);
    auto created = LongTermMemoryUpdater::Create(llm_, embedder_, provider);
    EXPECT_TRUE(created.ok()) << created.status();
    updater_ = *std::move(created);
  }

  absl::StatusOr<MemorySnapshot> Run(const LongTermMemoryConfig& settings,
                                     const MemorySnapshot& snapshot) {
    MemoryUpdateConfig config;
    config.long_term_memory_config = settings;
    return updater_->Execute(config, {events_, snapshot});
  }

  // The rolling summary is set to "rolling" so tests can check that Execute carries it over.
  static MemorySnapshot WithFlash(std::vector<KnowledgeRecord> flash,
                                  std::vector<KnowledgeRecord> long_term = {}) {
    MemorySnapshot snapshot;
    snapshot.rolling_summary.summarized_text = "rolling";
    snapshot.flash_memory.knowledge_collection.knowledge_records = std::move(flash);
    snapshot.long_term_memory.knowledge_collection.knowledge_records = std::move(long_term);
    return snapshot;
  }

  const std::vector<Event> events_;
  std::shared_ptr<TopicLLM> llm_ = std::make_shared<TopicLLM>();
  // The embedder produces 3-dimensional vectors, matching the size of the facts' embeddings; tests
  // compare against its Derived(text).
  std::shared_ptr<DeterministicEmbedder> embedder_ = std::make_shared<DeterministicEmbedder>(3);
  std::unique_ptr<MemoryUpdaterInterface> updater_;
};

TEST_F(LongTermMemoryUpdaterTest, NothingToMoveReturnsTheInput) {
  // The duplicate-topic long-term records would be collapsed if the updater ran, so equality shows
  // the input came back untouched.
  MemorySnapshot snapshot = WithFlash({Fact("f", {"a"})}, {Fact("x", {"dup"}), Fact("y", {"dup"})});
  // 1 equals the flash size, 5 exceeds it and -1 means no limit; none of them moves a fact.
  for (int max : {1, 5, -1}) {
    absl::StatusOr<MemorySnapshot> out = Run({.max_number_of_flash_memory = max}, snapshot);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(SameSnapshot(*out, snapshot)) << max;
  }
  // An empty config has no long-term section, so the input is returned.
  absl::StatusOr<MemorySnapshot> out = updater_->Execute({}, {events_, snapshot});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(SameSnapshot(*out, snapshot));
}

TEST_F(LongTermMemoryUpdaterTest, OldestFactsLeaveAndLoneNewFactsNeedNoLlm) {
  std::vector<KnowledgeRecord> flash;
  // Five facts with a limit of 2 means f1, f2 and f3 leave. Each has two topics, so six new topics
  // each hold one fact and no LLM call is made.
  for (int i = 1; i <= 5; ++i)
    flash.push_back(
        Fact("f" + std::to_string(i), {"t" + std::to_string(i), "x" + std::to_string(i)}));
  flash[0].embedding = {0.5f, 0.5f, 0};
  absl::StatusOr<MemorySnapshot> out =
      Run({.max_number_of_flash_memory = 2, .max_number_of_topics = -1}, WithFlash(flash));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rolling_summary.summarized_text, "rolling");
  EXPECT_THAT(Texts(out->flash_memory.knowledge_collection.knowledge_records),
              ElementsAre("f4", "f5"));
  const auto& topics = out->long_term_memory.knowledge_collection.knowledge_records;
  ASSERT_EQ(topics.size(), 6u);
  EXPECT_EQ(topics[0].text, "f1");
  // The lone fact keeps its own embedding rather than a Derived one, and only the topic it is
  // filed under.
  EXPECT_EQ(topics[0].embedding, (std::vector<float>{0.5f, 0.5f, 0}));
  EXPECT_THAT(topics[0].metadata, ElementsAre("t1"));
  EXPECT_THAT(topics[1].metadata, ElementsAre("x1"));
  EXPECT_EQ(llm_->calls(), 0);
}

TEST_F(LongTermMemoryUpdaterTest, FilesFactsUnderEveryTopicAndDropsTopiclessOnes) {
  // With a limit of 0 every fact leaves. F2 has no topics and vanishes, topic a holds F1 and F3
  // and needs a summary, and topic b holds only F1, which is filed as it stands.
  absl::StatusOr<MemorySnapshot> out =
      Run({.max_number_of_flash_memory = 0, .max_number_of_topics = -1},
          WithFlash({Fact("F1", {"a", "b"}), Fact("F2", {}), Fact("F3", {"a"})}));
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_TRUE(out->flash_memory.knowledge_collection.knowledge_records.empty());
  const auto& topics = out->long_term_memory.knowledge_collection.knowledge_records;
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].text, "sum(a||F1\nF3)");
  EXPECT_EQ(topics[0].embedding, embedder_->Derived("sum(a||F1\nF3)"));
  EXPECT_THAT(topics[0].metadata, ElementsAre("a"));
  EXPECT_EQ(topics[1].text, "F1");
  EXPECT_THAT(topics[1].metadata, ElementsAre("b"));
}

TEST_F(LongTermMemoryUpdaterTest, FoldsShortSummariesWithoutTheLlm) {
  const KnowledgeRecord existing{"0123456789", {0, 1, 0}, {"a", "other"}};
  // Folding costs 10 + 6 + 7 = 23. That is below a limit of 24, so the facts fold; a limit of 23
  // refuses, and the LLM is then asked with the existing text in the middle field.
  const MemorySnapshot snapshot =
      WithFlash({Fact("abcde", {"a"}), Fact("abcdef", {"a"})}, {existing});
  absl::StatusOr<MemorySnapshot> out =
      Run({.max_topic_summary_len_to_append = 24, .max_number_of_topics = -1}, snapshot);
  ASSERT_TRUE(out.ok());
  const auto& folded = out->long_term_memory.knowledge_collection.knowledge_records;
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].text, "0123456789\nabcde\nabcdef");
  EXPECT_EQ(folded[0].embedding, embedder_->Derived("0123456789\nabcde\nabcdef"));
  EXPECT_THAT(folded[0].metadata, ElementsAre("a"));
  EXPECT_EQ(llm_->calls(), 0);

  out = Run({.max_topic_summary_len_to_append = 23, .max_number_of_topics = -1}, snapshot);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(llm_->calls(), 1);
  EXPECT_THAT(llm_->prompts(), ElementsAre("a|0123456789|abcde\nabcdef"));
}

TEST_F(LongTermMemoryUpdaterTest, LimitZeroSendsEveryExistingTopicToTheLlm) {
  // With the summary length limit left at its default, the existing topic a is sent to the LLM
  // even for one short fact.
  absl::StatusOr<MemorySnapshot> out =
      Run({.max_number_of_topics = -1}, WithFlash({Fact("f", {"a"})}, {Fact("s", {"a"})}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(llm_->calls(), 1);
}

TEST_F(LongTermMemoryUpdaterTest, ExistingRecordsAreKeyedByTheirFirstTopic) {
  // "old" and "new" share first topic a, so the later one wins. "none" has no topic and is
  // dropped, and the topicless flash fact adds nothing.
  absl::StatusOr<MemorySnapshot> out =
      Run({.max_number_of_flash_memory = 0, .max_number_of_topics = -1},
          WithFlash({Fact("f", {})},
                    {Fact("old", {"a"}), Fact("none", {}), Fact("new", {"a"}), Fact("b", {"b"})}));
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(Texts(out->long_term_memory.knowledge_collection.knowledge_records),
              ElementsAre("new", "b"));
}

TEST_F(LongTermMemoryUpdaterTest, CapsTheTopicRecords) {
  const MemorySnapshot snapshot =
      WithFlash({Fact("f", {})}, {Fact("1", {"a"}), Fact("2", {"b"}), Fact("3", {"c"})});
  struct Case {
    int cap;
    std::vector<std::string> kept;
  };
  // A cap of 0 keeps nothing, -1 keeps all, and 2 keeps the first two in order.
  for (const Case& c : std::vector<Case>{{0, {}}, {-1, {"1", "2", "3"}}, {2, {"1", "2"}}}) {
    absl::StatusOr<MemorySnapshot> out =
        Run({.max_number_of_flash_memory = 0, .max_number_of_topics = c.cap}, snapshot);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(Texts(out->long_term_memory.knowledge_collection.knowledge_records), c.kept) << c.cap;
  }
}

TEST_F(LongTermMemoryUpdaterTest, FailedOrEmptySummariesKeepTheirFactsInFlash) {
  // Four facts leave. Existing topic b is requested first and comes back empty, new topic a fails
  // to start, and topic c (F1, F4) is summarized. F4 therefore leaves flash, while F1, F2 and F3
  // stay under their failed topics only. In long-term memory the old b keeps its place and a is
  // absent.
  llm_->Set("a", {.failure = absl::UnavailableError("down")});
  llm_->Set("b", {.answer = " \n\t "});
  const MemorySnapshot snapshot =
      WithFlash({Fact("F1", {"a", "b", "c"}), Fact("F2", {"a"}), Fact("F3", {"b"}),
                 Fact("F4", {"c"}), Fact("stays", {"a"})},
                {Fact("old b", {"b"})});
  absl::StatusOr<MemorySnapshot> out =
      Run({.max_number_of_flash_memory = 1, .max_number_of_topics = -1}, snapshot);
  ASSERT_TRUE(out.ok()) << out.status();
  const auto& flash = out->flash_memory.knowledge_collection.knowledge_records;
  EXPECT_THAT(Texts(flash), ElementsAre("F1", "F2", "F3", "stays"));
  EXPECT_THAT(flash[0].metadata, ElementsAre("a", "b"));
  EXPECT_THAT(flash[1].metadata, ElementsAre("a"));
  EXPECT_THAT(flash[2].metadata, ElementsAre("b"));
  EXPECT_EQ(flash[0].embedding,
            snapshot.flash_memory.knowledge_collection.knowledge_records[0].embedding);
  const auto& topics = out->long_term_memory.knowledge_collection.knowledge_records;
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].text, "old b");
  EXPECT_EQ(topics[1].text, "sum(c||F1\nF4)");

  // The next update files them again.
  llm_->Set("a", {});
  llm_->Set("b", {});
  // On the second run F1, F2 and F3 leave again. Existing b is summarized with "old b" and keeps
  // first place, c is untouched, and new topic a is appended after them.
  out = Run({.max_number_of_flash_memory = 1, .max_number_of_topics = -1}, *out);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(Texts(out->flash_memory.knowledge_collection.knowledge_records),
              ElementsAre("stays"));
  EXPECT_THAT(Texts(out->long_term_memory.knowledge_collection.knowledge_records),
              ElementsAre("sum(b|old b|F1\nF3)", "sum(c||F1\nF4)", "sum(a||F1\nF2)"));
}

TEST_F(LongTermMemoryUpdaterTest, AnExceptionInASummaryBecomesInternal) {
  // Topic b throws while a succeeds; the whole update still fails with Internal, carrying the
  // exception's message.
  llm_->Set("b", {.throws = true});
  absl::StatusOr<MemorySnapshot> out =
      Run({.max_number_of_flash_memory = 0},
          WithFlash({Fact("1", {"a"}), Fact("2", {"a"}), Fact("3", {"b"}), Fact("4", {"b"})}));
  EXPECT_EQ(out.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(out.status().message(), ::testing::HasSubstr("out of memory"));
}

TEST_F(LongTermMemoryUpdaterTest, BoundsTheSummariesInFlight) {
  // Twenty topics with two facts each need 20 summaries. The 20 ms delay makes them overlap, so
  // the peak in flight must reach, but not pass, the bound.
  llm_->set_delay(std::chrono::milliseconds(20));
  std::vector<KnowledgeRecord> flash;
  for (int topic = 0; topic < 20; ++topic) {
    for (int k = 0; k < 2; ++k) flash.push_back(Fact("f", {"t" + std::to_string(topic)}));
  }
  absl::StatusOr<MemorySnapshot> out =
      Run({.max_number_of_flash_memory = 0, .max_number_of_topics = -1}, WithFlash(flash));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(llm_->calls(), 20);
  EXPECT_LE(llm_->max_in_flight(), kMaxConcurrentSummaries);
  EXPECT_EQ(out->long_term_memory.knowledge_collection.knowledge_records.size(), 20u);
}

// Returns the first topics of the long-term records joined by commas, or the status text if the
// run failed.
std::string TopicOrder(const MemorySnapshot& snapshot,
                       std::function<absl::StatusOr<MemorySnapshot>(const MemorySnapshot&)> run) {
  absl::StatusOr<MemorySnapshot> out = run(snapshot);
  if (!out.ok()) return out.status().ToString();
  std::vector<std::string> topics;
  for (const auto& record : out->long_term_memory.knowledge_collection.knowledge_records) {
    topics.push_back(record.metadata.at(0));
  }
  return absl::StrJoin(topics, ",");
}

TEST_F(LongTermMemoryUpdaterTest, SameTopicsInAnotherProcess) {
  // The threadsafe style makes the child re-run the test binary instead of forking this process,
  // which may already hold threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<KnowledgeRecord> flash;
  // i*7 % 40 visits all 40 topic numbers in a scrambled order, because 7 and 40 share no factor.
  // Every new topic holds one fact, so no LLM is called.
  for (int i = 0; i < 40; ++i) {
    flash.push_back(Fact("f" + std::to_string(i), {"topic" + std::to_string(i * 7 % 40)}));
  }
  std::vector<KnowledgeRecord> long_term;
  for (int i = 0; i < 10; ++i) long_term.push_back(Fact("s", {"old" + std::to_string(i)}));
  const MemorySnapshot snapshot = WithFlash(flash, long_term);
  auto run = [this](const MemorySnapshot& s) {
    return Run({.max_number_of_flash_memory = 0, .max_number_of_topics = 30}, s);
  };
  const std::string here = TopicOrder(snapshot, run);
  const std::string path = ::testing::TempDir() + "/long_term_topic_order.txt";
  // The child repeats the same update and writes its topic order to a file. The order must match
  // the parent's exactly, so it cannot depend on anything that varies between processes.
  EXPECT_EXIT(
      {
        std::ofstream(path) << TopicOrder(snapshot, run);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::string there((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(there, here);
  // Ten existing topics come first and then the first 20 new ones in flash order, up to the cap of
  // 30.
  EXPECT_THAT(here, ::testing::StartsWith("old0,old1,"));
}

}  // namespace
}  // namespace velkara::library
