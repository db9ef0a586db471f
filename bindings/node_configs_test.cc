// The node configuration records as a host fills them: the LLM choice records, chat message
// content, goal conditions, setters given NULL or empty holders, and the memory-update record's
// settings holder, which lives and dies with the record.
#include <memory>
#include <string>
#include <variant>

#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/builtin/nodes/memory_update_node.h"
#include "graphs/builtin/nodes/prompt_builder_node.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara::bindings {
namespace {

using velkara::testing::LogCapture;

// Table of one record type's exports for the one-LLM or routing-list choice, so one parameterized
// test runs over both the chat and the completion records; name becomes the test-name suffix.
struct ChoiceExports {
  const char* name;
  void* (*make)();
  bool (*has_llm_config)(void*);
  bool (*has_routing_configs)(void*);
  void* (*get_llm_config)(void*);
  void (*set_llm_config)(void*, void*);
  void* (*get_routing_configs)(void*);
  void (*set_routing_configs)(void*, void*);
  void (*destroy)(void*);
};

class NodeConfigChoiceTest : public ::testing::TestWithParam<ChoiceExports> {};

// A new record holds the single-LLM alternative. Setting routing configs switches it to the list,
// and setting an LLM config switches it back. Each get returns a new optional that the test
// deletes, and the optional is empty while the record holds the other alternative.
TEST_P(NodeConfigChoiceTest, EachSetterSwitchesTheAlternativeAndTheGettersCopy) {
  const ChoiceExports& c = GetParam();
  void* record = c.make();
  EXPECT_TRUE(c.has_llm_config(record));
  EXPECT_FALSE(c.has_routing_configs(record));
  // Asking for the alternative that is not held gives an empty optional, not NULL.
  void* routing = c.get_routing_configs(record);
  EXPECT_FALSE(velkara_optional_vector_LLMRoutingConfig_has_value(routing));
  velkara_optional_vector_LLMRoutingConfig_delete(routing);

  void* members = velkara_vector_LLMRoutingConfig_new();
  // Even an empty list selects the routing alternative.
  c.set_routing_configs(record, members);
  EXPECT_FALSE(c.has_llm_config(record));
  EXPECT_TRUE(c.has_routing_configs(record));
  void* llm = c.get_llm_config(record);
  EXPECT_FALSE(velkara_optional_LLMCreationConfig_has_value(llm));
  velkara_optional_LLMCreationConfig_delete(llm);

  // The record keeps its own copy of the list.
  void* member = velkara_LLMRoutingConfig_new();
  velkara_LLMRoutingConfig_priority_set(member, 7);
  velkara_vector_LLMRoutingConfig_push_back(members, member);
  // The list is copied at set time, so the clear below leaves the record with one member of
  // priority 7.
  c.set_routing_configs(record, members);
  velkara_vector_LLMRoutingConfig_clear(members);
  routing = c.get_routing_configs(record);
  ASSERT_TRUE(velkara_optional_vector_LLMRoutingConfig_has_value(routing));
  // The list is read in place inside the optional and is freed with it, not on its own.
  void* list = velkara_optional_vector_LLMRoutingConfig_value(routing);
  ASSERT_EQ(velkara_vector_LLMRoutingConfig_size(list), 1u);
  EXPECT_EQ(velkara_LLMRoutingConfig_priority_get(velkara_vector_LLMRoutingConfig_get(list, 0)), 7);
  velkara_optional_vector_LLMRoutingConfig_delete(routing);

  // Back to one LLM: the member's configuration, whatever alternative it holds.
  c.set_llm_config(record, velkara_LLMRoutingConfig_llm_config_get(member));
  EXPECT_TRUE(c.has_llm_config(record));
  EXPECT_FALSE(c.has_routing_configs(record));
  llm = c.get_llm_config(record);
  EXPECT_TRUE(velkara_optional_LLMCreationConfig_has_value(llm));
  velkara_optional_LLMCreationConfig_delete(llm);

  // Every operation needs a record: NULL gives the neutral result and one ERROR line.
  {
    LogCapture logs;
    // With a NULL record the has_ export returns false and the setter does nothing; each logs one
    // ERROR line, two in all.
    EXPECT_FALSE(c.has_llm_config(nullptr));
    c.set_llm_config(nullptr, velkara_LLMRoutingConfig_llm_config_get(member));
    EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 2u);
  }
  // member and members belong to the host and are freed after the record has copied them.
  velkara_LLMRoutingConfig_delete(member);
  velkara_vector_LLMRoutingConfig_delete(members);
  c.destroy(record);
}

