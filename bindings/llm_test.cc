// LLMs, text embedders and devices as a host uses them: the records, the refusals the factories
// put in their boxes, the device registry, and the live paths on the tiny models and the loopback
// LLM service.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/core/hardware/device_registry.h"
#include "library/llm/llm_interface.h"
#include "nlohmann/json.hpp"
#include "tests/fakes/loopback_llm_endpoint.h"
#include "tests/support/log_capture.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::bindings {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Each record is made through its C export, read back through getters, and freed with its own
// delete export. This shows what a host sees before it sets anything: zero numbers, empty texts,
// device index 255, and an empty stop list.
TEST(LlmRecordsTest, NewRecordsHoldTheirDefaults) {
  void* tgc = velkara_TextGenerationConfig_new();
  void* local = velkara_LocalLLMConfig_new();
  void* remote = velkara_RemoteLLMConfig_new();
  void* routing = velkara_LLMRoutingConfig_new();
  void* local_embedder = velkara_LocalTextEmbedderConfig_new();
  void* remote_embedder = velkara_RemoteTextEmbedderConfig_new();
  void* info = velkara_DeviceInfo_new();
  void* properties = velkara_ModelProperties_new();
  // This default config lives inside the local record and is reached through the getter. It is
  // never freed on its own here; only `local` is deleted at the end.
  void* local_tgc = velkara_LocalLLMConfig_default_config_get(local);
  // Integer, float and 64-bit memory fields are all widened to double, so one loop can compare
  // them with zero. The two memory fields need an explicit cast because they are unsigned 64-bit.
  const std::vector<std::pair<const char*, double>> numbers = {
      {"max_new_tokens", velkara_TextGenerationConfig_max_new_tokens_get(tgc)},
      {"max_prompt_length", velkara_TextGenerationConfig_max_prompt_length_get(tgc)},
      {"temperature", velkara_TextGenerationConfig_temperature_get(tgc)},
      {"top_p", velkara_TextGenerationConfig_top_p_get(tgc)},
      {"repetition_penalty", velkara_TextGenerationConfig_repetition_penalty_get(tgc)},
      {"frequency_penalty", velkara_TextGenerationConfig_frequency_penalty_get(tgc)},
      {"presence_penalty", velkara_TextGenerationConfig_presence_penalty_get(tgc)},
      {"local default max_new_tokens", velkara_TextGenerationConfig_max_new_tokens_get(local_tgc)},
      {"remote default temperature", velkara_TextGenerationConfig_temperature_get(
                                         velkara_RemoteLLMConfig_default_config_get(remote))},
      {"priority", velkara_LLMRoutingConfig_priority_get(routing)},
      {"min_errors", velkara_LLMRoutingConfig_min_errors_get(routing)},
      {"local device type", velkara_Device_type(velkara_LocalLLMConfig_device_get(local))},
      {"embedder device type",
       velkara_Device_type(velkara_LocalTextEmbedderConfig_device_get(local_embedder))},
      {"free memory", static_cast<double>(velkara_DeviceInfo_free_memory_bytes_get(info))},
      {"total memory", static_cast<double>(velkara_DeviceInfo_total_memory_bytes_get(info))},
  };
  // The field label is streamed on failure, so a broken default names itself rather than just a
  // row of the table.
  for (const auto& [field, value] : numbers) EXPECT_EQ(value, 0) << field;
  // The C++ default index reads -1 on the routing member's local alternative below. Through this
  // export a default device reads 255, which is -1 taken as an unsigned 8-bit value.
  EXPECT_EQ(velkara_Device_index(velkara_LocalLLMConfig_device_get(local)), 255);
  EXPECT_EQ(velkara_Device_index(velkara_LocalTextEmbedderConfig_device_get(local_embedder)), 255);
  EXPECT_EQ(velkara_vector_string_size(velkara_TextGenerationConfig_stop_sequences_get(tgc)), 0u);

  // Every text getter must yield an empty string on a new record, never a leftover or garbage
  // value.
  const std::vector<std::pair<const char*, char*>> texts = {
      {"local model_path", velkara_LocalLLMConfig_model_path_get(local)},
      {"provider", velkara_RemoteLLMConfig_provider_get(remote)},
      {"model_name", velkara_RemoteLLMConfig_model_name_get(remote)},
      {"api_key", velkara_RemoteLLMConfig_api_key_get(remote)},
      {"embedder model_path", velkara_LocalTextEmbedderConfig_model_path_get(local_embedder)},
      {"embedder provider", velkara_RemoteTextEmbedderConfig_provider_get(remote_embedder)},
      {"embedder model_name", velkara_RemoteTextEmbedderConfig_model_name_get(remote_embedder)},
      {"embedder api_key", velkara_RemoteTextEmbedderConfig_api_key_get(remote_embedder)},
      {"device name", velkara_DeviceInfo_name_get(info)},
      {"model_id", velkara_ModelProperties_model_id_get(properties)},
  };
  for (const auto& [field, text] : texts) EXPECT_EQ(TakeText(text), "") << field;

  // A routing member holds the local alternative with its defaults and a zero cooldown.
  const auto* member_config =
      static_cast<const LLMCreationConfig*>(velkara_LLMRoutingConfig_llm_config_get(routing));
  // Alternative 0 is LocalLLMConfig. This is an ASSERT so that the std::get below cannot throw
  // bad_variant_access when the default alternative is different.
  ASSERT_EQ(member_config->index(), 0u);
  EXPECT_EQ(std::get<LocalLLMConfig>(*member_config).device.index, -1);
  // The cooldown getter hands out a pointer to the record's absl::Duration, which is why it is
  // cast and dereferenced here.
  EXPECT_EQ(
      *static_cast<const absl::Duration*>(velkara_LLMRoutingConfig_error_cooldown_get(routing)),
      absl::ZeroDuration());

  // Only the top-level records are freed. Configs and devices reached through getters stay with
  // the record that holds them.
  velkara_TextGenerationConfig_delete(tgc);
  velkara_LocalLLMConfig_delete(local);
  velkara_RemoteLLMConfig_delete(remote);
  velkara_LLMRoutingConfig_delete(routing);
  velkara_LocalTextEmbedderConfig_delete(local_embedder);
  velkara_RemoteTextEmbedderConfig_delete(remote_embedder);
  velkara_DeviceInfo_delete(info);
  velkara_ModelProperties_delete(properties);
}

