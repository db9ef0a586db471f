"""Speech: the recognition, synthesis and voice-activity records, their factories and the three
interfaces (held by shared reference: deleting a handle drops one share).

A factory's uniquely owned result becomes the box's shared reference. Recognition works on a copy
of the host's audio chunk (the local recogniser resamples what it is given). DetectSilence hands
back the library's own result object, replaced by the next DetectSilence call on the same thread.
"""

from schema import Arg, Export, Kind, OPS, delete_row, record_field, text_field, value_field

_TYPES_H = ("library/speech/speech_types.h",)
_OPS_H = ("bindings/runtime/speech_ops.h", "bindings/runtime/data_ops.h",
          "bindings/runtime/stream_ops.h")
_NS = "velkara::"

# Records: (type word, C++ type, what `_new` gives, fields). A field is (name, type, what): a text,
# a number or bool ("bool", "int32", "float"), or the kind word of a nested record, list, optional
# or device, which `_set` copies in and `_get` lends out.
_RECORDS = (
    ("SpeechRecognitionConfig", "SpeechRecognitionConfig", "an empty settings record", ()),
    ("LocalSTTConfig", "LocalSTTConfig", "empty model path, the CPU device, empty settings", (
        ("model_path", "text", "model file path"),
        ("device", "Device", "device"),
        # The settings have no fields: `_set` copies nothing.
        ("default_config", "SpeechRecognitionConfig", "recognition settings"))),
    ("RemoteSTTConfig", "RemoteSTTConfig", "empty API key, empty settings", (
        ("api_key", "text", "API key"),
        ("default_config", "SpeechRecognitionConfig", "recognition settings"))),
    ("SpeechSynthesisPreprocessingConfig", "SpeechSynthesisPreprocessingConfig",
     "no text normalisation", (("normalize_text", "bool", "text normalisation switch"),)),
    ("SpeechSynthesisPostprocessingConfig", "SpeechSynthesisPostprocessingConfig",
     "sample rate 0, no trimming", (
         ("sample_rate", "int32", "sample rate in Hz"),
         ("trim_silence", "bool", "silence trimming switch"))),
    ("SpeechSynthesisInferenceConfig", "SpeechSynthesisInferenceConfig", "every value 0", (
        ("alpha", "float", "alpha"),
        ("beta", "float", "beta"),
        ("diffusion_steps", "int32", "number of diffusion steps"),
        ("speech_tempo", "float", "speech tempo"))),
    ("VelkaraSpeechSynthesisConfig", "VelkaraSpeechSynthesisConfig",
     "empty model id, the three settings' defaults", (
         ("model_id", "text", "model id"),
         ("preprocessing", "SpeechSynthesisPreprocessingConfig", "preprocessing settings"),
         ("postprocessing", "SpeechSynthesisPostprocessingConfig", "postprocessing settings"),
         ("inference", "SpeechSynthesisInferenceConfig", "inference settings"))),
    ("QueryParams", "QueryParams", "no logging, output format 0", (
        ("enable_logging", "bool", "request logging switch"),
        ("output_format", "int32",
         "output format (0 mp3_22050_32, 1 mp3_44100_32, 2 mp3_44100_64, 3 mp3_44100_96, "
         "4 mp3_44100_128, 5 mp3_44100_192)"))),
    ("RequestParams", "RequestParams", "model id \"eleven_monolingual_v2\", normalisation 0", (
        ("model_id", "text", "model id"),
        ("apply_text_normalization", "int32", "text normalisation (0 auto, 1 on, 2 off)"))),
    ("ElevenLabsSpeechSynthesisConfig", "ElevenLabsSpeechSynthesisConfig",
     "the query and request parameters' defaults", (
         ("query_params", "QueryParams", "query parameters"),
         ("request_params", "RequestParams", "request parameters"))),
    ("Voice", "Voice", "empty speaker id, no language code", (
        ("speaker_id", "text", "speaker id"),
        ("language_code", "optional_string", "language code"))),
    ("SpeechChunk", "SpeechChunk", "no samples, sample rate 0, no phonemes", (
        ("waveform", "vector_float", "samples"),
        ("sample_rate", "int32", "sample rate in Hz"),
        ("phoneme_timestamps", "vector_SynthesizedSpeech_PhonemeTimestamp",
         "phonemes with their start times"))),
    ("LocalTTSConfig", "LocalTTSConfig",
     "empty model and prompts paths, the CPU device, the default Velkara synthesis settings", (
         ("model_path", "text", "model file path"),
         ("prompts_path", "text", "voice samples folder"),
         ("device", "Device", "device"),
         ("synthesis_config", "SpeechSynthesisConfig", "synthesis settings"))),
    ("RemoteTTSConfig", "RemoteTTSConfig",
     "empty API key, the default Velkara synthesis settings", (
         ("api_key", "text", "API key"),
         ("synthesis_config", "SpeechSynthesisConfig", "synthesis settings"))),
    ("AudioChunk", "AudioChunk", "no samples, sample rate 0", (
        ("data", "vector_float", "mono samples"),
        ("sample_rate", "int32", "sample rate in Hz"))),
    ("VoiceActivityDetectionConfig", "VoiceActivityDetectionConfig", "speech threshold 0.4",
     (("speech_threshold", "float", "speech threshold"),)),
    ("LocalVADConfig", "LocalVADConfig",
     "empty model path, the CPU device, speech threshold 0.4", (
         ("model_path", "text", "model file path"),
         ("device", "Device", "device"),
         ("default_config", "VoiceActivityDetectionConfig", "detection settings"))),
)