// The lambda gives each instance its table name, so the tests show up as Records/...Chat and
// Records/...Completion.
INSTANTIATE_TEST_SUITE_P(
    Records, NodeConfigChoiceTest,
    ::testing::Values(ChoiceExports{"Chat", velkara_LLMChatNodeCreationConfig_new,
                                    velkara_LLMChatNodeCreationConfig_has_llm_config,
                                    velkara_LLMChatNodeCreationConfig_has_routing_configs,
                                    velkara_LLMChatNodeCreationConfig_get_llm_config,
                                    velkara_LLMChatNodeCreationConfig_set_llm_config,
                                    velkara_LLMChatNodeCreationConfig_get_routing_configs,
                                    velkara_LLMChatNodeCreationConfig_set_routing_configs,
                                    velkara_LLMChatNodeCreationConfig_delete},
                      ChoiceExports{"Completion", velkara_LLMCompletionNodeCreationConfig_new,
                                    velkara_LLMCompletionNodeCreationConfig_has_llm_config,
                                    velkara_LLMCompletionNodeCreationConfig_has_routing_configs,
                                    velkara_LLMCompletionNodeCreationConfig_get_llm_config,
                                    velkara_LLMCompletionNodeCreationConfig_set_llm_config,
                                    velkara_LLMCompletionNodeCreationConfig_get_routing_configs,
                                    velkara_LLMCompletionNodeCreationConfig_set_routing_configs,
                                    velkara_LLMCompletionNodeCreationConfig_delete}),
    [](const ::testing::TestParamInfo<ChoiceExports>& info) { return info.param.name; });

// Returns the message's literal text, or "<absent>" while it holds a template; the optional is
// freed either way.
std::string StringContent(void* message) {
  void* content = velkara_Message_get_string_content(message);
  std::string text = velkara_optional_string_has_value(content)
                         ? TakeText(velkara_optional_string_value(content))
                         : "<absent>";
  velkara_optional_string_delete(content);
  return text;
}

// value gives a new template holder that is freed here along with the optional; a message holding
// literal text gives "<absent>".
std::string TemplateContent(void* message) {
  void* content = velkara_Message_get_template_content(message);
  std::string text = "<absent>";
  if (velkara_Optional_PromptTemplate_has_value(content)) {
    void* prompt = velkara_Optional_PromptTemplate_value(content);
    text = TakeText(velkara_PromptTemplate_prompt_template_get(prompt));
    velkara_PromptTemplate_delete(prompt);
  }
  velkara_Optional_PromptTemplate_delete(content);
  return text;
}

TEST(NodeConfigMessageTest, ContentSwitchesBetweenTextAndACopiedTemplate) {
  // A new message holds literal content, and that content is empty.
  void* message = velkara_Message_new();
  EXPECT_TRUE(velkara_Message_has_string_content(message));
  EXPECT_FALSE(velkara_Message_has_template_content(message));
  EXPECT_EQ(StringContent(message), "");
  EXPECT_EQ(TemplateContent(message), "<absent>");

  velkara_Message_role_set(message, "system");
  velkara_Message_set_string_content(message, "Be brief.");
  // A NULL holder, or one that holds no template, leaves the literal text in place.
  velkara_Message_set_template_content(message, nullptr);
  // The address of an empty shared pointer is a holder with no template in it.
  std::shared_ptr<graphs::PromptTemplate> nothing;
  velkara_Message_set_template_content(message, &nothing);
  EXPECT_EQ(StringContent(message), "Be brief.");

  void* prompt = velkara_PromptTemplate_new();
  velkara_PromptTemplate_prompt_template_set(prompt, "Hello {{ name }}");
  // A real template switches the content, so the literal text reads as absent from now on.
  velkara_Message_set_template_content(message, prompt);
  EXPECT_FALSE(velkara_Message_has_string_content(message));
  EXPECT_TRUE(velkara_Message_has_template_content(message));
  EXPECT_EQ(StringContent(message), "<absent>");
  // The message holds its own copy: a later edit of the template does not reach it.
  velkara_PromptTemplate_prompt_template_set(prompt, "Bye");
  // The message holds a copy taken at set time; only the second set below picks up "Bye".
  EXPECT_EQ(TemplateContent(message), "Hello {{ name }}");
  velkara_Message_set_template_content(message, prompt);
  EXPECT_EQ(TemplateContent(message), "Bye");

  // NULL literal text switches back to literal content, stored as empty text, and leaves the role
  // untouched.
  velkara_Message_set_string_content(message, nullptr);
  EXPECT_TRUE(velkara_Message_has_string_content(message));
  EXPECT_EQ(StringContent(message), "");
  EXPECT_EQ(TakeText(velkara_Message_role_get(message)), "system");
  velkara_PromptTemplate_delete(prompt);
  velkara_Message_delete(message);
}