// Setters copy their argument instead of keeping a reference. A null string argument clears a text
// field to empty, and a null record argument is ignored without logging an error.
TEST(LlmRecordsTest, SettersCopyAndNullIsEmptyOrNothing) {
  void* tgc = velkara_TextGenerationConfig_new();
  void* stops = velkara_vector_string_new();
  velkara_vector_string_push_back(stops, "END");
  // Trace: stops holds ["END"] when set, and "later" is pushed afterwards. The copy at 114 still
  // has one entry, so this setter took a copy rather than sharing `stops`.
  velkara_TextGenerationConfig_stop_sequences_set(tgc, stops);
  velkara_TextGenerationConfig_temperature_set(tgc, 0.25f);
  velkara_vector_string_push_back(stops, "later");

  void* remote = velkara_RemoteLLMConfig_new();
  velkara_RemoteLLMConfig_default_config_set(remote, tgc);
  velkara_TextGenerationConfig_temperature_set(tgc, 0.75f);
  void* copied = velkara_RemoteLLMConfig_default_config_get(remote);
  EXPECT_FLOAT_EQ(velkara_TextGenerationConfig_temperature_get(copied), 0.25f);
  void* copied_stops = velkara_TextGenerationConfig_stop_sequences_get(copied);
  ASSERT_EQ(velkara_vector_string_size(copied_stops), 1u);
  EXPECT_EQ(TakeText(velkara_vector_string_get(copied_stops, 0)), "END");

  velkara_RemoteLLMConfig_api_key_set(remote, "key");
  // A null api_key replaces the earlier "key" with an empty string rather than leaving the old
  // value in place.
  velkara_RemoteLLMConfig_api_key_set(remote, nullptr);
  EXPECT_EQ(TakeText(velkara_RemoteLLMConfig_api_key_get(remote)), "");
  {
    // With a null record these three setters are no-ops, and none of them may log an error. The
    // capture is scoped so that only these calls are counted.
    testing::LogCapture log;
    velkara_TextGenerationConfig_top_p_set(nullptr, 1.0f);
    velkara_RemoteLLMConfig_model_name_set(nullptr, "x");
    velkara_LLMRoutingConfig_priority_set(nullptr, 3);
    EXPECT_THAT(Errors(log), IsEmpty());
  }

  // The whole variant is copied, alternative included.
  void* from = velkara_LLMRoutingConfig_new();
  void* to = velkara_LLMRoutingConfig_new();
  *static_cast<LLMCreationConfig*>(velkara_LLMRoutingConfig_llm_config_get(from)) =
      RemoteLLMConfig{.model_name = "m"};
  // `from` had its variant replaced by writing through the getter's pointer, so the getter points
  // into the record itself. The setter then copies that whole variant into `to`.
  velkara_LLMRoutingConfig_llm_config_set(to, velkara_LLMRoutingConfig_llm_config_get(from));
  const auto* to_config =
      static_cast<const LLMCreationConfig*>(velkara_LLMRoutingConfig_llm_config_get(to));
  // Index 1 is the RemoteLLMConfig alternative, so the copy kept the alternative and did not fall
  // back to the local default.
  ASSERT_EQ(to_config->index(), 1u);
  EXPECT_EQ(std::get<RemoteLLMConfig>(*to_config).model_name, "m");

  for (void* r : {from, to}) velkara_LLMRoutingConfig_delete(r);
  velkara_RemoteLLMConfig_delete(remote);
  // `stops` is freed on its own, apart from tgc, which is consistent with the setter at 107 having
  // copied it.
  velkara_vector_string_delete(stops);
  velkara_TextGenerationConfig_delete(tgc);
}

