// Built-in nodes through the C interface: the creation helpers, ids and deletes of every node
// holder form, and direct processing.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bindings/graph_host_for_testing.h"
#include "bindings/host_for_testing.h"
#include "bindings/kinds.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/builtin/nodes/goal_advancement_node.h"
#include "graphs/builtin/nodes/llm_chat_node.h"
#include "graphs/builtin/nodes/llm_completion_node.h"
#include "graphs/builtin/nodes/prompt_builder_node.h"
#include "graphs/schema/data_schema.h"
#include "gtest/gtest.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/intents/intent_matcher_interface.h"
#include "library/primitives/knowledge/knowledge_interface.h"
#include "library/primitives/memory/memory_interface.h"
#include "library/primitives/safety_checker/safety_checker_interface.h"
#include "library/speech/speech_interfaces.h"
#include "tests/fakes/scripted_llm.h"
#include "tests/support/log_capture.h"

namespace velkara::bindings {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velkara::testing::LogCapture;
using velkara::testing::ScriptedLLM;

// The type text of a data value holder, which is then freed.
std::string KindOf(void* value) {
  // Takes ownership of value: the type text is read first, then the holder is freed.
  std::string kind = TakeText(velkara_type_id(value));
  velkara_BaseData_delete(value);
  return kind;
}

// "CODE: message" of a failed box of any status-or-value family, or "OK: " and the value's kind;
// frees the box.
std::string BoxOutcome(void* box) {
  // The status text alone for a failure. On success ": " and the value's type text are added,
  // through a new value holder that KindOf frees.
  std::string outcome = StatusText(velkara_StatusOr_SharedPtr_BaseData_status(box));
  if (velkara_StatusOr_SharedPtr_BaseData_ok(box)) {
    outcome += ": " + KindOf(velkara_StatusOr_SharedPtr_BaseData_value(box));
  }
  velkara_StatusOr_SharedPtr_BaseData_delete(box);
  return outcome;
}

// A new Text holder that the caller owns.
void* TextValue(const char* text) { return velkara_Text_new_std_string(text); }

// A new vector of new holders of the values, which are then freed.
void* Inputs(std::vector<void*> values) {
  // Each pushed holder is stored in the vector, so the caller's holder is freed at once; the
  // caller frees the returned vector.
  void* inputs = velkara_vector_SharedPtr_BaseData_new();
  for (void* value : values) {
    velkara_vector_SharedPtr_BaseData_push_back(inputs, value);
    velkara_BaseData_delete(value);
  }
  return inputs;
}

// A chat-messages value of one user message.
void* UserMessage(const char* content) {
  // The map and the vector are freed after ChatMessages_new, so the returned value keeps its own
  // messages.
  void* message = velkara_map_string_string_new();
  velkara_map_string_string_set(message, "role", "user");
  velkara_map_string_string_set(message, "content", content);
  void* messages = velkara_vector_map_string_string_new();
  velkara_vector_map_string_string_push_back(messages, message);
  void* value = velkara_ChatMessages_new(messages);
  velkara_vector_map_string_string_delete(messages);
  velkara_map_string_string_delete(message);
  return value;
}

// An LLM whose generation throws what no standard handler catches.
class ThrowingLLM : public LLMInterface {
 public:
  // Both GenerateText overloads throw the int 42, a type outside the std::exception hierarchy.
  ModelProperties model_properties() const override { return {}; }
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string&, OptionalConfig) const override {
    throw 42;
  }
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages&, OptionalConfig) const override {
    throw 42;
  }
};

// The client is recorded under the LLMInterface kind, which the LLM-taking exports read it as.
void* LlmHolder(std::shared_ptr<LLMInterface> llm) {
  return HostHolder(std::move(llm), kind::LLMInterface);
}

// A vector of goals: "greet" opens on the intent "hello" (rules alone: the model is not asked).
void* GreetGoal() {
  // The goal is a local; push_back stores it in the vector before the goal goes out of scope, and
  // the caller frees the returned vector.
  graphs::Goal goal{.name = "greet",
                    .motivation = "Say hello",
                    .activation_condition = graphs::Condition{.intents = {"hello"}}};
  void* goals = velkara_vector_Goal_new();
  velkara_vector_Goal_push_back(goals, &goal);
  return goals;
}

// ---- Creation helpers.

// A helper taking a primitive, called with a primitive holder (or NULL).
struct PrimitiveHelper {
  const char* name;
  // Builds any extra argument the helper needs, calls it, frees the extra argument and returns the
  // node holder, or NULL.
  std::function<void*(void* primitive)> create;
  // A new holder that holds no client of the helper's primitive kind, and that kind's _delete.
  std::function<void*()> empty_holder;
  // The _delete of the primitive's kind, used to free the empty holder.
  void (*delete_holder)(void*);
};

// The lambda keeps a reference to kind, so kind must outlive the returned function; each call
// makes a new holder that holds no client.
template <typename T>
std::function<void*()> EmptyHolder(const Kind& kind) {
  return [&kind] { return HostHolder(std::shared_ptr<T>(), kind); };
}