# A nested record, list or optional that is its record's first member has the record's own address:
# the view its `_get` lends out is accepted as that kind through the record's handle. Both
# alternatives of the synthesis settings sit at the settings' own address, and with the ElevenLabs
# one its query parameters.
_BASES = {
    "ElevenLabsSpeechSynthesisConfig": ("QueryParams",),
    "SpeechChunk": ("vector_float",),
    "AudioChunk": ("vector_float",),
}

_FACTORY_H = {
    "STTFactory": "library/speech/stt/stt_factory.h",
    "TTSFactory": "library/speech/tts/tts_factory.h",
    "VADFactory": "library/speech/vad/vad_factory.h",
}

KINDS = [
    Kind(word, _NS + cpp, _TYPES_H, doc="speech record", bases=_BASES.get(word, ()))
    for word, cpp, _, _ in _RECORDS
] + [
    Kind("SpeechSynthesisConfig", _NS + "SpeechSynthesisConfig", _TYPES_H,
         doc="synthesis settings: one of two alternatives",
         bases=("VelkaraSpeechSynthesisConfig", "ElevenLabsSpeechSynthesisConfig", "QueryParams")),
    Kind("PhonemeTimestamp", _NS + "SpeechChunk::PhonemeTimestamp", _TYPES_H,
         doc="a phoneme and its start time"),
    # What every model client reports; its own exports come with the LLM and device table.
    Kind("ModelProperties", _NS + "ModelProperties", ("library/core/model_interface.h",),
         doc="a model client's properties"),
] + [Kind(word, _NS + word, (header,), doc="speech factory") for word, header in _FACTORY_H.items()]


def _e(name, ret, args, cpp, doc, headers=()):
    return Export(name, ret, args, cpp, doc, (), _OPS_H + headers)


def _record_rows(word, cpp, defaults, fields):
    cpp = _NS + cpp
    rows = [_e(f"velkara_{word}_new", f"new:{word}", (), f"new {cpp}()",
               f"A new record: {defaults}."),
            delete_row(word, cpp, _OPS_H)]
    for field, kind, what in fields:
        if kind == "text":
            rows += text_field(word, cpp, field, what, _OPS_H)
        elif kind in ("bool", "int32", "float"):
            rows += value_field(word, cpp, field, kind, what, _OPS_H)
        else:
            rows += record_field(word, cpp, field, kind, what, _OPS_H)
    return rows


_RECORD_EXPORTS = [row for record in _RECORDS for row in _record_rows(*record)]

_SYNTHESIS = Arg("self", "handle:SpeechSynthesisConfig")
_PHONEME = Arg("self", "handle:PhonemeTimestamp")