// A registry that fails, to show the failure is not passed off as "no devices".
class FailingRegistry : public DeviceRegistry {
 public:
  // Every call returns an INTERNAL error. Passing this object's address as the registry handle
  // makes the export call through this virtual override.
  absl::StatusOr<std::vector<Device>> GetAvailableDevices() const override {
    return absl::InternalError("probe failed");
  }
};

// GetInstance must return the same pointer each time. On this machine the available devices are
// exactly one CPU, which reads type 0 with index 255.
TEST(DeviceTest, TheRegistryReportsExactlyTheCpu) {
  void* registry = velkara_DeviceRegistry_GetInstance();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(velkara_DeviceRegistry_GetInstance(), registry);
  void* devices = velkara_DeviceRegistry_GetAvailableDevices(registry);
  ASSERT_EQ(velkara_vector_Device_size(devices), 1u);
  void* cpu = velkara_vector_Device_get(devices, 0);
  EXPECT_EQ(velkara_Device_type(cpu), 0);
  EXPECT_EQ(velkara_Device_index(cpu), 255);
  void* info = velkara_Device_info(cpu);
  // Total memory is checked only as nonzero, since the actual size depends on the machine running
  // the test.
  EXPECT_GT(velkara_DeviceInfo_total_memory_bytes_get(info), 0u);
  // The name is captured before the info copy is deleted, so it can be compared with a fresh copy
  // afterwards.
  const std::string name = TakeText(velkara_DeviceInfo_name_get(info));
  // The copy is the host's: deleting it leaves the device's own info.
  velkara_DeviceInfo_delete(info);
  // Device_info hands back a new copy each time. Deleting the first copy must leave the device
  // able to produce another with the same name.
  void* again = velkara_Device_info(cpu);
  EXPECT_EQ(TakeText(velkara_DeviceInfo_name_get(again)), name);
  velkara_DeviceInfo_delete(again);
  velkara_vector_Device_delete(devices);
}