// Fourteen helper forms. name is the helper's exported function name, which the error line is
// expected to contain. Each lambda frees everything it made except the node it returns.
std::vector<PrimitiveHelper> PrimitiveHelpers() {
  return {
      {"velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_"
       "LLMInterface_SS_const_Sg__velkara_TextGenerationConfig_b",
       [](void* llm) {
         // The config is freed as soon as the helper returns.
         void* config = velkara_TextGenerationConfig_new();
         void* node =
             velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__velkara_TextGenerationConfig_b(
                 "chat", llm, config, true);
         velkara_TextGenerationConfig_delete(config);
         return node;
       },
       EmptyHolder<LLMInterface>(kind::LLMInterface), velkara_LLMInterface_delete},
      {"velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_"
       "LLMInterface_SS_const_Sg__rcvelkara_graphs_LLMChatNodeExecutionConfig_b",
       [](void* llm) {
         void* config = velkara_LLMChatNodeExecutionConfig_new();
         void* node =
             velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__rcvelkara_graphs_LLMChatNodeExecutionConfig_b(
                 "chat", llm, config, true);
         velkara_LLMChatNodeExecutionConfig_delete(config);
         return node;
       },
       EmptyHolder<LLMInterface>(kind::LLMInterface), velkara_LLMInterface_delete},
      {"velkara_STTNodeHelper_CreateSTTNode_rcstd_string_std_shared_ptr_Sl_velkara_STTInterface_"
       "SS_const_Sg__rcvelkara_graphs_STTNodeExecutionConfig",
       [](void* stt) {
         void* config = velkara_STTNodeExecutionConfig_new();
         void* node =
             velkara_STTNodeHelper_CreateSTTNode_rcstd_string_std_shared_ptr_Sl_velkara_STTInterface_SS_const_Sg__rcvelkara_graphs_STTNodeExecutionConfig(
                 "stt", stt, config);
         velkara_STTNodeExecutionConfig_delete(config);
         return node;
       },
       EmptyHolder<STTInterface>(kind::STTInterface), velkara_STTInterface_delete},
      {"velkara_TTSNodeHelper_CreateTTSNode_rcstd_string_std_shared_ptr_Sl_velkara_TTSInterface_"
       "SS_const_Sg__rcvelkara_graphs_TTSNodeExecutionConfig",
       [](void* tts) {
         void* config = velkara_TTSNodeExecutionConfig_new();
         void* node =
             velkara_TTSNodeHelper_CreateTTSNode_rcstd_string_std_shared_ptr_Sl_velkara_TTSInterface_SS_const_Sg__rcvelkara_graphs_TTSNodeExecutionConfig(
                 "tts", tts, config);
         velkara_TTSNodeExecutionConfig_delete(config);
         return node;
       },
       EmptyHolder<TTSInterface>(kind::TTSInterface), velkara_TTSInterface_delete},
      {"velkara_IntentNodeHelper_CreateIntentNode",
       [](void* matcher) {
         void* config = velkara_IntentNodeExecutionConfig_new();
         void* node = velkara_IntentNodeHelper_CreateIntentNode("intents", matcher, config);
         velkara_IntentNodeExecutionConfig_delete(config);
         return node;
       },
       EmptyHolder<IntentMatcherInterface>(kind::IntentMatcherInterface),
       velkara_IntentMatcherInterface_delete},
      {"velkara_STTNodeHelper_CreateSTTNode_rcstd_string_std_shared_ptr_Sl_velkara_STTInterface_"
       "SS_const_Sg_",
       [](void* stt) {
         return velkara_STTNodeHelper_CreateSTTNode_rcstd_string_std_shared_ptr_Sl_velkara_STTInterface_SS_const_Sg_(
             "stt", stt);
       },
       EmptyHolder<STTInterface>(kind::STTInterface), velkara_STTInterface_delete},
      {"velkara_TTSNodeHelper_CreateTTSNode_rcstd_string_std_shared_ptr_Sl_velkara_TTSInterface_"
       "SS_const_Sg__velkara_Voice_velkara_SpeechSynthesisConfig",
       [](void* tts) {
         void* voice = velkara_Voice_new();
         void* synthesis = velkara_SpeechSynthesisConfig_new();
         void* node =
             velkara_TTSNodeHelper_CreateTTSNode_rcstd_string_std_shared_ptr_Sl_velkara_TTSInterface_SS_const_Sg__velkara_Voice_velkara_SpeechSynthesisConfig(
                 "tts", tts, voice, synthesis);
         velkara_SpeechSynthesisConfig_delete(synthesis);
         velkara_Voice_delete(voice);
         return node;
       },
       EmptyHolder<TTSInterface>(kind::TTSInterface), velkara_TTSInterface_delete},
      {"velkara_KnowledgeNodeHelper_CreateKnowledgeNode",
       [](void* knowledge) {
         void* ids = velkara_vector_string_new();
         // An empty list of ids is passed.
         void* node = velkara_KnowledgeNodeHelper_CreateKnowledgeNode("knowledge", knowledge, ids);
         velkara_vector_string_delete(ids);
         return node;
       },
       EmptyHolder<KnowledgeInterface>(kind::KnowledgeInterface),
       velkara_KnowledgeInterface_delete},
      {"velkara_SafetyCheckerNodeHelper_CreateSafetyCheckerNode_rcstd_string_std_shared_ptr_Sl_"
       "velkara_SafetyCheckerInterface_SS_const_Sg__std_optional_Sl_velkara_SafetyConfig_Sg_",
       [](void* checker) {
         // An empty optional safety config is passed.
         void* config = velkara_optional_SafetyConfig_new();
         void* node =
             velkara_SafetyCheckerNodeHelper_CreateSafetyCheckerNode_rcstd_string_std_shared_ptr_Sl_velkara_SafetyCheckerInterface_SS_const_Sg__std_optional_Sl_velkara_SafetyConfig_Sg_(
                 "safety", checker, config);
         velkara_optional_SafetyConfig_delete(config);
         return node;
       },
       EmptyHolder<SafetyCheckerInterface>(kind::SafetyCheckerInterface),
       velkara_SafetyCheckerInterface_delete},
      {"velkara_SafetyCheckerNodeHelper_CreateSafetyCheckerNode_rcstd_string_std_shared_ptr_Sl_"
       "velkara_SafetyCheckerInterface_SS_const_Sg_",
       [](void* checker) {
         return velkara_SafetyCheckerNodeHelper_CreateSafetyCheckerNode_rcstd_string_std_shared_ptr_Sl_velkara_SafetyCheckerInterface_SS_const_Sg_(
             "safety", checker);
       },
       EmptyHolder<SafetyCheckerInterface>(kind::SafetyCheckerInterface),
       velkara_SafetyCheckerInterface_delete},
      {"velkara_MemoryNodeHelper_CreateMemoryUpdateNode",
       [](void* memory) {
         return velkara_MemoryNodeHelper_CreateMemoryUpdateNode("update", memory);
       },
       EmptyHolder<MemoryInterface>(kind::MemoryInterface), velkara_MemoryInterface_delete},
      {"velkara_MemoryNodeHelper_CreateMemoryRetrieveNode",
       [](void* memory) {
         return velkara_MemoryNodeHelper_CreateMemoryRetrieveNode("retrieve", memory);
       },
       EmptyHolder<MemoryInterface>(kind::MemoryInterface), velkara_MemoryInterface_delete},
      {"velkara_GoalAdvancementNodeHelper_CreateGoalAdvancementNode_rcstd_string_std_vector_Sl_"
       "velkara_graphs_Goal_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg_",
       [](void* llm) {
         // The goal helpers take the LLM as their last argument.
         void* goals = GreetGoal();
         void* node =
             velkara_GoalAdvancementNodeHelper_CreateGoalAdvancementNode_rcstd_string_std_vector_Sl_velkara_graphs_Goal_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg_(
                 "goals", goals, llm);
         velkara_vector_Goal_delete(goals);
         return node;
       },
       EmptyHolder<LLMInterface>(kind::LLMInterface), velkara_LLMInterface_delete},
      {"velkara_GoalAdvancementNodeHelper_CreateGoalAdvancementNode_rcstd_string_std_vector_Sl_"
       "velkara_graphs_Goal_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__std_optional_"
       "Sl_velkara_TextGenerationConfig_Sg_",
       [](void* llm) {
         void* goals = GreetGoal();
         void* config = velkara_optional_TextGenerationConfig_new();
         void* node =
             velkara_GoalAdvancementNodeHelper_CreateGoalAdvancementNode_rcstd_string_std_vector_Sl_velkara_graphs_Goal_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__std_optional_Sl_velkara_TextGenerationConfig_Sg_(
                 "goals", goals, llm, config);
         velkara_optional_TextGenerationConfig_delete(config);
         velkara_vector_Goal_delete(goals);
         return node;
       },
       EmptyHolder<LLMInterface>(kind::LLMInterface), velkara_LLMInterface_delete},
  };
}