_ALTERNATIVE_EXPORTS = [
    _e("velkara_SpeechSynthesisConfig_new", "new:SpeechSynthesisConfig", (),
       "new velkara::SpeechSynthesisConfig()",
       "A new record holding the Velkara alternative with its defaults."),
    delete_row("SpeechSynthesisConfig", "velkara::SpeechSynthesisConfig", _OPS_H),
    _e("velkara_SpeechSynthesisConfig_velkara_config", "borrowed:VelkaraSpeechSynthesisConfig",
       (_SYNTHESIS,), "&{self}->velkara_config()",
       "The Velkara alternative (borrowed); an ElevenLabs one is first replaced by a default "
       "Velkara one, which ends views of the other."),
    _e("velkara_SpeechSynthesisConfig_eleven_labs_config",
       "borrowed:ElevenLabsSpeechSynthesisConfig", (_SYNTHESIS,),
       "&{self}->eleven_labs_config()",
       "The ElevenLabs alternative (borrowed); a Velkara one is first replaced by a default "
       "ElevenLabs one, which ends views of the other."),
    _e("velkara_PhonemeTimestamp_new", "new:PhonemeTimestamp", (),
       "new velkara::SpeechChunk::PhonemeTimestamp()",
       "A new record: empty phoneme, start time 0."),
    delete_row("PhonemeTimestamp", "velkara::SpeechChunk::PhonemeTimestamp", _OPS_H),
    _e("velkara_PhonemeTimestamp_phoneme_get", "text", (_PHONEME,), OPS + "NewText({self}->phoneme)",
       "A copy of the phoneme."),
    _e("velkara_PhonemeTimestamp_start_time_sec_get", "float", (_PHONEME,),
       "{self}->start_time_sec", "When the phoneme starts, in seconds from its chunk's start."),
]

_STT = Arg("stt", "handle:STTInterface")
_TTS = Arg("tts", "handle:TTSInterface")
_VAD = Arg("vad", "handle:VADInterface")
_AUDIO = Arg("audio", "handle:AudioChunk")
# Cells the host provides: each holds the address of a float sample (begin inclusive, end
# exclusive); the settings cell holds the settings' address and an engaged flag.
_BEGIN = Arg("begin", "raw")
_END = Arg("end", "raw")
_VAD_CONFIG_CELL = Arg("config", "raw")
_SILENCES_DOC = (
    "The silences of the samples from *begin up to *end as (start, end) sample pairs, in the "
    "library's own absl::StatusOr<std::vector<std::pair<int32_t, int32_t>>> object: it stays the "
    "library's, valid until the next DetectSilence call on the same thread, and is never freed by "
    "the host. begin and end are cells each holding the address of a float sample")


def _factory(word):
    return [
        _e(f"velkara_{word}_new", f"new:{word}", (), f"new velkara::{word}()", "A new factory.",
           (_FACTORY_H[word],)),
        delete_row(word, _NS + word, _OPS_H + (_FACTORY_H[word],)),
    ]


def _create(name, factory, config, call, box):
    return _e(name, f"new:{box}", (Arg("factory", f"handle:{factory}"),
                                   Arg("config", f"handle:{config}")),
              OPS + f"ShareResult({{factory}}->{call}(*{{config}}))",
              "A new box: the created client, shared with whatever is made from it, or why not.",
              (_FACTORY_H[factory],))


def _interface(word):
    return [
        _e(f"velkara_{word}_model_properties", "new:ModelProperties",
           (Arg("self", f"handle:{word}"),),
           "new velkara::ModelProperties(" + OPS + "Held({self}).model_properties())",
           "A new copy of the client's properties."),
        delete_row(word, f"std::shared_ptr<velkara::{word}>", _OPS_H),
    ]