// A condition setter copies from an optional; an empty optional clears that condition alone.
TEST(NodeConfigGoalTest, ConditionSetFromAnEmptyOptionalIsRemoved) {
  void* goal = velkara_Goal_new();
  void* condition = velkara_Condition_new();
  velkara_vector_string_push_back(velkara_Condition_intents_get(condition), "greet");
  // The optional is built holding a copy of the condition with its single intent "greet".
  void* present = velkara_optional_Condition_new_rcvelkara_graphs_Condition(condition);
  velkara_Goal_activation_condition_set(goal, present);
  // The same optional fills both conditions, and each gets its own copy.
  velkara_Goal_completion_condition_set(goal, present);
  void* activation = velkara_Goal_activation_condition_get(goal);
  ASSERT_TRUE(velkara_optional_Condition_has_value(activation));
  EXPECT_EQ(velkara_vector_string_size(
                velkara_Condition_intents_get(velkara_optional_Condition_value(activation))),
            1u);

  void* absent = velkara_optional_Condition_new();
  velkara_Goal_activation_condition_set(goal, absent);
  EXPECT_FALSE(velkara_optional_Condition_has_value(velkara_Goal_activation_condition_get(goal)));
  // Clearing the activation condition leaves the completion condition set.
  EXPECT_TRUE(velkara_optional_Condition_has_value(velkara_Goal_completion_condition_get(goal)));

  velkara_optional_Condition_delete(absent);
  velkara_optional_Condition_delete(present);
  velkara_Condition_delete(condition);
  velkara_Goal_delete(goal);
}

// Setters given a NULL or empty record holder do nothing and log nothing. Getters on an empty
// holder log one ERROR each and return defaults: false and "".
TEST(NodeConfigHolderTest, SettersDoNothingWithoutARecordAndGettersLogOnce) {
  std::shared_ptr<graphs::PromptBuilderNodeExecutionConfig> nothing;
  // The address of an empty shared pointer acts as a record holder that holds no record.
  void* empty = &nothing;
  void* generation = velkara_TextGenerationConfig_new();
  LogCapture logs;
  velkara_PromptBuilderNodeExecutionConfig_prompt_template_set(nullptr, "x");
  velkara_PromptBuilderNodeExecutionConfig_prompt_template_set(empty, "x");
  velkara_PromptBuilderNodeExecutionConfig_report_to_client_set(empty, true);
  velkara_LLMChatNodeExecutionConfig_text_generation_config_set(nullptr, generation);
  // None of the four setter calls logged.
  EXPECT_TRUE(logs.Messages(google::GLOG_ERROR).empty());
  EXPECT_FALSE(velkara_PromptBuilderNodeExecutionConfig_report_to_client_get(empty));
  EXPECT_EQ(TakeText(velkara_PromptBuilderNodeExecutionConfig_prompt_template_get(empty)), "");
  // One ERROR line for each of the two getters.
  EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 2u);
  velkara_TextGenerationConfig_delete(generation);
}