// For a NULL primitive and for a holder with no client, every helper returns NULL and logs exactly
// one error naming its own export, and the test process keeps running.
TEST(NodeHelpersTest, AMissingPrimitiveGivesNullAndOneErrorInsteadOfEndingTheHost) {
  for (const PrimitiveHelper& helper : PrimitiveHelpers()) {
    SCOPED_TRACE(helper.name);
    void* empty = helper.empty_holder();
    // Each call gets a fresh LogCapture, so exactly one error is counted per call.
    for (void* primitive : {static_cast<void*>(nullptr), empty}) {
      LogCapture logs;
      EXPECT_EQ(helper.create(primitive), nullptr);
      ASSERT_THAT(Errors(logs), ElementsAre(HasSubstr(helper.name)));
    }
    helper.delete_holder(empty);
  }
}

// A NULL id is stored as the empty id, and the node keeps working after the host's LLM holder is
// gone.
TEST(NodeHelpersTest, AGoalNodeMadeWithAnLlmWorksAndNullIdIsTheEmptyId) {
  void* llm = LlmHolder(std::make_shared<ScriptedLLM>());
  void* goals = GreetGoal();
  void* node =
      velkara_GoalAdvancementNodeHelper_CreateGoalAdvancementNode_rcstd_string_std_vector_Sl_velkara_graphs_Goal_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg_(
          nullptr, goals, llm);
  velkara_vector_Goal_delete(goals);
  // The node shares the LLM: the host's holder may go at once.
  velkara_LLMInterface_delete(llm);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(TakeText(velkara_Node_id(node)), "");
  // Freed through the goal node's own delete.
  velkara_GoalAdvancementNode_delete(node);
}

// An empty phrase list gives NULL and one error that carries the node's own refusal after the
// export name.
TEST(NodeHelpersTest, AnEmptyPhraseListGivesNullWithTheNodesMessage) {
  void* phrases = velkara_vector_string_new();
  LogCapture logs;
  EXPECT_EQ(velkara_RandomCannedTextNodeHelper_CreateRandomCannedTextNode("canned", phrases),
            nullptr);
  EXPECT_THAT(
      Errors(logs),
      ElementsAre(AllOf(HasSubstr("velkara_RandomCannedTextNodeHelper_"),
                        HasSubstr("Cannot create RandomCannedTextNode with empty phrases"))));
  velkara_vector_string_delete(phrases);
}

