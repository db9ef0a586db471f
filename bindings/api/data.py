"""Data values: holders of a `BaseData` of one kind, with their constructors, accessors, text
forms, down-casts and stream access, and the `TTSOutput` record the speech stream carries.

Every kind's holder is also a `BaseData` holder, and any data value `_delete` frees any of them
(one family). Accessors read the holder as a `BaseData` holder and check the value's class
(runtime/data_ops.h): a value of another kind, or none, gives the neutral result and one ERROR."""

from schema import Arg, Export, Kind

_SCHEMA = ("graphs/schema/data_schema.h",)


def _data_kind(word, cpp, headers=_SCHEMA, bases=("BaseData",)):
    return Kind(word, f"std::shared_ptr<{cpp}>", headers, family="BaseData",
                doc="holder of a data value" + ("" if word == "BaseData" else " of kind " + word),
                bases=bases)


KINDS = [
    _data_kind("BaseData", "velkara::graphs::BaseData", bases=()),
    _data_kind("Text", "velkara::graphs::Text"),
    _data_kind("Json", "velkara::graphs::Json"),
    _data_kind("ChatMessages", "velkara::graphs::ChatMessages"),
    _data_kind("Audio", "velkara::graphs::Audio"),
    _data_kind("Error", "velkara::graphs::Error"),
    _data_kind("SafetyResult", "velkara::graphs::SafetyResult"),
    _data_kind("KnowledgeRecords", "velkara::graphs::KnowledgeRecords"),
    _data_kind("MatchedIntents", "velkara::graphs::MatchedIntents"),
    _data_kind("GoalAdvancement", "velkara::graphs::GoalAdvancement"),
    _data_kind("EventHistory", "velkara::graphs::EventHistory", ("graphs/schema/event_history.h",)),
    _data_kind("MemoryState", "velkara::graphs::MemoryState", ("graphs/schema/memory_state.h",)),
    _data_kind("CloneableBaseData", "velkara::graphs::CloneableBaseData"),
    _data_kind("DataStream_string", "velkara::graphs::DataStream<std::string>",
               ("graphs/schema/data_stream.h",), bases=("BaseData", "CloneableBaseData")),
    _data_kind("DataStream_TTSOutput", "velkara::graphs::DataStream<velkara::graphs::TTSOutput>",
               ("graphs/schema/data_stream.h",), bases=("BaseData", "CloneableBaseData")),
    Kind("TTSOutput", "velkara::graphs::TTSOutput", _SCHEMA, doc="TTS output record"),
]

_OPS = "velkara::bindings::"
_H = ("bindings/runtime/data_ops.h",)
_G = "velkara::graphs::"
_DATA = Arg("self", "handle:BaseData")
_PARSE = (("nlohmann::json::parse_error", "the parser's message"),)


def _e(name, ret, args, cpp, doc, refusals=(), headers=()):
    return Export(name, ret, args, cpp, doc, refusals, _H + headers)


def _as(kind):
    """The checked value of a kind behind the `self` holder."""
    return _OPS + "DataAs<" + _G + kind + ">({self})"


_STREAM_H = ("graphs/schema/data_stream.h",)
_MEMORY_H = ("graphs/schema/memory_state.h",)
_EVENTS_H = ("graphs/schema/event_history.h",)
_TEXT_FORM = ("data value holder (not NULL, holding a value) of any kind: its text form (the "
              "value's own, whatever kind the export is named after)")