// Deleting library-owned objects is refused: each attempt logs one error and the object stays
// usable.
TEST(DeviceTest, LibraryOwnedDevicesAndTheRegistryAreNotTheHostsToDelete) {
  void* registry = velkara_DeviceRegistry_GetInstance();
  void* devices = velkara_DeviceRegistry_GetAvailableDevices(registry);
  void* config = velkara_LocalLLMConfig_new();
  {
    testing::LogCapture log;
    velkara_DeviceRegistry_delete(registry);
    velkara_Device_delete(velkara_vector_Device_get(devices, 0));
    velkara_Device_delete(velkara_LocalLLMConfig_device_get(config));
    // Three delete attempts produce three errors, one per refused call.
    EXPECT_THAT(Errors(log), SizeIs(3));
  }
  // All still usable.
  EXPECT_EQ(velkara_Device_type(velkara_vector_Device_get(devices, 0)), 0);
  EXPECT_EQ(velkara_Device_index(velkara_LocalLLMConfig_device_get(config)), 255);
  // The registry still answers after the refused delete, and it reports the same single device.
  void* again = velkara_DeviceRegistry_GetAvailableDevices(registry);
  EXPECT_EQ(velkara_vector_Device_size(again), 1u);
  velkara_vector_Device_delete(again);
  velkara_vector_Device_delete(devices);
  velkara_LocalLLMConfig_delete(config);
}

// A failing registry yields a non-null vector with no entries, plus exactly one logged error
// carrying the status text. The failure is not silently turned into "no devices".
TEST(DeviceTest, ARegistryFailureIsAnEmptyVectorAndAnError) {
  FailingRegistry failing;
  testing::LogCapture log;
  void* devices = velkara_DeviceRegistry_GetAvailableDevices(&failing);
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(velkara_vector_Device_size(devices), 0u);
  ASSERT_THAT(Errors(log), SizeIs(1));
  EXPECT_THAT(Errors(log)[0], HasSubstr("INTERNAL: probe failed"));
  velkara_vector_Device_delete(devices);
}

// A remote LLM record, as a host fills one.
void* Remote(const char* provider, const char* model, const char* key) {
  // The caller owns the returned record and frees it with velkara_RemoteLLMConfig_delete. Empty
  // strings may be passed so that the tests can exercise the factory's checks.
  void* config = velkara_RemoteLLMConfig_new();
  velkara_RemoteLLMConfig_provider_set(config, provider);
  velkara_RemoteLLMConfig_model_name_set(config, model);
  velkara_RemoteLLMConfig_api_key_set(config, key);
  return config;
}

// A routing member over a remote record.
void PushMember(void* members, void* remote, int priority) {
  // The member's variant is switched to the remote alternative by assigning through the getter's
  // pointer; the `remote` handle is cast straight to RemoteLLMConfig for this. The member is freed
  // right after push_back, so the vector must hold its own copy.
  void* member = velkara_LLMRoutingConfig_new();
  *static_cast<LLMCreationConfig*>(velkara_LLMRoutingConfig_llm_config_get(member)) =
      *static_cast<const RemoteLLMConfig*>(remote);
  velkara_LLMRoutingConfig_priority_set(member, priority);
  velkara_vector_LLMRoutingConfig_push_back(members, member);
  velkara_LLMRoutingConfig_delete(member);
}

// The refusal a failed LLM box holds; the box is freed.
std::string LlmRefusal(void* box) {
  // The box is deleted before returning, so callers get only the text and must not touch the box
  // again.
  EXPECT_FALSE(velkara_StatusOr_LLMInterface_ok(box));
  std::string text = StatusText(velkara_StatusOr_LLMInterface_status(box));
  velkara_StatusOr_LLMInterface_delete(box);
  return text;
}