// One text-generation config serves both nodes. The bool alone decides the output: true gives a
// DataStream value, false gives one Text joined from the scripted chunks, "Hel" + "lo" = "Hello".
// The LLM sees two calls, each with max_new_tokens 7.
TEST(NodeHelpersTest, TheChatNodesOutputFormComesFromTheBool) {
  auto llm =
      std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{"Hel", "lo"}, nullptr);
  void* holder = LlmHolder(llm);
  void* config = velkara_TextGenerationConfig_new();
  velkara_TextGenerationConfig_max_new_tokens_set(config, 7);
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream);
    void* node =
        velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__velkara_TextGenerationConfig_b(
            "chat", holder, config, stream);
    ASSERT_NE(node, nullptr);
    void* messages = UserMessage("Hi");
    void* box = velkara_LLMChatNode_Process(node, messages);
    // Process does not take the messages holder, so the test frees it after the call.
    velkara_ChatMessages_delete(messages);
    ASSERT_TRUE(velkara_StatusOr_SharedPtr_BaseData_ok(box));
    void* value = velkara_StatusOr_SharedPtr_BaseData_value(box);
    if (stream) {
      EXPECT_THAT(TakeText(velkara_type_id(value)), HasSubstr("DataStream"));
    } else {
      EXPECT_EQ(TextOf(value), "Hello");
    }
    velkara_BaseData_delete(value);
    velkara_StatusOr_SharedPtr_BaseData_delete(box);
    velkara_LLMChatNode_delete(node);
  }
  velkara_TextGenerationConfig_delete(config);
  velkara_LLMInterface_delete(holder);
  // One call per node; the config's 7 reached the first call.
  ASSERT_EQ(llm->calls().size(), 2u);
  EXPECT_EQ(llm->calls()[0].config->max_new_tokens, 7);
}

// ---- Node exports.

TEST(NodeExportsTest, EveryIdExportOfANodeAgreesAndEveryNodeDeleteFreesIt) {
  // One node holder together with its class's id export, an id export of some base form, and one
  // delete export that the node must accept.
  struct Case {
    void* node;
    char* (*class_id)(velkara_Node_handle);
    char* (*base_id)(velkara_Node_handle);
    void (*base_delete)(void*);
  };
  void* phrases = velkara_vector_string_new();
  velkara_vector_string_push_back(phrases, "Hi.");
  // Each node is deleted through a different form: the typed stream node, the generic Node, and
  // the class's own delete.
  const std::vector<Case> cases = {
      {velkara_TextChunkingNodeHelper_CreateTextChunkingNode("chunks"), velkara_TextChunkingNode_id,
       velkara_TypedNode_DataStream_String_Variant_Text_DataStream_String_id,
       velkara_TypedNode_DataStream_String_Variant_Text_DataStream_String_delete},
      {velkara_TextAggregatorNodeHelper_CreateTextAggregatorNode("joined"),
       velkara_TextAggregatorNode_id, velkara_TypedNode_Text_Variant_Text_DataStream_String_id,
       velkara_Node_delete},
      {velkara_RandomCannedTextNodeHelper_CreateRandomCannedTextNode("canned", phrases),
       velkara_RandomCannedTextNode_id, velkara_Node_id, velkara_RandomCannedTextNode_delete},
  };
  // The phrase list can go once the canned node has been made.
  velkara_vector_string_delete(phrases);
  LogCapture logs;
  for (const Case& test : cases) {
    ASSERT_NE(test.node, nullptr);
    // Node_id is the reference; both other id exports must return the same text, and none of the
    // deletes may log.
    const std::string id = TakeText(velkara_Node_id(test.node));
    EXPECT_EQ(TakeText(test.class_id(test.node)), id);
    EXPECT_EQ(TakeText(test.base_id(test.node)), id);
    test.base_delete(test.node);
  }
  EXPECT_THAT(Errors(logs), IsEmpty());
}

// The graph keeps the node after the host frees its holder; the canned node ignores its inputs and
// answers its only phrase.
TEST(NodeExportsTest, ANodeHolderDeletedAfterAddNodeLeavesTheNodeWorking) {
  void* phrases = velkara_vector_string_new();
  velkara_vector_string_push_back(phrases, "Welcome!");
  void* node = velkara_RandomCannedTextNodeHelper_CreateRandomCannedTextNode("canned", phrases);
  velkara_vector_string_delete(phrases);
  void* graph = velkara_Graph_new("canned");
  velkara_Graph_AddNode(graph, node);
  // One node serves as both start and end.
  velkara_Graph_SetAsStart(graph, node);
  velkara_Graph_SetAsEnd(graph, node);
  void* ignored = Inputs({TextValue("ignored"), TextValue("too")});
  EXPECT_EQ(Outcome(velkara_RandomCannedTextNode_Process(node, ignored)), "Welcome!");
  velkara_vector_SharedPtr_BaseData_delete(ignored);
  // The holder goes here, yet the graph's run below still yields "Welcome!".
  velkara_RandomCannedTextNode_delete(node);
  EXPECT_THAT(RunOnce(graph, "hello"), ElementsAre("Welcome!"));
  velkara_Graph_delete(graph);
}

// Node_Process checks inputs as a worker would: more than one is too many, none or a Json is a
// type mismatch, and one Text gives OK with the Text type text.
TEST(NodeExportsTest, NodeProcessChecksTheInputsAsAnExecutorWorkerDoes) {
  void* node = velkara_TextAggregatorNodeHelper_CreateTextAggregatorNode("p");
  struct Case {
    const char* name;
    std::vector<void*> inputs;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"two",
       {TextValue("a"), TextValue("b")},
       "INVALID_ARGUMENT: Too many inputs for node: p. Expected at most 1"},
      {"none", {}, "INVALID_ARGUMENT: Input type mismatch or missing required input for node: p"},
      {"another kind",
       {velkara_Json_new_rcstd_string("{}")},
       "INVALID_ARGUMENT: Input type mismatch or missing required input for node: p"},
      {"a text", {TextValue("whole")}, "OK: N7velkara6graphs4TextE"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Inputs frees each value holder, and the vector is freed after each case.
    void* inputs = Inputs(test.inputs);
    EXPECT_EQ(BoxOutcome(velkara_Node_Process(node, inputs)), test.outcome);
    velkara_vector_SharedPtr_BaseData_delete(inputs);
  }
  velkara_TextAggregatorNode_delete(node);
}

