"""Telemetry and conversation events: the set-up records and their builder, the set-up and
shutdown, host spans (`velkara::telemetry::Span`, a shared reference: deleting a handle does not end
the span), the `Event` record with its two borrowed alternatives, feedback and template rendering.

AgentSpeech and AgentAction are reached only as views into an Event: their `_delete` frees nothing
the library lent out (the ledger leaves such an address alone and logs ERROR)."""

import schema
from schema import Arg, Export, Kind

_TELEMETRY_H = ("library/telemetry/telemetry.h",)
_EVENT_H = ("library/primitives/events/event.h",)
_OPS_H = ("bindings/runtime/telemetry_ops.h", "bindings/runtime/data_ops.h")

KINDS = [
    Kind("TracerConfig", "velkara::TracerConfig", _TELEMETRY_H, doc="tracer settings record"),
    Kind("LoggerConfig", "velkara::LoggerConfig", _TELEMETRY_H, doc="logger settings record"),
    # The tracer settings are the record's first member: the view `_tracer_get` lends out has the
    # record's own address, so the record's handle is also accepted where tracer settings are.
    Kind("TelemetryConfig", "velkara::TelemetryConfig", _TELEMETRY_H,
         doc="telemetry settings record", bases=("TracerConfig",)),
    Kind("TelemetryConfigBuilder", "velkara::TelemetryConfigBuilder", _TELEMETRY_H,
         doc="builder of a telemetry settings record"),
    Kind("Span", "velkara::telemetry::Span", ("bindings/runtime/telemetry_ops.h",),
         doc="reference to a trace span"),
    Kind("AgentSpeech", "velkara::AgentSpeech", _EVENT_H, doc="what an agent said"),
    Kind("AgentAction", "velkara::AgentAction", _EVENT_H, doc="what an agent did"),
]

_OPS = "velkara::bindings::"


def _e(name, ret, args, cpp, doc, refusals=()):
    return Export(name, ret, args, cpp, doc, refusals, _OPS_H)


def _delete(word, cpp):
    return schema.delete_row(word, cpp, _OPS_H)


def _text_field(word, cpp, field, what):
    return schema.text_field(word, cpp, field, what, _OPS_H)


def _value_field(word, cpp, field, c_type, member, cast, what):
    assert member == field, member
    return schema.value_field(word, cpp, field, c_type, cast, what, _OPS_H)


def _record_field(word, cpp, field, kind, what):
    return schema.record_field(word, cpp, field, kind, what, _OPS_H)


_BUILDER = Arg("builder", "handle:TelemetryConfigBuilder")
_SPAN = Arg("span", "handle:Span")
_ACTION = Arg("self", "handle:AgentAction")


def _setter(name, arg, call, what):
    return _e(f"velkara_TelemetryConfigBuilder_{name}", "borrowed:TelemetryConfigBuilder",
              (_BUILDER, arg), f"&{{builder}}->{name}({call})",
              f"Stores the {what} in the builder; returns the builder.")


