"""Handle kinds of types whose own exports come with other families: the element types of the
containers. Container kinds come from their families (vectors.py, maps.py)."""

from schema import Kind

KINDS = [
    Kind("BaseData", "std::shared_ptr<velkara::graphs::BaseData>", ("graphs/schema/data_schema.h",),
         family="BaseData", doc="holder of a data value of any kind"),
    Kind("Text", "std::shared_ptr<velkara::graphs::Text>", ("graphs/schema/data_schema.h",),
         family="BaseData", doc="holder of a text data value"),
    Kind("Node", "std::shared_ptr<velkara::graphs::Node>", ("graphs/node.h",), family="Node",
         doc="holder of a node of any class"),
    Kind("Message", "std::shared_ptr<velkara::graphs::Message>",
         ("graphs/builtin/nodes/chat_messages_builder_node.h",), doc="holder of a chat message"),
    Kind("CompiledIntent", "velkara::CompiledIntent",
         ("library/primitives/intents/intent_compiler_interface.h",)),
    Kind("Intent", "velkara::Intent", ("library/primitives/intents/intent_compiler_interface.h",)),
    Kind("Device", "velkara::Device", ("library/core/hardware/device.h",)),
    Kind("Event", "velkara::Event", ("library/primitives/events/event.h",)),
    Kind("IntentMatch", "velkara::IntentMatch", ("library/primitives/intent_match.h",)),
    Kind("KnowledgeRecord", "velkara::KnowledgeRecord",
         ("library/primitives/knowledge/knowledge_records.h",)),
    Kind("KnowledgeCollection", "velkara::KnowledgeCollection",
         ("library/primitives/knowledge/knowledge_records.h",)),
    Kind("LLMRoutingConfig", "velkara::LLMRoutingConfig", ("library/llm/llm_interface.h",)),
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
    Kind("PhonemeTimestamp", "velkara::SpeechChunk::PhonemeTimestamp",
         ("library/speech/speech_types.h",)),
    Kind("Loop", "velkara::graphs::Loop", ("graphs/compiled_graph.h",)),
]
