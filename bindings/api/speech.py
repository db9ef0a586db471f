"""Speech: the recognition, synthesis and voice-activity records, their factories and the three
interfaces (held by shared reference: deleting a handle drops one share).

A factory's uniquely owned result becomes the box's shared reference. Recognition works on a copy
of the host's audio chunk (the local recogniser resamples what it is given). DetectSilence hands
back the library's own result object, replaced by the next DetectSilence call on the same thread.
"""

from schema import (OPS, Arg, Export, Kind, MODEL_H, Nested, Text, Value, delete_row,
                    model_client_rows, new_row, object_rows, record_rows)

_TYPES_H = ("library/speech/speech_types.h",)
_OPS_H = ("bindings/runtime/speech_ops.h",) + MODEL_H
_BOOL = ("bool", "bool")
_INT = ("int32", "int32_t")
_FLOAT = ("float", "float")

# Records: (type word, what `_new` gives, fields). `_set` of a nested record, list, optional or
# device copies it in; its `_get` lends out the one inside the record.
_RECORDS = (
    ("SpeechRecognitionConfig", "an empty settings record", ()),
    ("LocalSTTConfig", "empty model path, the CPU device, empty settings", (
        Text("model_path", "model file path"),
        Nested("device", "Device", "device"),
        # The settings have no fields: `_set` copies nothing.
        Nested("default_config", "SpeechRecognitionConfig", "recognition settings"))),
    ("RemoteSTTConfig", "empty API key, empty settings", (
        Text("api_key", "API key"),
        Nested("default_config", "SpeechRecognitionConfig", "recognition settings"))),
    ("SpeechSynthesisPreprocessingConfig", "no text normalisation",
     (Value("normalize_text", *_BOOL, "text normalisation switch"),)),
    ("SpeechSynthesisPostprocessingConfig", "sample rate 0, no trimming", (
        Value("sample_rate", *_INT, "sample rate in Hz"),
        Value("trim_silence", *_BOOL, "silence trimming switch"))),
    ("SpeechSynthesisInferenceConfig", "every value 0", (
        Value("alpha", *_FLOAT, "alpha"),
        Value("beta", *_FLOAT, "beta"),
        Value("diffusion_steps", *_INT, "number of diffusion steps"),
        Value("speech_tempo", *_FLOAT, "speech tempo"))),
    ("VelkaraSpeechSynthesisConfig", "empty model id, the three settings' defaults", (
        Text("model_id", "model id"),
        Nested("preprocessing", "SpeechSynthesisPreprocessingConfig", "preprocessing settings"),
        Nested("postprocessing", "SpeechSynthesisPostprocessingConfig", "postprocessing settings"),
        Nested("inference", "SpeechSynthesisInferenceConfig", "inference settings"))),
    ("QueryParams", "no logging, output format 0", (
        Value("enable_logging", *_BOOL, "request logging switch"),
        Value("output_format", *_INT,
              "output format (0 mp3_22050_32, 1 mp3_44100_32, 2 mp3_44100_64, 3 mp3_44100_96, "
              "4 mp3_44100_128, 5 mp3_44100_192)"))),
    ("RequestParams", "model id \"eleven_monolingual_v2\", normalisation 0", (
        Text("model_id", "model id"),
        Value("apply_text_normalization", *_INT, "text normalisation (0 auto, 1 on, 2 off)"))),
    ("ElevenLabsSpeechSynthesisConfig", "the query and request parameters' defaults", (
        Nested("query_params", "QueryParams", "query parameters"),
        Nested("request_params", "RequestParams", "request parameters"))),
    ("Voice", "empty speaker id, no language code", (
        Text("speaker_id", "speaker id"),
        Nested("language_code", "optional_string", "language code"))),
    ("SpeechChunk", "no samples, sample rate 0, no phonemes", (
        Nested("waveform", "vector_float", "samples"),
        Value("sample_rate", *_INT, "sample rate in Hz"),
        Nested("phoneme_timestamps", "vector_SynthesizedSpeech_PhonemeTimestamp",
               "phonemes with their start times"))),
    ("LocalTTSConfig",
     "empty model and prompts paths, the CPU device, the default Velkara synthesis settings", (
         Text("model_path", "model file path"),
         Text("prompts_path", "voice samples folder"),
         Nested("device", "Device", "device"),
         Nested("synthesis_config", "SpeechSynthesisConfig", "synthesis settings"))),
    ("RemoteTTSConfig", "empty API key, the default Velkara synthesis settings", (
        Text("api_key", "API key"),
        Nested("synthesis_config", "SpeechSynthesisConfig", "synthesis settings"))),
    ("AudioChunk", "no samples, sample rate 0", (
        Nested("data", "vector_float", "mono samples"),
        Value("sample_rate", *_INT, "sample rate in Hz"))),
    ("VoiceActivityDetectionConfig", "speech threshold 0.4",
     (Value("speech_threshold", *_FLOAT, "speech threshold"),)),
    ("LocalVADConfig", "empty model path, the CPU device, speech threshold 0.4", (
        Text("model_path", "model file path"),
        Nested("device", "Device", "device"),
        Nested("default_config", "VoiceActivityDetectionConfig", "detection settings"))),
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
    Kind(word, "velkara::" + word, _TYPES_H, doc="speech record", bases=_BASES.get(word, ()))
    for word, _, _ in _RECORDS
] + [
    Kind("SpeechSynthesisConfig", "velkara::SpeechSynthesisConfig", _TYPES_H,
         doc="synthesis settings: one of two alternatives",
         bases=("VelkaraSpeechSynthesisConfig", "ElevenLabsSpeechSynthesisConfig", "QueryParams")),
    Kind("PhonemeTimestamp", "velkara::SpeechChunk::PhonemeTimestamp", _TYPES_H,
         doc="a phoneme and its start time"),
] + [Kind(word, "velkara::" + word, (header,), doc="speech factory")
     for word, header in _FACTORY_H.items()]