// Each case shows which check the factory applies first when several inputs are bad.
TEST(LlmFactoryTest, RefusalsArriveInTheBoxInTheirOrder) {
  void* factory = velkara_LLMFactory_new();
  struct Case {
    const char* model;
    const char* key;
    std::string refusal;
  };
  // With both model and key empty, the model-name refusal wins, so the model name is checked
  // before the key.
  for (const Case& c : std::vector<Case>{
           {"", "", "INVALID_ARGUMENT: Model name is not specified!"},
           {"", "k", "INVALID_ARGUMENT: Model name is not specified!"},
           {"m", "", "INVALID_ARGUMENT: API key is not specified!"},
       }) {
    void* remote = Remote("openai", c.model, c.key);
    EXPECT_EQ(LlmRefusal(velkara_LLMFactory_CreateLLM_rcvelkara_RemoteLLMConfig(factory, remote)),
              c.refusal);
    velkara_RemoteLLMConfig_delete(remote);
  }

  // An empty member list is refused before any member is looked at.
  void* members = velkara_vector_LLMRoutingConfig_new();
  EXPECT_EQ(LlmRefusal(velkara_LLMFactory_CreateLLMRouting(factory, members)),
            "INVALID_ARGUMENT: LLM routing configuration must contain at least one model "
            "configuration.");
  void* good = Remote("openai", "m", "k");
  void* keyless = Remote("openai", "m", "");
  // Members are good at priority 2 and keyless at priority 1. The keyless member's refusal
  // surfaces, so one bad member fails the whole routing setup even though another member is valid.
  PushMember(members, good, 2);
  PushMember(members, keyless, 1);
  EXPECT_EQ(LlmRefusal(velkara_LLMFactory_CreateLLMRouting(factory, members)),
            "INVALID_ARGUMENT: API key is not specified!");
  // The list is cleared so that the duplicate-priority check is reached with two otherwise valid
  // members.
  velkara_vector_LLMRoutingConfig_clear(members);
  PushMember(members, good, 2);
  PushMember(members, good, 2);
  // Trace: the entries at index 0 and 1 both use priority 2, so the second one, at index 1, is
  // reported.
  EXPECT_EQ(LlmRefusal(velkara_LLMFactory_CreateLLMRouting(factory, members)),
            "INVALID_ARGUMENT: Duplicate priority value 2 found for LLM entry at index 1. Each LLM "
            "must have a unique priority value.");

  // A local directory that does not exist: the loader's own refusal.
  void* local = velkara_LocalLLMConfig_new();
  velkara_LocalLLMConfig_model_path_set(local, "/nonexistent/model");
  // This is matched by substring rather than equality, so only the status code and the path prefix
  // are pinned.
  EXPECT_THAT(LlmRefusal(velkara_LLMFactory_CreateLLM_rcvelkara_LocalLLMConfig(factory, local)),
              HasSubstr("NOT_FOUND: Failed to open file: /nonexistent/model"));

  velkara_LocalLLMConfig_delete(local);
  velkara_RemoteLLMConfig_delete(good);
  velkara_RemoteLLMConfig_delete(keyless);
  velkara_vector_LLMRoutingConfig_delete(members);
  velkara_LLMFactory_delete(factory);
}