// A getter's view writes into the record, and a setter copies the whole nested record over what
// the view shows.
TEST(NodeConfigHolderTest, ViewsWriteThroughAndSettersCopy) {
  void* record = velkara_LLMCompletionNodeExecutionConfig_new();
  void* view = velkara_LLMCompletionNodeExecutionConfig_text_generation_config_get(record);
  // 16 is written through the view into the record.
  velkara_TextGenerationConfig_max_new_tokens_set(view, 16);
  void* generation = velkara_TextGenerationConfig_new();
  velkara_TextGenerationConfig_temperature_set(generation, 0.25f);
  // The whole generation config (max_new_tokens 0, temperature 0.25) replaces the nested one,
  // undoing the 16.
  velkara_LLMCompletionNodeExecutionConfig_text_generation_config_set(record, generation);
  // The host's own record changes after the copy, so the record keeps 0.25.
  velkara_TextGenerationConfig_temperature_set(generation, 0.75f);
  // The view stays valid across the setter and shows the copied value.
  EXPECT_EQ(velkara_TextGenerationConfig_max_new_tokens_get(view), 0);
  EXPECT_EQ(velkara_TextGenerationConfig_temperature_get(view), 0.25f);
  velkara_LLMCompletionNodeExecutionConfig_stream_set(record, true);
  EXPECT_TRUE(velkara_LLMCompletionNodeExecutionConfig_stream_get(record));

  // The recognition settings have no fields: the setter takes anything, NULL included.
  void* stt = velkara_STTNodeExecutionConfig_new();
  LogCapture logs;
  // Neither call logs, even the one with a NULL record, and the getter still lends a non-NULL
  // holder afterwards.
  velkara_STTNodeExecutionConfig_speech_recognition_config_set(nullptr, nullptr);
  velkara_STTNodeExecutionConfig_speech_recognition_config_set(stt, nullptr);
  EXPECT_NE(velkara_STTNodeExecutionConfig_speech_recognition_config_get(stt), nullptr);
  EXPECT_TRUE(logs.Messages(google::GLOG_ERROR).empty());
  velkara_STTNodeExecutionConfig_delete(stt);
  velkara_TextGenerationConfig_delete(generation);
  velkara_LLMCompletionNodeExecutionConfig_delete(record);
}

TEST(NodeConfigMemoryUpdateTest, SettingsHolderIsOneAndGoesWithTheRecord) {
  void* record = velkara_MemoryUpdateNodeCreationConfig_new();
  // The getter lends a holder that the record owns; the host never deletes it.
  void* settings = velkara_MemoryUpdateNodeCreationConfig_memory_update_config_get(record);
  ASSERT_NE(settings, nullptr);
  // The same holder every time: nothing is allocated per call, nothing for the host to free.
  EXPECT_EQ(velkara_MemoryUpdateNodeCreationConfig_memory_update_config_get(record), settings);
  // The record holds what the holder refers to.
  auto& held = *static_cast<std::shared_ptr<MemoryUpdateConfig>*>(settings);
  // emplace creates the rolling summary settings and sets their sentence cap to 5.
  held->rolling_summary_config.emplace().max_summary_sentences = 5;

  void* other = velkara_MemoryUpdateNodeCreationConfig_new();
  // The setter copies the settings, so the reset below leaves other with a cap of 5 and no flash
  // settings.
  velkara_MemoryUpdateNodeCreationConfig_memory_update_config_set(other, settings);
  held->rolling_summary_config.reset();
  const auto& copied = **static_cast<std::shared_ptr<MemoryUpdateConfig>*>(
      velkara_MemoryUpdateNodeCreationConfig_memory_update_config_get(other));
  ASSERT_TRUE(copied.rolling_summary_config.has_value());
  EXPECT_EQ(copied.rolling_summary_config->max_summary_sentences, 5);
  EXPECT_FALSE(copied.flash_memory_config.has_value());

  // A second holder of the same record lends out the same settings holder.
  auto* holder = static_cast<std::shared_ptr<graphs::MemoryUpdateNodeCreationConfig>*>(record);
  // second shares the record, so deleting the host's holder leaves the record alive. The settings
  // holder lent out is the same address, which shows it belongs to the record and not to the
  // host's holder.
  std::shared_ptr<graphs::MemoryUpdateNodeCreationConfig> second = *holder;
  velkara_MemoryUpdateNodeCreationConfig_delete(record);
  EXPECT_EQ(velkara_MemoryUpdateNodeCreationConfig_memory_update_config_get(&second), settings);

  LogCapture logs;
  // A NULL settings holder on a real record, and a NULL record on the getter, each log one ERROR.
  // The NULL setter leaves other's copied settings as they were.
  velkara_MemoryUpdateNodeCreationConfig_memory_update_config_set(other, nullptr);
  EXPECT_EQ(velkara_MemoryUpdateNodeCreationConfig_memory_update_config_get(nullptr), nullptr);
  EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 2u);
  EXPECT_TRUE(copied.rolling_summary_config.has_value());
  // copied refers into other's settings and is not used after this delete.
  velkara_MemoryUpdateNodeCreationConfig_delete(other);
}

