#ifndef VELKARA_GRAPHS_SCHEMA_DATA_SCHEMA_H_
#define VELKARA_GRAPHS_SCHEMA_DATA_SCHEMA_H_

// The values that cross graph edges. Every value is a `BaseData` held by `std::shared_ptr`,
// immutable once constructed; its one textual view is `ToString`: the text itself for `Text`, a
// JSON document (insertion-ordered, indent 2) for every structured kind.
//
// Example:
//   std::shared_ptr<BaseData> value = std::make_shared<Text>("hello");
//   if (auto* text = dynamic_cast<const Text*>(value.get())) Use(text->value());
//
// Thread-safety: values are immutable; any number of threads may read one and call `ToString`.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "library/primitives/intent_match.h"
#include "nlohmann/json.hpp"

namespace velkara::graphs {

// A value knows the share it is held by, so that code handed only a reference (an edge condition)
// can keep the value alive past the call: `weak_from_this().lock()` is empty for a value that no
// shared pointer holds.
class BaseData : public std::enable_shared_from_this<BaseData> {
 public:
  virtual ~BaseData() = default;

  // The value's text. Structured kinds never throw: bytes that are not valid UTF-8 are written as
  // U+FFFD, and a JSON value of any depth is printed within `kMaxPrintedJsonDepth` levels.
  virtual std::string ToString() const = 0;
};

// In the JSON texts of the values, an object or array nested inside `kMaxPrintedJsonDepth` others
// is written as the string `kDeepJsonMarker`: the text stays valid JSON, its size in proportion to
// the value's, and printing it needs little stack, however deep the value.
inline constexpr int kMaxPrintedJsonDepth = 256;
inline constexpr char kDeepJsonMarker[] = "<nested too deeply to print>";

// A data value of which every consumer must receive a copy of its own (a stream, for example).
// Whoever hands such a value to a consumer hands over `Clone()` instead of the value itself.
class CloneableBaseData : public BaseData {
 public:
  virtual std::shared_ptr<BaseData> Clone() const = 0;
};

class Text : public BaseData {
 public:
  explicit Text(std::string value) : value_(std::move(value)) {}
  ~Text() override = default;

  const std::string& value() const { return value_; }
  // Returns the held bytes unchanged, valid UTF-8 or not.
  std::string ToString() const override;

 private:
  const std::string value_;
};

class Json : public BaseData {
 public:
  explicit Json(nlohmann::json value) : value_(std::move(value)) {}
  ~Json() override = default;

  const nlohmann::json& value() const { return value_; }
  std::string ToString() const override;

 private:
  const nlohmann::json value_;
};

class ChatMessages : public BaseData {
 public:
  explicit ChatMessages(std::vector<std::map<std::string, std::string>> messages)
      : messages_(std::move(messages)) {}
  ~ChatMessages() override = default;

  const std::vector<std::map<std::string, std::string>>& messages() const { return messages_; }
  std::string ToString() const override;

 private:
  const std::vector<std::map<std::string, std::string>> messages_;
};

class Audio : public BaseData {
 public:
  Audio(std::vector<float> waveform, int sample_rate)
      : waveform_(std::move(waveform)), sample_rate_(sample_rate) {}
  ~Audio() override = default;

  const std::vector<float>& waveform() const { return waveform_; }
  int sample_rate() const { return sample_rate_; }
  std::string ToString() const override;

 private:
  const std::vector<float> waveform_;
  const int sample_rate_;
};

class Error : public BaseData {
 public:
  explicit Error(absl::Status status) : status_(std::move(status)) {}
  ~Error() override = default;

  const absl::Status& status() const { return status_; }
  std::string ToString() const override;

 private:
  const absl::Status status_;
};

class SafetyResult : public BaseData {
 public:
  SafetyResult(std::string text, bool is_safe) : is_safe_(is_safe), text_(std::move(text)) {}
  ~SafetyResult() override = default;

  bool is_safe() const { return is_safe_; }
  const std::string& text() const { return text_; }
  std::string ToString() const override;

 private:
  const bool is_safe_;
  const std::string text_;
};

class KnowledgeRecords : public BaseData {
 public:
  explicit KnowledgeRecords(std::vector<std::string> records) : records_(std::move(records)) {}
  ~KnowledgeRecords() override = default;

  const std::vector<std::string>& records() const { return records_; }
  std::string ToString() const override;

 private:
  const std::vector<std::string> records_;
};

class MatchedIntents : public BaseData {
 public:
  explicit MatchedIntents(std::vector<IntentMatch> intent_matches)
      : intent_matches_(std::move(intent_matches)) {}
  ~MatchedIntents() override = default;

  const std::vector<IntentMatch>& intent_matches() const { return intent_matches_; }
  std::string ToString() const override;

 private:
  const std::vector<IntentMatch> intent_matches_;
};

class GoalAdvancement : public BaseData {
 public:
  GoalAdvancement(std::vector<std::string> activated_goals,
                  std::vector<std::string> completed_goals, std::vector<std::string> current_goals,
                  nlohmann::json belief_state)
      : activated_goals_(std::move(activated_goals)),
        completed_goals_(std::move(completed_goals)),
        current_goals_(std::move(current_goals)),
        belief_state_(std::move(belief_state)) {}
  ~GoalAdvancement() override = default;

  const std::vector<std::string>& activated_goals() const { return activated_goals_; }
  const std::vector<std::string>& completed_goals() const { return completed_goals_; }
  const std::vector<std::string>& current_goals() const { return current_goals_; }
  const nlohmann::json& belief_state() const { return belief_state_; }
  std::string ToString() const override;

 private:
  const std::vector<std::string> activated_goals_;
  const std::vector<std::string> completed_goals_;
  const std::vector<std::string> current_goals_;
  const nlohmann::json belief_state_;
};

// One synthesized piece of speech, the item type of `DataStream<TTSOutput>`. Copying shares
// `audio`.
struct TTSOutput {
  std::string text;
  std::shared_ptr<Audio> audio;
  std::vector<std::string> phonemes;
  // Index-aligned with `phonemes`: each phoneme's start time in seconds.
  std::vector<float> timestamps;
};

// Data kinds of later subsystems, declared here so that node signatures can name them.
class MemoryState;
class EventHistory;
class TTSStreamReader;

// Writes `value` as the host-facing JSON text: indent 2, no ASCII escaping, invalid UTF-8 replaced,
// at most `kMaxPrintedJsonDepth` levels of objects and arrays. Never throws.
std::string DumpJsonText(const nlohmann::ordered_json& value);

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_SCHEMA_DATA_SCHEMA_H_