EXPORTS = [
    # Constructors.
    _e("velkara_Text_new_std_string", "new:Text", (Arg("value", "text"),),
       _OPS + "MakeData<" + _G + "Text>(" + _OPS + "TextArg({value}))",
       "A new text value (NULL is the empty text)."),
    _e("velkara_Text_new_rcstd_string_rcstd_string", "new:Text",
       (Arg("first", "text"), Arg("second", "text")),
       _OPS + "MakeData<" + _G + "Text>(" + _OPS + "TextArg({first}) + \" \" + " + _OPS +
       "TextArg({second}))",
       "A new text value: first, one space, second (NULL is the empty text)."),
    _e("velkara_SafetyResult_new", "new:SafetyResult", (Arg("text", "text"), Arg("is_safe", "bool")),
       _OPS + "MakeData<" + _G + "SafetyResult>(" + _OPS + "TextArg({text}), {is_safe})",
       "A new safety result."),
    _e("velkara_KnowledgeRecords_new", "new:KnowledgeRecords",
       (Arg("records", "handle:vector_string"),),
       _OPS + "MakeData<" + _G + "KnowledgeRecords>(*{records})",
       "A new knowledge-records value holding a copy of the texts."),
    _e("velkara_Audio_new", "new:Audio",
       (Arg("waveform", "handle:vector_float"), Arg("sample_rate", "int32")),
       _OPS + "MakeData<" + _G + "Audio>(*{waveform}, {sample_rate})",
       "A new audio value holding a copy of the samples, at sample_rate Hz."),
    _e("velkara_Error_new", "new:Error", (Arg("status", "handle:Status"),),
       _OPS + "MakeData<" + _G + "Error>(*{status})", "A new error value holding the status."),
    _e("velkara_MatchedIntents_new", "new:MatchedIntents", (),
       _OPS + "MakeData<" + _G + "MatchedIntents>(std::vector<velkara::IntentMatch>())",
       "A new matched-intents value without matches."),
    _e("velkara_MatchedIntents_new_std_vector_Sl_velkara_IntentMatch_Sg_", "new:MatchedIntents",
       (Arg("intent_matches", "handle:vector_IntentMatch"),),
       _OPS + "MakeData<" + _G + "MatchedIntents>(*{intent_matches})",
       "A new matched-intents value holding a copy of the matches."),
    _e("velkara_GoalAdvancement_new_rcstd_vector_Sl_std_string_Sg__rcstd_vector_Sl_std_string_Sg__"
       "rcstd_vector_Sl_std_string_Sg__rcstd_string", "new:GoalAdvancement",
       (Arg("activated_goals", "handle:vector_string"),
        Arg("completed_goals", "handle:vector_string"),
        Arg("current_goals", "handle:vector_string"), Arg("belief_state", "text")),
       _OPS + "NewGoalAdvancement(*{activated_goals}, *{completed_goals}, *{current_goals}, "
       "{belief_state})",
       "A new goal advancement holding copies of the lists and the belief state parsed from one "
       "complete JSON document; NULL (ERROR) for a document nesting objects and arrays more than "
       "256 levels deep.", _PARSE),
    _e("velkara_Json_new_rcstd_string", "new:Json", (Arg("text", "text"),),
       _OPS + "NewJson({text})",
       "A new JSON value parsed from one complete JSON document (members kept in key order); NULL "
       "(ERROR) for a document nesting objects and arrays more than 256 levels deep.", _PARSE),
    _e("velkara_ChatMessages_new", "new:ChatMessages",
       (Arg("messages", "handle:vector_map_string_string"),),
       _OPS + "MakeData<" + _G + "ChatMessages>(*{messages})",
       "A new chat-messages value holding a copy of the messages."),
    _e("velkara_EventHistory_new", "new:EventHistory", (Arg("events", "handle:vector_Event"),),
       _OPS + "MakeData<" + _G + "EventHistory>(*{events})",
       "A new event-history value holding a copy of the events.", headers=_EVENTS_H),
    _e("velkara_MemoryState_new", "new:MemoryState", (Arg("snapshot", "handle:MemorySnapshot"),),
       _OPS + "MakeData<" + _G + "MemoryState>(*{snapshot})",
       "A new memory-state value holding a copy of the snapshot.", headers=_MEMORY_H),
    _e("velkara_DataStream_string_new", "new:DataStream_string",
       (Arg("stream", "handle:InputStream_string"),),
       _OPS + "NewDataStream({stream})",
       "A new text-stream value over the stream; NULL for a holder holding no stream (ERROR).",
       headers=_STREAM_H + ("bindings/runtime/stream_ops.h",)),
    _e("velkara_DataStream_TTSOutput_new", "new:DataStream_TTSOutput",
       (Arg("stream", "handle:InputStream_TTSOutput"),),
       _OPS + "NewDataStream({stream})",
       "A new TTS-output stream value over the stream; NULL for a holder holding no stream "
       "(ERROR).", headers=_STREAM_H + ("bindings/runtime/stream_ops.h",)),
    # Accessors: the holder must hold a value of the kind (else the neutral result and ERROR).
    _e("velkara_Text_value", "text", (_DATA,), _OPS + "NewText(" + _as("Text") + ".value())",
       "A copy of the text."),
    _e("velkara_SafetyResult_text", "text", (_DATA,),
       _OPS + "NewText(" + _as("SafetyResult") + ".text())", "A copy of the checked text."),
    _e("velkara_SafetyResult_is_safe", "bool", (_DATA,), _as("SafetyResult") + ".is_safe()",
       "True when the text was found safe."),
    _e("velkara_KnowledgeRecords_records", "borrowed:vector_string", (_DATA,),
       _OPS + "View(" + _as("KnowledgeRecords") + ".records())", "The record texts (a view)."),
    _e("velkara_Audio_waveform", "borrowed:vector_float", (_DATA,),
       _OPS + "View(" + _as("Audio") + ".waveform())", "The samples (a view)."),
    _e("velkara_Audio_sample_rate", "int32", (_DATA,), _as("Audio") + ".sample_rate()",
       "The sample rate in Hz."),
    _e("velkara_Error_status", "borrowed:Status", (_DATA,),
       _OPS + "View(" + _as("Error") + ".status())", "The status (a borrowed status box)."),
    _e("velkara_MatchedIntents_intent_matches", "borrowed:vector_IntentMatch", (_DATA,),
       _OPS + "View(" + _as("MatchedIntents") + ".intent_matches())", "The matches (a view)."),
    _e("velkara_GoalAdvancement_activated_goals", "borrowed:vector_string", (_DATA,),
       _OPS + "View(" + _as("GoalAdvancement") + ".activated_goals())",
       "The activated goals (a view)."),
    _e("velkara_GoalAdvancement_completed_goals", "borrowed:vector_string", (_DATA,),
       _OPS + "View(" + _as("GoalAdvancement") + ".completed_goals())",
       "The completed goals (a view)."),
    _e("velkara_GoalAdvancement_current_goals", "borrowed:vector_string", (_DATA,),
       _OPS + "View(" + _as("GoalAdvancement") + ".current_goals())",
       "The current goals (a view)."),
    _e("velkara_GoalAdvancement_GetBeliefState", "text", (_DATA,),
       _OPS + "BeliefStateText(" + _as("GoalAdvancement") + ")",
       "The belief state as compact JSON; \"\" (ERROR) for one nesting objects and arrays more "
       "than 256 levels deep."),
    _e("velkara_ChatMessages_messages", "borrowed:vector_map_string_string", (_DATA,),
       _OPS + "View(" + _as("ChatMessages") + ".messages())", "The messages (a view)."),
    _e("velkara_EventHistory_events", "borrowed:vector_Event", (_DATA,),
       _OPS + "View(" + _as("EventHistory") + ".events())", "The events (a view).",
       headers=_EVENTS_H),
    _e("velkara_MemoryState_memory_snapshot", "borrowed:MemorySnapshot", (_DATA,),
       _OPS + "View(" + _as("MemoryState") + ".memory_snapshot())", "The snapshot (a view).",
       headers=_MEMORY_H),
    _e("velkara_MemoryState_GetJson", "text", (_DATA,),
       _OPS + "MemoryStateJson(" + _as("MemoryState") + ")", "The snapshot as compact JSON.",
       headers=_MEMORY_H),
    _e("velkara_CloneableBaseData_Clone", "new:BaseData", (_DATA,),
       "new std::shared_ptr<" + _G + "BaseData>(" + _as("CloneableBaseData") + ".Clone())",
       "A new value of the same class that reads from the first item on."),
    _e("velkara_DataStream_string_stream", "new:InputStream_string", (_DATA,),
       "new std::shared_ptr<velkara::InputStream<std::string>>(" +
       _as("DataStream<std::string>") + ".stream())",
       "The value's own reader (the same on every call).", headers=_STREAM_H),
    _e("velkara_DataStream_string_Clone", "new:BaseData", (_DATA,),
       "new std::shared_ptr<" + _G + "BaseData>(" + _as("DataStream<std::string>") + ".Clone())",
       "A new text-stream value that reads from the first item on.", headers=_STREAM_H),
    _e("velkara_DataStream_TTSOutput_stream", "new:InputStream_TTSOutput", (_DATA,),
       "new std::shared_ptr<velkara::InputStream<" + _G + "TTSOutput>>(" +
       _as("DataStream<" + _G + "TTSOutput>") + ".stream())",
       "The value's own reader (the same on every call).", headers=_STREAM_H),
    _e("velkara_DataStream_TTSOutput_Clone", "new:BaseData", (_DATA,),
       "new std::shared_ptr<" + _G + "BaseData>(" + _as("DataStream<" + _G + "TTSOutput>") +
       ".Clone())", "A new TTS-output stream value that reads from the first item on.",
       headers=_STREAM_H),
    # Kinds, down-casts and plain pointers.
    _e("velkara_type_id", "text", (Arg("data", "holder?:BaseData"),),
       _OPS + "NewText(" + _OPS + "TypeId({data}))",
       "The type text of the value's class; \"nullptr\" for NULL or a holder holding no value."),
    _e("velkara_to_data", "new:BaseData", (Arg("value", "raw"),), _OPS + "ToData({value})",
       "A new holder of a live data value (a plain BaseData pointer) owning nothing; NULL for "
       "NULL."),
] + [
    _e("velkara_BaseDataAs_" + word, "new:" + word, (Arg("data", "holder?:BaseData"),),
       _OPS + "DownCast<" + _G + cpp + ">({data})",
       "A new holder of the same value as a " + word + ", owning nothing; NULL for another kind, "
       "NULL or a holder holding no value.", headers=headers)
    for word, cpp, headers in (
        ("Text", "Text", ()), ("Json", "Json", ()), ("ChatMessages", "ChatMessages", ()),
        ("Audio", "Audio", ()), ("Error", "Error", ()), ("SafetyResult", "SafetyResult", ()),
        ("KnowledgeRecords", "KnowledgeRecords", ()), ("MatchedIntents", "MatchedIntents", ()),
        ("GoalAdvancement", "GoalAdvancement", ()), ("EventHistory", "EventHistory", _EVENTS_H),
        ("MemoryState", "MemoryState", _MEMORY_H),
        ("DataStream_string", "DataStream<std::string>", _STREAM_H),
        ("DataStream_TTSOutput", "DataStream<velkara::graphs::TTSOutput>", _STREAM_H),
    )
] + [
    _e(f"velkara_{word}_ToString", "text", (_DATA,),
       _OPS + "NewText(" + _as("BaseData") + ".ToString())", "The " + _TEXT_FORM + ".",
       headers=_EVENTS_H + _MEMORY_H + _STREAM_H)
    for word in ("BaseData", "Text", "SafetyResult", "KnowledgeRecords", "Audio", "Error",
                 "MatchedIntents", "GoalAdvancement", "Json", "ChatMessages", "EventHistory",
                 "MemoryState", "CloneableBaseData", "DataStream_string", "DataStream_TTSOutput")
] + [
    _e(f"velkara_{word}_delete", "void", (Arg("self", "delete:" + word),),
       _OPS + "Delete<std::shared_ptr<" + _G + "BaseData>>(\"velkara_" + word +
       "_delete\", {self}, {kind:" + word + "})",
       "Gives up the holder's share, if it owns one, and frees it; frees a data value holder of "
       "any kind; NULL does nothing.")
    for word in ("BaseData", "Text", "SafetyResult", "KnowledgeRecords", "Audio", "Error",
                 "MatchedIntents", "GoalAdvancement", "Json", "ChatMessages", "EventHistory",
                 "MemoryState", "CloneableBaseData", "DataStream_string", "DataStream_TTSOutput")
] + [
    # The TTS output record.
    _e("velkara_TTSOutput_new", "new:TTSOutput",
       (Arg("text", "text"), Arg("audio", "holder?:Audio"), Arg("phonemes", "handle:vector_string"),
        Arg("timestamps", "handle:vector_float")),
       _OPS + "NewTTSOutput({text}, {audio}, *{phonemes}, *{timestamps})",
       "A new record of copies of the four (sharing the audio; NULL audio: none)."),
    _e("velkara_TTSOutput_delete", "void", (Arg("self", "delete:TTSOutput"),),
       _OPS + "Delete<" + _G + "TTSOutput>(\"velkara_TTSOutput_delete\", {self}, {kind:TTSOutput})",
       "Frees the record; NULL does nothing."),
    _e("velkara_TTSOutput_text_get", "text", (Arg("self", "handle:TTSOutput"),),
       _OPS + "NewText({self}->text)", "A copy of the text."),
    _e("velkara_TTSOutput_text_set", "void", (Arg("self", "handle?:TTSOutput"), Arg("text", "text")),
       _OPS + "SetField({self}, &" + _G + "TTSOutput::text, " + _OPS + "TextArg({text}))",
       "Stores a copy of the text (NULL: the empty text); a NULL record does nothing."),
    _e("velkara_TTSOutput_audio", "new:Audio", (Arg("self", "handle:TTSOutput"),),
       _OPS + "Unowned({self}->audio)",
       "A new holder of the audio owning nothing; NULL when the record has no audio."),
    _e("velkara_TTSOutput_phonemes_get", "borrowed:vector_string", (Arg("self", "handle:TTSOutput"),),
       "&{self}->phonemes", "The phonemes (a view into the record)."),
    _e("velkara_TTSOutput_phonemes_set", "void",
       (Arg("self", "handle?:TTSOutput"), Arg("phonemes", "handle:vector_string")),
       _OPS + "SetField({self}, &" + _G + "TTSOutput::phonemes, *{phonemes})",
       "Stores a copy of the phonemes; a NULL record does nothing."),
    _e("velkara_TTSOutput_timestamps_get", "borrowed:vector_float",
       (Arg("self", "handle:TTSOutput"),), "&{self}->timestamps",
       "The timestamps in seconds (a view into the record)."),
    _e("velkara_TTSOutput_timestamps_set", "void",
       (Arg("self", "handle?:TTSOutput"), Arg("timestamps", "handle:vector_float")),
       _OPS + "SetField({self}, &" + _G + "TTSOutput::timestamps, *{timestamps})",
       "Stores a copy of the timestamps; a NULL record does nothing."),
]
