#ifndef VELKARA_BINDINGS_RUNTIME_TYPED_BASES_H_
#define VELKARA_BINDINGS_RUNTIME_TYPED_BASES_H_

// The typed node bases the C interface names, one alias per type word: the handle kind of each is
// a holder of its base (every node holder has the same form, see node_ops.h). Named once here so
// that a type list is never spelled out again (and never split at its commas by a macro).

#include <optional>
#include <string>
#include <variant>

#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "graphs/schema/data_stream.h"
#include "graphs/schema/event_history.h"
#include "graphs/schema/memory_state.h"

namespace velkara::bindings::typed_bases {

using graphs::Audio;
using graphs::BaseData;
using graphs::ChatMessages;
using graphs::EventHistory;
using graphs::GoalAdvancement;
using graphs::Json;
using graphs::KnowledgeRecords;
using graphs::MatchedIntents;
using graphs::MemoryState;
using graphs::SafetyResult;
using graphs::Text;
using graphs::TypedNode;
using TextStream = graphs::DataStream<std::string>;
using TextOrStream = std::variant<Text, TextStream>;

using TypedNode_Text_Text = TypedNode<Text, Text>;
using TypedNode_Text_Audio = TypedNode<Text, Audio>;
using TypedNode_BaseData_Text = TypedNode<BaseData, Text>;
using TypedNode_TTSOutputStream_Text_DataStream_String_Text =
    TypedNode<graphs::DataStream<graphs::TTSOutput>, TextOrStream, std::optional<Text>>;
using TypedNode_GoalAdvancement_EventHistory_Json_Text_Text_Text_Text_MatchedIntents_Text_Text =
    TypedNode<GoalAdvancement, EventHistory, Json, Text, Text, Text, Text, Text,
              std::variant<MatchedIntents, Text>, std::optional<Text>>;
using TypedNode_KnowledgeRecords_Text = TypedNode<KnowledgeRecords, Text>;
using TypedNode_Text_Variant_Text_DataStream_String = TypedNode<Text, TextOrStream>;
using TypedNode_DataStream_String_Variant_Text_DataStream_String =
    TypedNode<TextStream, TextOrStream>;
using TypedNode_BaseData_ChatMessages = TypedNode<BaseData, ChatMessages>;
using TypedNode_MatchedIntents = TypedNode<MatchedIntents, Text>;
using TypedNode_KnowledgeRecords_Text_Text = TypedNode<KnowledgeRecords, Text, Text>;
using TypedNode_MemoryState_EventHistory_MemoryState_Text_Text_Text_Text =
    TypedNode<MemoryState, EventHistory, MemoryState, Text, Text, Text, Text>;
using TypedNode_KnowledgeRecords_EventHistory_MemoryState_Text_Text =
    TypedNode<KnowledgeRecords, EventHistory, MemoryState, Text, Text>;
using TypedNode_SafetyResult = TypedNode<SafetyResult, Text>;
using TypedNode_ChatMessages_Json = TypedNode<ChatMessages, Json>;
using TypedNode_Text_Json = TypedNode<Text, Json>;

}  // namespace velkara::bindings::typed_bases

#endif  // VELKARA_BINDINGS_RUNTIME_TYPED_BASES_H_