// The remote embedder checks run in order: model ID first, then provider, then the API key. Note
// that the model_name field is reported as "Model ID".
TEST(TextEmbedderFactoryTest, RemoteRefusalsInTheirOrder) {
  void* factory = velkara_TextEmbedderFactory_new();
  struct Case {
    const char* provider;
    const char* model;
    const char* key;
    std::string refusal;
  };
  // Each row fills one more field, so every row reaches the next check: empty model, then empty
  // provider, then provider "velkara" with no key.
  for (const Case& c : std::vector<Case>{
           {"", "", "", "INVALID_ARGUMENT: Model ID must not be empty!"},
           {"", "m", "", "INVALID_ARGUMENT: Service provider must not be empty!"},
           {"velkara", "m", "", "INVALID_ARGUMENT: Velkara API key must not be empty!"},
       }) {
    void* remote = velkara_RemoteTextEmbedderConfig_new();
    velkara_RemoteTextEmbedderConfig_provider_set(remote, c.provider);
    velkara_RemoteTextEmbedderConfig_model_name_set(remote, c.model);
    velkara_RemoteTextEmbedderConfig_api_key_set(remote, c.key);
    void* box = velkara_TextEmbedderFactory_CreateTextEmbedder_rcvelkara_RemoteTextEmbedderConfig(
        factory, remote);
    EXPECT_FALSE(velkara_StatusOr_TextEmbedderInterface_ok(box));
    EXPECT_EQ(StatusText(velkara_StatusOr_TextEmbedderInterface_status(box)), c.refusal);
    velkara_StatusOr_TextEmbedderInterface_delete(box);
    velkara_RemoteTextEmbedderConfig_delete(remote);
  }
  velkara_TextEmbedderFactory_delete(factory);
}

// Every piece of a text stream box, read through the stream exports; the box is freed.
std::string ReadAll(void* box, absl::Status* end = nullptr) {
  // The status text is streamed on failure. Because this is EXPECT, not ASSERT, the function goes
  // on, and the null check on the stream below covers that path.
  EXPECT_TRUE(velkara_StatusOr_InputStream_string_ok(box))
      << StatusText(velkara_StatusOr_InputStream_string_status(box));
  // The stream outlives its box: it is read and freed below, after the box has already been
  // deleted.
  void* stream = velkara_StatusOr_InputStream_string_value(box);
  velkara_StatusOr_InputStream_string_delete(box);
  std::string text;
  // Pieces are read while HasNext is true. OK pieces are appended in order, and failed pieces only
  // update *end.
  while (stream != nullptr && velkara_InputStream_string_HasNext(stream)) {
    void* piece = velkara_InputStream_string_Read(stream);
    if (velkara_StatusOr_string_ok(piece)) {
      text += TakeText(velkara_StatusOr_string_value(piece));
    } else if (end != nullptr) {
      *end = *static_cast<absl::Status*>(velkara_StatusOr_string_status(piece));
    }
    velkara_StatusOr_string_delete(piece);
  }
  velkara_InputStream_string_delete(stream);
  return text;
}

// The loopback fixture supplies `server_`, which queues canned replies and records each request it
// receives.
class RemoteLlmTest : public testing::LoopbackLlmEndpointTest {};

TEST_F(RemoteLlmTest, ANullPromptIsSentEmptyAndTheReplyStreams) {
  // Two NDJSON completion lines, "Hel" and "lo", are queued, so the streamed text read back should
  // be "Hello".
  server_->Enqueue(testing::NdjsonReply(
      {testing::CompletionTextLine("Hel"), testing::CompletionTextLine("lo")}));
  void* factory = velkara_LLMFactory_new();
  void* remote = Remote("velkara", "model", "key");
  void* box = velkara_LLMFactory_CreateLLM_rcvelkara_RemoteLLMConfig(factory, remote);
  // The factory and the record may go at once: the client keeps its own copy.
  velkara_RemoteLLMConfig_delete(remote);
  velkara_LLMFactory_delete(factory);
  // The box is read only after the factory and record are gone, which shows the client does not
  // depend on either.
  ASSERT_TRUE(velkara_StatusOr_LLMInterface_ok(box));
  // The LLM handle outlives its box and is freed by its own delete export at the end.
  void* llm = velkara_StatusOr_LLMInterface_value(box);
  velkara_StatusOr_LLMInterface_delete(box);

  void* config = velkara_TextGenerationConfig_new();
  velkara_TextGenerationConfig_max_new_tokens_set(config, 5);
  EXPECT_EQ(ReadAll(velkara_LLMInterface_GenerateText_rcstd_string_rcvelkara_TextGenerationConfig(
                llm, nullptr, config)),
            "Hello");
  // Exactly one request must reach the loopback service for one generation.
  ASSERT_THAT(server_->requests(), SizeIs(1));
  const nlohmann::json body = nlohmann::json::parse(server_->requests()[0].body);
  // The null prompt pointer reaches the wire as an empty text field, not as a missing field or an
  // error.
  EXPECT_EQ(body["prompt"]["text"], "");
  velkara_TextGenerationConfig_delete(config);
  velkara_LLMInterface_delete(llm);
}