EXPORTS = [
    _e("velkara_TracerConfig_new", "new:TracerConfig", (), "new velkara::TracerConfig()",
       "A new record: sampling rate 1.0."),
    _delete("TracerConfig", "velkara::TracerConfig"),
    *_value_field("TracerConfig", "velkara::TracerConfig", "sampling_rate", "double",
                  "sampling_rate", "double", "sampling rate"),
    _e("velkara_LoggerConfig_new", "new:LoggerConfig", (), "new velkara::LoggerConfig()",
       "A new record: log level 2, no log sink."),
    _delete("LoggerConfig", "velkara::LoggerConfig"),
    *_value_field("LoggerConfig", "velkara::LoggerConfig", "log_level", "int32", "log_level",
                  "velkara::LoggerConfig::LogLevel", "log level (0 trace ... 4 error)"),
    *_value_field("LoggerConfig", "velkara::LoggerConfig", "sink_absl_logs", "bool",
                  "sink_absl_logs", "bool", "switch forwarding log lines as log records"),
    _e("velkara_TelemetryConfig_new", "new:TelemetryConfig", (), "new velkara::TelemetryConfig()",
       "A new record: empty service name, version, endpoint and API key; exporter type 0; the "
       "tracer and logger defaults."),
    _delete("TelemetryConfig", "velkara::TelemetryConfig"),
    *_record_field("TelemetryConfig", "velkara::TelemetryConfig", "tracer", "TracerConfig",
                   "tracer settings"),
    *_record_field("TelemetryConfig", "velkara::TelemetryConfig", "logger", "LoggerConfig",
                   "logger settings"),
    *_text_field("TelemetryConfig", "velkara::TelemetryConfig", "service_name", "service name"),
    *_text_field("TelemetryConfig", "velkara::TelemetryConfig", "service_version",
                 "service version"),
    *_text_field("TelemetryConfig", "velkara::TelemetryConfig", "endpoint",
                 "collector endpoint"),
    *_text_field("TelemetryConfig", "velkara::TelemetryConfig", "api_key", "API key"),
    *_value_field("TelemetryConfig", "velkara::TelemetryConfig", "exporter_type", "int32",
                  "exporter_type", "velkara::ExporterType",
                  "exporter type (0 standard output, 1 OTLP to the endpoint)"),
    # The builder.
    _e("velkara_TelemetryConfigBuilder_new", "new:TelemetryConfigBuilder", (),
       "new velkara::TelemetryConfigBuilder()",
       "A new builder: service \"velkara_framework\", version \"0.1.0\", the default endpoint."),
    _setter("SetServiceName", Arg("value", "text"), _OPS + "TextArg({value})", "service name"),
    _setter("SetServiceVersion", Arg("value", "text"), _OPS + "TextArg({value})",
            "service version"),
    _setter("SetExporterType", Arg("value", "int32"), "static_cast<velkara::ExporterType>({value})",
            "exporter type"),
    _setter("SetEndpoint", Arg("value", "text"), _OPS + "TextArg({value})", "endpoint"),
    _setter("SetApiKey", Arg("value", "text"), _OPS + "TextArg({value})", "API key"),
    _setter("SetSinkAbslLogs", Arg("value", "bool"), "{value}", "log sink switch"),
    _setter("SetSamplingRate", Arg("value", "double"), "{value}", "sampling rate"),
    _setter("SetLogLevel", Arg("value", "int32"),
            "static_cast<velkara::LoggerConfig::LogLevel>({value})", "log level"),
    _e("velkara_TelemetryConfigBuilder_Build", "new:TelemetryConfig", (_BUILDER,),
       "new velkara::TelemetryConfig({builder}->Build())",
       "A new record, a copy of the builder's configuration; the builder stays usable."),
    _delete("TelemetryConfigBuilder", "velkara::TelemetryConfigBuilder"),
    # Set-up and shutdown.
    _e("velkara_ConfigureTelemetry_rcvelkara_TelemetryConfig", "void",
       (Arg("config", "handle:TelemetryConfig"),), "velkara::ConfigureTelemetry(*{config})",
       "Sets up logging and telemetry on the first completed call in the process; later calls do "
       "nothing. A refused set-up (OTLP export without an API key) logs ERROR."),
    _e("velkara_ConfigureTelemetry_rcstd_string_rcstd_string", "void",
       (Arg("service_name", "text"), Arg("service_version", "text")),
       "velkara::ConfigureTelemetry(" + _OPS + "TextArg({service_name}), " + _OPS +
       "TextArg({service_version}))",
       "As above with the builder defaults, the two texts, OTLP export and the log sink on."),
    _e("velkara_ShutdownTelemetry", "void", (), "velkara::ShutdownTelemetry()",
       "Flushes and shuts the exporters down; telemetry is not set up again in this process."),
    # Spans.
    _e("velkara_StartSpan_rcstd_string", "new:Span", (Arg("name", "text"),),
       _OPS + "NewSpan(" + _OPS + "TextArg({name}))",
       "A new span from the process tracer (a no-op span before the set-up)."),
    _e("velkara_StartSpan_rcstd_string_rcstd_map_Sl_std_string_Sc_std_string_Sg_", "new:Span",
       (Arg("name", "text"), Arg("attributes", "handle:map_string_string")),
       _OPS + "NewSpan(" + _OPS + "TextArg({name}), *{attributes})",
       "A new span with the map's entries as string attributes."),
    _e("velkara_StartSpan_rcstd_string_rstd_map_Sl_std_string_Sc_std_string_Sg__rcstd_vector_Sl_"
       "velkara_telemetry_Span_Sg__rcvelkara_telemetry_Span", "new:Span",
       (Arg("name", "text"), Arg("attributes", "handle:map_string_string"),
        Arg("links", "handle:vector_TelemetrySpan"), Arg("parent", "handle:Span")),
       _OPS + "NewSpan(" + _OPS + "TextArg({name}), *{attributes}, *{links}, {parent})",
       "A new span with attributes, one link per span of the vector (each with the attributes) "
       "and the parent's context as its parent."),
    _e("velkara_Span_SetAttribute_rcstd_string_rcstd_string", "void",
       (_SPAN, Arg("key", "text"), Arg("value", "text")),
       _OPS + "SetSpanAttribute(*{span}, " + _OPS + "TextArg({key}), " + _OPS +
       "TextArg({value}))", "Sets a string attribute (NULL texts: empty)."),
    _e("velkara_Span_SetAttribute_rcstd_string_rcstd_vector_Sl_std_string_Sg_", "void",
       (_SPAN, Arg("key", "text"), Arg("values", "handle:vector_string")),
       _OPS + "SetSpanAttribute(*{span}, " + _OPS + "TextArg({key}), *{values})",
       "Sets a string-array attribute with the vector's texts in order."),
    _e("velkara_Span_SetOK", "void", (_SPAN,), _OPS + "SetSpanOk(*{span})", "Status Ok."),
    _e("velkara_Span_SetError", "void", (_SPAN, Arg("message", "text")),
       _OPS + "SetSpanError(*{span}, " + _OPS + "TextArg({message}))",
       "Status Error with the message as its description."),
    _e("velkara_Span_End", "void", (_SPAN,), _OPS + "EndSpan(*{span})",
       "Ends the span now; later ends do nothing."),
    _delete("Span", "velkara::telemetry::Span"),
    # Events.
    _e("velkara_Event_new", "new:Event", (), "new velkara::Event()",
       "A new event holding a speech with empty fields."),
    _delete("Event", "velkara::Event"),
    _e("velkara_Event_speech", "borrowed:AgentSpeech", (Arg("self", "handle:Event"),),
       _OPS + "EventSpeech(*{self})",
       "The event's speech (borrowed); an action is first replaced by an empty speech."),
    _e("velkara_Event_action", "borrowed:AgentAction", (Arg("self", "handle:Event"),),
       _OPS + "EventAction(*{self})",
       "The event's action (borrowed); a speech is first replaced by an empty action."),
    *_text_field("AgentSpeech", "velkara::AgentSpeech", "agent_name", "agent name"),
    *_text_field("AgentSpeech", "velkara::AgentSpeech", "utterance", "utterance"),
    *_text_field("AgentAction", "velkara::AgentAction", "agent_name", "agent name"),
    *_text_field("AgentAction", "velkara::AgentAction", "name", "action name"),
    _e("velkara_AgentAction_set_parameter", "void",
       (_ACTION, Arg("key", "text"), Arg("value", "text")),
       "{self}->parameters.insert_or_assign(" + _OPS + "TextArg({key}), " + _OPS +
       "TextArg({value}))", "Inserts the pair, or replaces the value of the key."),
    _e("velkara_AgentAction_contains_parameter", "bool", (_ACTION, Arg("key", "text")),
       "{self}->parameters.contains(" + _OPS + "TextArg({key}))", "True when the key is held."),
    _e("velkara_AgentAction_get_parameter", "text", (_ACTION, Arg("key", "text")),
       _OPS + "NewText(" + _OPS + "ActionParameter(*{self}, " + _OPS + "TextArg({key})))",
       "A copy of the key's value.",
       (("std::out_of_range", "absl::container_internal::raw_hash_map<>::at"),)),
    _delete("AgentSpeech", "velkara::AgentSpeech"),
    _delete("AgentAction", "velkara::AgentAction"),
    # Utilities.
    _e("velkara_FeedbackRecorder_RecordFeedback", "void",
       (Arg("graph_id", "text"), Arg("execution_id", "text"), Arg("rating", "text"),
        Arg("feedback_text", "text")),
       "velkara::graphs::FeedbackRecorder::RecordFeedback(" + _OPS + "TextArg({graph_id}), " +
       _OPS + "TextArg({execution_id}), " + _OPS + "TextArg({rating}), " + _OPS +
       "TextArg({feedback_text}))",
       "Records the feedback as a span \"player_feedback\" with one event \"feedback\"."),
    _e("velkara_RenderJinja", "new:StatusOr_string", (Arg("template_text", "text"), Arg("arguments", "text")),
       _OPS + "RenderJinja(" + _OPS + "TextArg({template_text}), " + _OPS +
       "TextArg({arguments}))",
       "A box: the template rendered against the JSON arguments, or why not (template, then "
       "JSON as InvalidArgument, then render failures)."),
]
EXPORTS = [e if "FeedbackRecorder" not in e.name else
           Export(e.name, e.ret, e.args, e.cpp, e.doc, e.refusals,
                  e.headers + ("graphs/telemetry/feedback_recorder.h",)) for e in EXPORTS]