def _e(name, ret, args, cpp, doc):
    return Export(name, ret, args, cpp, doc, (), _OPS_H)


_RECORD_EXPORTS = [row for word, doc, fields in _RECORDS
                   for row in record_rows(word, f"A new record: {doc}.", *fields)]

_SYNTHESIS = Arg("self", "handle:SpeechSynthesisConfig")
_PHONEME = Arg("self", "handle:PhonemeTimestamp")

_ALTERNATIVE_EXPORTS = [
    new_row("SpeechSynthesisConfig", "velkara::SpeechSynthesisConfig",
            "A new record holding the Velkara alternative with its defaults."),
    delete_row("SpeechSynthesisConfig", "velkara::SpeechSynthesisConfig"),
    _e("velkara_SpeechSynthesisConfig_velkara_config", "borrowed:VelkaraSpeechSynthesisConfig",
       (_SYNTHESIS,), "&{self}->velkara_config()",
       "The Velkara alternative (borrowed); an ElevenLabs one is first replaced by a default "
       "Velkara one, which ends views of the other."),
    _e("velkara_SpeechSynthesisConfig_eleven_labs_config",
       "borrowed:ElevenLabsSpeechSynthesisConfig", (_SYNTHESIS,),
       "&{self}->eleven_labs_config()",
       "The ElevenLabs alternative (borrowed); a Velkara one is first replaced by a default "
       "ElevenLabs one, which ends views of the other."),
    new_row("PhonemeTimestamp", "velkara::SpeechChunk::PhonemeTimestamp",
            "A new record: empty phoneme, start time 0."),
    delete_row("PhonemeTimestamp", "velkara::SpeechChunk::PhonemeTimestamp"),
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


def _create(name, factory, config, call, box):
    return _e(name, f"new:{box}", (Arg("factory", f"handle:{factory}"),
                                   Arg("config", f"handle:{config}")),
              OPS + f"ShareResult({{factory}}->{call}(*{{config}}))",
              "A new box: the created client, shared with whatever is made from it, or why not.")


_PRIMITIVE_EXPORTS = [
    *(row for word in _FACTORY_H for row in object_rows(word, "A new factory.")),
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
       OPS + "ShareResult(" + OPS + "RecognizeSpeech(" + OPS + "Held({stt}), *{audio}, *{config}))",
       "A new box: a stream of transcript pieces, or why not. The host's audio chunk is left as "
       "it was."),
    _e("velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string",
       "new:StatusOr_InputStream_SpeechChunk", (_TTS, Arg("voice", "handle:Voice"), Arg("text", "text")),
       OPS + "ShareResult(" + OPS + "SynthesizeSpeech(" + OPS + "Held({tts}), *{voice}, " + OPS +
       "TextArg({text})))",
       "A new box: a stream of speech chunks speaking the text (NULL: empty) with the settings "
       "the client was created with, or why not."),
    _e("velkara_TTSInterface_SynthesizeSpeech_rcvelkara_Voice_rcstd_string_rcstd_string",
       "new:StatusOr_InputStream_SpeechChunk",
       (_TTS, Arg("voice", "handle:Voice"), Arg("text", "text"), Arg("instruction", "text")),
       OPS + "ShareResult(" + OPS + "SynthesizeSpeech(" + OPS + "Held({tts}), *{voice}, " + OPS +
       "TextArg({text}), " + OPS + "TextArg({instruction})))",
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
    *model_client_rows("STTInterface", "speech recogniser"),
    *model_client_rows("TTSInterface", "speech synthesiser"),
    *model_client_rows("VADInterface", "voice-activity detector"),
]

EXPORTS = _RECORD_EXPORTS + _ALTERNATIVE_EXPORTS + _PRIMITIVE_EXPORTS