// The tiny models, made once for the whole binary.
class TinyModelTest : public ::testing::Test {
 protected:
  // Both tiny models are built once under the test temp directory. The paths are kept in heap
  // strings held by static pointers, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto chat = velkara::testing::MakeTinyLlmDirectory(::testing::TempDir() + "/bindings_tiny_chat",
                                                       velkara::testing::TinyLlmOptions{});
    ASSERT_TRUE(chat.ok()) << chat.status();
    // The chat model is a directory; the path used is the one MakeTinyLlmDirectory returns.
    chat_dir_ = new std::string(*chat);
    embedding_file_ = new std::string(::testing::TempDir() + "/bindings_tiny_embedding.gguf");
    velkara::testing::TinyLlmOptions options;
    // The embedding model is a single file made with the embedding kind, unlike the chat directory
    // above.
    options.kind = velkara::testing::TinyLlmKind::kEmbedding;
    ASSERT_TRUE(velkara::testing::MakeTinyLlm(*embedding_file_, options).ok());
  }
  static void TearDownTestSuite() {
    delete chat_dir_;
    delete embedding_file_;
  }

  static std::string* chat_dir_;
  static std::string* embedding_file_;
};

// Both pointers start null and are set only by SetUpTestSuite.
std::string* TinyModelTest::chat_dir_ = nullptr;
std::string* TinyModelTest::embedding_file_ = nullptr;

TEST_F(TinyModelTest, LocalLlmStreamsTextForAPromptAndForChatMessages) {
  void* factory = velkara_LLMFactory_new();
  void* local = velkara_LocalLLMConfig_new();
  velkara_LocalLLMConfig_model_path_set(local, chat_dir_->c_str());
  void* box = velkara_LLMFactory_CreateLLM_rcvelkara_LocalLLMConfig(factory, local);
  ASSERT_TRUE(velkara_StatusOr_LLMInterface_ok(box))
      << StatusText(velkara_StatusOr_LLMInterface_status(box));
  void* llm = velkara_StatusOr_LLMInterface_value(box);
  velkara_StatusOr_LLMInterface_delete(box);

  // The properties record is a copy the host must free, which is done right after reading the
  // model ID.
  void* properties = velkara_LLMInterface_model_properties(llm);
  EXPECT_EQ(TakeText(velkara_ModelProperties_model_id_get(properties)), "llama");
  velkara_ModelProperties_delete(properties);

  // A local model refuses the all-zero settings: these are the ones a host fills in.
  void* config = velkara_TextGenerationConfig_new();
  velkara_TextGenerationConfig_max_new_tokens_set(config, 6);
  // Max prompt length is set to -1 in place of the zero default.
  velkara_TextGenerationConfig_max_prompt_length_set(config, -1);
  velkara_TextGenerationConfig_repetition_penalty_set(config, 1.0f);
  velkara_TextGenerationConfig_temperature_set(config, 0.8f);
  velkara_TextGenerationConfig_top_p_set(config, 0.95f);
  // `end` stays OK unless ReadAll meets a failed piece, so checking it shows the stream ended
  // without an error piece.
  absl::Status end;
  EXPECT_THAT(ReadAll(velkara_LLMInterface_GenerateText_rcstd_string_rcvelkara_TextGenerationConfig(
                          llm, "Hello there", config),
                      &end),
              Not(IsEmpty()));
  EXPECT_TRUE(end.ok()) << end;

  // Each chat message is a string map holding "role" and "content"; here there is one user
  // message.
  void* messages = velkara_vector_map_string_string_new();
  void* message = velkara_map_string_string_new();
  velkara_map_string_string_set(message, "role", "user");
  velkara_map_string_string_set(message, "content", "Hi");
  velkara_vector_map_string_string_push_back(messages, message);
  EXPECT_THAT(
      ReadAll(
          velkara_LLMInterface_GenerateText_rcstd_vector_Sl_std_map_Sl_std_string_Sc_std_string_Sg__Sg__rcvelkara_TextGenerationConfig(
              llm, messages, config)),
      Not(IsEmpty()));

  // The message map is freed separately from the vector, after push_back has placed it into
  // `messages`.
  velkara_map_string_string_delete(message);
  velkara_vector_map_string_string_delete(messages);
  velkara_TextGenerationConfig_delete(config);
  velkara_LLMInterface_delete(llm);
  velkara_LocalLLMConfig_delete(local);
  velkara_LLMFactory_delete(factory);
}