// The typed export refuses a Text, NULL and an empty BaseData holder with the same mismatch
// status, logs nothing, and never calls the LLM.
TEST(NodeExportsTest, TypedProcessChecksItsArgumentsBeforeTheNodeSeesThem) {
  auto llm = std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{"Hi"}, nullptr);
  void* holder = LlmHolder(llm);
  void* config = velkara_TextGenerationConfig_new();
  void* chat =
      velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__velkara_TextGenerationConfig_b(
          "chat", holder, config, false);
  velkara_TextGenerationConfig_delete(config);
  velkara_LLMInterface_delete(holder);
  const std::string mismatch =
      "INVALID_ARGUMENT: Input type mismatch or missing required input for node: chat";
  void* text = TextValue("not messages");
  // A BaseData holder recorded under the BaseData kind that holds no value.
  void* empty = HostHolder(std::shared_ptr<graphs::BaseData>(), kind::BaseData);
  LogCapture logs;
  EXPECT_EQ(BoxOutcome(velkara_LLMChatNode_Process(chat, text)), mismatch);
  EXPECT_EQ(BoxOutcome(velkara_LLMChatNode_Process(chat, nullptr)), mismatch);
  EXPECT_EQ(BoxOutcome(velkara_LLMChatNode_Process(chat, empty)), mismatch);
  EXPECT_THAT(Errors(logs), IsEmpty());
  EXPECT_THAT(llm->calls(), IsEmpty());

  // A holder of a node of another class keeps the preset result.
  void* chunks = velkara_TextChunkingNodeHelper_CreateTextChunkingNode("chunks");
  void* messages = UserMessage("Hi");
  EXPECT_EQ(BoxOutcome(velkara_LLMChatNode_Process(chunks, messages)), "UNKNOWN: ");
  velkara_ChatMessages_delete(messages);
  // The capture started before the three refusals above, and still holds only this one error.
  EXPECT_THAT(Errors(logs),
              ElementsAre(AllOf(HasSubstr("velkara_LLMChatNode_Process"), HasSubstr("chunks"))));
  velkara_TextChunkingNode_delete(chunks);
  velkara_BaseData_delete(empty);
  velkara_Text_delete(text);
  velkara_LLMChatNode_delete(chat);
}

// A thrown non-standard value becomes UNKNOWN with an empty message in both the typed and the
// generic process export; each logs one error with its own export name.
TEST(NodeExportsTest, WhateverEscapesTheNodeIsUnknownWithItsDescriptionLogged) {
  void* holder = LlmHolder(std::make_shared<ThrowingLLM>());
  void* config = velkara_TextGenerationConfig_new();
  void* chat =
      velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__velkara_TextGenerationConfig_b(
          "chat", holder, config, true);
  velkara_TextGenerationConfig_delete(config);
  velkara_LLMInterface_delete(holder);
  LogCapture logs;
  void* messages = UserMessage("Hi");
  EXPECT_EQ(BoxOutcome(velkara_LLMChatNode_Process(chat, messages)), "UNKNOWN: ");
  velkara_ChatMessages_delete(messages);
  // Inputs takes the message holder, so it is not freed on its own.
  void* inputs = Inputs({UserMessage("Hi")});
  EXPECT_EQ(BoxOutcome(velkara_Node_Process(chat, inputs)), "UNKNOWN: ");
  velkara_vector_SharedPtr_BaseData_delete(inputs);
  EXPECT_THAT(Errors(logs),
              ElementsAre(HasSubstr("velkara_LLMChatNode_Process: an exception that is not a "
                                    "standard one"),
                          HasSubstr("velkara_Node_Process: an exception")));
  velkara_LLMChatNode_delete(chat);
}

// The nine arguments of a goal turn in which "Bob" says "Hello!" with the intent `intent`; the
// eighth is `intents_or_response` when given.
struct GoalTurn {
  // Builds seven holders in argument order: an event history from an empty event list, a JSON
  // null, "Hello!", "Ada", "An innkeeper", "Keep guests happy" and "Bob". It also builds a
  // matched-intents value with one match, "hello" at 0.9.
  GoalTurn() {
    void* events = velkara_vector_Event_new();
    values = {velkara_EventHistory_new(events),
              velkara_Json_new_rcstd_string("null"),
              TextValue("Hello!"),
              TextValue("Ada"),
              TextValue("An innkeeper"),
              TextValue("Keep guests happy"),
              TextValue("Bob")};
    velkara_vector_Event_delete(events);
    void* match = velkara_IntentMatch_new();
    velkara_IntentMatch_intent_name_set(match, "hello");
    velkara_IntentMatch_score_set(match, 0.9f);
    void* matches = velkara_vector_IntentMatch_new();
    velkara_vector_IntentMatch_push_back(matches, match);
    // The match and the vector are freed right after, so the intents value keeps its own copy.
    intents = velkara_MatchedIntents_new_std_vector_Sl_velkara_IntentMatch_Sg_(matches);
    velkara_vector_IntentMatch_delete(matches);
    velkara_IntentMatch_delete(match);
  }
  // Frees the seven values and the intents value, each holder it made.
  ~GoalTurn() {
    for (void* value : values) velkara_BaseData_delete(value);
    velkara_BaseData_delete(intents);
  }
  // Passes the seven values in order, then the eighth and ninth arguments as given.
  void* Process(void* node, void* intents_or_response, void* response) {
    return velkara_GoalAdvancementNode_Process(node, values[0], values[1], values[2], values[3],
                                               values[4], values[5], values[6], intents_or_response,
                                               response);
  }
  std::vector<void*> values;
  void* intents;
};

