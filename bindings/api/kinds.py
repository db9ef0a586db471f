"""Handle kinds of types whose own exports come with other families: the element types of the
containers, the value types of the boxes and optionals. Container, box and optional kinds come
from their families (vectors.py, maps.py, boxes.py, optionals.py); data values and streams from
their tables (data.py, streams.py).

A kind whose handles are also valid handles of another kind lists it in `bases`: only there is a
holder read as a holder of that other type (each such base sits at offset 0, checked by the
tests)."""

from schema import Kind

KINDS = [
    Kind("Node", "std::shared_ptr<velkara::graphs::Node>", ("graphs/node.h",), family="Node",
         doc="holder of a node of any class"),
    Kind("Message", "std::shared_ptr<velkara::graphs::Message>",
         ("graphs/builtin/nodes/chat_messages_builder_node.h",), doc="holder of a chat message"),
    Kind("CompiledIntent", "velkara::CompiledIntent",
         ("library/primitives/intents/intent_compiler_interface.h",)),
    Kind("Intent", "velkara::Intent", ("library/primitives/intents/intent_compiler_interface.h",)),
    Kind("Device", "velkara::Device", ("library/core/hardware/device.h",)),
    # Either alternative sits at the event's own address, so the views `Event_speech` and
    # `Event_action` lend out are accepted although the event is recorded there.
    Kind("Event", "velkara::Event", ("library/primitives/events/event.h",),
         bases=("AgentSpeech", "AgentAction")),
    Kind("IntentMatch", "velkara::IntentMatch", ("library/primitives/intent_match.h",)),
    Kind("KnowledgeRecord", "velkara::KnowledgeRecord",
         ("library/primitives/knowledge/knowledge_records.h",)),
    # Both lend their first member as a view, at the record's own address.
    Kind("KnowledgeCollection", "velkara::KnowledgeCollection",
         ("library/primitives/knowledge/knowledge_records.h",), bases=("vector_KnowledgeRecord",)),
    Kind("LLMRoutingConfig", "velkara::LLMRoutingConfig", ("library/llm/llm_interface.h",),
         bases=("LLMCreationConfig",)),
    Kind("TopicThreshold", "velkara::TopicThreshold",
         ("library/primitives/safety_checker/safety_checker_interface.h",)),
    Kind("DetectedTopic", "velkara::DetectedTopic",
         ("library/primitives/safety_checker/safety_checker_interface.h",)),
    Kind("DictionaryRule", "velkara::DictionaryRule",
         ("library/primitives/entity_recognition/ner_interface.h",)),
    Kind("Entity", "velkara::Entity", ("library/primitives/entity_recognition/ner_interface.h",)),
    Kind("EntityMatch", "velkara::EntityMatch",
         ("library/primitives/entity_recognition/ner_interface.h",)),
    Kind("Edge", "velkara::graphs::Edge", ("graphs/edge.h",)),
    Kind("Goal", "velkara::graphs::Goal", ("graphs/builtin/nodes/goal_advancement_node.h",)),
    Kind("Loop", "velkara::graphs::Loop", ("graphs/compiled_graph.h",)),
    # Records carried by boxes and optionals.
    # A record whose first member's view (lent out at the record's own address) is also accepted
    # as that member's kind lists it in `bases`.
    Kind("MemorySnapshot", "velkara::MemorySnapshot", ("library/primitives/memory/memory_snapshot.h",),
         bases=("RollingSummary",)),
    Kind("CheckSafetyResponse", "velkara::CheckSafetyResponse",
         ("library/primitives/safety_checker/safety_checker_interface.h",)),
    Kind("LlmMatcherConfig", "velkara::LlmMatcherConfig",
         ("library/primitives/intents/intent_matcher_interface.h",), bases=("TextGenerationConfig",)),
    Kind("EmbeddingMatcherConfig", "velkara::EmbeddingMatcherConfig",
         ("library/primitives/intents/intent_matcher_interface.h",)),
    Kind("LLMCreationConfig", "velkara::LLMCreationConfig", ("library/llm/llm_interface.h",)),
    # Its intents, its first member, are lent out at the condition's own address.
    Kind("Condition", "velkara::graphs::Condition", ("graphs/builtin/nodes/goal_advancement_node.h",),
         bases=("vector_string",)),
    Kind("TextGenerationConfig", "velkara::TextGenerationConfig", ("library/core/llm_types.h",)),
    Kind("TextEmbedderCreationConfig", "velkara::TextEmbedderCreationConfig",
         ("library/embeddings/text_embedder/text_embedder_factory.h",)),
    Kind("SafetyConfig", "velkara::SafetyConfig",
         ("library/primitives/safety_checker/safety_checker_interface.h",),
         bases=("vector_TopicThreshold",)),
    Kind("NodeExecutionConfig", "std::shared_ptr<velkara::graphs::NodeExecutionConfig>",
         ("graphs/node.h",), doc="holder of a node execution configuration"),
    Kind("PromptTemplate", "std::shared_ptr<velkara::graphs::PromptTemplate>",
         ("graphs/builtin/nodes/chat_messages_builder_node.h",), doc="holder of a prompt template"),
] + [
    # Primitive interfaces, held by shared reference.
    Kind(word, f"std::shared_ptr<velkara::{word}>", (header,), doc="holder of a " + word)
    for word, header in (
        ("LLMInterface", "library/llm/llm_interface.h"),
        ("STTInterface", "library/speech/speech_interfaces.h"),
        ("TTSInterface", "library/speech/speech_interfaces.h"),
        ("VADInterface", "library/speech/speech_interfaces.h"),
        ("IntentCompilerInterface", "library/primitives/intents/intent_compiler_interface.h"),
        ("IntentMatcherInterface", "library/primitives/intents/intent_matcher_interface.h"),
        ("NERInterface", "library/primitives/entity_recognition/ner_interface.h"),
        ("KnowledgeInterface", "library/primitives/knowledge/knowledge_interface.h"),
        ("KnowledgeRetrieverInterface",
         "library/primitives/knowledge/knowledge_retriever_interface.h"),
        ("MemoryInterface", "library/primitives/memory/memory_interface.h"),
        ("SafetyCheckerInterface", "library/primitives/safety_checker/safety_checker_interface.h"),
        ("TextEmbedderInterface", "library/embeddings/text_embedder/text_embedder_interface.h"),
    )
] + [
    # Built-in nodes: each is also a node holder.
    Kind(word, f"std::shared_ptr<velkara::graphs::{word}>", (header,), family="Node",
         doc="holder of a " + word, bases=("Node",))
    for word, header in (
        ("ChatMessagesBuilderNode", "graphs/builtin/nodes/chat_messages_builder_node.h"),
        ("GoalAdvancementNode", "graphs/builtin/nodes/goal_advancement_node.h"),
        ("IntentNode", "graphs/builtin/nodes/intent_node.h"),
        ("KnowledgeNode", "graphs/builtin/nodes/knowledge_node.h"),
        ("LLMChatNode", "graphs/builtin/nodes/llm_chat_node.h"),
        ("LLMCompletionNode", "graphs/builtin/nodes/llm_completion_node.h"),
        ("MemoryRetrieveNode", "graphs/builtin/nodes/memory_retrieve_node.h"),
        ("MemoryUpdateNode", "graphs/builtin/nodes/memory_update_node.h"),
        ("PromptBuilderNode", "graphs/builtin/nodes/prompt_builder_node.h"),
        ("RandomCannedTextNode", "graphs/builtin/nodes/random_canned_text_node.h"),
        ("STTNode", "graphs/builtin/nodes/stt_node.h"),
        ("SafetyCheckerNode", "graphs/builtin/nodes/safety_checker_node.h"),
        ("TTSNode", "graphs/builtin/nodes/tts_node.h"),
        ("TextAggregatorNode", "graphs/builtin/nodes/text_aggregator_node.h"),
        ("TextChunkingNode", "graphs/builtin/nodes/text_chunking_node.h"),
    )
]