_PRIMITIVE_EXPORTS = [
    *_factory("STTFactory"), *_factory("TTSFactory"), *_factory("VADFactory"),
    _create("velkara_STTFactory_CreateSTT_rcvelkara_LocalSTTConfig", "STTFactory",
            "LocalSTTConfig", "CreateSTT", "StatusOr_STTInterface"),
    _create("velkara_STTFactory_CreateSTT_rcvelkara_RemoteSTTConfig", "STTFactory",
            "RemoteSTTConfig", "CreateSTT", "StatusOr_STTInterface"),
    _create("velkara_TTSFactory_CreateTTS_rcvelkara_LocalTTSConfig", "TTSFactory",
            "LocalTTSConfig", "CreateTTS", "StatusOr_TTSInterface"),
    _create("velkara_TTSFactory_CreateTTS_rcvelkara_RemoteTTSConfig", "TTSFactory",
            "RemoteTTSConfig", "CreateTTS", "StatusOr_TTSInterface"),
    _create("velkara_VADFactory_CreateVAD", "VADFactory", "LocalVADConfig", "CreateVAD",
            "StatusOr_VADInterface"),
    _e("velkara_STTInterface_RecognizeSpeech", "new:StatusOr_InputStream_string",
       (_STT, _AUDIO, Arg("config", "handle:SpeechRecognitionConfig")),
       OPS + "RecognizeSpeech(" + OPS + "Held({stt}), *{audio}, *{config})",
       "A new box: a stream of transcript pieces, or why not. The host's audio chunk is left as "
       "it was."),
    _e("velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string",
       "new:StatusOr_InputStream_SpeechChunk", (_TTS, Arg("voice", "handle:Voice"), Arg("text", "text")),
       OPS + "SynthesizeSpeech(" + OPS + "Held({tts}), *{voice}, " + OPS + "TextArg({text}))",
       "A new box: a stream of speech chunks speaking the text (NULL: empty) with the settings "
       "the client was created with, or why not."),
    _e("velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string_rcstd_string",
       "new:StatusOr_InputStream_SpeechChunk",
       (_TTS, Arg("voice", "handle:Voice"), Arg("text", "text"), Arg("instruction", "text")),
       OPS + "SynthesizeSpeech(" + OPS + "Held({tts}), *{voice}, " + OPS + "TextArg({text}), " +
       OPS + "TextArg({instruction}))",
       "As above, with a delivery instruction (NULL: empty), which the remote service receives "
       "even when it is empty and the local pipeline ignores."),
    _e("velkara_VADInterface_DetectVoiceActivity", "new:StatusOr_int",
       (_VAD, _AUDIO, Arg("config", "handle:VoiceActivityDetectionConfig")),
       OPS + "DetectVoiceActivity(" + OPS + "Held({vad}), *{audio}, *{config})",
       "A new box: the index of the first sample of detected speech, -1 for none, or why not."),
    _e("velkara_VADInterface_DetectSilence_std_vector_Sl_float_Sg__const_iterator_std_vector_Sl_"
       "float_Sg__const_iterator_i", "address", (_VAD, _BEGIN, _END, Arg("sample_rate", "int32")),
       OPS + "DetectSilence(" + OPS + "Held({vad}), {begin}, {end}, {sample_rate})",
       _SILENCES_DOC + "; the detector's own settings apply."),
    _e("velkara_VADInterface_DetectSilence_std_vector_Sl_float_Sg__const_iterator_std_vector_Sl_"
       "float_Sg__const_iterator_i_std_optional_Sl_std_reference_wrapper_Sl_velkara_"
       "VoiceActivityDetectionConfig_SS_const_Sg__Sg_", "address",
       (_VAD, _BEGIN, _END, Arg("sample_rate", "int32"), _VAD_CONFIG_CELL),
       OPS + "DetectSilence(" + OPS + "Held({vad}), {begin}, {end}, {sample_rate}, " + OPS +
       "NotNull({config}, \"config\"))",
       _SILENCES_DOC + "; config is a cell holding the address of the settings and then an "
       "engaged flag (a bool): when it is not engaged the detector's own settings apply."),
    *_interface("STTInterface"), *_interface("TTSInterface"), *_interface("VADInterface"),
]

EXPORTS = _RECORD_EXPORTS + _ALTERNATIVE_EXPORTS + _PRIMITIVE_EXPORTS