// Embedding a batch must return one vector per input, in input order, matching what single Embed
// calls give.
TEST_F(TinyModelTest, LocalEmbedderEmbedsABatchInOrder) {
  void* factory = velkara_TextEmbedderFactory_new();
  void* local = velkara_LocalTextEmbedderConfig_new();
  velkara_LocalTextEmbedderConfig_model_path_set(local, embedding_file_->c_str());
  void* box = velkara_TextEmbedderFactory_CreateTextEmbedder_rcvelkara_LocalTextEmbedderConfig(
      factory, local);
  ASSERT_TRUE(velkara_StatusOr_TextEmbedderInterface_ok(box))
      << StatusText(velkara_StatusOr_TextEmbedderInterface_status(box));
  void* embedder = velkara_StatusOr_TextEmbedderInterface_value(box);
  velkara_StatusOr_TextEmbedderInterface_delete(box);

  const std::vector<std::string> texts = {"the cat sat", "", "a different sentence"};
  // The export takes a non-const pointer, so the const vector is cast; a std::vector<std::string>
  // is passed directly as the handle.
  void* batch = velkara_TextEmbedderInterface_EmbedBatch(
      embedder, const_cast<std::vector<std::string>*>(&texts));
  ASSERT_TRUE(velkara_StatusOr_vector_vector_float_ok(batch));
  // The box is the StatusOr itself: one dereference reaches the StatusOr, and the second reaches
  // its value.
  const auto& vectors = **static_cast<absl::StatusOr<std::vector<std::vector<float>>>*>(batch);
  ASSERT_THAT(vectors, SizeIs(3));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // For the empty second text a null pointer is passed instead, showing that null is embedded
    // the same way as "".
    void* one = velkara_TextEmbedderInterface_Embed(embedder, i == 1 ? nullptr : texts[i].c_str());
    ASSERT_TRUE(velkara_StatusOr_vector_float_ok(one));
    const auto& vector = **static_cast<absl::StatusOr<std::vector<float>>*>(one);
    ASSERT_THAT(vector, SizeIs(vectors[i].size())) << i;
    // Single and batch results are compared component by component within 1e-4, rather than
    // exactly.
    for (std::size_t j = 0; j < vector.size(); ++j) EXPECT_NEAR(vector[j], vectors[i][j], 1e-4);
    velkara_StatusOr_vector_float_delete(one);
  }
  // Two different non-empty sentences must give different vectors, so the embedder is not
  // returning a constant.
  EXPECT_NE(vectors[0], vectors[2]);

  velkara_StatusOr_vector_vector_float_delete(batch);
  velkara_TextEmbedderInterface_delete(embedder);
  velkara_LocalTextEmbedderConfig_delete(local);
  velkara_TextEmbedderFactory_delete(factory);
}

}  // namespace
}  // namespace velkara::bindings