// With intents as the eighth argument and no ninth value (NULL or an empty holder), the node
// succeeds and activates "greet" through the intent rule alone. A Json or NULL eighth argument is
// refused, and the LLM is never called.
TEST(NodeExportsTest, GoalAdvancementProcessReadsDataValueHoldersAndGivesABaseDataBox) {
  auto llm = std::make_shared<ScriptedLLM>();
  void* holder = LlmHolder(llm);
  void* goals = GreetGoal();
  void* node =
      velkara_GoalAdvancementNodeHelper_CreateGoalAdvancementNode_rcstd_string_std_vector_Sl_velkara_graphs_Goal_Sg__std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg_(
          "goals", goals, holder);
  velkara_vector_Goal_delete(goals);
  velkara_LLMInterface_delete(holder);
  GoalTurn turn;
  void* no_value = HostHolder(std::shared_ptr<graphs::BaseData>(), kind::BaseData);
  for (void* absent : {static_cast<void*>(nullptr), no_value}) {
    ::testing::internal::CaptureStdout();
    // Whatever the node prints to standard output during the call is captured and dropped.
    void* box = turn.Process(node, turn.intents, absent);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(velkara_StatusOr_SharedPtr_BaseData_ok(box));
    void* value = velkara_StatusOr_SharedPtr_BaseData_value(box);
    // The value holder is a shared pointer to BaseData, cast to the goal result type.
    auto advancement = std::dynamic_pointer_cast<graphs::GoalAdvancement>(
        *static_cast<std::shared_ptr<graphs::BaseData>*>(value));
    ASSERT_NE(advancement, nullptr);
    EXPECT_THAT(advancement->activated_goals(), ElementsAre("greet"));
    velkara_BaseData_delete(value);
    velkara_StatusOr_SharedPtr_BaseData_delete(box);
  }
  // The eighth value must be intents or a text; a missing one is refused like any other.
  void* json = velkara_Json_new_rcstd_string("1");
  EXPECT_EQ(BoxOutcome(turn.Process(node, json, nullptr)),
            "INVALID_ARGUMENT: Input type mismatch or missing required input for node: goals");
  EXPECT_EQ(BoxOutcome(turn.Process(node, nullptr, nullptr)),
            "INVALID_ARGUMENT: Input type mismatch or missing required input for node: goals");
  // None of the four calls reached the LLM.
  EXPECT_THAT(llm->calls(), IsEmpty());
  velkara_Json_delete(json);
  velkara_BaseData_delete(no_value);
  velkara_GoalAdvancementNode_delete(node);
}

TEST(NodeExportsTest, HelperRecordsAreMadeAndFreed) {
  LogCapture logs;
  void* helper = velkara_MemoryNodeHelper_new();
  ASSERT_NE(helper, nullptr);
  velkara_MemoryNodeHelper_delete(helper);
  // Deleting a NULL helper logs nothing.
  velkara_LLMChatNodeHelper_delete(nullptr);
  EXPECT_THAT(Errors(logs), IsEmpty());
}

// ---- Helpers taking the host's record.

// "CODE: message" of a creation box of one of the three box-returning helpers, or "OK" with the
// node's id; frees the box and the node.
template <auto kOk, auto kStatus, auto kValue, auto kDelete>
std::string CreationOutcome(void* box) {
  // Gives the status text, plus " " and the node's id on success; the node and the box are both
  // freed, so "OK p" means a node with id p was made.
  std::string outcome = StatusText(kStatus(box));
  if (kOk(box)) {
    void* node = kValue(box);
    outcome += " " + TakeText(velkara_Node_id(node));
    velkara_Node_delete(node);
  }
  kDelete(box);
  return outcome;
}

std::string PromptBuilderOutcome(void* box) {
  return CreationOutcome<velkara_StatusOr_SharedPtr_PromptBuilderNode_ok,
                         velkara_StatusOr_SharedPtr_PromptBuilderNode_status,
                         velkara_StatusOr_SharedPtr_PromptBuilderNode_value,
                         velkara_StatusOr_SharedPtr_PromptBuilderNode_delete>(box);
}

std::string MessagesBuilderOutcome(void* box) {
  return CreationOutcome<velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_ok,
                         velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_status,
                         velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_value,
                         velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_delete>(box);
}

// A new prompt record holding text; the caller frees it.
void* PromptRecord(const char* text) {
  void* record = velkara_PromptBuilderNodeExecutionConfig_new();
  velkara_PromptBuilderNodeExecutionConfig_prompt_template_set(record, text);
  return record;
}

// A messages record of one user message whose content is the template `text` (NULL: no message).
void* MessagesRecord(const char* text) {
  // The template and the message are copied in as they are added and freed here; only the record
  // is returned.
  void* record = velkara_ChatMessagesBuilderNodeExecutionConfig_new();
  if (text != nullptr) {
    void* message = velkara_Message_new();
    velkara_Message_role_set(message, "user");
    void* content = velkara_PromptTemplate_new();
    velkara_PromptTemplate_prompt_template_set(content, text);
    velkara_Message_set_template_content(message, content);
    velkara_PromptTemplate_delete(content);
    velkara_Vector_Message_push_back(
        velkara_ChatMessagesBuilderNodeExecutionConfig_messages_get(record), message);
    velkara_Message_delete(message);
  }
  return record;
}