// The prompt node's answer to {"name": "Ada"}.
std::string Prompt(void* node) {
  // The variables give name the value "Ada"; the result is "<failed>" when the box does not hold a
  // value.
  void* variables = velkara_Json_new_rcstd_string(R"({"name": "Ada"})");
  void* box = velkara_PromptBuilderNode_Process(node, variables);
  std::string text = "<failed>";
  if (velkara_StatusOr_SharedPtr_Text_ok(box)) {
    // value gives a new text holder, freed here after its text is read.
    void* value = velkara_StatusOr_SharedPtr_Text_value(box);
    text = TakeText(velkara_Text_value(value));
    velkara_Text_delete(value);
  }
  velkara_StatusOr_SharedPtr_Text_delete(box);
  velkara_Json_delete(variables);
  return text;
}

// Node creation copies the record's settings, so edits to the record, or its deletion, do not
// change what the node produces.
TEST(NodeConfigCopyTest, RecordEditsAfterCreationDoNotReachTheNode) {
  void* record = velkara_PromptBuilderNodeExecutionConfig_new();
  velkara_PromptBuilderNodeExecutionConfig_prompt_template_set(record, "Hello {{ name }}");
  void* box = velkara_PromptBuilderNodeHelper_CreatePromptBuilderNode("prompt", record);
  ASSERT_TRUE(velkara_StatusOr_SharedPtr_PromptBuilderNode_ok(box));
  void* node = velkara_StatusOr_SharedPtr_PromptBuilderNode_value(box);
  velkara_StatusOr_SharedPtr_PromptBuilderNode_delete(box);
  // The node was built from "Hello {{ name }}" and still renders "Hello Ada" after this edit.
  velkara_PromptBuilderNodeExecutionConfig_prompt_template_set(record, "Bye {{ name }}");
  EXPECT_EQ(Prompt(node), "Hello Ada");
  velkara_PromptBuilderNodeExecutionConfig_delete(record);
  EXPECT_EQ(Prompt(node), "Hello Ada");  // the record is gone, the node keeps its copy

  // A message edited after the builder was made: the builder keeps the message it was given.
  void* messages_record = velkara_ChatMessagesBuilderNodeExecutionConfig_new();
  void* message = velkara_Message_new();
  velkara_Message_role_set(message, "user");
  velkara_Message_set_string_content(message, "Hi");
  // The list is a view into the record; push_back stores the message, so the host's message can be
  // freed on its own at the end.
  void* list = velkara_ChatMessagesBuilderNodeExecutionConfig_messages_get(messages_record);
  velkara_Vector_Message_push_back(list, message);
  box = velkara_ChatMessagesBuilderNodeHelper_CreateChatMessagesBuilderNode("messages",
                                                                            messages_record);
  ASSERT_TRUE(velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_ok(box));
  void* builder = velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_value(box);
  velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_delete(box);
  // The element holder from get is edited and freed; whatever it refers to, the builder made
  // before the edit still yields "Hi".
  void* stored = velkara_Vector_Message_get(list, 0);
  velkara_Message_set_string_content(stored, "Changed");
  velkara_Message_delete(stored);
  void* variables = velkara_Json_new_rcstd_string("{}");
  // Empty JSON variables are enough, since the message holds literal text.
  void* built = velkara_ChatMessagesBuilderNode_Process(builder, variables);
  ASSERT_TRUE(velkara_StatusOr_SharedPtr_ChatMessages_ok(built));
  void* chat = velkara_StatusOr_SharedPtr_ChatMessages_value(built);
  EXPECT_NE(TakeText(velkara_BaseData_ToString(chat)).find("Hi"), std::string::npos);
  velkara_BaseData_delete(chat);
  velkara_StatusOr_SharedPtr_ChatMessages_delete(built);
  velkara_Json_delete(variables);
  // Both nodes are freed through the generic Node delete.
  velkara_Node_delete(builder);
  velkara_Message_delete(message);
  velkara_ChatMessagesBuilderNodeExecutionConfig_delete(messages_record);
  velkara_Node_delete(node);
}

}  // namespace
}  // namespace velkara::bindings