// The expected status for a broken template comes from calling the node classes directly, so the
// helpers must pass the node's failure on unchanged. Each outcome is returned in the box, and
// nothing is logged.
TEST(NodeBoxHelpersTest, TheCreationsFailuresComeBackInTheBoxUnchanged) {
  // What the nodes themselves say about a template that does not compile.
  graphs::PromptBuilderNodeExecutionConfig broken_prompt;
  broken_prompt.prompt_template = "Hello {{ name";
  const absl::Status prompt_failure =
      graphs::PromptBuilderNode::Create("p", broken_prompt).status();
  ASSERT_FALSE(prompt_failure.ok());
  graphs::ChatMessagesBuilderNodeExecutionConfig broken_messages;
  broken_messages.messages.push_back({"user", graphs::PromptTemplate{"Hello {{ name"}});
  const absl::Status messages_failure =
      graphs::ChatMessagesBuilderNode::Create("m", broken_messages).status();
  ASSERT_FALSE(messages_failure.ok());

  struct Case {
    const char* name;
    std::function<std::string()> outcome;
    std::string expected;
  };
  // prompt(text) gives a closure that builds the record, creates the node through the helper and
  // frees the record.
  auto prompt = [](const char* text) {
    return [text] {
      void* record = PromptRecord(text);
      std::string outcome = PromptBuilderOutcome(
          velkara_PromptBuilderNodeHelper_CreatePromptBuilderNode("p", record));
      velkara_PromptBuilderNodeExecutionConfig_delete(record);
      return outcome;
    };
  };
  auto messages = [](const char* text) {
    return [text] {
      void* record = MessagesRecord(text);
      std::string outcome = MessagesBuilderOutcome(
          velkara_ChatMessagesBuilderNodeHelper_CreateChatMessagesBuilderNode("m", record));
      velkara_ChatMessagesBuilderNodeExecutionConfig_delete(record);
      return outcome;
    };
  };
  const std::vector<Case> cases = {
      {"empty template", prompt(""), "INVALID_ARGUMENT: Prompt template must not be empty."},
      {"NULL template", prompt(nullptr), "INVALID_ARGUMENT: Prompt template must not be empty."},
      {"broken template", prompt("Hello {{ name"), prompt_failure.ToString()},
      {"a template", prompt("Hello {{ name }}"), "OK p"},
      {"no messages", messages(nullptr),
       "INVALID_ARGUMENT: At least one message must be provided."},
      {"broken message", messages("Hello {{ name"), messages_failure.ToString()},
      {"a message", messages("Hello {{ name }}"), "OK m"},
  };
  LogCapture logs;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.outcome(), test.expected);
  }
  EXPECT_THAT(Errors(logs), IsEmpty());
}

// A NULL record holder, or one with no record, gives NULL and logs nothing, unlike a missing
// primitive, which logs one error.
TEST(NodeBoxHelpersTest, ANullOrEmptyRecordHolderCreatesNothing) {
  auto llm = std::make_shared<ScriptedLLM>();
  void* holder = LlmHolder(llm);
  void* creation = velkara_LLMCompletionNodeCreationConfig_new();
  struct Case {
    const char* name;
    std::function<void*(void* record)> create;
    // A new record holder that holds no record, and the record's _delete.
    std::function<void*()> empty;
    void (*delete_record)(void*);
  };
  const std::vector<Case> cases = {
      {"prompt builder",
       [](void* record) {
         return velkara_PromptBuilderNodeHelper_CreatePromptBuilderNode("p", record);
       },
       EmptyHolder<graphs::PromptBuilderNodeExecutionConfig>(
           kind::PromptBuilderNodeExecutionConfig),
       velkara_PromptBuilderNodeExecutionConfig_delete},
      {"messages builder",
       [](void* record) {
         return velkara_ChatMessagesBuilderNodeHelper_CreateChatMessagesBuilderNode("m", record);
       },
       EmptyHolder<graphs::ChatMessagesBuilderNodeExecutionConfig>(
           kind::ChatMessagesBuilderNodeExecutionConfig),
       velkara_ChatMessagesBuilderNodeExecutionConfig_delete},
      {"completion",
       [&](void* record) {
         // The lambda captures creation by reference; creation stays alive until after the loop.
         return velkara_LLMCompletionNodeHelper_CreateLLMCompletionNode("c", creation, record);
       },
       EmptyHolder<graphs::LLMCompletionNodeExecutionConfig>(
           kind::LLMCompletionNodeExecutionConfig),
       velkara_LLMCompletionNodeExecutionConfig_delete},
      {"chat",
       [&](void* record) {
         return velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__rcvelkara_graphs_LLMChatNodeExecutionConfig_b(
             "chat", holder, record, true);
       },
       EmptyHolder<graphs::LLMChatNodeExecutionConfig>(kind::LLMChatNodeExecutionConfig),
       velkara_LLMChatNodeExecutionConfig_delete},
  };
  LogCapture logs;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.create(nullptr), nullptr);
    void* empty = test.empty();
    EXPECT_EQ(test.create(empty), nullptr);
    test.delete_record(empty);
  }
  EXPECT_THAT(Errors(logs), IsEmpty());
  velkara_LLMCompletionNodeCreationConfig_delete(creation);
  velkara_LLMInterface_delete(holder);
}

// The record says stream, but the false bool wins, so the result is a Text. The node copies the
// record at creation: max_new_tokens 7 is used, not the 9 written afterwards.
TEST(NodeHelpersTest, TheChatNodeTakesItsOutputFormFromTheBoolAndKeepsItsOwnCopyOfTheRecord) {
  auto llm =
      std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{"Hel", "lo"}, nullptr);
  void* holder = LlmHolder(llm);
  void* record = velkara_LLMChatNodeExecutionConfig_new();
  velkara_LLMChatNodeExecutionConfig_stream_set(record, true);
  velkara_TextGenerationConfig_max_new_tokens_set(
      velkara_LLMChatNodeExecutionConfig_text_generation_config_get(record), 7);
  void* node =
      velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__rcvelkara_graphs_LLMChatNodeExecutionConfig_b(
          "chat", holder, record, false);
  velkara_LLMInterface_delete(holder);
  ASSERT_NE(node, nullptr);
  // Edits after creation do not reach the node.
  velkara_TextGenerationConfig_max_new_tokens_set(
      velkara_LLMChatNodeExecutionConfig_text_generation_config_get(record), 9);
  velkara_LLMChatNodeExecutionConfig_delete(record);
  void* messages = UserMessage("Hi");
  // Inputs takes the messages holder, so it is not freed separately.
  void* inputs = Inputs({messages});
  EXPECT_EQ(BoxOutcome(velkara_Node_Process(node, inputs)), "OK: N7velkara6graphs4TextE");
  velkara_vector_SharedPtr_BaseData_delete(inputs);
  velkara_LLMChatNode_delete(node);
  ASSERT_EQ(llm->calls().size(), 1u);
  EXPECT_EQ(llm->calls()[0].config->max_new_tokens, 7);
}

// Through Node_Process, no inputs is a mismatch and one Json gives a Text. The typed export
// renders "Hello Ada!" and refuses a Text input with the same mismatch.
TEST(NodeExportsTest, PromptBuilderProcessThroughNodeAndItsOwnExport) {
  void* record = PromptRecord("Hello {{ name }}!");
  void* box = velkara_PromptBuilderNodeHelper_CreatePromptBuilderNode("p", record);
  velkara_PromptBuilderNodeExecutionConfig_delete(record);
  ASSERT_TRUE(velkara_StatusOr_SharedPtr_PromptBuilderNode_ok(box));
  void* node = velkara_StatusOr_SharedPtr_PromptBuilderNode_value(box);
  velkara_StatusOr_SharedPtr_PromptBuilderNode_delete(box);

  void* empty = Inputs({});
  EXPECT_EQ(BoxOutcome(velkara_Node_Process(node, empty)),
            "INVALID_ARGUMENT: Input type mismatch or missing required input for node: p");
  velkara_vector_SharedPtr_BaseData_delete(empty);
  void* json = velkara_Json_new_rcstd_string(R"({"name": "Ada"})");
  // The vector gets its own Json holder, and json is kept for the typed call below.
  void* inputs = Inputs({velkara_Json_new_rcstd_string(R"({"name": "Ada"})")});
  EXPECT_EQ(BoxOutcome(velkara_Node_Process(node, inputs)), "OK: N7velkara6graphs4TextE");
  velkara_vector_SharedPtr_BaseData_delete(inputs);

  void* text = velkara_PromptBuilderNode_Process(node, json);
  ASSERT_TRUE(velkara_StatusOr_SharedPtr_Text_ok(text));
  void* value = velkara_StatusOr_SharedPtr_Text_value(text);
  EXPECT_EQ(TextOf(value), "Hello Ada!");
  velkara_Text_delete(value);
  velkara_StatusOr_SharedPtr_Text_delete(text);
  void* words = TextValue("name: Ada");
  void* mismatch = velkara_PromptBuilderNode_Process(node, words);
  EXPECT_EQ(StatusText(velkara_StatusOr_SharedPtr_Text_status(mismatch)),
            "INVALID_ARGUMENT: Input type mismatch or missing required input for node: p");
  velkara_StatusOr_SharedPtr_Text_delete(mismatch);
  velkara_Text_delete(words);
  velkara_Json_delete(json);
  velkara_PromptBuilderNode_delete(node);
}

TEST(NodeExportsTest, TheCompletionNodeAnswersAMissingPromptItself) {
  // A remote LLM is made without reaching the service; the node is never asked to generate.
  RemoteLLMConfig remote;
  remote.model_name = "m";
  remote.api_key = "k";
  // The creation config is passed by its plain address, not through a host holder.
  graphs::LLMCompletionNodeCreationConfig creation = LLMCreationConfig(remote);
  void* record = velkara_LLMCompletionNodeExecutionConfig_new();
  void* box = velkara_LLMCompletionNodeHelper_CreateLLMCompletionNode("c", &creation, record);
  velkara_LLMCompletionNodeExecutionConfig_delete(record);
  // On failure, the status is printed with the assertion.
  ASSERT_TRUE(velkara_StatusOr_SharedPtr_LLMCompletionNode_ok(box)) << TakeText(
      velkara_Status_ToString(velkara_StatusOr_SharedPtr_LLMCompletionNode_status(box)));
  void* node = velkara_StatusOr_SharedPtr_LLMCompletionNode_value(box);
  velkara_StatusOr_SharedPtr_LLMCompletionNode_delete(box);
  void* empty = HostHolder(std::shared_ptr<graphs::BaseData>(), kind::BaseData);
  void* json = velkara_Json_new_rcstd_string("{}");
  // A NULL or empty holder gets the node's own "Null input" refusal, while a Json gets the typed
  // mismatch.
  EXPECT_EQ(BoxOutcome(velkara_LLMCompletionNode_Process(node, nullptr)),
            "INVALID_ARGUMENT: Null input for LLMCompletionNode");
  EXPECT_EQ(BoxOutcome(velkara_LLMCompletionNode_Process(node, empty)),
            "INVALID_ARGUMENT: Null input for LLMCompletionNode");
  EXPECT_EQ(BoxOutcome(velkara_LLMCompletionNode_Process(node, json)),
            "INVALID_ARGUMENT: Input type mismatch or missing required input for node: c");
  velkara_Json_delete(json);
  velkara_BaseData_delete(empty);
  velkara_LLMCompletionNode_delete(node);
}

}  // namespace
}  // namespace velkara::bindings
